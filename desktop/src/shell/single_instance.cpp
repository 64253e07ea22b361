#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/log.hpp"

namespace quil::desktop::shell {

namespace {

constexpr std::string_view kTarget = "quillbarrow::instance";
constexpr char kMagic[5] = {'Q', 'U', 'I', 'L', '1'};

CoreError errno_error(const std::string& what) {
  int err = errno;
  return CoreError::io(std::error_code(err, std::generic_category()), what + ": " + std::strerror(err));
}

CoreError io_error(std::string text) { return CoreError::io(std::make_error_code(std::errc::permission_denied), std::move(text)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(const unsigned char* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// Reads exactly n bytes before the deadline; false on end, error or timeout.
bool read_exact(int fd, void* buf, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return false;
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() + 1 > sizeof addr.sun_path)
    return CoreError::io(std::make_error_code(std::errc::filename_too_long), "socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

}  // namespace

std::filesystem::path default_instance_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / "fr.vemo.quillbarrow";
  return std::filesystem::path("/tmp") / ("fr.vemo.quillbarrow-" + std::to_string(::getuid()));
}

Status ensure_private_dir(const std::filesystem::path& dir, uid_t uid) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_error("cannot create " + dir.string());
  // Opened without following a link, then judged by what was opened, so nothing can be
  // swapped in between the check and the chmod.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_error("cannot open " + dir.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto s = errno_error("cannot inspect " + dir.string());
    ::close(fd);
    return s;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
    ::close(fd);
    return io_error(dir.string() + " is not a folder of this user");
  }
  if ((st.st_mode & 0777) != 0700 && ::fchmod(fd, 0700) != 0) {
    auto s = errno_error("cannot restrict " + dir.string());
    ::close(fd);
    return s;
  }
  ::close(fd);
  return ok_status();
}

SingleInstance::SingleInstance(SingleInstanceOptions options) : options_(std::move(options)) {
  if (options_.allowed_uid == static_cast<uid_t>(-1)) options_.allowed_uid = ::getuid();
}

SingleInstance::~SingleInstance() { release(); }

Result<SingleInstance::Role> SingleInstance::claim(const std::vector<std::string>& args, const std::string& cwd) {
  QUIL_CHECK(ensure_private_dir(options_.dir, ::getuid()));

  auto deadline = std::chrono::steady_clock::now() + options_.connect_wait;
  while (true) {
    int fd = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno_error("cannot open " + lock_path().string());
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock_fd_ = fd;
      break;
    }
    int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) {
      errno = err;
      return errno_error("cannot lock " + lock_path().string());
    }
    // Another copy holds the lock: hand the start over to it.
    auto sent = forward(args, cwd);
    if (!sent.ok()) return std::move(sent).error();
    if (*sent) return Role::Forwarded;
    if (std::chrono::steady_clock::now() >= deadline)
      return CoreError::io(std::make_error_code(std::errc::timed_out), "the running copy does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The lock is ours: whatever socket file is there belongs to a run that ended.
  auto addr = QUIL_TRY(socket_address(socket_path()));
  if (::unlink(socket_path().c_str()) != 0 && errno != ENOENT) return errno_error("cannot remove " + socket_path().string());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return errno_error("cannot create socket");
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    auto s = errno_error("cannot listen on " + socket_path().string());
    close_fd(listen_fd_);
    return s;
  }
  ::chmod(socket_path().c_str(), 0600);
  return Role::Primary;
}

// true: the running copy took the message; false: nobody listens yet (try again).
Result<bool> SingleInstance::forward(const std::vector<std::string>& args, const std::string& cwd) {
  auto addr = QUIL_TRY(socket_address(socket_path()));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_error("cannot create socket");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  auto uid = peer_uid(fd);
  if (!uid || *uid != options_.allowed_uid) {
    ::close(fd);
    return io_error("the single-instance socket belongs to another user");
  }
  std::string msg(kMagic, sizeof kMagic);
  put_u32(msg, static_cast<std::uint32_t>(args.size()));
  for (const auto& a : args) {
    put_u32(msg, static_cast<std::uint32_t>(a.size()));
    msg += a;
  }
  put_u32(msg, static_cast<std::uint32_t>(cwd.size()));
  msg += cwd;
  unsigned char ack = 0;
  bool ok = write_all(fd, msg.data(), msg.size()) &&
            read_exact(fd, &ack, 1, std::chrono::steady_clock::now() + options_.connect_wait) && ack == 1;
  ::close(fd);
  return ok;
}

void SingleInstance::start_listening(SecondStartHandler handler) {
  if (listen_fd_ < 0 || listener_.joinable()) return;
  handler_ = std::move(handler);
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    log::error(kTarget, "cannot start the single-instance listener", {{"error", std::strerror(errno)}});
    return;
  }
  listener_ = std::thread([this] { listen_loop(); });
}

void SingleInstance::listen_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int pr = ::poll(fds, 2, -1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0 || (fds[1].revents & (POLLIN | POLLHUP)) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_one(fd);
    ::close(fd);
  }
}

void SingleInstance::serve_one(int fd) {
  auto uid = peer_uid(fd);
  if (!uid || *uid != options_.allowed_uid) {
    log::warn(kTarget, "second start from another user refused", {{"uid", uid ? std::to_string(*uid) : "?"}});
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + options_.read_timeout;
  char magic[sizeof kMagic];
  unsigned char word[4];
  if (!read_exact(fd, magic, sizeof magic, deadline) || std::memcmp(magic, kMagic, sizeof kMagic) != 0) return;
  if (!read_exact(fd, word, 4, deadline)) return;
  std::uint32_t count = get_u32(word);
  std::size_t total = 0;
  std::vector<std::string> texts;
  for (std::uint64_t i = 0; i <= count; ++i) {
    if (!read_exact(fd, word, 4, deadline)) return;
    std::uint32_t len = get_u32(word);
    total += len + 4;
    if (total > options_.max_message) {
      log::warn(kTarget, "second start message too large");
      return;
    }
    std::string s(len, '\0');
    if (len > 0 && !read_exact(fd, s.data(), len, deadline)) return;
    texts.push_back(std::move(s));
  }
  std::string cwd = std::move(texts.back());
  texts.pop_back();
  if (handler_) handler_(std::move(texts), std::move(cwd));
  const char ack = 1;
  write_all(fd, &ack, 1);
}

void SingleInstance::release() {
  std::lock_guard lock(release_mu_);
  if (listener_.joinable()) {
    const char b = 0;
    if (::write(wake_fds_[1], &b, 1) < 0) {
    }
    listener_.join();
  }
  close_fd(wake_fds_[0]);
  close_fd(wake_fds_[1]);
  if (listen_fd_ >= 0) {
    ::unlink(socket_path().c_str());
    close_fd(listen_fd_);
  }
  close_fd(lock_fd_);
}

}  // namespace quil::desktop::shell
