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
//   cannot reach the listener (the holder is still starting) retries for `connect_wait`.
// - The listener runs on its own thread from start_listening() until release() or
//   destruction. Each connection is read with a time limit and a size limit; a peer whose
//   SO_PEERCRED uid is not this user's (allowed_uid) is dropped unheard. on_message(args,
//   cwd) runs on the listener thread: hand it to the thread that acts on it.
// - The forwarding side also checks that the listener belongs to this user before sending.
// - Wire form (private to this file's two sides): "QUIL1", u32 count, then count+1 texts
//   (the arguments, program path first, then the working directory), each u32 length and
//   bytes, little-endian; the listener answers one byte 0x01 once it has taken the message.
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
  std::size_t max_message = 1 << 20;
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

  // Primary only: starts the listener thread, which calls handler for every second start.
  void start_listening(SecondStartHandler handler);

  // Stops the listener, removes the socket file and drops the lock (an update that starts
  // its successor releases first). Idempotent; any thread but the listener's own.
  void release();

  std::filesystem::path socket_path() const { return options_.dir / "instance.sock"; }
  std::filesystem::path lock_path() const { return options_.dir / "instance.lock"; }

 private:
  void listen_loop();
  void serve_one(int fd);
  Result<bool> forward(const std::vector<std::string>& args, const std::string& cwd);

  SingleInstanceOptions options_;
  std::mutex release_mu_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  SecondStartHandler handler_;
  std::thread listener_;
};

}  // namespace quil::desktop::shell
