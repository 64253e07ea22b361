/*
 * Checks how the client reads transfer ids and peer addresses, orders address candidates and keeps
 * the state its tasks share. The parsing tests run tables of texts through plain functions, and a
 * null expectation means the text must be refused. The shared state tests fill the device list
 * through its write lock and then query it by id, name or policy. In the approval tests a
 * coroutine waits on the runtime while the test thread answers it. The event log links the two
 * sides, since the request event tells the test that an answer can now find its waiter.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/candidates.hpp"
#include "client/client.hpp"
#include "client/transfer_id.hpp"
#include "client/client_test_support.hpp"
#include "crypto/keys.hpp"
#include "support/temp_dir.hpp"

namespace quil::client {
namespace {

using namespace std::chrono_literals;

// ---- Transfer ids -----------------------------------------------------------------------

struct IdCase {
  const char* text;
  const char* canonical;  // nullptr: refused
};

// Two plain layouts are accepted, 8-4-4-4-12 with hyphens and 32 bare digits, while braces and the
// urn:uuid: prefix work only around the hyphenated one. Letter case does not matter in the digits
// or the prefix. Each accepted spelling gives the same lower-case hyphenated text, so ids can
// afterwards be compared as strings.
TEST(TransferId, AcceptsTheUuidFormsAndCanonicalisesThem) {
  const char* c = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const IdCase cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", c},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", c},
      {"67e5504410b1426f9247bb680e5fe0c8", c},
      {"67E5504410B1426F9247BB680E5FE0C8", c},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", c},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", c},
      {"URN:UUID:67e55044-10B1-426f-9247-bb680e5fe0c8", c},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", nullptr},    // one digit missing
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a", nullptr},  // one digit too many
      {"67e5504410b1426f9247bb680e5fe0c", nullptr},
      {"67e55044_10b1_426f_9247_bb680e5fe0c8", nullptr},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", nullptr},   // hyphen misplaced
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", nullptr},
      {"(67e55044-10b1-426f-9247-bb680e5fe0c8)", nullptr},
      {"{67e5504410b1426f9247bb680e5fe0c8}", nullptr},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", nullptr},
      {"g7e55044-10b1-426f-9247-bb680e5fe0c8", nullptr},
      {"../../../../etc/passwd-aaaaaaaaaaaa", nullptr},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8/", nullptr},
      {"", nullptr},
  };
  for (const auto& k : cases) {
    auto got = canonical_transfer_id(k.text);
    if (k.canonical) {
      // Has to come before the dereference below; it ends the test at the first text that is
      // wrongly refused and names it.
      ASSERT_TRUE(got) << k.text;
      EXPECT_EQ(*got, k.canonical) << k.text;
    } else {
      EXPECT_FALSE(got) << k.text;
    }
  }
}

// ---- Candidate addresses ----------------------------------------------------------------

TEST(Candidates, ParsesSocketAddressTexts) {
  // A port is required and must fit 16 bits, so 0 passes and 65536 does not. IPv6 needs brackets,
  // since in fe80::1:47800 the port cannot be told from a last address group. The scope must be a
  // number: %7 is read, %eth0 is refused.
  struct Case {
    const char* text;
    const char* expect;  // nullptr: skipped
  } cases[] = {
      {"192.168.1.20:47800", "192.168.1.20:47800"},
      {"10.0.0.1:0", "10.0.0.1:0"},
      {"[fe80::1%7]:47800", "[fe80::1%7]:47800"},
      {"[::1]:5", "[::1]:5"},
      {"192.168.1.20", nullptr},
      {"192.168.1.20:", nullptr},
      {"192.168.1.20:65536", nullptr},
      {"192.168.1.20:-1", nullptr},
      {"192.168.1:47800", nullptr},
      {"host.local:47800", nullptr},
      {"fe80::1:47800", nullptr},
      {"[fe80::1%eth0]:47800", nullptr},
      {"[fe80::1]", nullptr},
      {"not an address", nullptr},
      {"", nullptr},
  };
  for (const auto& k : cases) {
    auto a = parse_socket_address(k.text);
    if (!k.expect) {
      EXPECT_FALSE(a) << k.text;
      continue;
    }
    ASSERT_TRUE(a) << k.text;
    // The text is rebuilt from the parsed address and port, so the comparison shows that both were
    // read correctly and not merely that parsing succeeded. The brackets are put back by hand
    // because to_string() gives the bare address.
    std::string shown = a->address().is_v6()
                            ? "[" + a->address().to_v6().to_string() + "]:" + std::to_string(a->port())
                            : a->address().to_string() + ":" + std::to_string(a->port());
    EXPECT_EQ(shown, k.expect) << k.text;
  }
}

TEST(Candidates, OrderPutsIpv4FirstAndDropsDuplicates) {
  std::vector<SocketAddress> c;
  for (const char* t : {"[fe80::1%7]:47800", "192.168.1.20:47800", "192.168.1.20:47800", "10.0.0.2:9",
                        "192.168.1.20:1", "[fe80::1]:47800"})
    c.push_back(*parse_socket_address(t));
  order_candidates(c);
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0], *parse_socket_address("10.0.0.2:9"));
  EXPECT_EQ(c[1], *parse_socket_address("192.168.1.20:1"));
  EXPECT_EQ(c[2], *parse_socket_address("192.168.1.20:47800"));
  // Same IPv6 address and port: scope 0 before scope 7, both kept.
  EXPECT_EQ(c[3].address().to_v6().scope_id(), 0u);
  EXPECT_EQ(c[4].address().to_v6().scope_id(), 7u);
}

// ---- Shared state -----------------------------------------------------------------------

Device make_device(std::string id, std::string name, bool current = false,
                   std::optional<std::string> owner = std::nullopt, std::string key = "") {
  // With the defaults a device is not the current one, has no owner address and has an empty key,
  // so a test sets just the fields it examines.
  Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.current = current;
  d.owner_email = std::move(owner);
  d.sign_public_key = std::move(key);
  return d;
}

// Gives the text form of a 32-byte key whose bytes all equal fill. Equal fills give equal keys,
// which is how the directory test makes two devices collide.
std::string key_text(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k;
  k.fill(fill);
  return crypto::base64url_encode(k);
}

// Ids are compared exactly across the whole list before names are tried. Laptop finds the second
// device by id although the first one's name matches too when case is ignored. LAPTOP equals no
// id, so the name lookup returns d1.
TEST(SharedState, FindDeviceByIdThenByNameIgnoringAsciiCase) {
  test::TempDir dir;
  auto c = test::bare_client(dir.path());
  *c->devices.write() = {make_device("d1", "laptop"), make_device("Laptop", "desk"),
                         make_device("d3", "Bureau-É")};
  EXPECT_EQ(c->find_device("d1")->name, "laptop");
  EXPECT_EQ(c->find_device("Laptop")->id, "Laptop");  // the id wins over a name
  EXPECT_EQ(c->find_device("LAPTOP")->id, "d1");
  // The É is not folded here, it matches byte for byte; just the B differs in case.
  EXPECT_EQ(c->find_device("bureau-É")->id, "d3");
  EXPECT_FALSE(c->find_device("bureau-é"));  // only ASCII letters fold
  auto missing = c->find_device("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "unknown device: nobody");
}

// Under OwnDevices a listed device without an owner address passes unasked. A device that belongs
// to somebody else and an id missing from the list both need approval.
TEST(SharedState, NeedsApprovalFollowsThePolicy) {
  test::TempDir dir;
  auto c = test::bare_client(dir.path());
  *c->devices.write() = {make_device("own", "a"), make_device("shared", "b", false, "x@example.com")};
  struct Case {
    AcceptPolicy policy;
    const char* from;
    bool expect;
  } cases[] = {
      {AcceptPolicy::Always, "own", false},      {AcceptPolicy::Always, "stranger", false},
      {AcceptPolicy::Ask, "own", true},          {AcceptPolicy::Ask, "shared", true},
      {AcceptPolicy::OwnDevices, "own", false},  {AcceptPolicy::OwnDevices, "shared", true},
      {AcceptPolicy::OwnDevices, "stranger", true},
  };
  // Must stay ahead of the loop, which overwrites the policy; it checks the one a new client
  // starts with.
  EXPECT_EQ(c->client_policy(), AcceptPolicy::Always);
  for (const auto& k : cases) {
    c->set_policy(k.policy);
    EXPECT_EQ(c->needs_approval(k.from), k.expect) << int(k.policy) << " " << k.from;
  }
}

// Four devices leave one entry: me is the current device, abc is no 32-byte key, and the last two
// share a key. A bad key drops its own device without spoiling the rest.
TEST(SharedState, DirectoryLeavesOutTheCurrentDeviceAndBadKeys) {
  auto map = directory_from_devices({make_device("me", "me", true, std::nullopt, key_text(1)),
                                     make_device("bad", "bad", false, std::nullopt, "abc"),
                                     make_device("peer", "peer", false, std::nullopt, key_text(2)),
                                     make_device("later", "later", false, std::nullopt, key_text(2))});
  ASSERT_EQ(map.size(), 1u);
  quic::PublicKey k;
  k.fill(2);
  EXPECT_EQ(map.at(k), "later");  // a later device with the same key wins
}

TEST(Approvals, AnswerReachesTheWaiterOnceAndIsCanonicalised) {
  test::Runtime rt;
  test::TempDir dir;
  auto c = test::bare_client(dir.path());
  test::EventLog log;
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  auto waiting = rt.spawn(wait_for_approval(
      c, log.sink(), id, CoreEvent::IncomingRequest{id, "peer", "a.txt", 3, TransferMode::Direct}, 5s));
  // Wait for the event before answering. Spawning gives no promise about how far the coroutine has
  // come, and an answer without a registered waiter returns false.
  ASSERT_TRUE(log.wait_for_kind<CoreEvent::IncomingRequest>());
  // The waiter was started with the lower-case id, so this upper-case answer reaches it only if
  // the id is canonicalised before the lookup.
  EXPECT_TRUE(c->answer_request("67E55044-10B1-426F-9247-BB680E5FE0C8", true));
  EXPECT_EQ(waiting.get(), ApprovalOutcome::Accepted);
  EXPECT_FALSE(c->answer_request(id, true));  // answered already
  EXPECT_TRUE(c->approvals.lock()->empty());
}

TEST(Approvals, OutcomesOfTheWait) {
  test::Runtime rt;
  test::TempDir dir;
  auto c = test::bare_client(dir.path());
  test::EventLog log;
  const std::string id = "00000000-0000-0000-0000-000000000001";
  auto request = [&] { return CoreEvent::IncomingRequest{id, "peer", "a", 1, TransferMode::Direct}; };

  // No.
  auto no = rt.spawn(wait_for_approval(c, log.sink(), id, request(), 5s));
  ASSERT_TRUE(log.wait_for_kind<CoreEvent::IncomingRequest>());
  // The return value tells whether a waiter was found, not what was decided, so a refusal gives
  // true as well.
  EXPECT_TRUE(c->answer_request(id, false));
  EXPECT_EQ(no.get(), ApprovalOutcome::Refused);

  // No answer in time: the entry is gone afterwards and a late answer finds nothing.
  EXPECT_EQ(rt.run(wait_for_approval(c, log.sink(), id, request(), 50ms)), ApprovalOutcome::TimedOut);
  EXPECT_TRUE(c->approvals.lock()->empty());
  EXPECT_FALSE(c->answer_request(id, true));
}

TEST(Approvals, ARepeatedRequestReplacesTheOlderOneWhichEndsWithoutRemovingTheNewer) {
  test::Runtime rt;
  test::TempDir dir;
  auto c = test::bare_client(dir.path());
  test::EventLog log;
  const std::string id = "00000000-0000-0000-0000-000000000002";
  auto request = [&] { return CoreEvent::IncomingRequest{id, "peer", "a", 1, TransferMode::Direct}; };
  auto first = rt.spawn(wait_for_approval(c, log.sink(), id, request(), 5s));
  // The first request must be registered before the second starts, or the two could swap roles and
  // the wrong one would be dropped. The log is empty until then, so an event of whatever kind will
  // do.
  ASSERT_TRUE(log.wait_for([](const CoreEvent&) { return true; }));
  auto second = rt.spawn(wait_for_approval(c, log.sink(), id, request(), 5s));
  // Waiting here also orders the test: once the first has ended as Dropped, the second holds the
  // entry. If the first removed the entry by id alone while ending, the answer below would find
  // nothing.
  EXPECT_EQ(first.get(), ApprovalOutcome::Dropped);
  // The newer request still waits and can be answered.
  EXPECT_TRUE(c->answer_request(id, true));
  EXPECT_EQ(second.get(), ApprovalOutcome::Accepted);
}

}  // namespace
}  // namespace quil::client
