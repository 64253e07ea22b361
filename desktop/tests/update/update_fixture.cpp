/*
 * Produces real minisign keys and signatures by running the command-line tool, and hands them over
 * as base64 of the files it wrote. It also locks and unlocks folders, by inode flag for root and
 * by mode bits for other users. Failed commands, decoding and flag changes throw.
 */
#include "update_fixture.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <sodium.h>

#include "support/temp_dir.hpp"

namespace quil::desktop::test {
namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + command);
}

std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

void set_immutable(const std::filesystem::path& dir, bool on) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) throw std::runtime_error("open folder");
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    ::close(fd);
    throw std::runtime_error("get flags");
  }
  // Starting from the flags just read keeps the folder's other attributes as they were.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  const int rc = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  // Checked after the close so that the descriptor is released on failure too.
  if (rc != 0) throw std::runtime_error("set flags");
}

}  // namespace

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the terminating NUL: 3 bytes need 5, and this cuts the string back
  // to 4.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  // With no end pointer and no characters to ignore, anything left over, even a newline, is an
  // error.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    throw std::runtime_error("bad base64");
  out.resize(len);
  return out;
}

SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name) {
  SigningKey k{dir / (name + ".pub"), dir / (name + ".key"), {}};
  // -W makes a key without a password, so no prompt can stall the test.
  run("minisign -G -f -W -p " + q(k.public_file) + " -s " + q(k.secret_file));
  k.setting = base64(quil::test::read_file(k.public_file));
  return k;
}

std::string sign_file(const SigningKey& key, const std::filesystem::path& file, bool legacy,
                      const std::string& trusted_comment) {
  const auto sig = std::filesystem::path(file.string() + ".minisig");
  // Signing the same file again reuses the same signature path, so the content is read back before
  // returning.
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + q(key.secret_file) + " -m " + q(file) +
      " -x " + q(sig) + " -t '" + trusted_comment + "'");
  return base64(quil::test::read_file(sig));
}

void make_unwritable(const std::filesystem::path& dir) {
  if (::geteuid() == 0)
    set_immutable(dir, true);
  else
    ::chmod(dir.c_str(), 0555);
}

// Needed before the folder's entries can be deleted again. The mode becomes 0755, whatever it was
// earlier.
void make_writable(const std::filesystem::path& dir) {
  if (::geteuid() == 0)
    set_immutable(dir, false);
  else
    ::chmod(dir.c_str(), 0755);
}

}  // namespace quil::desktop::test
