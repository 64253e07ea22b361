#include "shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace quil::desktop::shell {
namespace {

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> starts;

  SecondStartHandler handler() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mu);
      starts.emplace_back(std::move(args), std::move(cwd));
      cv.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return starts.size();
  }
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

SingleInstanceOptions options_in(const test::TempDir& tmp) {
  SingleInstanceOptions o;
  o.dir = tmp / "fr.vemo.quillbarrow";
  o.connect_wait = std::chrono::milliseconds(500);
  o.read_timeout = std::chrono::milliseconds(500);
  return o;
}

TEST(SingleInstance, FirstStartOwnsAPrivateFolderAndSocket) {
  test::TempDir tmp;
  SingleInstance first(options_in(tmp));
  auto role = first.claim({"/usr/bin/quillbarrow"}, "/");
  ASSERT_TRUE(role.ok()) << role.error().display();
  EXPECT_EQ(*role, SingleInstance::Role::Primary);
  EXPECT_EQ(mode_of(tmp / "fr.vemo.quillbarrow"), 0700u);
  struct stat st {};
  ASSERT_EQ(::lstat(first.socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(SingleInstance, SecondStartForwardsEveryArgumentAndTheWorkingDirectory) {
  test::TempDir tmp;
  Received got;
  SingleInstance first(options_in(tmp));
  ASSERT_EQ(*first.claim({"/usr/bin/quillbarrow"}, "/"), SingleInstance::Role::Primary);
  first.start_listening(got.handler());

  // Texts with spaces, an empty argument, non-ASCII and a newline all arrive unchanged.
  std::vector<std::string> args = {"/opt/q/quillbarrow", "send", "--device", "D 1", "", "r\xC3\xA9sum\xC3\xA9.pdf",
                                   "two\nlines"};
  SingleInstance second(options_in(tmp));
  auto role = second.claim(args, "/home/user/Documents");
  ASSERT_TRUE(role.ok()) << role.error().display();
  EXPECT_EQ(*role, SingleInstance::Role::Forwarded);
  // The second start ends only after the first took the message: it is already there.
  ASSERT_EQ(got.count(), 1u);
  EXPECT_EQ(got.starts[0].first, args);
  EXPECT_EQ(got.starts[0].second, "/home/user/Documents");

  // A third start is served just the same.
  SingleInstance third(options_in(tmp));
  ASSERT_EQ(*third.claim({"/q"}, "/tmp"), SingleInstance::Role::Forwarded);
  ASSERT_EQ(got.count(), 2u);
  EXPECT_EQ(got.starts[1].first, std::vector<std::string>{"/q"});
}

TEST(SingleInstance, StaleSocketOfACrashedRunIsReplaced) {
  test::TempDir tmp;
  auto opts = options_in(tmp);
  // A child takes the lock and the socket, then dies without cleaning up.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SingleInstance crashed(opts);
    auto r = crashed.claim({"/q"}, "/");
    ::_exit(r.ok() && *r == SingleInstance::Role::Primary ? 0 : 1);  // no destructor runs
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(opts.dir / "instance.sock")));

  Received got;
  SingleInstance next(opts);
  auto role = next.claim({"/q"}, "/");
  ASSERT_TRUE(role.ok()) << role.error().display();
  EXPECT_EQ(*role, SingleInstance::Role::Primary);
  next.start_listening(got.handler());
  SingleInstance later(opts);
  ASSERT_EQ(*later.claim({"/q", "--minimized"}, "/"), SingleInstance::Role::Forwarded);
  EXPECT_EQ(got.count(), 1u);
}

TEST(SingleInstance, ReleasedInstanceLetsTheNextStartRun) {
  test::TempDir tmp;
  SingleInstance first(options_in(tmp));
  ASSERT_EQ(*first.claim({"/q"}, "/"), SingleInstance::Role::Primary);
  first.start_listening([](auto, auto) {});
  first.release();
  EXPECT_FALSE(std::filesystem::exists(first.socket_path()));
  SingleInstance next(options_in(tmp));
  EXPECT_EQ(*next.claim({"/q"}, "/"), SingleInstance::Role::Primary);
}

TEST(SingleInstance, PeerOfAnotherUserIsNotHeard) {
  test::TempDir tmp;
  Received got;
  auto opts = options_in(tmp);
  // The listener accepts only a uid this process does not have, so our own connection
  // stands in for another user's: SO_PEERCRED reports the real uid.
  opts.allowed_uid = ::getuid() + 1;
  SingleInstance first(opts);
  ASSERT_EQ(*first.claim({"/q"}, "/"), SingleInstance::Role::Primary);
  first.start_listening(got.handler());

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, first.socket_path().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string msg("QUIL1\x01\0\0\0\x02\0\0\0/q\x01\0\0\0/", 5 + 4 + 4 + 2 + 4 + 1);
  // The listener may drop the connection before the message is even written.
  (void)::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
  char ack = 0;
  EXPECT_LE(::recv(fd, &ack, 1, 0), 0);  // closed (or reset) without an answer
  ::close(fd);
  EXPECT_EQ(got.count(), 0u);

  // And a second start refuses to talk to a listener that is not its own user's.
  SingleInstanceOptions second_opts = opts;
  second_opts.allowed_uid = ::getuid() + 1;
  SingleInstance second(second_opts);
  EXPECT_FALSE(second.claim({"/q"}, "/").ok());
}

TEST(SingleInstance, OtherUsersCannotReachTheFolder) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  test::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  Received got;
  SingleInstance first(options_in(tmp));
  ASSERT_EQ(*first.claim({"/q"}, "/"), SingleInstance::Role::Primary);
  first.start_listening(got.handler());
  auto sock = first.socket_path();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::_exit(r == 0 ? 1 : (errno == EACCES ? 0 : 3));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user could connect";
  EXPECT_EQ(got.count(), 0u);
}

TEST(SingleInstance, PrivateFolderRules) {
  test::TempDir tmp;
  uid_t me = ::getuid();
  // Missing: created 0700.
  EXPECT_TRUE(ensure_private_dir(tmp / "new", me).ok());
  EXPECT_EQ(mode_of(tmp / "new"), 0700u);
  // Ours but open to others: narrowed.
  std::filesystem::create_directory(tmp / "open");
  ::chmod((tmp / "open").c_str(), 0777);
  EXPECT_TRUE(ensure_private_dir(tmp / "open", me).ok());
  EXPECT_EQ(mode_of(tmp / "open"), 0700u);
  // A link, even to a folder of ours: refused, and the target is left alone.
  std::filesystem::create_directory(tmp / "target");
  ::chmod((tmp / "target").c_str(), 0755);
  std::filesystem::create_directory_symlink(tmp / "target", tmp / "link");
  EXPECT_FALSE(ensure_private_dir(tmp / "link", me).ok());
  EXPECT_EQ(mode_of(tmp / "target"), 0755u);
  // A file: refused.
  tmp.write("file", "x");
  EXPECT_FALSE(ensure_private_dir(tmp / "file", me).ok());
  // Somebody else's folder: refused (judged against a uid that is not the owner's).
  EXPECT_FALSE(ensure_private_dir(tmp / "new", me + 1).ok());
}

TEST(SingleInstance, OversizedOrBrokenMessagesAreDropped) {
  test::TempDir tmp;
  Received got;
  auto opts = options_in(tmp);
  opts.max_message = 64;
  SingleInstance first(opts);
  ASSERT_EQ(*first.claim({"/q"}, "/"), SingleInstance::Role::Primary);
  first.start_listening(got.handler());
  auto send_raw = [&](const std::string& msg) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, first.socket_path().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    char ack = 0;
    auto r = ::recv(fd, &ack, 1, 0);
    ::close(fd);
    return r;
  };
  EXPECT_EQ(send_raw(std::string("QUIL1\x01\0\0\0\xff\xff\0\0", 13)), 0);  // claims 64 KiB
  EXPECT_EQ(send_raw("HELLO"), 0);                                        // wrong magic
  EXPECT_EQ(send_raw(std::string("QUIL1\x02\0\0\0", 9)), 0);              // cut short (times out)
  EXPECT_EQ(got.count(), 0u);
  // The listener is still there for a proper second start.
  SingleInstance second(opts);
  EXPECT_EQ(*second.claim({"/q", "send"}, "/w"), SingleInstance::Role::Forwarded);
  EXPECT_EQ(got.count(), 1u);
}

// A raw connection to the listener, as a second start or a stray client makes it.
int connect_to(const std::filesystem::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(SingleInstance, ASecondStartDuringSetUpIsTakenAtOnceAndDeliveredOnceSetUpIsDone) {
  test::TempDir tmp;
  Received got;
  auto opts = options_in(tmp);
  SingleInstance first(opts);
  ASSERT_EQ(*first.claim({"/q"}, "/"), SingleInstance::Role::Primary);
  // Set-up takes longer than a second start waits to connect: the start still ends at once.
  SingleInstance second(opts);
  const auto before = std::chrono::steady_clock::now();
  auto role = second.claim({"/q", "send", "--device", "d-1-abcd", "a.txt"}, "/w");
  ASSERT_TRUE(role.ok()) << role.error().display();
  EXPECT_EQ(*role, SingleInstance::Role::Forwarded);
  EXPECT_LT(std::chrono::steady_clock::now() - before, opts.connect_wait);
  SingleInstance third(opts);
  ASSERT_EQ(*third.claim({"/q", "--minimized"}, "/x"), SingleInstance::Role::Forwarded);
  std::this_thread::sleep_for(opts.connect_wait + std::chrono::milliseconds(300));
  EXPECT_EQ(got.count(), 0u);

  // Set-up done: both are handed over, in order, once each.
  first.start_listening(got.handler());
  {
    std::unique_lock lock(got.mu);
    ASSERT_TRUE(got.cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.starts.size() >= 2; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_EQ(got.count(), 2u);
  EXPECT_EQ(got.starts[0].first, (std::vector<std::string>{"/q", "send", "--device", "d-1-abcd", "a.txt"}));
  EXPECT_EQ(got.starts[0].second, "/w");
  EXPECT_EQ(got.starts[1].first, (std::vector<std::string>{"/q", "--minimized"}));
}

TEST(SingleInstance, IdleConnectionsDoNotHoldUpARealSecondStart) {
  test::TempDir tmp;
  Received got;
  auto opts = options_in(tmp);
  opts.read_timeout = std::chrono::milliseconds(1500);
  SingleInstance first(opts);
  ASSERT_EQ(*first.claim({"/q"}, "/"), SingleInstance::Role::Primary);
  first.start_listening(got.handler());
  // Two connections of this user that say nothing (one of them half a message).
  int idle1 = connect_to(first.socket_path());
  int idle2 = connect_to(first.socket_path());
  (void)::send(idle2, "QUIL1\x01", 6, MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  SingleInstance second(opts);
  const auto before = std::chrono::steady_clock::now();
  auto role = second.claim({"/q", "send"}, "/w");
  ASSERT_TRUE(role.ok()) << role.error().display();
  EXPECT_EQ(*role, SingleInstance::Role::Forwarded);
  EXPECT_LT(std::chrono::steady_clock::now() - before, opts.connect_wait);
  EXPECT_EQ(got.count(), 1u);
  // Nothing comes a second time once the idle ones are dropped.
  char b = 0;
  EXPECT_LE(::recv(idle1, &b, 1, 0), 0);
  EXPECT_LE(::recv(idle2, &b, 1, 0), 0);
  ::close(idle1);
  ::close(idle2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(got.count(), 1u);
}

TEST(SingleInstance, AMessageTheListenerRefusesIsAFailureAndIsNotSentAgain) {
  test::TempDir tmp;
  Received got;
  auto opts = options_in(tmp);
  opts.max_message = 64;
  opts.connect_wait = std::chrono::milliseconds(2000);
  SingleInstance first(opts);
  ASSERT_EQ(*first.claim({"/q"}, "/"), SingleInstance::Role::Primary);
  first.start_listening(got.handler());
  log::CaptureSink cap;
  SingleInstance second(opts);
  const auto before = std::chrono::steady_clock::now();
  auto role = second.claim({"/q", "send", std::string(200, 'x')}, "/w");
  ASSERT_FALSE(role.ok());
  EXPECT_EQ(role.error().display().find("does not answer"), std::string::npos) << role.error().display();
  // Refused at once, not retried until the wait is over.
  EXPECT_LT(std::chrono::steady_clock::now() - before, opts.connect_wait);
  std::size_t refusals = 0;
  for (const auto& r : cap.records())
    if (r.message == "second start message too large") ++refusals;
  EXPECT_EQ(refusals, 1u);
  EXPECT_EQ(got.count(), 0u);
}

TEST(SingleInstance, LengthsThatWouldWrapPastTheLimitAreRefused) {
  test::TempDir tmp;
  // In a child whose address space is capped (outside the sanitizers, which reserve far
  // more), so that a listener that tries to make room for such a length fails as it would
  // on a smaller machine instead of quietly taking gigabytes here.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    rlimit cap{rlim_t(1) << 30, rlim_t(1) << 30};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
#endif
    Received got;
    SingleInstance first(options_in(tmp));
    auto role = first.claim({"/q"}, "/");
    if (!role.ok() || *role != SingleInstance::Role::Primary) ::_exit(4);
    first.start_listening(got.handler());
    // A length near 2^32: added to the running total in 32 bits it would wrap to a few bytes.
    for (std::uint32_t len : {0xFFFFFFFCu, 0xFFFFFFFFu, 0xFFFFFFF0u, (1u << 20) - 3}) {
      std::string msg("QUIL1\x00\x00\x00\x00", 9);
      for (int i = 0; i < 4; ++i) msg.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
      msg += "/w";
      int fd = connect_to(first.socket_path());
      (void)::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
      char ack = 0;
      if (::recv(fd, &ack, 1, 0) > 0) ::_exit(5);  // answered as if taken
      ::close(fd);
    }
    SingleInstance second(options_in(tmp));
    auto forwarded = second.claim({"/q"}, "/w");
    if (!forwarded.ok() || *forwarded != SingleInstance::Role::Forwarded) ::_exit(6);
    ::_exit(got.count() == 1 ? 0 : 7);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the listener's process died (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quil::desktop::shell
