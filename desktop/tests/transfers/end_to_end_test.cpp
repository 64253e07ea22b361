// Transfers between two installations of one account, end to end: each a desktop state with
// its real receiver on 127.0.0.1 and the real command router, both signed in to the test
// server. The page's calls go through the router; what each side shows is read from its
// history, its events and its facilities, and what landed from its download folder.
#include <algorithm>
#include <atomic>
#include <future>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/calls.hpp"
#include "commands/router.hpp"
#include "support/test_app.hpp"

namespace quil::desktop::transfers {
namespace {

namespace fs = std::filesystem;
using commands::CommandRouter;
using desktop::test::TestApp;
using desktop::test::TestAppOptions;
using nlohmann::json;
using quil::test::TestServer;
using namespace std::chrono_literals;

constexpr const char* kNoLongerWaiting = "Cette demande n'est plus en attente";
constexpr const char* kRefusedAtTheSender = "transfer declined by the recipient (refused)";

// Bytes that differ from one offset to the next, so a misplaced piece shows.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = 0x9E3779B9u ^ seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

struct Reach {
  // The direct endpoint drops every new peer's packets, as a firewall would: the sender's
  // dialling runs out of time and the relay carries the file.
  bool direct_unreachable = false;
};

// One installation: a desktop state, its receiver and its router. Every installation of a test
// answers on one shared in-process mDNS network, so they find each other on the LAN.
struct Installation {
  Installation(TestServer& server, const std::shared_ptr<discovery::FakeMdnsNetwork>& lan, const std::string& name,
               const std::string& user_id, Reach reach = {})
      : app(options(lan, reach)) {
    account = app.sign_in(server, name, user_id);
  }

  static TestAppOptions options(const std::shared_ptr<discovery::FakeMdnsNetwork>& lan, Reach reach) {
    TestAppOptions o;
    o.tune = [lan, reach](ReceiverTuning& t) {
      t.engine.start_mdns = desktop::test::test_tuning(lan).engine.start_mdns;
      if (reach.direct_unreachable) t.engine.transport.max_half_open = 0;
    };
    return o;
  }

  void start() {
    auto started = app.start_receiver();
    ASSERT_TRUE(started.ok() && *started) << (started.ok() ? "not started" : started.error().display());
  }

  commands::test::Answer call(std::string name, const json& args) { return calls.call(std::move(name), args.dump()); }

  const std::string& device_id() const { return account.tokens.device_id; }

  // Every history entry of that direction is done, failed or declined.
  bool settled(TransferDirection direction, std::size_t n, std::chrono::milliseconds limit = 20s) {
    return desktop::test::eventually(
        [&] {
          std::size_t count = 0;
          for (const auto& e : app.state->history_snapshot()) {
            if (e.direction != direction) continue;
            if (e.status != TransferStatus::Done && e.status != TransferStatus::Failed &&
                e.status != TransferStatus::Declined)
              return false;
            ++count;
          }
          return count == n;
        },
        limit);
  }

  std::vector<HistoryEntry> entries(TransferDirection direction) const {
    std::vector<HistoryEntry> out;
    for (auto& e : app.state->history_snapshot())
      if (e.direction == direction) out.push_back(e);
    return out;
  }

  // The "history" events of one entry, in order.
  std::vector<json> history_of(const std::string& entry_id) const {
    std::vector<json> out;
    for (const auto& p : app.events->payloads("history")) {
      auto j = json::parse(p);
      if (j["id"] == entry_id) out.push_back(std::move(j));
    }
    return out;
  }

  TestApp app;
  CommandRouter router{app.handle};
  commands::test::Caller calls{router};
  TestApp::Account account;
};

class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every device exists before any receiver starts, so each one's first device list
    // already names the others.
    user_id = server.add_account("ada@example.com", "pw", "Ada");
    bureau = std::make_unique<Installation>(server, lan, "Bureau", user_id);
    portable = std::make_unique<Installation>(server, lan, "Portable", user_id);
  }

  void start_all() {
    for (auto* i : {bureau.get(), portable.get(), tablette.get()})
      if (i) i->start();
  }

  // A folder tree with files at three depths, one bigger than the engine's chunks and one empty.
  std::map<std::string, std::string> write_tree() {
    std::map<std::string, std::string> tree = {
        {"arbre/a.txt", pattern(70000, 1)},
        {"arbre/sous/b.bin", pattern(700 * 1024 + 13, 2)},
        {"arbre/sous/plus bas/c é.txt", "c"},
        {"arbre/sous/vide", ""},
    };
    for (const auto& [name, bytes] : tree) files.write(name, bytes);
    return tree;
  }

  // The sender's outgoing entries all done by that mode, each with the events pending,
  // active, then done, every entry pending before any became active.
  void expect_sent(const std::map<std::string, std::string>& tree, TransferMode mode, const std::string& to) {
    ASSERT_TRUE(bureau->settled(TransferDirection::Out, tree.size()));
    auto out = bureau->entries(TransferDirection::Out);
    std::map<std::string, HistoryEntry> by_name;
    for (auto& e : out) by_name[e.name] = e;
    ASSERT_EQ(by_name.size(), tree.size());
    for (const auto& [name, bytes] : tree) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(by_name.count(name));
      const HistoryEntry& e = by_name[name];
      EXPECT_EQ(e.status, TransferStatus::Done) << e.error.value_or("");
      EXPECT_EQ(e.mode, mode);
      EXPECT_EQ(e.size, bytes.size());
      EXPECT_EQ(e.bytes, bytes.size());
      EXPECT_EQ(e.device_name, to);

      auto events = bureau->history_of(e.id);
      ASSERT_GE(events.size(), 3u);
      EXPECT_EQ(events.front()["status"], "pending");
      EXPECT_EQ(events.front()["mode"], nullptr);
      EXPECT_EQ(events[1]["status"], "active");
      EXPECT_EQ(events.back()["status"], "done");
      EXPECT_EQ(events.back()["mode"], mode == TransferMode::Direct ? "direct" : "relay");
      for (std::size_t k = 1; k + 1 < events.size(); ++k) EXPECT_EQ(events[k]["status"], "active");
    }
    // All entries were pending before the first one became active.
    auto statuses = bureau->app.events->payloads("history");
    std::size_t pendings = 0;
    for (const auto& p : statuses) {
      auto j = json::parse(p);
      if (j["status"] == "pending") ++pendings;
      else break;
    }
    EXPECT_EQ(pendings, tree.size());
  }

  // The receiver's download folder holds the tree with its bytes, and its history shows each
  // file done by that mode.
  void expect_landed(Installation& at, const std::map<std::string, std::string>& tree, TransferMode mode) {
    ASSERT_TRUE(at.settled(TransferDirection::In, tree.size()));
    for (const auto& [name, bytes] : tree) {
      SCOPED_TRACE(name);
      const fs::path placed = at.app.downloads() / fs::u8path(name);
      ASSERT_TRUE(fs::is_regular_file(placed));
      EXPECT_EQ(quil::test::read_file(placed), bytes);
    }
    for (const auto& e : at.entries(TransferDirection::In)) {
      SCOPED_TRACE(e.name);
      EXPECT_EQ(e.status, TransferStatus::Done);
      EXPECT_EQ(e.mode, mode);
      EXPECT_EQ(e.device_name, "Bureau");
      ASSERT_TRUE(e.path);
      EXPECT_TRUE(tree.count(fs::relative(*e.path, at.app.downloads()).generic_string()))
          << e.path->string();
    }
    // Nothing is left half-received.
    const fs::path partial = at.app.downloads() / ".quil-partial";
    if (fs::exists(partial))
      for (const auto& f : fs::directory_iterator(partial)) ADD_FAILURE() << "left behind: " << f.path();
  }

  // The receiver's entry waiting for the user's answer.
  std::optional<HistoryEntry> awaiting(Installation& at) {
    std::optional<HistoryEntry> found;
    desktop::test::eventually([&] {
      for (auto& e : at.entries(TransferDirection::In))
        if (e.status == TransferStatus::Awaiting) found = e;
      return found.has_value();
    });
    return found;
  }

  TestServer server;
  std::shared_ptr<discovery::FakeMdnsNetwork> lan = std::make_shared<discovery::FakeMdnsNetwork>();
  std::string user_id;
  std::unique_ptr<Installation> bureau;
  std::unique_ptr<Installation> portable;
  std::unique_ptr<Installation> tablette;
  quil::test::TempDir files;
};

// No file arrived through the relay's blobs.
bool nothing_relayed(const TestServer& server) {
  for (const auto& r : server.requests())
    if (r.path.size() >= 5 && r.path.compare(r.path.size() - 5, 5, "/blob") == 0) return false;
  return true;
}

// The regular files below a folder, by their path relative to it.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& f : fs::recursive_directory_iterator(dir))
    if (f.is_regular_file()) out.push_back(fs::relative(f.path(), dir).generic_string());
  return out;
}

TEST_F(Transfers, AFolderTreeGoesDirectAndLandsWithItsBytes) {
  start_all();
  auto tree = write_tree();
  auto sent = bureau->call("send_files", {{"deviceId", portable->device_id()}, {"files", {(files / "arbre").string()}}});
  ASSERT_EQ(sent.json, "null") << sent.json;
  expect_sent(tree, TransferMode::Direct, "Portable");
  expect_landed(*portable, tree, TransferMode::Direct);
  // No byte went through the relay.
  for (const auto& r : server.requests_to("POST", "/v1/transfers")) EXPECT_EQ(r.json()["mode"], "direct");
  EXPECT_TRUE(nothing_relayed(server));
}

TEST_F(Transfers, WithTheDirectPathUnreachableTheRelayCarriesTheTree) {
  tablette = std::make_unique<Installation>(server, lan, "Tablette", user_id, Reach{true});
  start_all();
  auto tree = write_tree();
  auto sent = bureau->call("send_files", {{"deviceId", "TABLETTE"}, {"files", {(files / "arbre").string()}}});
  ASSERT_EQ(sent.json, "null") << sent.json;
  expect_sent(tree, TransferMode::Relay, "Tablette");
  expect_landed(*tablette, tree, TransferMode::Relay);
  EXPECT_TRUE(files_below(portable->app.downloads()).empty());
  std::size_t relayed = 0;
  for (const auto& r : server.requests_to("POST", "/v1/transfers")) {
    EXPECT_EQ(r.json()["mode"], "relay");
    ++relayed;
  }
  EXPECT_EQ(relayed, tree.size());
}

TEST_F(Transfers, ATextBecomesTheReceiversIncomingTextAndClipboard) {
  start_all();
  const std::string text = "Rendez-vous à 18 h\r\ndevant la gare — n'oublie pas 100 % des billets";
  auto sent = bureau->call("send_text", {{"deviceId", "portable"}, {"text", "  \n" + text + "\t \n"}});
  ASSERT_EQ(sent.json, "null") << sent.json;

  ASSERT_TRUE(portable->settled(TransferDirection::In, 1));
  ASSERT_TRUE(bureau->settled(TransferDirection::Out, 1));
  auto out = bureau->entries(TransferDirection::Out).at(0);
  EXPECT_EQ(out.status, TransferStatus::Done) << out.error.value_or("");
  EXPECT_EQ(out.mode, TransferMode::Direct);
  EXPECT_EQ(out.name, "Rendez-vous à 18 h");
  EXPECT_EQ(out.text, text);

  auto in = portable->entries(TransferDirection::In).at(0);
  EXPECT_EQ(in.status, TransferStatus::Done);
  EXPECT_EQ(in.text, text);
  EXPECT_EQ(in.bytes, text.size());
  EXPECT_EQ(in.device_name, "Bureau");
  // The engine's event reached the page with the text as sent.
  bool seen = false;
  for (const auto& p : portable->app.events->payloads("quil-event")) {
    auto j = json::parse(p);
    if (j["type"] == "incomingText") {
      EXPECT_EQ(j["text"], text);
      EXPECT_EQ(j["fromDeviceId"], bureau->device_id());
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(portable->app.clipboard->writes(), (std::vector<std::string>{text}));
  ASSERT_TRUE(portable->app.notifier->wait_for(1));
  EXPECT_EQ(portable->app.notifier->notifications().back(),
            (desktop::test::Notification{"Texte reçu de Bureau", text + " (copié dans le presse-papiers)"}));
  // A text is not kept as a file at the receiver, and the sender's staging copy is gone.
  EXPECT_EQ(files_below(portable->app.downloads()), std::vector<std::string>{});
  EXPECT_EQ(files_below(bureau->app.downloads()), std::vector<std::string>{});
}

TEST_F(Transfers, AnAskedTransferIsAnsweredOnceAcceptedOrRefused) {
  start_all();
  ASSERT_EQ(portable->call("set_accept_policy", {{"policy", "ask"}}).json, "null");
  const std::string bytes = pattern(300 * 1024, 7);
  files.write("oui.bin", bytes);
  files.write("non.bin", "refusé");

  // Accepted: the file lands and the sender's entry is done on the direct path.
  ASSERT_EQ(bureau->call("send_files", {{"deviceId", portable->device_id()}, {"files", {(files / "oui.bin").string()}}}).json,
            "null");
  auto offer = awaiting(*portable);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->name, "oui.bin");
  EXPECT_EQ(offer->device_name, "Bureau");
  ASSERT_TRUE(offer->transfer_id);
  EXPECT_EQ(bureau->entries(TransferDirection::Out).at(0).status, TransferStatus::Active);
  auto yes = portable->call("respond_transfer", {{"transferId", *offer->transfer_id}, {"accept", true}});
  EXPECT_EQ(yes.json, "null");
  auto again = portable->call("respond_transfer", {{"transferId", *offer->transfer_id}, {"accept", false}});
  EXPECT_EQ(again.message(), kNoLongerWaiting);
  ASSERT_TRUE(bureau->settled(TransferDirection::Out, 1));
  auto done = bureau->entries(TransferDirection::Out).at(0);
  EXPECT_EQ(done.status, TransferStatus::Done) << done.error.value_or("");
  EXPECT_EQ(done.mode, TransferMode::Direct);
  ASSERT_TRUE(portable->settled(TransferDirection::In, 1));
  auto landed = portable->entries(TransferDirection::In).at(0);
  EXPECT_EQ(landed.id, offer->id);  // the offer's own entry, not a second one
  EXPECT_EQ(landed.status, TransferStatus::Done);
  ASSERT_TRUE(landed.path);
  EXPECT_EQ(quil::test::read_file(*landed.path), bytes);

  // Refused: the sender's entry fails with the refusal, nothing lands, and the relay is not
  // tried behind the user's back.
  ASSERT_EQ(bureau->call("send_files", {{"deviceId", portable->device_id()}, {"files", {(files / "non.bin").string()}}}).json,
            "null");
  std::optional<HistoryEntry> second;
  ASSERT_TRUE(desktop::test::eventually([&] {
    for (auto& e : portable->entries(TransferDirection::In))
      if (e.status == TransferStatus::Awaiting) second = e;
    return second.has_value();
  }));
  ASSERT_EQ(second->name, "non.bin");
  auto no = portable->call("respond_transfer", {{"transferId", *second->transfer_id}, {"accept", false}});
  EXPECT_EQ(no.json, "null");
  ASSERT_TRUE(bureau->settled(TransferDirection::Out, 2));
  auto refused = bureau->entries(TransferDirection::Out).at(0);
  EXPECT_EQ(refused.name, "non.bin");
  EXPECT_EQ(refused.status, TransferStatus::Failed);
  EXPECT_EQ(refused.error, kRefusedAtTheSender);
  ASSERT_TRUE(portable->settled(TransferDirection::In, 2));
  EXPECT_EQ(portable->entries(TransferDirection::In).at(0).status, TransferStatus::Declined);
  auto late = portable->call("respond_transfer", {{"transferId", *second->transfer_id}, {"accept", true}});
  EXPECT_EQ(late.message(), kNoLongerWaiting);
  EXPECT_FALSE(fs::exists(portable->app.downloads() / "non.bin"));
  for (const auto& r : server.requests_to("POST", "/v1/transfers")) EXPECT_EQ(r.json()["mode"], "direct");
}

// Passes every event on, but holds the thread that reports the first progress of an incoming
// transfer until released: the transfer stands still there, half done.
class HoldingEmitter final : public EventEmitter {
 public:
  explicit HoldingEmitter(std::shared_ptr<EventEmitter> inner) : inner_(std::move(inner)) {}
  void emit(std::string_view event, std::string payload_json) override {
    const bool hold = event == "quil-event" && payload_json.find("incomingProgress") != std::string::npos &&
                      !held_.exchange(true);
    inner_->emit(event, std::move(payload_json));
    if (!hold) return;
    reached_.set_value();
    release_.wait_for(30s);
  }
  bool reached(std::chrono::milliseconds limit) { return reached_future_.wait_for(limit) == std::future_status::ready; }
  void release() { releaser_.set_value(); }

 private:
  std::shared_ptr<EventEmitter> inner_;
  std::atomic<bool> held_{false};
  std::promise<void> reached_;
  std::future<void> reached_future_ = reached_.get_future();
  std::promise<void> releaser_;
  std::shared_future<void> release_ = releaser_.get_future().share();
};

// The sender's receiver restarts (a new download folder) in the middle of a direct send: the
// file goes on directly with the client that runs now, from where it stood, and the receiving
// side shows one entry for it.
TEST_F(Transfers, ARestartDuringADirectSendGoesOnDirect) {
  auto holding = std::make_shared<HoldingEmitter>(portable->app.events);
  portable->app.handle.events = holding;
  start_all();
  const std::string bytes = pattern(48 * 1024 * 1024, 11);
  files.write("grand.bin", bytes);
  auto sent = bureau->call("send_files", {{"deviceId", portable->device_id()}, {"files", {(files / "grand.bin").string()}}});
  ASSERT_EQ(sent.json, "null") << sent.json;
  ASSERT_TRUE(holding->reached(20s));

  // The restart; its new receiver comes up only after the receiving side has seen the end of
  // the first connection.
  auto first = bureau->app.current_client();
  server.add_fault(quil::test::Fault::wait(500ms).on("GET", "/v1/devices"));
  bureau->app.dialogs->queue_folder(bureau->app.dir() / "ailleurs");
  auto restart = bureau->calls.start("change_download_dir");
  ASSERT_TRUE(desktop::test::eventually([&] { return first->endpoint.endpoint.is_closed(); }));
  holding->release();
  ASSERT_EQ(restart.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(restart.get().ok);

  ASSERT_TRUE(bureau->settled(TransferDirection::Out, 1, 60s));
  auto out = bureau->entries(TransferDirection::Out).at(0);
  EXPECT_EQ(out.status, TransferStatus::Done) << out.error.value_or("");
  EXPECT_EQ(out.mode, TransferMode::Direct);
  EXPECT_TRUE(nothing_relayed(server));
  EXPECT_EQ(server.count("POST", "/v1/transfers"), 1u);

  ASSERT_TRUE(portable->settled(TransferDirection::In, 1, 60s));
  auto in = portable->entries(TransferDirection::In);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].status, TransferStatus::Done) << in[0].error.value_or("");
  EXPECT_EQ(in[0].mode, TransferMode::Direct);
  EXPECT_TRUE(quil::test::read_file(portable->app.downloads() / "grand.bin") == bytes) << "the bytes differ";
}

}  // namespace
}  // namespace quil::desktop::transfers
