/*
 * Decides by a file lock which start keeps running, and carries later starts to it over a Unix
 * socket. claim() either wins the lock, binds the socket and starts the listener thread, or goes
 * through forward(), retrying while connecting fails. The listener owns its connections and the
 * queue of early starts outright; it shares with other threads only the handler under handler_mu_,
 * the stop flag and the descriptors. start_listening() and release() change that state first and
 * then write to a pipe, which wakes the listener out of poll. release() undoes claim() in an order
 * that matters: thread, socket file, lock.
 */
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
#include <deque>

#include "shell/instance_message.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace quil::desktop::shell {

namespace {

constexpr std::string_view kTarget = "quillbarrow::instance";

CoreError errno_error(const std::string& what) {
  // Copied before the text is built, because the string work below may itself change errno.
  int err = errno;
  return CoreError::io(std::error_code(err, std::generic_category()), what + ": " + std::strerror(err));
}

CoreError io_error(std::string text) { return CoreError::io(std::make_error_code(std::errc::permission_denied), std::move(text)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The -1 makes a second close harmless, which release() relies on when it runs again from the
  // destructor.
  fd = -1;
}

// Reads exactly n bytes before the deadline; false on end, error or timeout.
bool read_exact(int fd, void* buf, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // Recomputed on each turn, so the deadline bounds the whole read and a peer sending single
    // bytes cannot stretch it. Less than a full millisecond left rounds down to 0 and counts as a
    // timeout.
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

// Writes all n bytes before the deadline; false on error or timeout.
bool write_all(int fd, const char* p, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLOUT, 0};
    int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return false;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process. MSG_DONTWAIT matters because forward() uses a blocking socket: a large message
    // would otherwise block here past the deadline.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Asks the kernel who is at the other end, so the answer does not depend on anything the peer
// sends. Both callers treat nullopt as a refusal.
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
  // The terminating zero must fit too: with Linux's 108-byte sun_path, a path of 107 bytes passes
  // and one of 108 is refused rather than cut short.
  if (s.size() + 1 > sizeof addr.sun_path)
    return CoreError::io(std::make_error_code(std::errc::filename_too_long), "socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

}  // namespace

std::filesystem::path default_instance_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value falls through to /tmp, where the uid in the name keeps users
  // apart.
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / "fr.vemo.quillbarrow";
  return std::filesystem::path("/tmp") / ("fr.vemo.quillbarrow-" + std::to_string(::getuid()));
}

Status ensure_private_dir(const std::filesystem::path& dir, uid_t uid) {
  // The folder may sit in the shared /tmp, where anyone could plant a link first.
  return claim_private_folder(dir, FolderLinks::Refuse, uid);
}

SingleInstance::SingleInstance(SingleInstanceOptions options) : options_(std::move(options)) {
  if (options_.allowed_uid == static_cast<uid_t>(-1)) options_.allowed_uid = ::getuid();
}

SingleInstance::~SingleInstance() { release(); }

Result<SingleInstance::Role> SingleInstance::claim(const std::vector<std::string>& args, const std::string& cwd) {
  QUIL_CHECK(ensure_private_dir(options_.dir, ::getuid()));

  auto deadline = std::chrono::steady_clock::now() + options_.connect_wait;
  while (true) {
    // O_CLOEXEC matters for the lock: flock belongs to the open file, so a program started from
    // here that inherited the descriptor would keep the lock held after this process ended.
    int fd = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno_error("cannot open " + lock_path().string());
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The descriptor stays open for as long as this copy is the primary; closing it is what
      // gives up the lock.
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
    // Only a false result is retried. An error may come after the message went out, so it ends the
    // claim.
    if (!sent.ok()) return std::move(sent).error();
    if (*sent) return Role::Forwarded;
    // Tested after an attempt, so even a connect_wait of zero tries once. The lock is tried again
    // on each turn too, so this start becomes the primary if the holder ends meanwhile.
    if (std::chrono::steady_clock::now() >= deadline)
      return CoreError::io(std::make_error_code(std::errc::timed_out), "the running copy does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The lock is ours: whatever socket file is there belongs to a run that ended.
  auto addr = QUIL_TRY(socket_address(socket_path()));
  // bind fails on an existing path, so a leftover file has to go first; ENOENT is the ordinary
  // case of nothing left behind.
  if (::unlink(socket_path().c_str()) != 0 && errno != ENOENT) return errno_error("cannot remove " + socket_path().string());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return errno_error("cannot create socket");
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    auto s = errno_error("cannot listen on " + socket_path().string());
    close_fd(listen_fd_);
    return s;
  }
  ::chmod(socket_path().c_str(), 0600);
  // Listening from now on: a second start during set-up is taken and kept, not left to
  // wait for an answer that would come only after set-up.
  QUIL_CHECK(start_listener());
  return Role::Primary;
}

// true: the running copy took the message; false: nobody listens yet (try again).
Result<bool> SingleInstance::forward(const std::vector<std::string>& args, const std::string& cwd) {
  auto addr = QUIL_TRY(socket_address(socket_path()));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_error("cannot create socket");
  // A missing socket file and a file nobody listens on both end here, and claim() treats them
  // alike as "not yet".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  auto uid = peer_uid(fd);
  if (!uid || *uid != options_.allowed_uid) {
    ::close(fd);
    return io_error("the single-instance socket belongs to another user");
  }
  // From here on the message goes out once: a listener that read it may already act on it,
  // so sending it again could carry out the same start twice.
  const auto deadline = std::chrono::steady_clock::now() + options_.answer_wait;
  const std::string msg = encode_start(args, cwd);
  unsigned char ack = 0;
  // One deadline covers both sending and waiting for the answer. A listener that closes without
  // answering makes read_exact return false, which becomes the failure below.
  bool ok = write_all(fd, msg.data(), msg.size(), deadline) && read_exact(fd, &ack, 1, deadline) && ack == 1;
  ::close(fd);
  if (!ok) return CoreError::io(std::make_error_code(std::errc::connection_aborted), "the running copy did not take the message");
  return true;
}

Status SingleInstance::start_listener() {
  // Both ends are non-blocking: the listener's drain loop stops when the pipe is empty, and wake()
  // returns at once when it is full.
  if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    auto s = errno_error("cannot start the single-instance listener");
    close_fd(listen_fd_);
    return s;
  }
  // Started last, since the thread reads listen_fd_ and wake_fds_ without a lock.
  listener_ = std::thread([this] { listen_loop(); });
  return ok_status();
}

void SingleInstance::wake() {
  const char b = 0;
  if (::write(wake_fds_[1], &b, 1) < 0) {
    // The pipe is full: the listener has a wake-up pending already.
  }
}

void SingleInstance::start_listening(SecondStartHandler handler) {
  // No thread to serve means this copy forwarded its start, failed to claim, or has released.
  // Below, the first handler set stays; later ones are ignored.
  if (!listener_.joinable()) return;
  {
    std::lock_guard lock(handler_mu_);
    if (handler_) return;
    handler_ = std::move(handler);
  }
  // Without this the listener could sleep on in poll with starts already kept, as it has no
  // timeout when no connection is open.
  wake();
}

void SingleInstance::listen_loop() {
  struct Connection {
    int fd;
    std::chrono::steady_clock::time_point deadline;
    StartReader reader;
  };
  std::vector<Connection> open;
  std::deque<ForwardedStart> kept;  // taken, not yet handed over
  SecondStartHandler handler;
  std::vector<char> buf(64 * 1024);
  auto drop = [&open](std::size_t i) {
    ::close(open[i].fd);
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
  };

  while (!stopping_.load()) {
    if (!handler) {
      std::lock_guard lock(handler_mu_);
      // Copied so that the handler is later called without handler_mu_ held.
      handler = handler_;
    }
    if (handler) {
      while (!kept.empty()) {
        ForwardedStart s = std::move(kept.front());
        kept.pop_front();
        handler(std::move(s.args), std::move(s.cwd));
      }
    }

    std::vector<pollfd> fds;
    // Fixed layout: slot 0 is the pipe, slot 1 the listening socket, and open[i] sits at slot i +
    // 2.
    fds.push_back({wake_fds_[0], POLLIN, 0});
    const bool accepting = open.size() < options_.max_connections;
    // poll ignores a negative descriptor. At the connection limit a waiting peer would otherwise
    // keep the socket readable and make this loop spin.
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    for (const auto& c : open) fds.push_back({c.fd, POLLIN, 0});
    int timeout = -1;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& c : open) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero timeouts. The clamp
      // below keeps an overdue connection from giving a negative timeout, which poll takes as
      // "wait for ever".
      auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
      left = std::max<decltype(left)>(left, 0);
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
    }
    int pr = ::poll(fds.data(), fds.size(), timeout);
    if (pr < 0 && errno != EINTR) {
      log::error(kTarget, "the single-instance listener stopped", {{"error", std::strerror(errno)}});
      break;
    }
    if (pr < 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      char drain[64];
      while (::read(wake_fds_[0], drain, sizeof drain) > 0) {
      }
    }

    // The connections first (in reverse, so dropping one leaves the others' places).
    const auto at = std::chrono::steady_clock::now();
    for (std::size_t i = open.size(); i-- > 0;) {
      const short ev = fds[i + 2].revents;
      Connection& c = open[i];
      // Hang-ups and errors go through recv as well, so bytes sent before the peer closed are
      // still read.
      if ((ev & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ssize_t r = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) {
          drop(i);
          continue;
        }
        c.reader.feed(std::string_view(buf.data(), static_cast<std::size_t>(r)));
        if (c.reader.state() == StartReader::State::Done) {
          // Handed over before the answer once a handler is there (kept is then empty, so
          // the order holds): a second start that ended has been delivered.
          ForwardedStart start = c.reader.take();
          if (handler) {
            handler(std::move(start.args), std::move(start.cwd));
          } else {
            // The sender is answered even so, and its process can end before a handler exists.
            kept.push_back(std::move(start));
          }
          const char ack = 1;
          (void)::send(c.fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          drop(i);
          continue;
        }
        if (c.reader.state() == StartReader::State::Refused) {
          log::warn(kTarget, c.reader.refusal());
          // Closed without the answer byte, so the sender's forward() reports a failure.
          drop(i);
          continue;
        }
      }
      // Checked even after bytes arrived: with a read_timeout of 2000 ms, a peer still sending an
      // unfinished message at 2000 ms is dropped.
      if (at >= c.deadline) drop(i);
    }

    if (accepting && (fds[1].revents & POLLIN) != 0) {
      // Runs after the connection pass, because new entries in open have no slot in this turn's
      // fds.
      while (open.size() < options_.max_connections) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        auto uid = peer_uid(fd);
        if (!uid || *uid != options_.allowed_uid) {
          log::warn(kTarget, "second start from another user refused", {{"uid", uid ? std::to_string(*uid) : "?"}});
          ::close(fd);
          continue;
        }
        open.push_back({fd, std::chrono::steady_clock::now() + options_.read_timeout, StartReader(options_.max_message)});
      }
    }
  }
  for (auto& c : open) ::close(c.fd);
}

void SingleInstance::release() {
  std::lock_guard lock(release_mu_);
  if (listener_.joinable()) {
    // Set before the wake-up; the other way round, the listener could drain the pipe, still see
    // false and go back to sleep, and join would never return.
    stopping_.store(true);
    wake();
    listener_.join();
  }
  close_fd(wake_fds_[0]);
  close_fd(wake_fds_[1]);
  // Only a copy that bound the socket removes the file, so a forwarded start leaves the running
  // copy's socket alone.
  if (listen_fd_ >= 0) {
    ::unlink(socket_path().c_str());
    close_fd(listen_fd_);
  }
  // Dropped last: a successor that got the lock earlier could bind its own socket, and the unlink
  // above would then remove it.
  close_fd(lock_fd_);
}

}  // namespace quil::desktop::shell
