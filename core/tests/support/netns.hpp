// Network namespaces for tests: made by the test with `ip netns` and veth pairs, removed when the
// lab goes, and code run inside them in forked children (the namespace is a property of the
// child process alone, so nothing in the test process itself ever talks to the real network).
//
// Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and the `ip` tool; NetnsLab::unavailable() says
// why not when they are missing, for GTEST_SKIP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quil::test {

// The two ends of a pipe pair between the test and one child.
class ChildIo {
 public:
  ChildIo(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  void send_line(const std::string& line);
  // One line without its "\n"; nullopt at the end of the stream or after the timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

 private:
  int read_fd_;
  int write_fd_;
  std::string buffer_;
};

class Child {
 public:
  Child(pid_t pid, int read_fd, int write_fd);
  Child(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills the child when it still runs

  ChildIo& io() { return io_; }
  // Closes our writing end: the child reads the end of its stream (a "stop" signal).
  void close_input();
  // The child's exit code; -1 when it did not end in time (then it is killed) or was signalled.
  int wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_;
  int read_fd_;
  int write_fd_;
  ChildIo io_;
};

class NetnsLab {
 public:
  // Empty when namespaces can be made here; otherwise the reason.
  static std::string unavailable();

  NetnsLab();
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // A new namespace with its loopback up; gives its name.
  std::string add_namespace();
  // A veth pair with one end in each namespace (they may be the same), each end given the
  // addresses (CIDR text) and brought up. Gives the two interface names.
  std::pair<std::string, std::string> add_veth(const std::string& ns_a, const std::vector<std::string>& addrs_a,
                                               const std::string& ns_b, const std::vector<std::string>& addrs_b);
  // Runs fn in a forked child that has joined the namespace; fn's result is the exit code.
  Child spawn_in(const std::string& ns, std::function<int(ChildIo&)> fn);

 private:
  std::vector<std::string> namespaces_;
  int counter_ = 0;
};

// Runs a program with arguments (no shell); gives its exit code.
int run_program(const std::vector<std::string>& argv);
// The same, giving what it printed on its standard output; nullopt when it failed.
std::optional<std::string> program_output(const std::vector<std::string>& argv);

// The calling thread is in namespace `ns` for as long as this lives, and back in its own one
// afterwards. Sockets made meanwhile belong to `ns` for good, whichever thread uses them later,
// so one process can hold endpoints in several namespaces while its other threads (and
// everything else it connects to) stay where they are.
class InNamespace {
 public:
  explicit InNamespace(const std::string& ns);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

 private:
  int home_ = -1;
};

}  // namespace quil::test
