// One running copy per user: the first start owns a lock and a Unix socket in a private
// folder; a later start hands its whole argument list and working directory to it and ends.
//
// Contract
// - The folder is $XDG_RUNTIME_DIR/fr.vemo.quillbarrow (else /tmp/fr.vemo.quillbarrow-<uid>),
//   created 0700; an existing one must be a real directory (not a link) owned by this user,
//   and is narrowed to 0700 when it is more open. Anything else refuses the start: a
//   second start could otherwise be steered to another user's listener, or another user
//   could reach ours.
// - Who runs is decided by an exclusive flock on "instance.lock", never by the socket file:
//   the kernel drops the lock when its holder dies, so a socket left by a crashed run is
//   simply replaced by the next one that takes the lock.
// - claim(): Primary (the lock is ours; the socket listens) or Forwarded (another copy holds
//   the lock and took the message) or a failure. A start that finds the lock held but
//   cannot connect to the listener (the holder has not bound its socket yet) tries again for
//   `connect_wait`. Once connected, the message is written once and never again: the start
//   is Forwarded when the listener answers that it took it (within `answer_wait`), and a
//   failure ("the running copy did not take the message") otherwise.
// - The listener runs on its own thread from the moment claim() binds the socket until
//   release() or destruction, so a second start during the first copy's set-up is taken at
//   once: what arrives before start_listening() is kept, in order, and handed over when it
//   is called. Connections are served together (at most `max_connections` at a time; more
//   wait in the backlog), each within `read_timeout` from its acceptance and `max_message`
//   bytes (StartReader, shell/instance_message.hpp); a peer whose SO_PEERCRED uid is not
//   this user's (allowed_uid) is dropped unheard. The listener answers one byte 0x01 once
//   it holds the whole message, and hands each message to on_message(args, cwd) exactly
//   once, on the listener thread: hand it to the thread that acts on it.
// - The forwarding side also checks that the listener belongs to this user before sending.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/error.hpp"

namespace quil::desktop::shell {

// The folder for the lock and the socket: $XDG_RUNTIME_DIR/fr.vemo.quillbarrow, else
// /tmp/fr.vemo.quillbarrow-<uid>.
std::filesystem::path default_instance_dir();

// Creates the folder 0700 or checks an existing one (a directory, not a link, owned by uid;
// narrowed to 0700 when more open). The parent must exist.
Status ensure_private_dir(const std::filesystem::path& dir, uid_t uid);

using SecondStartHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

struct SingleInstanceOptions {
  std::filesystem::path dir = default_instance_dir();
  uid_t allowed_uid = static_cast<uid_t>(-1);  // -1: the process's own uid
  std::chrono::milliseconds connect_wait{3000};
  std::chrono::milliseconds read_timeout{2000};
  // Longer than a listener's read_timeout: a listener that holds us in its backlog while it
  // serves others still answers within it.
  std::chrono::milliseconds answer_wait{5000};
  std::size_t max_message = 1 << 20;
  std::size_t max_connections = 32;
};

class SingleInstance {
 public:
  enum class Role { Primary, Forwarded };

  explicit SingleInstance(SingleInstanceOptions options = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock and binds the socket, or forwards args (program path first) and cwd.
  Result<Role> claim(const std::vector<std::string>& args, const std::string& cwd);

  // Primary only: from now on the listener calls handler for every second start, first for
  // those it took since claim().
  void start_listening(SecondStartHandler handler);

  // Stops the listener, removes the socket file and drops the lock (an update that starts
  // its successor releases first). Idempotent; any thread but the listener's own.
  void release();

  std::filesystem::path socket_path() const { return options_.dir / "instance.sock"; }
  std::filesystem::path lock_path() const { return options_.dir / "instance.lock"; }

 private:
  Status start_listener();
  void listen_loop();
  void wake();
  Result<bool> forward(const std::vector<std::string>& args, const std::string& cwd);

  SingleInstanceOptions options_;
  std::mutex release_mu_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::mutex handler_mu_;
  SecondStartHandler handler_;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

}  // namespace quil::desktop::shell
