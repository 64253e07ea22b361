// g++ 12 wrongly reports -Wmismatched-new-delete for Asio's coroutine frames when it inlines
// their allocation and release into one function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "update/install.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>

#include "host/context.hpp"
#include "state/payloads.hpp"
#include "update/check.hpp"
#include "update/fetch.hpp"
#include "update/minisign.hpp"
#include "util/log.hpp"

// POSIX leaves declaring this to the program. start_program() passes it on, so the new process
// starts with this one's environment.
extern char** environ;

namespace quil::desktop::update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string os_text(int err) { return std::strerror(err); }

// Follows the kernel's link to the file this process was started from. Once that file has been
// deleted or replaced, Linux adds " (deleted)" to the link's target, so the regular-file test
// fails and the result is empty instead of a path that no longer exists.
std::optional<fs::path> running_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !p.is_absolute() || !fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

// The download's temporary file: closed, and removed unless it was renamed into place.
struct TempFile {
  // -1 means there is nothing to close. download_and_install() sets it back after closing by hand,
  // because the number may by then belong to another open file.
  int fd = -1;
  fs::path path;
  bool placed = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!placed && !path.empty()) ::unlink(path.c_str());
  }
};

// Accepts digits alone; a missing, empty, signed or spaced text gives nothing, which download_to()
// treats as no announced length. Nineteen digits at most keep the sum from overflowing:
// 9999999999999999999 still fits in 64 bits, while some twenty-digit numbers do not.
std::optional<std::uint64_t> decimal(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// write() may take only part of the bytes, so the view shrinks by what was taken until it is
// empty. On false, errno still holds the reason and the callers put it in their message.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the file back from its start through the signature check.
Outcome<void> verify_file(int fd, const PublicKey& key, const Signature& signature) {
  SignatureCheck check(key, signature);
  // The download left the offset at the end of the file; without this rewind the first read would
  // return 0 and the check would see no bytes at all.
  if (::lseek(fd, 0, SEEK_SET) != 0) return failed("the downloaded update cannot be read: " + os_text(errno));
  std::string buf(1 << 20, '\0');
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("the downloaded update cannot be read: " + os_text(errno));
    }
    if (n == 0) break;
    check.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return check.finish();
}

// A download that was killed leaves its temporary file behind; only this program's own
// pattern is touched, and never a folder.
void remove_stale_downloads(const fs::path& executable) {
  // For a program named "quil" this is ".quil.update-", the fixed part of the name that
  // download_and_install() gives to mkostemp().
  const std::string prefix = "." + executable.filename().string() + ".update-";
  std::error_code ec;
  fs::directory_iterator it(executable.parent_path(), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // A name that equals the prefix, with nothing after it, is left alone too.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st {};
    // lstat() looks at a symbolic link itself, not at its target, and unlink() likewise removes
    // just the link.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    (void)::unlink(it->path().c_str());
  }
}

// The release, from its address (redirects followed) into fd, within the size limit: the
// announced length when there is one (and it is not above the limit), else the limit.
asio::awaitable<Outcome<void>> download_to(std::shared_ptr<api::HttpClient> client, std::string url, int fd,
                                           std::uint64_t max_bytes, Progress progress) {
  std::vector<api::Header> headers = {{"Accept", "application/octet-stream"},
                                      {"User-Agent", std::string(kUserAgent)}};
  auto sending = get_following(client, std::move(url), std::move(headers));
  auto answer = co_await std::move(sending);
  if (!answer) co_return failed(answer.error());
  const unsigned status = answer->status();
  if (status < 200 || status > 299) {
    // The reason text is looked up from the code, so the message does not depend on the wording
    // the server sent.
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    co_return failed("Download request failed with status: " + std::to_string(status) + " " +
                     std::string(reason.data(), reason.size()));
  }
  const auto total = decimal(answer->header("Content-Length"));
  const std::string too_large =
      "the update is larger than the most a download may bring (" + std::to_string(max_bytes) + " bytes)";
  if (total && *total > max_bytes) co_return failed(too_large);
  // With 1000 bytes announced the limit is 1000, even if max_bytes is far higher; with no usable
  // announcement it is max_bytes.
  const std::uint64_t limit = total ? *total : max_bytes;
  std::uint64_t received = 0;
  while (true) {
    auto reading = answer->read_some();
    auto piece = co_await std::move(reading);
    if (!piece) co_return failed(piece.error().display());
    // An empty optional marks the end of the body, unlike the failed read handled just before.
    if (!piece.value()) break;
    const std::string& bytes = *piece.value();
    // received never exceeds limit, so the subtraction cannot wrap, whereas adding the piece's
    // size to received could. With a limit of 100 and 90 received, a piece of 11 bytes is refused
    // before any of it is written.
    if (bytes.size() > limit - received) co_return failed(too_large);
    if (!write_all(fd, bytes)) co_return failed("the update cannot be saved beside the program: " + os_text(errno));
    received += bytes.size();
    if (progress) progress(received, total);
  }
  co_return Outcome<void>{};
}

Outcome<void> start_program(const fs::path& program, const std::vector<std::string>& args) {
  // posix_spawn() wants pointers to mutable characters, so the strings are copied here. The
  // pointers are collected only once this vector is complete, since its growth could move the
  // strings, and it must live until the spawn call returns.
  std::vector<std::string> owned{program.string()};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // In a session of its own: the new program outlives this one and whatever started it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // The error comes back as the return value, not through errno, so rc is what os_text() receives.
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return failed("La mise à jour est installée, mais Quillbarrow n'a pas pu être relancé : " + os_text(rc));
  return {};
}

}  // namespace

// The parameters are taken by value because the coroutine's frame must own them across each
// co_await; references could dangle while it is suspended.
asio::awaitable<InstallResult> download_and_install(UpdaterSettings settings, Update update,
                                                    Progress progress) {
  InstallResult out;
  // Returns a copy of the whole result, so a failure after the rename still carries replaced =
  // true.
  auto fail = [&out](std::string message) {
    out.error = std::move(message);
    return out;
  };

  fs::path executable = settings.executable;
  if (executable.empty()) {
    auto running = running_executable();
    if (!running) co_return fail("the path of the running program is unknown");
    executable = *running;
  }
  // Must run before mkostemp() below, because this download's own file matches the same pattern.
  remove_stale_downloads(executable);

  // The key and the signature are parsed before anything is downloaded, so a malformed one costs
  // no traffic.
  auto key = parse_public_key(settings.pubkey);
  if (!key) co_return fail(key.error());
  auto signature = parse_signature(update.signature);
  if (!signature) co_return fail(signature.error());

  struct stat old {};
  if (::stat(executable.c_str(), &old) != 0 || !S_ISREG(old.st_mode))
    co_return fail("the program to update cannot be found: " + executable.string());

  // From here on every co_return, failed or not, passes through this object's destructor, which
  // does the cleaning up.
  TempFile temp;
  // The same folder means the same file system, which rename() needs to swap the file in one step.
  // mkostemp() overwrites the six X's in this string, so afterwards it holds the real name.
  std::string name = (executable.parent_path() / ("." + executable.filename().string() + ".update-XXXXXX")).string();
  temp.fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (temp.fd < 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM || err == EROFS) co_return fail(kFolderNotWritable);
    co_return fail("the update cannot be saved beside the program: " + os_text(err));
  }
  // Set only after the file exists, so the destructor never unlinks a name that was not created
  // here.
  temp.path = name;

  auto client = api::HttpClient::create(settings.http);
  if (!client) co_return fail(client.error().display());
  auto executor = co_await asio::this_coro::executor;
  auto downloading = download_to(*client, update.url, temp.fd, settings.max_download, progress);
  // There are two layers of result: the outer one is empty when the deadline passed, the inner one
  // tells how the download itself ended.
  auto downloaded = co_await within(executor, settings.download_deadline, std::move(downloading));
  if (!downloaded)
    co_return fail("the download of the update took longer than " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings.download_deadline).count()) +
                   " s");
  if (!*downloaded) co_return fail(downloaded->error());

  auto verified = verify_file(temp.fd, key.value(), signature.value());
  if (!verified) co_return fail(verified.error());

  // mkostemp() creates the file for its owner alone, so the old mode is copied: 0755 stays 0755,
  // and 0644 becomes 0744 through the added owner bits. The mask drops set-user-ID and similar
  // bits. fsync() comes before the rename so that the program's name does not come to point at
  // data not yet on disk.
  if (::fchmod(temp.fd, (old.st_mode & 0777) | S_IRUSR | S_IXUSR) != 0 || ::fsync(temp.fd) != 0)
    co_return fail("the update cannot be saved beside the program: " + os_text(errno));
  ::close(temp.fd);
  // The close must also precede start_program(): Linux refuses to execute a file that is still
  // open for writing.
  temp.fd = -1;
  // The running process keeps its old file open under the hood, so replacing the name does not
  // disturb it.
  if (::rename(temp.path.c_str(), executable.c_str()) != 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM || err == EROFS) co_return fail(kFolderNotWritable);
    co_return fail("the update cannot replace the program: " + os_text(err));
  }
  // The temporary name is gone now and the destructor has nothing to unlink. The flag in the
  // result tells install_update() not to put the update back.
  temp.placed = true;
  out.replaced = true;

  if (settings.release_instance) settings.release_instance();
  auto started = start_program(executable, settings.restart_arguments);
  if (!started) co_return fail(started.error());
  co_return out;
}

asio::awaitable<Outcome<void>> install_update(AppHandle app) {
  if (!app.pending_update) co_return failed(kNoPendingUpdate);
  // Taking the update out under its lock means that a second call during the download finds none
  // and fails, instead of installing the same update twice.
  auto taken = app.pending_update->take();
  if (!taken) co_return failed(kNoPendingUpdate);
  auto events = app.events;
  Progress progress = [events](std::uint64_t received, std::optional<std::uint64_t> total) {
    if (events) events->emit(kUpdateProgressEvent, update_progress_json(received, total));
  };
  // The update is passed as a copy, because the original is still needed for restore() if this
  // fails.
  auto installing = download_and_install(app.pending_update->settings, *taken, progress);
  InstallResult result = co_await std::move(installing);
  if (result.error) {
    if (!result.replaced) {
      app.pending_update->restore(std::move(*taken));
      co_return failed(std::move(*result.error));
    }
    // The new program is in place and the single-instance lock is gone: this copy must not
    // run on without it, so it ends whatever the start of its successor did, and says why.
    log::error(kLogTarget, "the updated program could not be started", {{"error", *result.error}});
    if (app.notifier) app.notifier->notify(std::string(kProductName), *result.error);
    if (app.control) app.control->exit(kRelaunchFailedStatus);
    co_return failed(std::move(*result.error));
  }
  if (app.control) app.control->exit(0);
  co_return Outcome<void>{};
}

}  // namespace quil::desktop::update
