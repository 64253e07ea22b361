/*
 * Pins the exact JSON text of the payloads, key order and nulls included, by comparing whole
 * strings. Small builders supply devices and history entries, and larger payloads such as the
 * snapshot are expected to embed the text of the smaller writers, which other checks spell out in
 * full. Writers that can meet a path return a Result, and a path that is not UTF-8 must fail the
 * whole payload. The later tests send events through a TestApp, write the client's events, and
 * read an accept policy back from JSON.
 */
#include "state/payloads.hpp"

#include <gtest/gtest.h>

#include "records/event.hpp"
#include "support/test_app.hpp"

namespace quil::desktop::test {
namespace {

// Leaves shared and the owner fields at their defaults, which the view must write as false and
// null.
Device own_device() {
  Device d;
  d.id = "d-1";
  d.name = "Bureau";
  d.platform = "linux";
  d.sign_public_key = "sk";
  d.enc_public_key = "ek";
  d.online = true;
  d.last_seen_at = "2026-12-30T10:00:00Z";
  d.current = true;
  return d;
}

// Both owner fields are optional strings because the tests tell a missing name (null) from an
// empty one (""). Presence fields stay at their defaults, so the view shows online false and
// lastSeenAt null.
Device shared_device(std::optional<std::string> owner_name, std::optional<std::string> owner_email) {
  Device d;
  d.id = "d-2";
  d.name = "Portable";
  d.platform = "windows";
  d.shared = true;
  d.owner_name = std::move(owner_name);
  d.owner_email = std::move(owner_email);
  return d;
}

// Sets just the fields that have no null form; mode, path, error, transfer id and text stay unset
// and must appear as null rather than be left out.
HistoryEntry bare_entry() {
  HistoryEntry e;
  e.id = "h-1";
  e.direction = TransferDirection::Out;
  e.name = "a.txt";
  e.device_name = "Bureau";
  e.size = 5;
  e.bytes = 0;
  e.status = TransferStatus::Pending;
  return e;
}

// Fills each optional field and puts a quote in the name and a newline in the text, so that
// escaping is exercised along with plain values.
HistoryEntry full_entry() {
  HistoryEntry e;
  e.id = "h-2";
  e.direction = TransferDirection::In;
  e.name = "photo \"1\".jpg";
  e.device_name = "Portable de Léa";
  // This is 2^64 - 1, the largest 64-bit unsigned value. Going through a signed integer or a
  // double would change its digits.
  e.size = 18446744073709551615ull;
  e.bytes = 1200;
  e.status = TransferStatus::Failed;
  e.mode = TransferMode::Relay;
  e.path = "/home/me/Téléchargements/photo.jpg";
  e.error = "I/O error: No space left on device";
  e.transfer_id = "t-9";
  e.text = "line\nnext";
  return e;
}

TEST(Payloads, Settings) {
  EXPECT_EQ(*settings_json({"/home/me/dl", AcceptPolicy::Always}), R"({"downloadDir":"/home/me/dl","acceptPolicy":"always"})");
  EXPECT_EQ(*settings_json({"/x", AcceptPolicy::OwnDevices}), R"({"downloadDir":"/x","acceptPolicy":"ownDevices"})");
  EXPECT_EQ(*settings_json({"/x", AcceptPolicy::Ask}), R"({"downloadDir":"/x","acceptPolicy":"ask"})");
}

TEST(Payloads, HistoryEntries) {
  EXPECT_EQ(*history_entry_json(bare_entry()),
            R"({"id":"h-1","direction":"out","name":"a.txt","deviceName":"Bureau","size":5,"bytes":0,)"
            R"("status":"pending","mode":null,"path":null,"error":null,"transferId":null,"text":null})");
  // In these raw literals \" and \n are a backslash and a character, so they are the JSON escapes
  // for the real quote and newline in full_entry. Accented letters and slashes are expected
  // unescaped.
  EXPECT_EQ(*history_entry_json(full_entry()),
            R"({"id":"h-2","direction":"in","name":"photo \"1\".jpg","deviceName":"Portable de Léa",)"
            R"("size":18446744073709551615,"bytes":1200,"status":"failed","mode":"relay",)"
            R"("path":"/home/me/Téléchargements/photo.jpg","error":"I/O error: No space left on device",)"
            R"("transferId":"t-9","text":"line\nnext"})");
  // Covers the status names one by one, and with Direct the mode that the two full texts above do
  // not show.
  const std::vector<std::pair<TransferStatus, std::string>> statuses = {
      {TransferStatus::Pending, "pending"}, {TransferStatus::Awaiting, "awaiting"},
      {TransferStatus::Active, "active"},   {TransferStatus::Done, "done"},
      {TransferStatus::Failed, "failed"},   {TransferStatus::Declined, "declined"}};
  for (const auto& [s, text] : statuses) {
    auto e = bare_entry();
    e.status = s;
    e.mode = TransferMode::Direct;
    // The search text joins both keys, for example "status":"done","mode":"direct", so it also
    // requires mode to follow status directly.
    EXPECT_NE(history_entry_json(e)->find(R"("status":")" + text + R"(","mode":"direct")"), std::string::npos);
  }
  EXPECT_EQ(*history_json({}), "[]");
  // Two equal entries must both appear: the list separates them with a comma and does not merge
  // duplicates.
  EXPECT_EQ(*history_json({bare_entry(), bare_entry()}),
            "[" + *history_entry_json(bare_entry()) + "," + *history_entry_json(bare_entry()) + "]");
}

TEST(Payloads, DeviceLabelsAndViews) {
  struct Case {
    const char* what;
    Device device;
    std::string label;
  };
  // The label is the bare name for an own device. A shared one gets "de" and the owner's name, or,
  // when that is missing or empty, the e-mail up to its first "@": "a@b@c" gives "Portable de a",
  // and "lea" is used whole. With neither, the name stands alone.
  const std::vector<Case> cases = {
      {"own device", own_device(), "Bureau"},
      {"owner name", shared_device("Léa", "lea@example.com"), "Portable de Léa"},
      {"empty owner name: e-mail before @", shared_device("", "lea.b@example.com"), "Portable de lea.b"},
      {"no owner name", shared_device(std::nullopt, "a@b@c"), "Portable de a"},
      {"e-mail without @", shared_device(std::nullopt, "lea"), "Portable de lea"},
      {"no owner at all", shared_device(std::nullopt, std::nullopt), "Portable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(device_view(c.device).label, c.label);
  }
  EXPECT_EQ(*device_view_json(device_view(own_device())),
            R"({"id":"d-1","name":"Bureau","platform":"linux","online":true,"current":true,)"
            R"("lastSeenAt":"2026-12-30T10:00:00Z","shared":false,"ownerEmail":null,"ownerName":null,"label":"Bureau"})");
  // The empty owner name is passed over for the label but still written as "", not as null.
  EXPECT_EQ(*device_view_json(device_view(shared_device("", "lea@example.com"))),
            R"({"id":"d-2","name":"Portable","platform":"windows","online":false,"current":false,)"
            R"("lastSeenAt":null,"shared":true,"ownerEmail":"lea@example.com","ownerName":"","label":"Portable de lea"})");
  // The list keeps the order of its input and holds the same text as single views.
  EXPECT_EQ(*device_views_json(device_views({own_device(), shared_device("Léa", "l@x")})),
            "[" + *device_view_json(device_view(own_device())) + "," +
                *device_view_json(device_view(shared_device("Léa", "l@x"))) + "]");
}

TEST(Payloads, UpdateShareAccountPairing) {
  EXPECT_EQ(*update_info_json({"1.2.0", std::nullopt}), R"({"version":"1.2.0","notes":null})");
  EXPECT_EQ(*update_info_json({"1.2.0", "Corrections"}), R"({"version":"1.2.0","notes":"Corrections"})");
  // No update is written as the bare word null, not as an object with empty fields.
  EXPECT_EQ(*optional_update_info_json(std::nullopt), "null");
  // Progress is a pair in an array, with null in the second place when no total is given. This
  // writer returns the text directly, so there is no Result to unwrap.
  EXPECT_EQ(update_progress_json(100, std::nullopt), "[100,null]");
  EXPECT_EQ(update_progress_json(100, 4096), "[100,4096]");

  // Initialised by position, and all seven values are texts, so a wrong order would compile; the
  // differing values expose it in the JSON below.
  Share s{"s-1", "d-1", "Bureau", "u-2", "lea@example.com", "Léa", "2026-12-01T00:00:00Z"};
  EXPECT_EQ(*share_view_json(s), R"({"id":"s-1","deviceId":"d-1","deviceName":"Bureau","userId":"u-2",)"
                                 R"("email":"lea@example.com","name":"Léa","createdAt":"2026-12-01T00:00:00Z"})");
  // The first list holds the granted shares and the second the received ones; filling just one
  // shows that they are not swapped.
  Shares all{{s}, {}};
  EXPECT_EQ(*shares_view_json(all), R"({"granted":[)" + *share_view_json(s) + R"(],"received":[]})");
  // The account's id "u-1" is not part of the view.
  EXPECT_EQ(*account_view_json(Account{"u-1", "me@example.com", "Moi"}),
            R"({"email":"me@example.com","displayName":"Moi"})");
  // Each device here has an id and a name, but the view keeps just the names, in order, under
  // deviceNames.
  PairingCode p{"ABCD-1234", "2026-12-31T12:00:00Z", {{"d-1", "Bureau"}, {"d-3", "Tour"}}};
  EXPECT_EQ(*pairing_code_view_json(p),
            R"({"code":"ABCD-1234","expiresAt":"2026-12-31T12:00:00Z","deviceNames":["Bureau","Tour"]})");
}

TEST(Payloads, SnapshotLoggedOut) {
  // Fields not set below show the defaults of a fresh snapshot: logged out, null server and device
  // id, empty lists, no update.
  StateSnapshot s;
  s.settings = {"/home/me/dl", AcceptPolicy::Always};
  s.history = {bare_entry()};
  // A relative path is written as given, without being made absolute.
  s.pending_send = {"/home/me/a.txt", "relative/b"};
  s.default_device_name = "pc-de-moi";
  s.version = "0.3.0";
  EXPECT_EQ(*state_snapshot_json(s),
            R"({"loggedIn":false,"serverUrl":null,"deviceId":null,)"
            R"("settings":{"downloadDir":"/home/me/dl","acceptPolicy":"always"},"autostart":false,)"
            R"("devices":[],"history":[)" + *history_entry_json(bare_entry()) + R"(],)"
            R"("pendingSend":["/home/me/a.txt","relative/b"],"lanAddresses":[],)"
            R"("defaultDeviceName":"pc-de-moi","version":"0.3.0","update":null})");
}

TEST(Payloads, SnapshotLoggedIn) {
  StateSnapshot s;
  s.logged_in = true;
  s.server_url = "https://quil.example";
  s.device_id = "d-1";
  s.settings = {"/dl", AcceptPolicy::Ask};
  s.autostart = true;
  s.devices = device_views({own_device(), shared_device("Léa", "lea@example.com")});
  // An IPv6 address is put in brackets, as in "[fe80::1]:47800", since its own colons would
  // otherwise run into the port.
  s.lan_addresses = {socket_address_text({boost::asio::ip::make_address("192.168.1.4"), 47800}),
                     socket_address_text({boost::asio::ip::make_address("fe80::1"), 47800})};
  s.default_device_name = "PC";
  s.version = "0.3.0";
  s.update = UpdateInfo{"0.4.0", std::nullopt};
  EXPECT_EQ(*state_snapshot_json(s),
            R"({"loggedIn":true,"serverUrl":"https://quil.example","deviceId":"d-1",)"
            R"("settings":{"downloadDir":"/dl","acceptPolicy":"ask"},"autostart":true,"devices":[)" +
                *device_view_json(device_view(own_device())) + "," +
                *device_view_json(device_view(shared_device("Léa", "lea@example.com"))) +
                R"(],"history":[],"pendingSend":[],"lanAddresses":["192.168.1.4:47800","[fe80::1]:47800"],)"
                R"("defaultDeviceName":"PC","version":"0.3.0","update":{"version":"0.4.0","notes":null}})");
}

TEST(Payloads, PathsThatAreNotUtf8FailTheWholePayload) {
  // The text ends on 0xE9, a byte that needs two continuation bytes in UTF-8, so the path cannot
  // be written as JSON text.
  const std::filesystem::path bad(std::string("/home/me/caf\xe9"));
  // The rest of this entry is known to be writable from the test above, so the path alone causes
  // the failure. The snapshots below likewise hold a single bad path and defaults.
  auto entry = full_entry();
  entry.path = bad;
  StateSnapshot pending;
  pending.pending_send = {bad};
  StateSnapshot settings;
  settings.settings.download_dir = bad;
  const std::vector<std::pair<const char*, Result<std::string>>> cases = {
      {"settings", settings_json({bad, AcceptPolicy::Always})},
      {"history entry", history_entry_json(entry)},
      {"snapshot pending", state_snapshot_json(pending)},
      {"snapshot settings", state_snapshot_json(settings)},
  };
  for (const auto& [what, r] : cases) {
    SCOPED_TRACE(what);
    // Checked before error() is read, since that is meaningful only on a failed Result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "JSON error: path contains invalid UTF-8 characters");
  }
}

TEST(Events, FrontEndEvents) {
  // No one is signed in here: these events go out without a session or a running receiver.
  TestApp app;
  push_history(app.handle, bare_entry());
  emit_devices(app.handle, {own_device()});
  emit_session_ended(app.handle);
  emit_pending_send(app.handle);
  // An entry that cannot be written is not sent at all.
  auto bad = full_entry();
  // The byte 0xFF never occurs in valid UTF-8.
  bad.path = std::filesystem::path(std::string("/x\xff"));
  push_history(app.handle, bad);
  // Comparing the complete list checks the order and also shows that the entry with the bad path
  // left no event behind. The devices event carries views with labels, although it was given plain
  // devices.
  EXPECT_EQ(app.events->events(),
            (std::vector<EmittedEvent>{{"history", *history_entry_json(bare_entry())},
                                       {"devices", "[" + *device_view_json(device_view(own_device())) + "]"},
                                       {"session", "false"},
                                       {"pending-send", "null"}}));
}

// The client's events as "quil-event" carries them.
TEST(Events, ClientEventForms) {
  // Each object starts with its type, and quil_event_types in the receiver tests relies on that
  // position. Incoming events name the sender as fromDeviceId, and IncomingProgress{"t", 3, 7}
  // puts 3 in bytes and 7 in total.
  const std::vector<std::pair<CoreEvent, std::string>> cases = {
      {CoreEvent::Listening{{"127.0.0.1:47800", "[::1]:5"}},
       R"({"type":"listening","lanAddresses":["127.0.0.1:47800","[::1]:5"]})"},
      {CoreEvent::Connected{}, R"({"type":"connected"})"},
      {CoreEvent::Disconnected{"connection closed"}, R"({"type":"disconnected","reason":"connection closed"})"},
      {CoreEvent::DevicesChanged{{"a", "b"}}, R"({"type":"devicesChanged","devices":["a","b"]})"},
      {CoreEvent::IncomingRequest{"t", "d", "n.txt", 7, TransferMode::Direct},
       R"({"type":"incomingRequest","transferId":"t","fromDeviceId":"d","name":"n.txt","size":7,"mode":"direct"})"},
      {CoreEvent::IncomingDeclined{"t"}, R"({"type":"incomingDeclined","transferId":"t"})"},
      {CoreEvent::IncomingStarted{"t", "d", "n.txt", 7, TransferMode::Relay},
       R"({"type":"incomingStarted","transferId":"t","fromDeviceId":"d","name":"n.txt","size":7,"mode":"relay"})"},
      {CoreEvent::IncomingProgress{"t", 3, 7}, R"({"type":"incomingProgress","transferId":"t","bytes":3,"total":7})"},
      {CoreEvent::IncomingCompleted{"t", "/dl/n.txt"}, R"({"type":"incomingCompleted","transferId":"t","path":"/dl/n.txt"})"},
      {CoreEvent::IncomingText{"t", "d", "salut"}, R"({"type":"incomingText","transferId":"t","fromDeviceId":"d","text":"salut"})"},
      {CoreEvent::IncomingFailed{"t", "boom"}, R"({"type":"incomingFailed","transferId":"t","error":"boom"})"},
      {CoreEvent::OutgoingCompleted{"t"}, R"({"type":"outgoingCompleted","transferId":"t"})"},
  };
  for (const auto& [event, json] : cases) {
    auto written = write_core_event(event);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, json);
  }
  // The path in a client event follows the same rule as those in the payloads above, down to the
  // message.
  auto bad = write_core_event(CoreEvent::IncomingCompleted{"t", std::string("/dl/\xff")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "JSON error: path contains invalid UTF-8 characters");
}

TEST(Records, AcceptPolicyArgument) {
  // An empty message marks a value that must be accepted. Names are case-sensitive, so "Always" is
  // an unknown variant, while a number fails earlier, on its type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("always")", ""},
      {R"("ownDevices")", ""},
      {R"("ask")", ""},
      {R"("never")", "unknown variant `never`, expected one of `always`, `ownDevices`, `ask`"},
      {R"("Always")", "unknown variant `Always`, expected one of `always`, `ownDevices`, `ask`"},
      {"3", "invalid type: integer `3`, expected variant identifier"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto v = json::parse(text);
    // The refused values are valid JSON too, so the error below has to come from the policy reader
    // and not from the parser.
    ASSERT_TRUE(v.ok());
    auto p = read_accept_policy(*v);
    if (message.empty()) {
      ASSERT_TRUE(p.ok());
      // Strips the two JSON quotes: "ask" with quotes has 5 characters, so substr(1, 3) leaves
      // ask. Reading and writing must give the same name back.
      EXPECT_EQ(accept_policy_text(*p), text.substr(1, text.size() - 2));
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(json::message_of(p.error()), message);
    }
  }
}

}  // namespace
}  // namespace quil::desktop::test
