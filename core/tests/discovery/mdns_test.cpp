/*
 * Tests how devices are advertised and looked up over mDNS, first on an in-process fake network
 * and then with the Avahi responder in two network namespaces. Lookups go through one helper that
 * runs the coroutine to its end and takes the time, so a test can tell an early answer from a
 * window that ran out. In the namespace tests, children do the work and report in lines of text,
 * which the parent compares. The messages and field positions on both sides must therefore stay in
 * step.
 */
#include "discovery/mdns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "discovery/avahi_mdns.hpp"
#include "discovery/fake_mdns.hpp"
#include "support/netns.hpp"
#include "util/log.hpp"

namespace quil::discovery {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// found is empty both when the window ran out and when the browse was refused; only elapsed tells
// these apart.
struct Lookup {
  std::optional<ResolvedService> found;
  std::chrono::milliseconds elapsed{};
};

// Blocks the caller: the coroutine runs on a private io_context, and run() returns only once no
// work is left there. A timer left pending by the lookup would therefore show up in elapsed.
Lookup lookup(MdnsService& mdns, const std::string& id, std::chrono::nanoseconds window) {
  boost::asio::io_context ctx;
  Lookup out;
  const auto t0 = Clock::now();
  boost::asio::co_spawn(ctx, resolve_device(mdns, id, window),
                        [&](std::exception_ptr e, std::optional<ResolvedService> r) {
                          // Leaves through ctx.run(), so a lookup that throws fails the test
                          // instead of passing for one without an answer.
                          if (e) std::rethrow_exception(e);
                          out.found = std::move(r);
                        });
  ctx.run();
  out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  return out;
}

std::vector<ip::address> addrs(std::initializer_list<const char*> list) {
  std::vector<ip::address> out;
  for (const char* a : list) out.push_back(ip::make_address(a));
  return out;
}

// Builds a service by hand, for instance names that do not come from advertise_device, such as a
// renamed one. The host name is the same for every id, so a match cannot come from it.
ResolvedService answer(const std::string& instance, const char* address, std::uint16_t port) {
  ResolvedService s;
  s.instance = instance;
  s.full_name = instance + "." + std::string(kServiceType);
  s.host_name = "elsewhere.local.";
  s.addresses = addrs({address});
  s.port = port;
  s.txt = {{"v", "1"}};
  return s;
}

// ---- the description -------------------------------------------------------------------

TEST(DeviceService, DescriptionOfADevice) {
  auto d = device_service("3f2a9c1e-0b7d-4e55-9a61-2d8c4b7e9f10", 47800);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->instance, "3f2a9c1e-0b7d-4e55-9a61-2d8c4b7e9f10");
  EXPECT_EQ(d->host_label, "quil-3f2a9c1e-0b7d-4e55-9a61-2d8c4b7e9f10");
  EXPECT_EQ(d->port, 47800);
  EXPECT_EQ(d->txt, (std::vector<std::pair<std::string, std::string>>{{"v", "1"}}));
}

TEST(DeviceService, RejectedIdsGiveMdns) {
  // The id has to fit into a DNS label of at most 63 bytes together with its prefix: "quil-" and
  // 59 characters make 64, one too many. An empty id, a dot, a control character and the byte
  // 0xff, which never occurs in UTF-8, are refused as well.
  const std::vector<std::string> bad = {"", "a.b", std::string(59, 'x'), std::string(64, 'y'), "tab\there",
                                        "bad\xff"};
  for (const auto& id : bad) {
    auto d = device_service(id, 1);
    ASSERT_FALSE(d.ok()) << id;
    EXPECT_EQ(d.error().kind(), ErrorKind::Mdns) << id;
    EXPECT_TRUE(d.error().display().starts_with("mDNS error: ")) << d.error().display();
  }
  EXPECT_TRUE(device_service(std::string(58, 'x'), 1).ok());  // "quil-" + 58 = 63 bytes
}

TEST(LookupWindow, IsExactlyHalfTheLanTimeLimit) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(lookup_window(2s), 1s);
  EXPECT_EQ(lookup_window(3s), 1500ms);
  EXPECT_EQ(lookup_window(1500ms), 750ms);
  // The odd nanosecond is dropped: 1,000,000,003 / 2 gives 500,000,001, and 1 / 2 gives 0.
  EXPECT_EQ(lookup_window(nanoseconds(1'000'000'003)), nanoseconds(500'000'001));
  EXPECT_EQ(lookup_window(nanoseconds(1)), nanoseconds(0));
}

// ---- lookups over the in-process fake ----------------------------------------------------

class FakeLookup : public ::testing::Test {
 protected:
  // Must stay declared before a and b: members are initialised in order of declaration, and both
  // take this pointer. Sharing it is what lets one find the services of the other.
  std::shared_ptr<FakeMdnsNetwork> net = std::make_shared<FakeMdnsNetwork>();
  FakeMdns a{net, addrs({"192.0.2.1"})};
  FakeMdns b{net, addrs({"192.0.2.2"})};
};

TEST_F(FakeLookup, FindsAnAdvertisedDeviceAtOnce) {
  ASSERT_TRUE(a.advertise_device("dev-a", 47800).ok());
  auto r = lookup(b, "dev-a", 1s);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.found->instance, "dev-a");
  EXPECT_EQ(r.found->full_name, "dev-a._quil._udp.local.");
  EXPECT_EQ(r.found->host_name, "quil-dev-a.local.");
  EXPECT_EQ(r.found->addresses, addrs({"192.0.2.1"}));
  EXPECT_EQ(r.found->port, 47800);
  EXPECT_EQ(r.found->txt_value("v"), "1");
  EXPECT_LT(r.elapsed, 500ms);  // ends at the answer, not at the end of the window
  // The lookup has ended its own browse by the time it completes.
  EXPECT_EQ(b.active_browses(), 0);
}

TEST_F(FakeLookup, AnswerArrivingDuringTheWindowIsTaken) {
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(a.advertise_device("dev-a", 1234).ok());
  });
  auto r = lookup(b, "dev-a", 2s);
  // Joined before the ASSERT, which returns from the test on failure; destroying a thread that is
  // still joinable would end the whole program.
  later.join();
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.found->port, 1234);
  // The other thread may start its 50 ms sleep before lookup() reads the clock, so the measured
  // time can fall a little short of 50 ms.
  EXPECT_GE(r.elapsed, 40ms);
  EXPECT_LT(r.elapsed, 1500ms);
}

TEST_F(FakeLookup, OtherDevicesAreIgnoredUntilTheWindowEnds) {
  net->publish(answer("dev-z", "192.0.2.9", 1));
  net->publish(answer("xdev-a", "192.0.2.8", 2));  // contains the id, but does not begin with it
  // Both services are there from the start, so a lookup that took just any answer would end at
  // once. Lasting about 150 ms shows that it went on waiting.
  auto r = lookup(b, "dev-a", 150ms);
  EXPECT_FALSE(r.found);
  EXPECT_GE(r.elapsed, 140ms);
  EXPECT_LT(r.elapsed, 1000ms);
}

TEST_F(FakeLookup, RenamedInstanceBeginningWithTheIdIsTaken) {
  // A responder may rename an instance whose name is taken by adding a number. Matching by the
  // beginning of the name still finds such a device.
  net->publish(answer("dev-a #2", "192.0.2.7", 47800));
  auto r = lookup(b, "dev-a", 1s);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.found->instance, "dev-a #2");
}

TEST_F(FakeLookup, OwnServiceIsNotAnAnswer) {
  ASSERT_TRUE(a.advertise_device("dev-a", 47800).ok());
  // The lookup runs on the fake that advertised, which leaves out its own service; b would find
  // it.
  auto r = lookup(a, "dev-a", 100ms);
  EXPECT_FALSE(r.found);
}

TEST_F(FakeLookup, RefusedBrowseEndsAtOnceWithoutAnswer) {
  ASSERT_TRUE(a.advertise_device("dev-a", 47800).ok());
  b.refuse_browse(true);
  auto r = lookup(b, "dev-a", 5s);
  EXPECT_FALSE(r.found);
  // Far below the window of 5 s: a refused browse is not waited out, and the caller gets an empty
  // answer rather than an error.
  EXPECT_LT(r.elapsed, 500ms);
}

TEST_F(FakeLookup, StoppedDaemonRefusesAndIsNoLongerFound) {
  ASSERT_TRUE(a.advertise_device("dev-a", 47800).ok());
  a.stop_discovery();
  a.stop_discovery();  // twice is fine
  EXPECT_TRUE(a.stopped());
  auto again = a.advertise_device("dev-a", 47800);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::Mdns);
  auto br = a.browse([](const ResolvedService&) {});
  ASSERT_FALSE(br.ok());
  EXPECT_EQ(br.error().kind(), ErrorKind::Mdns);
  // Stopping a also took its earlier service off the shared network, so b no longer sees it.
  EXPECT_FALSE(lookup(b, "dev-a", 100ms).found);
}

TEST_F(FakeLookup, AdvertiseFailureIsMdns) {
  a.fail_advertise("registration refused");
  auto st = a.advertise_device("dev-a", 47800);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "mDNS error: registration refused");
  // No failure was set on b, so this refusal comes from the id alone.
  auto bad = b.advertise_device("has.dot", 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Mdns);
}

TEST_F(FakeLookup, CancelledLookupEndsAtOnceAndStopsItsBrowse) {
  boost::asio::io_context ctx;
  boost::asio::cancellation_signal cancel;
  // The outer optional is set when the completion handler runs, the inner one is the answer. This
  // tells a lookup that never completed from one that found nothing.
  std::optional<std::optional<ResolvedService>> result;
  const auto t0 = Clock::now();
  boost::asio::co_spawn(ctx, resolve_device(b, "dev-a", 10s),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr e, std::optional<ResolvedService> r) {
                              if (e) std::rethrow_exception(e);
                              result = std::move(r);
                            }));
  // The timer shares the context with the lookup, and one thread runs both, so the signal is not
  // emitted while the coroutine is executing. The active browse seen in the handler shows that the
  // cancellation meets a lookup under way.
  boost::asio::steady_timer later(ctx, 50ms);
  later.async_wait([&](boost::system::error_code) {
    EXPECT_EQ(b.active_browses(), 1);
    cancel.emit(boost::asio::cancellation_type::terminal);
  });
  ctx.run();
  ASSERT_TRUE(result.has_value());
  // Cancellation arrives as an empty answer, not as an exception; that would have been rethrown
  // out of ctx.run().
  EXPECT_FALSE(result->has_value());
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(b.active_browses(), 0);
}

TEST_F(FakeLookup, BrowseHandleStopsTheCallbacks) {
  int calls = 0;
  auto br = b.browse([&](const ResolvedService&) { ++calls; });
  ASSERT_TRUE(br.ok());
  net->publish(answer("one", "192.0.2.5", 1));
  // Checked without any wait, so the fake has to make its callbacks before publish() returns.
  EXPECT_EQ(calls, 1);
  // The handle owns the browse: dropping it ends the callbacks, and the second service leaves the
  // count at 1.
  br->reset();
  net->publish(answer("two", "192.0.2.6", 1));
  EXPECT_EQ(calls, 1);
}

// ---- the real responder, between two network namespaces ---------------------------------

// Waits for a captured record, polling; Avahi reports from its own thread.
bool wait_for_record(const log::CaptureSink& cap, log::Level level, std::string_view message,
                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (cap.contains(level, log::kMdnsTarget, message)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void log_discovery_at_debug() {
  // The info level for discovery is needed because the children wait for the record "mDNS service
  // registered"; with warn alone it would be filtered out and the wait would time out.
  log::set_filter(*log::Filter::parse("warn,quil_core::discovery=info"));
}

// Child body: advertise `id` on `port` until the test closes our input.
// How the advertiser's host name comes about: given at start, or switched by advertise_device
// from a random one, either while the responder is still starting or once it runs.
enum class HostName { AtStart, SwitchedEarly, SwitchedWhenRunning };

std::function<int(test::ChildIo&)> advertiser(std::string id, std::uint16_t port, HostName how = HostName::AtStart) {
  // Captures by value, since the function runs after the arguments of advertiser() are gone. Exit
  // codes tell the failures apart: 2 not started, 3 refused, 4 not registered, 5 still accepting
  // work after the stop. The first three also send an error line, which the parent then sees in
  // place of "ready".
  return [id, port, how](test::ChildIo& io) {
    log_discovery_at_debug();
    // Created before the responder starts, so that no early record is missed.
    log::CaptureSink cap;
    auto m = start_avahi_mdns({how == HostName::AtStart ? std::string(kHostPrefix) + id : std::string(), {}});
    if (!m) {
      io.send_line("error " + m.error().display());
      return 2;
    }
    if (how == HostName::SwitchedWhenRunning) std::this_thread::sleep_for(1500ms);  // probing done
    auto st = (*m)->advertise_device(id, port);
    if (!st) {
      io.send_line("error " + st.error().display());
      return 3;
    }
    if (!wait_for_record(cap, log::Level::Info, "mDNS service registered", 10s)) {
      io.send_line("error not registered");
      return 4;
    }
    io.send_line("ready");
    // Closing the child's input ends this wait early; the limit keeps a forgotten child from
    // advertising forever.
    io.read_line(60s);  // until the test is done with us
    (*m)->stop_discovery();
    // A stopped daemon refuses further work.
    auto again = (*m)->advertise_device(id, port);
    auto br = (*m)->browse([](const ResolvedService&) {});
    if (again.ok() || again.error().kind() != ErrorKind::Mdns || br.ok()) return 5;
    return 0;
  };
}

// Puts a lookup on one line for the parent. A hit has eight fields with the elapsed milliseconds
// last, a miss has two, such as "none|300". The tests read the fields by index, so a new one in
// the middle would shift them.
std::string describe(const Lookup& r) {
  std::ostringstream out;
  if (!r.found) {
    out << "none|" << r.elapsed.count();
    return out.str();
  }
  out << "found|" << r.found->instance << "|" << r.found->full_name << "|" << r.found->host_name << "|";
  for (std::size_t i = 0; i < r.found->addresses.size(); ++i) out << (i ? "," : "") << r.found->addresses[i];
  out << "|" << r.found->port << "|" << r.found->txt_value("v").value_or("-") << "|" << r.elapsed.count();
  return out.str();
}

// An empty last field is lost, as "a|b|" gives only two parts. Lines from describe() end in a
// number, so they keep all their fields.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

class AvahiNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = test::NetnsLab::unavailable();
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on both
    // namespaces and the link between them.
    if (!why.empty()) GTEST_SKIP() << why;
    ns_a = lab.add_namespace();
    ns_b = lab.add_namespace();
    // Documentation addresses: they exist only on this veth pair, inside the two namespaces.
    lab.add_veth(ns_a, {"192.0.2.1/24"}, ns_b, {"192.0.2.2/24"});
  }
  test::NetnsLab lab;
  std::string ns_a, ns_b;
};

TEST_F(AvahiNetns, OneAdvertisesTheOtherResolvesAddressPortAndTxtWithinTheWindow) {
  const std::string id = "3f2a9c1e-0b7d-4e55-9a61-2d8c4b7e9f10";
  test::Child adv = lab.spawn_in(ns_a, advertiser(id, 47800, HostName::SwitchedEarly));
  // "ready" comes only after the service is registered, so the time measured later is that of the
  // lookup, without the advertiser's start.
  auto ready = adv.io().read_line(15s);
  ASSERT_EQ(ready, "ready");

  test::Child browser = lab.spawn_in(ns_b, [id](test::ChildIo& io) {
    log_discovery_at_debug();
    log::CaptureSink cap;
    auto m = start_avahi_mdns({"quil-browser-device", {}});
    if (!m) {
      io.send_line("error " + m.error().display());
      return 2;
    }
    // As in the application: the daemon has been up (and advertising) since the client started
    // before a send looks a peer up.
    if (!(*m)->advertise_device("browser-device", 47801)) return 3;
    if (!wait_for_record(cap, log::Level::Info, "mDNS service registered", 10s)) return 4;
    // The desktop's LAN time limit is 2 s: the lookup gets half of it.
    io.send_line(describe(lookup(**m, id, lookup_window(2s))));
    // A device nobody advertises: nothing, after the whole window.
    io.send_line(describe(lookup(**m, "0000-not-there", 300ms)));

    // A callback may end its own browse: it is called once, and nothing breaks afterwards.
    {
      std::mutex mu;
      std::unique_ptr<MdnsBrowse> handle;
      std::atomic<int> calls{0};
      // Held until the handle is stored. A callback that came earlier would reset a handle that is
      // still empty, and the browse would then go on. This works only because callbacks come from
      // another thread: locking mu again on this one is undefined.
      std::unique_lock l(mu);
      auto br = (*m)->browse([&](const ResolvedService&) {
        ++calls;
        std::lock_guard g(mu);
        handle.reset();
      });
      if (!br) return 5;
      handle = std::move(*br);
      l.unlock();
      const auto deadline = Clock::now() + 3s;
      while (calls == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
      // Gives an unwanted second callback time to arrive and raise the count to 2.
      std::this_thread::sleep_for(200ms);
      std::lock_guard g(mu);
      io.send_line("self-ended " + std::to_string(calls.load()) + (handle ? " still-held" : " gone"));
    }

    // Once the advertiser has stopped, its goodbye clears it from our cache (one second after
    // the goodbye, as mDNS caches do).
    if (io.read_line(20s) != "advertiser stopped") return 6;
    std::this_thread::sleep_for(1500ms);
    io.send_line(describe(lookup(**m, id, 500ms)));
    return 0;
  });
  auto line = browser.io().read_line(15s);
  ASSERT_TRUE(line);
  const auto f = split(*line, '|');
  // A miss or an error line has fewer parts and stops the test here, before f[7] is read.
  ASSERT_EQ(f.size(), 8u) << *line;
  EXPECT_EQ(f[0], "found");
  EXPECT_EQ(f[1], id);
  EXPECT_EQ(f[2], id + "._quil._udp.local.");
  EXPECT_EQ(f[3], "quil-" + id + ".local.");
  EXPECT_EQ(f[4], "192.0.2.1");  // announced by the responder itself
  EXPECT_EQ(f[5], "47800");
  EXPECT_EQ(f[6], "1");
  EXPECT_LE(std::stoi(f[7]), 1000) << "resolved after " << f[7] << " ms";

  auto none = browser.io().read_line(10s);
  ASSERT_TRUE(none);
  const auto g = split(*none, '|');
  ASSERT_EQ(g.size(), 2u) << *none;
  EXPECT_EQ(g[0], "none");
  // A little below the window of 300 ms, to allow for timer and rounding differences.
  EXPECT_GE(std::stoi(g[1]), 290);

  EXPECT_EQ(browser.io().read_line(10s), "self-ended 1 gone");

  adv.close_input();
  // Waiting for the exit comes before the message, so the goodbye is already sent when the browser
  // starts its pause of 1.5 s.
  EXPECT_EQ(adv.wait(10s), 0);
  browser.io().send_line("advertiser stopped");
  auto after = browser.io().read_line(10s);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->starts_with("none|")) << *after;
  EXPECT_EQ(browser.wait(10s), 0);
}

TEST_F(AvahiNetns, OwnServiceIsSkippedWhileThePeersIsFound) {
  test::Child adv = lab.spawn_in(ns_a, advertiser("peer-device", 40000, HostName::SwitchedWhenRunning));
  ASSERT_EQ(adv.io().read_line(15s), "ready");
  test::Child self = lab.spawn_in(ns_b, [](test::ChildIo& io) {
    log_discovery_at_debug();
    log::CaptureSink cap;
    auto m = start_avahi_mdns({"quil-self-device", {}});
    if (!m) return 2;
    // The real daemon checks the description as the fake does.
    auto bad = (*m)->advertise_device("has.dot", 40001);
    if (bad.ok() || bad.error().kind() != ErrorKind::Mdns) return 4;
    // The refused description must not harm the daemon: a valid one is still accepted afterwards.
    if (!(*m)->advertise_device("self-device", 40001)) return 2;
    if (!wait_for_record(cap, log::Level::Info, "mDNS service registered", 10s)) return 3;
    // The service is registered by now, so an empty answer means it was skipped as our own, not
    // that it was announced too late.
    io.send_line(describe(lookup(**m, "self-device", 400ms)));
    io.send_line(describe(lookup(**m, "peer-device", 1s)));
    return 0;
  });
  auto own = self.io().read_line(20s);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->starts_with("none|")) << *own;
  auto peer = self.io().read_line(10s);
  ASSERT_TRUE(peer);
  // Only the elapsed time after the last bar varies, so the line is compared up to there.
  EXPECT_TRUE(peer->starts_with("found|peer-device|peer-device._quil._udp.local.|quil-peer-device.local.|192.0.2.1|40000|1|"))
      << *peer;
  EXPECT_EQ(self.wait(10s), 0);
  adv.close_input();
  EXPECT_EQ(adv.wait(10s), 0);
}

TEST_F(AvahiNetns, TakenHostAndServiceNamesAreReplacedNotFatal) {
  test::Child first = lab.spawn_in(ns_a, advertiser("same-id", 1000));
  // The first device must hold both names before the second starts; otherwise either of them could
  // be the one to give way.
  ASSERT_EQ(first.io().read_line(15s), "ready");
  test::Child second = lab.spawn_in(ns_b, [](test::ChildIo& io) {
    log_discovery_at_debug();
    log::CaptureSink cap;
    auto m = start_avahi_mdns({"quil-same-id", {}});
    if (!m) return 2;
    if (!(*m)->advertise_device("same-id", 2000)) return 3;
    // Neither wait ends the child when it fails; both results go into one line, so the parent can
    // see which record was absent.
    const bool host_taken = wait_for_record(cap, log::Level::Warn, "mDNS host name taken, using an alternative", 10s);
    const bool registered = wait_for_record(cap, log::Level::Info, "mDNS service registered", 10s);
    io.send_line(std::string(host_taken ? "host-renamed" : "host-kept") + " " +
                 (registered ? "registered" : "unregistered"));
    // The other device's service is still the one found under the id.
    io.send_line(describe(lookup(**m, "same-id", 1s)));
    return 0;
  });
  auto state = second.io().read_line(25s);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, "host-renamed registered");
  auto found = second.io().read_line(10s);
  ASSERT_TRUE(found);
  const auto f = split(*found, '|');
  ASSERT_EQ(f.size(), 8u) << *found;
  EXPECT_EQ(f[1], "same-id");
  EXPECT_EQ(f[4], "192.0.2.1");
  EXPECT_EQ(f[5], "1000");
  EXPECT_EQ(second.wait(10s), 0);
  // The first device is stopped last, because closing its input withdraws the service that the
  // second one looks up.
  first.close_input();
  EXPECT_EQ(first.wait(10s), 0);
}

}  // namespace
}  // namespace quil::discovery
