// run_live_session against the test server: opening, reconnection, back-off, fatal ends,
// the server's messages, and a relay transfer announced on the session.
#include "harness.hpp"

#include "records/server_message.hpp"

namespace quil::api {
// The session lock of an API client, for a test that holds it as a renewal would.
struct ApiClientAccess {
  // Gives a reference, so the test holds the very mutex that the client's own calls wait for.
  static AsyncMutex& session_lock(ApiClient& c) { return c.session_lock_; }
};
}  // namespace quil::api

namespace quil::relay::test {
namespace {

using E = CoreEvent;

std::size_t index_of(const std::vector<std::string>& v, const std::string& s, std::size_t from = 0) {
  for (std::size_t i = from; i < v.size(); ++i)
    if (v[i] == s) return i;
  // Not found gives v.size(), and a search that starts there gives it again. Chained searches can
  // therefore be checked once at the end: if the last index is in range, all the earlier ones were
  // found, and in that order.
  return v.size();
}

class LiveSessionTest : public RelayFixture {};

TEST_F(LiveSessionTest, OpeningSendsHelloThenPingAndFetchesTheDevicesAndTransfers) {
  start_session();
  ASSERT_TRUE(events.wait_count<E::DevicesChanged>(1));
  // The device list comes over HTTP; the server files the WebSocket for pushes only when its
  // side of the upgrade has finished, which a loaded machine may run later.
  ASSERT_TRUE(server.wait_for_sockets(me.device_id, 1, 5s));
  ASSERT_TRUE(server.wait_for_ws_message(me.device_id, [](const std::string& m) { return m == R"({"type":"ping"})"; }, 5s));

  const auto types = events.types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], "connected");
  EXPECT_EQ(types[1], "devicesChanged");
  const auto changed = events.all<E::DevicesChanged>();
  EXPECT_EQ(changed[0].devices, (std::vector<std::string>{me.device_id, sender.device_id}));

  // The first frame is hello with this client's addresses, in their text form; then a ping.
  const auto sent = server.ws_messages(me.device_id);
  ASSERT_GE(sent.size(), 2u);
  std::vector<std::string> addresses;
  // Builds the text form independently of the session, so the comparison with the first frame
  // covers both the set of addresses and how they are written.
  for (const auto& a : client->lan_addresses()) addresses.push_back(a.address().to_string() + ":" + std::to_string(a.port()));
  EXPECT_EQ(sent[0], *write_hello(addresses));
  EXPECT_EQ(addresses.size(), 1u);  // bound to 127.0.0.1: that one address
  EXPECT_EQ(sent[1], R"({"type":"ping"})");

  // Upgrade, device refresh, then the list of uploaded incoming transfers, in that order.
  ASSERT_TRUE(server.wait_for_ws_message(me.device_id, [](const std::string&) { return true; }, 1s));
  std::vector<std::string> order;
  for (const auto& r : server.requests()) order.push_back(r.method + " " + r.path);
  const auto up = index_of(order, "GET /v1/ws");
  // Starts looking at the upgrade's index, so a device request made before the upgrade would not
  // satisfy the order.
  const auto dev = index_of(order, "GET /v1/devices", up);
  const auto tr = index_of(order, "GET /v1/transfers", dev);
  ASSERT_LT(tr, order.size());
  auto lists = server.requests_to("GET", "/v1/transfers");
  ASSERT_FALSE(lists.empty());
  EXPECT_NE(lists[0].query.find("direction=incoming"), std::string::npos) << lists[0].query;
  EXPECT_NE(lists[0].query.find("state=uploaded"), std::string::npos) << lists[0].query;
  // The opening alone must not end the session: run_live_session returns only on an end that it
  // does not retry.
  EXPECT_FALSE(session().finished());
}

TEST_F(LiveSessionTest, PingsAndPollsRepeatAtTheirPeriods) {
  auto o = fast();
  o.ping_period = 60ms;
  o.poll_period = 150ms;
  start_session(o);
  ASSERT_TRUE(wait_connected());
  // The sleep starts after the connection is up. At 60 ms, 700 ms hold 11 full periods, plus the
  // ping at once; at 150 ms they hold 4, plus the opening fetch. The bounds below leave room on
  // both sides for a slow machine.
  std::this_thread::sleep_for(700ms);
  std::size_t pings = 0;
  for (const auto& m : server.ws_messages(me.device_id)) pings += m == R"({"type":"ping"})";
  const auto polls = server.count("GET", "/v1/transfers");
  // 700 ms: about 12 pings (the first at once) and 1 + 4 fetches (the first at the opening).
  EXPECT_GE(pings, 8u);
  EXPECT_LE(pings, 14u);
  EXPECT_GE(polls, 3u);
  EXPECT_LE(polls, 6u);
}

TEST_F(LiveSessionTest, CleanCloseReportsConnectionClosedAndReconnectsAfterTheFirstDelay) {
  auto o = fast();
  o.first_backoff = 150ms;
  start_session(o);
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(events.wait_count<E::DevicesChanged>(1));
  ASSERT_TRUE(server.wait_for_sockets(me.device_id, 1, 5s));
  // An orderly close, unlike drop_sockets: the session reports it as "connection closed" and not
  // as a WebSocket error.
  server.close_sockets(me.device_id);
  ASSERT_TRUE(events.wait_count<E::Connected>(2));
  const auto es = events.entries();
  std::optional<Clock::time_point> disconnected_at, reconnected_at;
  for (const auto& e : es) {
    if (const auto* d = e.event.get<E::Disconnected>()) {
      EXPECT_EQ(d->reason, "connection closed");
      disconnected_at = e.at;
    } else if (e.event.is<E::Connected>() && disconnected_at) {
      // Taken only once a disconnection has been seen, so the Connected event of the first opening
      // is not mistaken for the reconnection.
      reconnected_at = e.at;
    }
  }
  ASSERT_TRUE(disconnected_at && reconnected_at);
  // The lower bound is exact because a timer does not fire early; the upper one is wide because a
  // loaded machine may be late.
  EXPECT_GE(*reconnected_at - *disconnected_at, 150ms);
  EXPECT_LT(*reconnected_at - *disconnected_at, 1500ms);
  // A clean end is no failure: no probe beyond the refresh of each opening.
  EXPECT_EQ(events.count<E::Disconnected>(), 1u);
}

TEST_F(LiveSessionTest, CleanEndsAlwaysWaitTheFirstDelay) {
  auto o = fast();
  o.first_backoff = 250ms;
  o.max_backoff = 5s;
  start_session(o);
  for (std::size_t n = 1; n <= 3; ++n) {
    // Each opening adds one DevicesChanged, so waiting for the n-th makes sure that round n is
    // past its device refresh before its socket is closed.
    ASSERT_TRUE(events.wait_count<E::DevicesChanged>(n));
    ASSERT_TRUE(server.wait_for_sockets(me.device_id, 1, 5s));
    server.close_sockets(me.device_id);
    ASSERT_TRUE(events.wait_count<E::Connected>(n + 1));
  }
  const auto es = events.entries();
  std::vector<Clock::duration> gaps;
  std::optional<Clock::time_point> last_end;
  for (const auto& e : es) {
    if (e.event.is<E::Disconnected>()) last_end = e.at;
    // The first Connected has no end before it and is skipped, so four openings give three gaps.
    if (e.event.is<E::Connected>() && last_end) gaps.push_back(e.at - *last_end);
  }
  ASSERT_EQ(gaps.size(), 3u);
  for (auto g : gaps) {
    EXPECT_GE(g, 250ms);
    EXPECT_LT(g, 500ms);  // never the doubled delay: it does not grow after clean ends
  }
}

TEST_F(LiveSessionTest, FailedAttemptsBackOffWithOneProbeEach) {
  auto o = fast();
  o.first_backoff = 50ms;
  o.max_backoff = 200ms;
  // Six refusals, then the server accepts. The waits add up to 50 + 100 + 4 × 200 = 950 ms, well
  // inside the ten seconds allowed for the connection.
  server.refuse_upgrades(503, "", 6);
  start_session(o);
  ASSERT_TRUE(events.wait_count<E::Connected>(1, 10s));
  const auto es = events.entries();
  std::vector<Clock::time_point> ends;
  for (const auto& e : es) {
    if (const auto* d = e.event.get<E::Disconnected>()) {
      // rfind with position 0 is a prefix test: the text after the prefix comes from the WebSocket
      // library and is not pinned down here.
      EXPECT_EQ(d->reason.rfind("WebSocket error: ", 0), 0u) << d->reason;
      ends.push_back(e.at);
    }
  }
  ASSERT_EQ(ends.size(), 6u);
  // Waits 50, 100, 200, 200, 200 ms between the failures (plus the attempt itself); an
  // uncapped delay would wait 400 ms.
  const std::chrono::milliseconds expected[] = {50ms, 100ms, 200ms, 200ms, 200ms};
  // Six failures have five gaps between them. The sixth wait, before the attempt that succeeds, is
  // not measured.
  for (std::size_t i = 0; i + 1 < ends.size(); ++i) {
    EXPECT_GE(ends[i + 1] - ends[i], expected[i]) << i;
    EXPECT_LT(ends[i + 1] - ends[i], expected[i] + 150ms) << i;
  }
  // One probe per failed attempt, then one refresh at the successful opening.
  ASSERT_TRUE(events.wait_count<E::DevicesChanged>(1));
  ASSERT_TRUE(server.wait_for_sockets(me.device_id, 1, 5s));
  // Six probes and one refresh make 7; six refused upgrades and one accepted also make 7. A second
  // probe for any failure would break the first sum.
  EXPECT_EQ(server.count("GET", "/v1/devices"), 7u);
  EXPECT_EQ(server.count("GET", "/v1/ws"), 7u);
}

TEST_F(LiveSessionTest, RefusedUpgradeWithARevokedProbeEndsWithDeviceRevokedAndNoDisconnected) {
  server.refuse_upgrades(401, R"({"error":"unauthorized","message":"bad token"})", 1);
  quil::test::Fault f;
  f.method = "GET";
  f.path = "/v1/devices";
  f.status = 401;
  // The code in the body decides, not the status: the refused upgrade is also a 401, but with
  // "unauthorized", which is not a fatal error. Only the probe's answer tells the session that it
  // is over.
  f.body = R"({"error":"device_revoked","message":"revoked"})";
  f.times = 5;
  server.add_fault(f);
  start_session();
  auto r = session().result();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind(), ErrorKind::DeviceRevoked);
  // Disconnected announces an end that will be retried. Here the outcome is the returned error, so
  // no such event may appear.
  EXPECT_EQ(events.count<E::Disconnected>(), 0u);
  EXPECT_EQ(events.count<E::Connected>(), 0u);
}

TEST_F(LiveSessionTest, RevocationOfThisDeviceEndsTheSessionAtOnce) {
  start_session();
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(events.wait_count<E::DevicesChanged>(1));
  ASSERT_TRUE(server.wait_for_sockets(me.device_id, 1, 5s));
  // Read only after the opening's refresh has been reported; a DevicesChanged still on its way
  // would otherwise be counted as an event that followed the revocation.
  const auto before = events.entries().size();
  ASSERT_TRUE(server.push(me.device_id, R"({"deviceId":")" + me.device_id + R"(","type":"device.revoked"})"));
  auto r = session().result();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind(), ErrorKind::DeviceRevoked);
  EXPECT_EQ(events.entries().size(), before);  // no further event, no "disconnected"
}

TEST_F(LiveSessionTest, RevocationOfAnotherDeviceRefreshesTheList) {
  start_session();
  ASSERT_TRUE(events.wait_count<E::DevicesChanged>(1));
  ASSERT_TRUE(server.wait_for_sockets(me.device_id, 1, 5s));
  const auto refreshes = server.count("GET", "/v1/devices");
  // The same message type as for this device's own revocation, so the id has to be compared. The
  // additional "reason" member must not keep the message from being read.
  ASSERT_TRUE(server.push(me.device_id, R"({"type":"device.revoked","deviceId":")" + sender.device_id + R"(","reason":"x"})"));
  ASSERT_TRUE(events.wait_count<E::DevicesChanged>(2));
  EXPECT_EQ(server.count("GET", "/v1/devices"), refreshes + 1);
  EXPECT_FALSE(session().finished());
}

TEST_F(LiveSessionTest, EachPresenceAndDevicesChangedCostsOneRefresh) {
  start_session();
  ASSERT_TRUE(events.wait_count<E::DevicesChanged>(1));
  ASSERT_TRUE(server.wait_for_sockets(me.device_id, 1, 5s));
  const auto refreshes = server.count("GET", "/v1/devices");
  ASSERT_TRUE(server.push(me.device_id, R"({"type":"presence","deviceId":"x","online":true})"));
  ASSERT_TRUE(server.push(me.device_id, R"({"type":"devices.changed"})"));
  ASSERT_TRUE(server.push(me.device_id, R"({"type":"presence"})"));
  // One from the opening and one for each of the three notices. Waiting for all four first means
  // that the requests counted next have already been made.
  ASSERT_TRUE(events.wait_count<E::DevicesChanged>(4));
  EXPECT_EQ(server.count("GET", "/v1/devices"), refreshes + 3);
}

TEST_F(LiveSessionTest, FramesThatDoNotReadAreDroppedAndTheConnectionStays) {
  start_session();
  ASSERT_TRUE(events.wait_count<E::DevicesChanged>(1));
  ASSERT_TRUE(server.wait_for_sockets(me.device_id, 1, 5s));
  // Each entry would show if it were read too leniently: a revocation without a usable id could
  // end the session, and the entries close to "presence" would each cost a refresh, which the
  // exact count at the end would catch.
  const char* junk[] = {
      "not json", R"({"type":"device.revoked"})", R"({"type":"device.revoked","deviceId":null})",
      R"({"type":1})", R"("presence")", R"({"type":"Presence"})", R"({"type":"something.new","x":1})",
      R"({"type":"presence"} x)",
  };
  for (const char* j : junk) ASSERT_TRUE(server.push(me.device_id, j));
  // A good message after the bad ones: its refresh shows that the session read past them all on
  // the same connection.
  ASSERT_TRUE(server.push(me.device_id, R"({"type":"devices.changed"})"));
  ASSERT_TRUE(events.wait_count<E::DevicesChanged>(2));
  // Gives a surplus refresh time to be reported; without the pause, the exact count could pass too
  // early.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events.count<E::DevicesChanged>(), 2u);
  EXPECT_EQ(events.count<E::Disconnected>(), 0u);
  EXPECT_EQ(server.socket_count(me.device_id), 1u);
}

TEST_F(LiveSessionTest, CompletedTransferIsReportedAsOutgoingCompleted) {
  start_session();
  ASSERT_TRUE(events.wait_count<E::DevicesChanged>(1));
  ASSERT_TRUE(server.wait_for_sockets(me.device_id, 1, 5s));
  TestServer::TransferSeed t;
  t.from_device_id = me.device_id;
  // The direction matters: this device is the sender, so the notice is about an outgoing transfer,
  // and the event must be OutgoingCompleted.
  t.to_device_id = sender.device_id;
  t.state = "completed";
  const auto id = server.add_transfer(t);
  nlohmann::json m{{"type", "transfer.completed"}, {"transfer", *server.transfer(id)}};
  ASSERT_TRUE(server.push(me.device_id, m.dump()));
  ASSERT_TRUE(events.wait_count<E::OutgoingCompleted>(1));
  EXPECT_EQ(events.all<E::OutgoingCompleted>()[0].transfer_id, id);
}

TEST_F(LiveSessionTest, ReadyOfModeDirectIsIgnoredAndAnnouncedTwiceStartsOneTask) {
  client->set_policy(client::AcceptPolicy::Ask);  // the task waits for an answer: stays in flight
  start_session();
  ASSERT_TRUE(events.wait_count<E::DevicesChanged>(1));
  ASSERT_TRUE(server.wait_for_sockets(me.device_id, 1, 5s));

  TestServer::TransferSeed direct;
  direct.from_device_id = sender.device_id;
  direct.to_device_id = me.device_id;
  direct.mode = "direct";
  const auto direct_id = server.add_transfer(direct);
  // Sent ahead of the relay transfer, so a request wrongly raised for it would be among the events
  // counted below and make more than one.
  ASSERT_TRUE(server.push(me.device_id, ready_message(direct_id)));

  auto s = seed_relay(FileMeta{"a.txt", 3, std::nullopt, std::nullopt, std::nullopt}, std::string("abc"));
  ASSERT_TRUE(server.push(me.device_id, ready_message(s.id)));
  // The first announcement's task is still waiting for an answer, so its id is in the in-flight
  // set when this one is handled. That entry is what keeps a second task from starting.
  ASSERT_TRUE(server.push(me.device_id, ready_message(s.id)));
  ASSERT_TRUE(events.wait_count<E::IncomingRequest>(1));
  ASSERT_TRUE(server.push(me.device_id, R"({"type":"devices.changed"})"));  // a marker after both
  ASSERT_TRUE(events.wait_count<E::DevicesChanged>(2));
  std::this_thread::sleep_for(50ms);
  const auto requests = events.all<E::IncomingRequest>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].transfer_id, s.id);
  EXPECT_EQ(requests[0].name, "a.txt");
  EXPECT_EQ(requests[0].mode, TransferMode::Relay);
  EXPECT_EQ(client->in_flight.lock()->count(s.id), 1u);

  // Answered, the transfer runs to its end and leaves the in-flight set.
  EXPECT_TRUE(client->answer_request(s.id, true));
  ASSERT_TRUE(events.wait_count<E::IncomingCompleted>(1));
  EXPECT_EQ(quil::test::read_file(downloads() / "a.txt"), "abc");
  // Polled and not read once, because the completion event may arrive before the task has removed
  // its id from the set.
  EXPECT_TRUE(eventually([&] { return client->in_flight.lock()->count(s.id) == 0; }));
}

TEST_F(LiveSessionTest, RelayTransferAnnouncedOnTheSessionIsDownloadedPlacedAndCompleted) {
  start_session();
  ASSERT_TRUE(events.wait_count<E::DevicesChanged>(1));
  ASSERT_TRUE(server.wait_for_sockets(me.device_id, 1, 5s));
  // 3 × 65536 + 123 = 196731 bytes, a length that is no multiple of 65536, so the tail is a short
  // piece that must arrive whole as well.
  const std::string content = pattern(3 * 65536 + 123);
  auto s = seed_relay(FileMeta{"photos/holiday.jpg", content.size(), std::string("image/jpeg"), 1700000000000LL,
                               std::nullopt},
                      content);
  ASSERT_TRUE(server.push(me.device_id, ready_message(s.id)));
  ASSERT_TRUE(events.wait_count<E::IncomingCompleted>(1));

  const auto done = events.all<E::IncomingCompleted>()[0];
  EXPECT_EQ(done.transfer_id, s.id);
  EXPECT_EQ(done.path, downloads() / "photos" / "holiday.jpg");
  EXPECT_EQ(quil::test::read_file(done.path), content);
  // Read without waiting, so the session has to complete the transfer at the server before it
  // reports IncomingCompleted. Reversing those two steps would make this check fail now and then.
  EXPECT_EQ((*server.transfer(s.id))["state"], "completed");

  // incomingStarted (from the metadata, never the server), progress ending at the total.
  const auto started = events.all<E::IncomingStarted>();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].name, "photos/holiday.jpg");
  EXPECT_EQ(started[0].size, content.size());
  EXPECT_EQ(started[0].from_device_id, sender.device_id);
  EXPECT_EQ(started[0].mode, TransferMode::Relay);
  const auto progress = events.all<E::IncomingProgress>();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().bytes, content.size());
  EXPECT_EQ(progress.back().total, content.size());
  EXPECT_EQ(events.count<E::IncomingRequest>(), 0u);  // policy "always"

  // The partial folder stays, empty.
  EXPECT_TRUE(std::filesystem::is_directory(downloads() / ".quil-partial"));
  EXPECT_TRUE(std::filesystem::is_empty(downloads() / ".quil-partial"));
}

TEST_F(LiveSessionTest, TransfersWaitingAtTheOpeningAreStarted) {
  // Stored before there is a session and never announced. The next poll is ten seconds away and
  // the wait below lasts five, so only the fetch at the opening can find it.
  auto s = seed_relay(FileMeta{"early.bin", 5, std::nullopt, std::nullopt, std::nullopt}, std::string("early"));
  start_session();
  ASSERT_TRUE(events.wait_count<E::IncomingCompleted>(1));
  EXPECT_EQ(events.all<E::IncomingCompleted>()[0].transfer_id, s.id);
  EXPECT_EQ(quil::test::read_file(downloads() / "early.bin"), "early");
}

TEST_F(LiveSessionTest, AFailedFirstFetchEndsTheConnection) {
  quil::test::Fault f;
  f.method = "GET";
  f.path = "/v1/transfers";
  f.status = 500;
  f.body = R"({"error":"internal","message":"boom"})";
  server.add_fault(f);
  start_session();
  // Connected is reported before the fetch, so the connection that fails counts as the first and
  // the second proves the reconnection.
  ASSERT_TRUE(events.wait_count<E::Connected>(2));
  const auto ds = events.all<E::Disconnected>();
  ASSERT_GE(ds.size(), 1u);
  // The text is put together from the status, the code and the message of the server's answer. A
  // failed later poll, by contrast, is dropped and leaves the connection up.
  EXPECT_EQ(ds[0].reason, "server returned 500 internal: boom");
}

TEST_F(LiveSessionTest, ADroppedConnectionIsProbedReportedAndReconnected) {
  start_session();
  ASSERT_TRUE(events.wait_count<E::DevicesChanged>(1));
  ASSERT_TRUE(server.wait_for_sockets(me.device_id, 1, 5s));
  const auto before = server.count("GET", "/v1/devices");
  // Cuts the connection without a closing handshake. That counts as a failure, so the device list
  // is probed before the reconnection, which a clean close does not cause.
  server.drop_sockets(me.device_id);
  ASSERT_TRUE(events.wait_count<E::Connected>(2));
  const auto ds = events.all<E::Disconnected>();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].reason.rfind("WebSocket error: ", 0), 0u) << ds[0].reason;
  // The probe, then the refresh of the new opening.
  ASSERT_TRUE(events.wait_count<E::DevicesChanged>(2));
  // One request from the probe and one from the new opening. Only the opening reports
  // DevicesChanged, so the wait above is for the second event and not the third.
  EXPECT_EQ(server.count("GET", "/v1/devices"), before + 2);
}

TEST_F(LiveSessionTest, CancellingTheSessionDropsTheConnection) {
  start_session();
  ASSERT_TRUE(wait_connected());
  const auto t0 = Clock::now();
  session().cancel();
  EXPECT_TRUE(session().finished());
  // An empty result could also mean that the session still runs; together with finished() above it
  // means that it was cancelled.
  EXPECT_FALSE(session().result(0ms).has_value());
  EXPECT_LT(Clock::now() - t0, 1s);
  // The server notices the lost connection in its own time, so its socket count is polled and not
  // read once.
  const auto deadline = Clock::now() + 2s;
  while (server.socket_count(me.device_id) != 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.socket_count(me.device_id), 0u);
  EXPECT_EQ(events.count<E::Disconnected>(), 0u);
}

TEST_F(LiveSessionTest, CancellingDuringTheBackOffWaitEndsAtOnce) {
  auto o = fast();
  // Far longer than the limit checked below: the session can only end in time if cancelling
  // interrupts the wait itself.
  o.first_backoff = 10s;
  server.refuse_upgrades(503, "", 1);
  start_session(o);
  // The failure is reported before the delay begins, so after this event the session is in its
  // back-off or about to enter it.
  ASSERT_TRUE(events.wait_count<E::Disconnected>(1));
  const auto t0 = Clock::now();
  session().cancel();
  EXPECT_TRUE(session().finished());
  EXPECT_LT(Clock::now() - t0, 1s);
}

// A session waiting for the API client's session lock (held here as a renewal of another
// task would hold it, for as long as the server takes to answer) ends as soon as it is
// cancelled, not when the lock comes free.
TEST_F(LiveSessionTest, CancellingWhileWaitingForTheSessionLockEndsAtOnce) {
  auto& lock = api::ApiClientAccess::session_lock(*api);
  auto held = lock.try_lock();
  ASSERT_TRUE(held.has_value());
  start_session();
  // The session counts as a waiter only once it has queued for the lock. Cancelling earlier would
  // test some other point of its start.
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  session().cancel();
  EXPECT_TRUE(session().finished()) << "the cancelled session still waits for the lock";
  EXPECT_EQ(lock.waiting(), 0u);
  held.reset();
  // The lock must come back free. If it were passed on to the cancelled waiter, nobody would
  // release it and this attempt would get nothing.
  EXPECT_TRUE(lock.try_lock().has_value());
  EXPECT_EQ(events.count<E::Connected>(), 0u);
  // The lock is taken before the upgrade, so a session cancelled while waiting for it has sent no
  // upgrade request.
  EXPECT_EQ(server.count("GET", "/v1/ws"), 0u);
}

// A failed device refresh after a notice, and a failed poll of the transfers, are dropped:
// no event, and the connection stays up (the next notice and tick try again).
TEST_F(LiveSessionTest, FailedRefreshAndPollAreDroppedAndTheConnectionStays) {
  auto o = fast();
  o.poll_period = 100ms;
  start_session(o);
  ASSERT_TRUE(events.wait_count<E::DevicesChanged>(1));
  ASSERT_TRUE(server.wait_for_sockets(me.device_id, 1, 5s));
  server.add_fault(quil::test::Fault::answer(500, R"({"error":"internal","message":"boom"})")
                       .on("GET", "/v1/devices"));
  const auto devices_before = server.count("GET", "/v1/devices");
  ASSERT_TRUE(server.push(me.device_id, R"({"type":"devices.changed"})"));
  // A failed refresh raises no event, so the request count is the only sign that the notice was
  // handled.
  ASSERT_TRUE(eventually([&] { return server.count("GET", "/v1/devices") == devices_before + 1; }));
  // Three polls that fail, then one that works again.
  server.add_fault(quil::test::Fault::answer(503, "").on("GET", "/v1/transfers").repeat(3));
  const auto polls_before = server.count("GET", "/v1/transfers");
  // Three polls use up the fault and the fourth is answered normally. At 100 ms each this takes
  // about 400 ms.
  ASSERT_TRUE(eventually([&] { return server.count("GET", "/v1/transfers") >= polls_before + 4; }));
  ASSERT_TRUE(server.push(me.device_id, R"({"type":"devices.changed"})"));
  ASSERT_TRUE(events.wait_count<E::DevicesChanged>(2));
  // One from the opening and one from the last notice; the refresh that failed in between must not
  // have added a third.
  EXPECT_EQ(events.count<E::DevicesChanged>(), 2u);
  EXPECT_EQ(events.count<E::Disconnected>(), 0u);
  EXPECT_EQ(events.count<E::Connected>(), 1u);
  EXPECT_EQ(server.socket_count(me.device_id), 1u);
  EXPECT_EQ(server.count("GET", "/v1/ws"), 1u);
}

// An upgrade that the server does not answer within the handshake limit ends the attempt:
// one probe of the device list, then disconnected with the time-out's text.
TEST_F(LiveSessionTest, HandshakeTimeOutGivesOneProbeThenDisconnected) {
  auto o = fast();
  o.handshake_timeout = 200ms;
  o.first_backoff = 10s;  // one attempt within the test
  // The server holds its answer for 3 s against a limit of 200 ms, so the attempt ends on the
  // client's own timer.
  server.add_fault(quil::test::Fault::wait(3s).on("GET", "/v1/ws"));
  start_session(o);
  ASSERT_TRUE(events.wait_count<E::Disconnected>(1));
  const auto ds = events.all<E::Disconnected>();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].reason, "protocol error: WebSocket connection timed out");
  // The upgrade never finished, so there was no opening refresh and the single request is the
  // probe. The probe itself reports no DevicesChanged, as checked below.
  EXPECT_EQ(server.count("GET", "/v1/devices"), 1u);
  EXPECT_EQ(events.count<E::Connected>(), 0u);
  EXPECT_EQ(events.count<E::DevicesChanged>(), 0u);
}

// Sessions whose API client has another server address or token.
class LiveSessionAddressTest : public RelayFixture {
 protected:
  void use_api(std::shared_ptr<api::ApiClient> a) {
    client::ClientOptions o;
    o.download_dir = downloads();
    o.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    o.mdns_enabled = false;
    auto c = loop.run(client::start_client(o, a, identity));
    ASSERT_TRUE(c.ok()) << c.error();
    // Only `client` is replaced; the fixture's `api` still refers to the first API client.
    // start_session passes `client`, so sessions started after this use the new settings.
    client = std::move(*c);
  }
};

TEST_F(LiveSessionAddressTest, ASchemeInCapitalsIsNotRewrittenSoEveryAttemptFails) {
  auto upper = server.url();
  upper.replace(0, 4, "HTTP");
  auto a = make_api(upper, me);
  use_api(a);
  start_session();
  // Two failures show that the session goes on trying: an address it cannot connect to is not a
  // fatal error.
  ASSERT_TRUE(events.wait_count<E::Disconnected>(2));
  for (const auto& d : events.all<E::Disconnected>())
    EXPECT_EQ(d.reason.rfind("WebSocket error: ", 0), 0u) << d.reason;
  EXPECT_EQ(server.count("GET", "/v1/ws"), 0u);
  EXPECT_EQ(events.count<E::Connected>(), 0u);
}

TEST_F(LiveSessionAddressTest, ATokenWithALineFeedNeverReachesTheHandshake) {
  // The client starts with a good token; the clock then jumps so that the session's token is
  // renewed, and the renewal hands out a token with a line feed.
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  api::ApiOptions ao;
  // The clock is read on the loop's threads while the test moves it, hence the atomic; the shared
  // pointer keeps it alive for as long as the API client holds this function.
  ao.clock = [offset] { return std::chrono::system_clock::now() + std::chrono::seconds(offset->load()); };
  use_api(make_api(server.url(), me, ao));
  quil::test::Fault f;
  f.method = "POST";
  f.path = "/v1/auth/refresh";
  f.status = 200;
  // In the raw string, \n is still two characters. It is a JSON escape and becomes a real line
  // feed only when the client parses the answer.
  f.body = R"({"accessToken":"abc\ndef","refreshToken":"r2","accessTokenExpiresIn":900})";
  f.times = 100;
  server.add_fault(f);
  // Moved only after use_api has started the client, so the start runs on the good token and the
  // renewal falls to the session.
  offset->store(100000);
  start_session();
  ASSERT_TRUE(events.wait_count<E::Disconnected>(1));
  EXPECT_EQ(events.all<E::Disconnected>()[0].reason, "protocol error: invalid token header");
  EXPECT_EQ(server.count("GET", "/v1/ws"), 0u);
  EXPECT_GE(server.count("POST", "/v1/auth/refresh"), 1u);
}

TEST_F(LiveSessionAddressTest, ARefusedRenewalEndsTheSession) {
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  api::ApiOptions ao;
  ao.clock = [offset] { return std::chrono::system_clock::now() + std::chrono::seconds(offset->load()); };
  use_api(make_api(server.url(), me, ao));
  quil::test::Fault f;
  f.method = "POST";
  f.path = "/v1/auth/refresh";
  f.status = 401;
  f.body = R"({"error":"invalid_refresh_token","message":"expired"})";
  server.add_fault(f);
  offset->store(100000);
  start_session();
  // The session comes back with the error instead of backing off: a refresh token that the server
  // refuses will not work on the next attempt either.
  auto r = session().result();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_api_code("invalid_refresh_token")) << *r;
  EXPECT_TRUE(is_fatal(*r));
  EXPECT_EQ(events.count<E::Disconnected>(), 0u);
  EXPECT_EQ(server.count("GET", "/v1/ws"), 0u);
}

TEST(IsFatal, OnlyTheErrorsThatEndTheDevicesSession) {
  struct Case {
    CoreError e;
    bool fatal;
  };
  // A revoked device counts both as an error kind of its own and as a code in a server answer. The
  // 401 rows differ only in the code, so the status alone must not decide; transport and protocol
  // errors are retried.
  const Case cases[] = {
      {CoreError::not_logged_in(), true},
      {CoreError::device_revoked(), true},
      {CoreError::api(401, "device_revoked", "x"), true},
      {CoreError::api(401, "invalid_refresh_token", "x"), true},
      {CoreError::api(401, "unauthorized", "x"), false},
      {CoreError::api(500, "internal", "x"), false},
      {CoreError::websocket("refused"), false},
      {CoreError::protocol("invalid token header"), false},
      {CoreError::http("timed out"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_fatal(c.e), c.fatal) << c.e.display();
}

}  // namespace
}  // namespace quil::relay::test

namespace quil::relay::test {
namespace {

// Over wss://, trusting the test authority through the API client's settings.
TEST(LiveSessionTls, ConnectsWithTheApiClientsTrustedRoots) {
  auto pki = quil::test::make_test_pki({"IP:127.0.0.1"});
  TestServer::Options so;
  so.tls_cert_pem = pki.cert_pem;
  so.tls_key_pem = pki.key_pem;
  TestServer server(so);
  quil::test::TempDir dir;
  Loop loop;
  Events events;
  auto identity = make_identity();
  const auto user = server.add_account("tls@example.com", "pw", "TLS");
  TestServer::DeviceSeed seed;
  seed.user_id = user;
  seed.sign_public_key = identity->sign_public_key_text();
  seed.enc_public_key = identity->enc_public_key_text();
  const auto me = server.add_device(seed);
  // Makes sure that the test really runs over TLS; with a plain address the rest would pass
  // without checking any certificate.
  ASSERT_EQ(server.url().rfind("https://", 0), 0u);

  api::ApiOptions ao;
  // The authority is handed over only here. The session's own options name no certificates, so it
  // can connect only by taking the roots from the API client.
  ao.http.extra_root_certificates = {pki.ca_pem};
  auto api = RelayFixture::make_api(server.url(), me, ao);
  client::ClientOptions co;
  co.download_dir = dir.path();
  co.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  co.mdns_enabled = false;
  auto c = loop.run(client::start_client(co, api, identity));
  ASSERT_TRUE(c.ok()) << c.error();
  {
    // The inner scope ends the session while the loop still runs, which its cancellation needs.
    SessionRun run(loop.io(), *c, me.device_id, events.sink(), RelayFixture::fast());
    ASSERT_TRUE(events.wait_count<CoreEvent::DevicesChanged>(1));
    EXPECT_EQ(events.types().front(), "connected");
    EXPECT_EQ(events.count<CoreEvent::Disconnected>(), 0u);
    ASSERT_TRUE(server.wait_for_sockets(me.device_id, 1, 5s));
  }
  // Called explicitly because locals are destroyed in reverse order: `events` would go before
  // `loop`, and a task still running could then report to a recorder that no longer exists.
  loop.stop();
}

}  // namespace
}  // namespace quil::relay::test
