/*
 * Seals and opens small byte blobs under a key derived afresh on each call from the user's key
 * file and the machine identifier. Both directions read the identifier, load the user key and run
 * derive_key, so a change to one must be matched in the other. Sealing may create the key file,
 * while opening never does, because a new key could not open an old blob. The location override is
 * the only shared state, and a mutex guards it.
 */
#include "crypto/protect.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "crypto/keys.hpp"
#include "util/fs.hpp"

namespace quil::crypto {

namespace {

// These five bytes start the blob and are also the cipher's associated data, so a blob with
// another version byte fails the header compare before any key is read.
constexpr std::uint8_t kMagic[5] = {'Q', 'B', 'D', 'P', 1};
constexpr std::size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagLen = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Changing this text changes every derived key, so blobs sealed before the change would no longer
// open.
constexpr char kInfo[] = "quil/v1/data-protection";

std::mutex override_mutex;
std::optional<ProtectionLocation> location_override;

// The text is the same for every cause; only the code tells a malformed blob, a key file failure
// and a failed tag apart.
CoreError cannot_open(std::error_code code) {
  return CoreError::io(code, "protected data cannot be opened by this user on this machine");
}

// Takes the error number by value, so callers can save errno before close() or unlink() overwrites
// it.
CoreError errno_error(int err, const char* what) {
  return CoreError::io(std::error_code(err, std::generic_category()),
                       std::string(what) + ": " + std::generic_category().message(err));
}

// Reads a small file whole.
Result<std::string> read_small(const std::filesystem::path& p, std::size_t limit) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return CoreError::io_from_errno(errno);
  std::string out;
  char buf[256];
  // The size is tested before each read, so a result can exceed the limit by up to one buffer.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return CoreError::io_from_errno(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Trailing newlines, spaces and carriage returns are dropped, so "abc" and "abc\n" give the same
// derived key.
Result<std::string> machine_id(const ProtectionLocation& where) {
  auto id = read_small(where.machine_id_file, 4096);
  if (!id.ok()) return std::move(id).error();
  std::string s = std::move(id).value();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  // An empty identifier would still derive a key, but one that is not bound to this machine.
  if (s.empty()) return CoreError::io(std::make_error_code(std::errc::invalid_argument), "empty machine identifier");
  return s;
}

// Creates missing parents first, by recursion. Folders that exist keep their mode; only new ones
// get 0700.
Status make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return ok_status();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return errno_error(ENOTDIR, "data protection folder");
    return ok_status();
  }
  // The parent of "/" is "/" itself, so the second test ends the recursion at the root.
  if (dir.has_parent_path() && dir.parent_path() != dir) QUIL_CHECK(make_private_dirs(dir.parent_path()));
  // EEXIST counts as success because another process may create the folder between stat() and
  // mkdir().
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_error(errno, "data protection folder");
  return ok_status();
}

// The key file is used only when it is the user's own private regular file: a link, a
// device or a file that others could read or replace may hold a key somebody else knows.
Result<std::string> read_key_file(const std::filesystem::path& key_file) {
  auto private_to_this_user = [](const struct stat& st) -> Status {
    const char* refused = nullptr;
    // The mask 077 covers all group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040
    // and is refused.
    if (st.st_uid != ::geteuid()) {
      refused = "data protection key belongs to another user";
    } else if ((st.st_mode & 077) != 0) {
      refused = "data protection key is open to other users";
    }
    if (refused) return CoreError::io(std::make_error_code(std::errc::permission_denied), refused);
    return ok_status();
  };
  auto content = read_data_file(key_file, kDataFileLimit, private_to_this_user);
  if (!content.ok()) return std::move(content).error();
  // An absent file becomes ENOENT, the one error on which load_or_make_user_key creates a key.
  if (!*content) return CoreError::io_from_errno(ENOENT);
  return std::move(**content);
}

// A key of the wrong length is an error and is not replaced, since a replacement would lose every
// blob sealed under the old key.
Result<Secret32> read_user_key(const std::filesystem::path& key_file) {
  auto content = read_key_file(key_file);
  if (!content.ok()) return std::move(content).error();
  if (content->size() != 32) {
    wipe(*content);
    return CoreError::io(std::make_error_code(std::errc::invalid_argument), "data protection key is damaged");
  }
  Bytes32 b;
  std::memcpy(b.data(), content->data(), 32);
  Secret32 key(b);
  wipe(b);
  wipe(*content);
  return key;
}

// The user's key, made when there is none yet. A new key is written to a private temporary
// file and linked into place, so two processes starting together end up with the same key.
Result<Secret32> load_or_make_user_key(const std::filesystem::path& key_file) {
  auto existing = read_user_key(key_file);
  // Only a missing file leads on to creation. A damaged or refused key file is reported and never
  // overwritten.
  if (existing.ok() || existing.error().io_code() != std::errc::no_such_file_or_directory) return existing;

  QUIL_CHECK(make_private_dirs(key_file.parent_path()));
  // The temporary file sits beside the key file because link() cannot cross file systems.
  std::string tmpl = key_file.string() + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return errno_error(errno, "data protection key");
  Secret32 key = Secret32::random();
  const std::uint8_t* p = key.data();
  // write() may take fewer bytes than asked, so the loop goes on until all 32 are out.
  std::size_t left = 32;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return errno_error(err, "data protection key");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The bytes are flushed before the key gets its final name; otherwise a crash could leave a
  // short key file, which read_user_key refuses.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return errno_error(err, "data protection key");
  }
  // Unlike rename(), link() fails when the name exists, so a key already in use is not replaced.
  int rc = ::link(tmpl.c_str(), key_file.c_str());
  int err = errno;
  ::unlink(tmpl.c_str());
  if (rc != 0) {
    // The key made here is dropped: blobs sealed under it could not be opened, as it is stored
    // nowhere.
    if (err == EEXIST) return read_user_key(key_file);  // another process was first
    return errno_error(err, "data protection key");
  }
  return key;
}

// The user key is the input key material and the machine identifier is the salt. The caller wipes
// `out`.
void derive_key(const Secret32& user_key, const std::string& machine, std::uint8_t out[32]) {
  hkdf_sha256(user_key.span(),
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(machine.data()), machine.size()),
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kInfo), sizeof kInfo - 1),
              std::span<std::uint8_t>(out, 32));
}

}  // namespace

Result<ProtectionLocation> current_user_protection_location() {
  {
    std::lock_guard<std::mutex> g(override_mutex);
    if (location_override) return *location_override;
  }
  std::filesystem::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative path is ignored, since it would move the key file with the working directory.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home)
      return CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory),
                           "no configuration folder for the data protection key");
    config = std::filesystem::path(home) / ".config";
  }
  ProtectionLocation loc;
  loc.key_file = config / "quillbarrow" / "data-protection.key";
  loc.machine_id_file = "/etc/machine-id";
  // The second path is taken only when it is readable and the first is not. With neither readable,
  // machine_id reports the failure on the first.
  if (::access(loc.machine_id_file.c_str(), R_OK) != 0 && ::access("/var/lib/dbus/machine-id", R_OK) == 0)
    loc.machine_id_file = "/var/lib/dbus/machine-id";
  return loc;
}

// Passing nullopt brings back the lookup from the environment.
void set_protection_location_override(std::optional<ProtectionLocation> location) {
  std::lock_guard<std::mutex> g(override_mutex);
  location_override = std::move(location);
}

Result<std::vector<std::uint8_t>> protect_with(const ProtectionLocation& where,
                                               std::span<const std::uint8_t> plain) {
  ensure_sodium();
  auto machine = machine_id(where);
  if (!machine.ok()) return std::move(machine).error();
  auto user_key = load_or_make_user_key(where.key_file);
  if (!user_key.ok()) return std::move(user_key).error();
  std::uint8_t key[32];
  derive_key(*user_key, *machine, key);

  // Layout: 5 magic bytes, 24 nonce bytes, the ciphertext, 16 tag bytes. A plaintext of 100 bytes
  // gives a blob of 145.
  std::vector<std::uint8_t> out(sizeof kMagic + kNonceLen + plain.size() + kTagLen);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  std::uint8_t* nonce = out.data() + sizeof kMagic;
  // All blobs of a user on one machine share a key, so each needs its own nonce; 24 random bytes
  // make a repeat negligible.
  randombytes_buf(nonce, kNonceLen);
  unsigned long long len = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceLen, &len, plain.data(), plain.size(),
                                                      kMagic, sizeof kMagic, nullptr, nonce, key);
  wipe(key, sizeof key);
  if (rc != 0) return CoreError::io(std::make_error_code(std::errc::io_error), "data protection failed");
  return out;
}

Result<std::vector<std::uint8_t>> unprotect_with(const ProtectionLocation& where,
                                                 std::span<const std::uint8_t> blob) {
  ensure_sodium();
  // The length test keeps memcmp in bounds and ensures that the subtraction of the tag length
  // below cannot wrap. The shortest blob, with an empty plaintext, has 45 bytes.
  if (blob.size() < sizeof kMagic + kNonceLen + kTagLen || std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0)
    return cannot_open(std::make_error_code(std::errc::invalid_argument));
  auto machine = machine_id(where);
  if (!machine.ok()) return std::move(machine).error();
  auto user_key = read_user_key(where.key_file);
  if (!user_key.ok()) return cannot_open(user_key.error().io_code());
  std::uint8_t key[32];
  derive_key(*user_key, *machine, key);

  const std::uint8_t* nonce = blob.data() + sizeof kMagic;
  const std::uint8_t* sealed = nonce + kNonceLen;
  std::size_t sealed_len = blob.size() - sizeof kMagic - kNonceLen;
  std::vector<std::uint8_t> out(sealed_len - kTagLen);
  unsigned long long len = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed, sealed_len, kMagic,
                                                      sizeof kMagic, nonce, key);
  wipe(key, sizeof key);
  // A wrong user key, another machine and a damaged blob all end here; the tag check cannot tell
  // them apart.
  if (rc != 0) return cannot_open(std::make_error_code(std::errc::permission_denied));
  return out;
}

Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) {
  auto where = current_user_protection_location();
  if (!where.ok()) return std::move(where).error();
  return protect_with(*where, plain);
}

Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob) {
  auto where = current_user_protection_location();
  if (!where.ok()) return std::move(where).error();
  return unprotect_with(*where, blob);
}

// Empty or all-blank content gives false, so open_stored_text passes it to unprotect, which
// refuses it.
bool is_plain_json(std::span<const std::uint8_t> content) {
  for (std::uint8_t c : content) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return false;
}

}  // namespace quil::crypto
