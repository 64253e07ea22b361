/*
 * Runs command line tools, builds namespaces and veth pairs with them, and runs code inside a
 * namespace. There are two ways in: a forked child, which talks to the test in lines over two
 * pipes, or a guard that moves just the calling thread. The lab records the names of its
 * namespaces and deletes them at the end, which takes the interfaces along. A child's process and
 * pipe ends belong to its Child object, which kills and reaps a child that was not waited for.
 */
#include "support/netns.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quil::test {

// argv must hold at least the program's name. A program that cannot be started gives 127 and one
// ended by a signal 128, so a test for nonzero catches these as well as the tool's own failures.
int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The spawn call wants char* but does not write to the strings. The pointers stay valid because
  // argv outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Keep the tool quiet unless it fails (its stderr stays).
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 127;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::optional<std::string> program_output(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the started program. The copy that dup2
  // puts on its standard output does not carry the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  // Reading to the end comes before waitpid: a program that prints more than the pipe holds would
  // block and never exit. The end is seen only because our writing end was closed above.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // Output of a program that failed is thrown away, even if it printed something.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

InNamespace::InNamespace(const std::string& ns) {
  // Opened before the switch, as this descriptor is the way back. It names the namespace of the
  // thread, which may differ from that of the process.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0) throw std::runtime_error("cannot open this thread's network namespace");
  const std::string path = "/run/netns/" + ns;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A constructor that throws gets no destructor call, so both descriptors are closed by hand
  // here.
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) ::close(fd);
    ::close(home_);
    throw std::runtime_error("cannot join network namespace " + ns);
  }
  ::close(fd);
}

// Must run on the thread that made the guard, because setns moves the calling thread. Nested
// guards have to end in reverse order.
InNamespace::~InNamespace() {
  // Failing to come back would leave this thread talking into the test's namespace: stop.
  if (::setns(home_, CLONE_NEWNET) != 0) std::abort();
  ::close(home_);
}

namespace {

void must(const std::vector<std::string>& argv) {
  if (run_program(argv) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed: " + cmd);
  }
}

}  // namespace

void ChildIo::send_line(const std::string& line) {
  const std::string out = line + "\n";
  std::size_t off = 0;
  while (off < out.size()) {
    // A write may take just part of the line, so off advances by what was accepted. An error other
    // than EINTR ends the call without a report to the caller.
    const ssize_t n = ::write(write_fd_, out.data() + off, out.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> ChildIo::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched first, so a line that has already arrived is returned even with a
    // timeout of zero. From "a\nb" this gives "a" and keeps "b" for the next call.
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // Recomputed on each pass, so that a line arriving in small pieces cannot stretch the total
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{read_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[512];
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // At the end of the stream, text without a closing newline is not returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

// The Child owns both descriptors; io_ uses the same numbers and never closes them.
Child::Child(pid_t pid, int read_fd, int write_fd)
    : pid_(pid), read_fd_(read_fd), write_fd_(write_fd), io_(read_fd, write_fd) {}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), read_fd_(o.read_fd_), write_fd_(o.write_fd_), io_(std::move(o.io_)) {
  // The emptied source must neither kill the child nor close descriptors that now belong to the
  // new object.
  o.pid_ = -1;
  o.read_fd_ = -1;
  o.write_fd_ = -1;
}

Child::~Child() {
  // The test matters: kill with -1 would signal every process the caller may signal. Waiting after
  // the kill reaps the child, so no zombie stays behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

// May be called twice. A later send_line writes to descriptor -1, fails and returns.
void Child::close_input() {
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = -1;
  io_ = ChildIo(read_fd_, -1);
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // waitpid has no timeout, so it is polled every 5 ms. The first check comes before the
    // deadline test, so a child that has already ended gives its code even with a zero timeout.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the pid may be reused by another process, so it is forgotten and the
      // destructor cannot kill a stranger.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string NetnsLab::unavailable() {
  if (::geteuid() != 0) return "needs root to make network namespaces (ip netns); not root here";
  const std::string probe = "quilprobe" + std::to_string(::getpid());
  // Being root is not enough in some containers, so a namespace is really made and deleted. The
  // pid in its name keeps test processes running side by side apart.
  if (run_program({"ip", "netns", "add", probe}) != 0) return "`ip netns add` failed: no namespaces here";
  run_program({"ip", "netns", "del", probe});
  return {};
}

NetnsLab::NetnsLab() {
  // Namespaces left by an earlier run that died before cleaning up ("quilt<pid>n<k>" of a pid
  // that no longer runs).
  DIR* d = ::opendir("/run/netns");
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!name.starts_with("quilt")) continue;
    const auto n = name.find('n', 5);
    if (n == std::string::npos) continue;
    // For "quilt4321n0" the 'n' is at 9, so the four characters from 5 give 4321. Text that is no
    // number gives 0 and is skipped below.
    const pid_t pid = static_cast<pid_t>(std::atol(name.substr(5, n - 5).c_str()));
    // Signal 0 delivers nothing and just checks the pid. Only ESRCH proves that it is gone; EPERM
    // would mean a live process.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(d);
  for (const auto& ns : stale) run_program({"ip", "netns", "del", ns});
}

NetnsLab::~NetnsLab() {
  // Deleting a namespace also deletes the veth ends inside it (and so their peers).
  for (const auto& ns : namespaces_) run_program({"ip", "netns", "del", ns});
}

std::string NetnsLab::add_namespace() {
  const std::string name = "quilt" + std::to_string(::getpid()) + "n" + std::to_string(counter_++);
  must({"ip", "netns", "add", name});
  // Recorded before the next command, so the namespace is still deleted if that one throws.
  namespaces_.push_back(name);
  must({"ip", "-n", name, "link", "set", "lo", "up"});
  return name;
}

std::pair<std::string, std::string> NetnsLab::add_veth(const std::string& ns_a,
                                                       const std::vector<std::string>& addrs_a,
                                                       const std::string& ns_b,
                                                       const std::vector<std::string>& addrs_b) {
  // Interface names are at most 15 bytes.
  const std::string tag = std::to_string(::getpid() % 100000) + "v" + std::to_string(counter_++);
  const std::string a = "qa" + tag, b = "qb" + tag;
  // Made inside the first namespace directly, so nothing appears in the test's own namespace.
  must({"ip", "-n", ns_a, "link", "add", a, "type", "veth", "peer", "name", b, "netns", ns_b});
  for (const auto& addr : addrs_a) must({"ip", "-n", ns_a, "addr", "add", addr, "dev", a});
  for (const auto& addr : addrs_b) must({"ip", "-n", ns_b, "addr", "add", addr, "dev", b});
  must({"ip", "-n", ns_a, "link", "set", a, "up"});
  must({"ip", "-n", ns_b, "link", "set", b, "up"});
  return {a, b};
}

// fn works on the child's copy of memory, so changes to captured variables do not reach the test.
// Results travel through the ChildIo or the exit code, of which the low 8 bits arrive.
Child NetnsLab::spawn_in(const std::string& ns, std::function<int(ChildIo&)> fn) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Buffered output would otherwise be copied by the fork and printed by both processes.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Drop every other descriptor, above all the pipe ends of earlier children: a stray copy of
    // another child's input would keep it from ever seeing its end.
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != to_child[0] && fd != from_child[1]) ::close(fd);
    }
    // 100 stays when the namespace could not be joined, and 101 means that fn threw.
    int code = 100;
    const std::string path = "/run/netns/" + ns;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) {
      ::close(fd);
      ChildIo io(to_child[0], from_child[1]);
      try {
        code = fn(io);
      } catch (...) {
        code = 101;
      }
    }
    // _exit skips the exit handlers and static destructors copied from the test, and stdio
    // flushing with them, so that is done here.
    std::fflush(nullptr);
    ::_exit(code);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // With the child's ends closed on our side, read_line sees the end of the stream once the child
  // is gone.
  return Child(pid, from_child[0], to_child[1]);
}

}  // namespace quil::test
