/*
 * Checks the JSON readers and writers for devices, pairing, accounts and API errors, down to the
 * wording of the error messages. Device cases build on device_json, which yields one valid object
 * and can leave out named keys or append members; a wrong value is planted by dropping the key and
 * inserting a replacement behind the opening brace. A reader returns a result that is tested with
 * ok() before it is dereferenced, and json_message takes the error text out of a failed one. The
 * tests share no state, so their order does not matter.
 */
#include "records/api.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace quil {
namespace {

using test::json_message;

// The nine required keys of a Device, with a placeholder for more members.
std::string device_json(const std::string& extra = "", const std::string& drop = "") {
  // The values are JSON text already, quotes included, so strings, booleans and arrays are pasted
  // in the same way.
  const std::pair<const char*, const char*> keys[] = {
      {"id", "\"d1\""},
      {"name", "\"Laptop\""},
      {"platform", "\"windows\""},
      {"signPublicKey", "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\""},
      {"encPublicKey", "\"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\""},
      {"online", "true"},
      {"lanAddresses", "[\"192.168.1.2:47800\"]"},
      {"createdAt", "\"2026-01-01T00:00:00Z\""},
      {"current", "false"},
  };
  std::string s = "{";
  bool first = true;
  for (const auto& [k, v] : keys) {
    // drop lists keys fenced by bars: with "|createdAt|current|" the search for "|current|"
    // succeeds and that pair is skipped. The bars keep a short key from matching inside a longer
    // one, and an empty drop matches nothing.
    if (drop.find(std::string("|") + k + "|") != std::string::npos) continue;
    if (!first) s += ",";
    // Cleared only once a pair is really written, so dropping the leading key leaves no stray
    // comma behind the brace.
    first = false;
    s += "\"" + std::string(k) + "\":" + v;
  }
  // extra goes in as raw JSON without any check, which lets a caller add an unknown key or repeat
  // a known one on purpose.
  if (!extra.empty()) s += (first ? "" : ",") + extra;
  return s + "}";
}

TEST(DeviceReader, RequiredKeysOnly) {
  auto r = read_device(device_json());
  ASSERT_TRUE(r.ok()) << json_message(r);
  EXPECT_EQ(r->id, "d1");
  EXPECT_EQ(r->name, "Laptop");
  EXPECT_EQ(r->platform, "windows");
  EXPECT_TRUE(r->online);
  EXPECT_EQ(r->lan_addresses, std::vector<std::string>{"192.168.1.2:47800"});
  EXPECT_EQ(r->created_at, "2026-01-01T00:00:00Z");
  EXPECT_FALSE(r->current);
  EXPECT_FALSE(r->last_seen_at);
  EXPECT_FALSE(r->owner_email);
  EXPECT_FALSE(r->owner_name);
  EXPECT_FALSE(r->shared);
  // An explicit null for these three members must give the same record as leaving them out. shared
  // does not share this rule: null is refused there, as the Refusals table shows.
  auto with_nulls = read_device(device_json(R"("lastSeenAt":null,"ownerEmail":null,"ownerName":null)"));
  ASSERT_TRUE(with_nulls.ok()) << json_message(with_nulls);
  EXPECT_EQ(*with_nulls, *r);
}

TEST(DeviceReader, OptionalFieldsFilled) {
  auto r = read_device(device_json(R"("lastSeenAt":"t","shared":true,"ownerEmail":"a@b","ownerName":"Atelier")"));
  ASSERT_TRUE(r.ok()) << json_message(r);
  // "t" is no timestamp, yet it is accepted: the reader keeps the time as text and does not parse
  // it.
  EXPECT_EQ(r->last_seen_at, "t");
  EXPECT_TRUE(r->shared);
  EXPECT_EQ(r->owner_email, "a@b");
  EXPECT_EQ(r->owner_name, "Atelier");
}

struct Bad {
  const char* name;
  std::string text;
  const char* message;
};

TEST(DeviceReader, Refusals) {
  // To give a key a wrong value, the valid pair is dropped and the new one inserted at index 1,
  // just behind the brace; adding it beside the valid pair would make a duplicate key instead.
  // When createdAt and current are both missing, the message names createdAt. Duplicates are
  // refused for unknown keys too, although a single unknown key is skipped.
  const Bad cases[] = {
      {"shared null", device_json(R"("shared":null)"), "invalid type: null, expected a boolean"},
      {"missing online", device_json("", "|online|"), "missing field `online`"},
      {"missing createdAt and current", device_json("", "|createdAt|current|"), "missing field `createdAt`"},
      {"online as string", device_json("", "|online|") .insert(1, R"("online":"true",)"),
       "invalid type: string \"true\", expected a boolean"},
      {"online as number", device_json("", "|online|").insert(1, R"("online":1,)"),
       "invalid type: integer `1`, expected a boolean"},
      {"number in lanAddresses", device_json("", "|lanAddresses|").insert(1, R"("lanAddresses":["a",2],)"),
       "invalid type: integer `2`, expected a string"},
      {"second name", device_json(R"("name":"Other")"), "duplicate field `name`"},
      {"capital N only", device_json(R"("Name":"x")", "|name|"), "missing field `name`"},
      {"repeated unknown key", device_json(R"("x":1,"x":2)"), "duplicate field `x`"},
      {"id null", device_json("", "|id|").insert(1, R"("id":null,)"), "invalid type: null, expected a string"},
      {"not an object", R"("device")", "invalid type: string \"device\", expected struct Device"},
      {"array", "[]", "invalid type: sequence, expected struct Device"},
      {"number", "3", "invalid type: integer `3`, expected struct Device"},
      {"trailing", device_json() + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_device(c.text);
    EXPECT_FALSE(r.ok()) << c.name;
    // A substring match: the expected words may stand anywhere in the error text, so whatever
    // surrounds them is not pinned here.
    EXPECT_NE(json_message(r).find(c.message), std::string::npos) << c.name << ": " << json_message(r);
  }
}

TEST(DeviceReader, SkipsUnknownKeysAndAcceptsTrailingWhitespace) {
  // Unknown members are skipped whole, nested values included. Keys are case-sensitive, so "Name"
  // neither overwrites name nor counts as its duplicate.
  auto r = read_device(device_json(R"("extra":{"deep":[1,{"x":null}]},"Name":"ignored","k":[])") + "  \n");
  ASSERT_TRUE(r.ok()) << json_message(r);
  EXPECT_EQ(r->name, "Laptop");
  auto empty = read_device(device_json("", "|lanAddresses|").insert(1, R"("lanAddresses":[],)"));
  ASSERT_TRUE(empty.ok()) << json_message(empty);
  EXPECT_TRUE(empty->lan_addresses.empty());
}

// The key and the address are taken as plain text, surrounding spaces included. Code that uses
// them as a key or an address has to check their form itself.
TEST(DeviceReader, KeysAndAddressesKeptAsReceived) {
  auto r = read_device(device_json("", "|signPublicKey|lanAddresses|")
                           .insert(1, R"("signPublicKey":" not base64 ","lanAddresses":["nonsense"],)"));
  ASSERT_TRUE(r.ok()) << json_message(r);
  EXPECT_EQ(r->sign_public_key, " not base64 ");
  EXPECT_EQ(r->lan_addresses[0], "nonsense");
}

TEST(DevicesReader, Cases) {
  EXPECT_EQ(json_message(read_devices("{}")), "missing field `devices`");
  auto empty = read_devices(R"({"devices":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->devices.empty());
  auto two = read_devices("{\"devices\":[" + device_json() + "," + device_json(R"("shared":true)") + "]}");
  ASSERT_TRUE(two.ok()) << json_message(two);
  ASSERT_EQ(two->devices.size(), 2u);
  EXPECT_TRUE(two->devices[1].shared);
  // One bad element fails the whole list, even though the first device is valid, and the error is
  // the element's own message.
  auto one_bad = read_devices("{\"devices\":[" + device_json() + "," + device_json("", "|id|") + "]}");
  EXPECT_EQ(json_message(one_bad), "missing field `id`");
  EXPECT_EQ(json_message(read_devices("[]")), "invalid type: sequence, expected struct Devices");
  EXPECT_EQ(json_message(read_devices(R"({"devices":["x"]})")), "invalid type: string \"x\", expected struct Device");
}

TEST(PairingReaders, Cases) {
  auto p = read_pairing_code(R"({"code":"ABC","expiresAt":"soon"})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->code, "ABC");
  EXPECT_TRUE(p->devices.empty());
  // devices may be left out and then reads as an empty list, but null is an error. Absent and null
  // are not interchangeable here, unlike for the optional strings of a Device.
  EXPECT_EQ(json_message(read_pairing_code(R"({"code":"ABC","expiresAt":"soon","devices":null})")),
            "invalid type: null, expected a sequence");
  // The second entry has its keys swapped to show that members are matched by name, not by
  // position.
  auto p2 = read_pairing_code(R"({"code":"C","expiresAt":"e","devices":[{"id":"1","name":"A"},{"name":"B","id":"2"}]})");
  ASSERT_TRUE(p2.ok());
  ASSERT_EQ(p2->devices.size(), 2u);
  EXPECT_EQ(p2->devices[1], (NamedDevice{"2", "B"}));
  EXPECT_EQ(json_message(read_pairing_code(R"({"code":"C","expiresAt":"e","devices":[{"id":"1"}]})")),
            "missing field `name`");
  EXPECT_EQ(json_message(read_named_device("1")), "invalid type: integer `1`, expected struct NamedDevice");

  // Only ownerEmail is required. The other strings fall back to empty text and devices to an empty
  // list; since they are plain strings and not optionals, a null ownerName is refused below.
  auto r = read_redeemed(R"({"ownerEmail":"o@x"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->owner_email, "o@x");
  EXPECT_EQ(r->owner_name, "");
  EXPECT_EQ(r->owner_user_id, "");
  EXPECT_TRUE(r->devices.empty());
  EXPECT_EQ(json_message(read_redeemed(R"({"ownerName":"A"})")), "missing field `ownerEmail`");
  EXPECT_EQ(json_message(read_redeemed(R"({"ownerEmail":"o","ownerName":null})")),
            "invalid type: null, expected a string");
  EXPECT_EQ(json_message(read_redeemed("true")), "invalid type: boolean `true`, expected struct Redeemed");
}

TEST(AccountReaders, Cases) {
  auto a = read_account(R"({"userId":"u","email":"e","displayName":"D"})");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, (Account{"u", "e", "D"}));
  EXPECT_EQ(json_message(read_account(R"({"userId":"u","email":"e"})")), "missing field `displayName`");
  EXPECT_EQ(json_message(read_account("null")), "invalid type: null, expected struct Account");
  auto reg = read_registered(R"({"userId":"u","x":1})");
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->user_id, "u");
  EXPECT_EQ(json_message(read_registered("{}")), "missing field `userId`");

  // The line break after the object counts as trailing whitespace and is accepted.
  auto e = read_api_error(R"({"error":"not_found","message":"no such device"})" "\r\n");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, (ApiError{"not_found", "no such device"}));
  EXPECT_EQ(json_message(read_api_error(R"({"error":"x"})")), "missing field `message`");
  // A plain-text body is not JSON at all, so it must fail as a syntax error, without the "expected
  // struct" wording that a valid JSON value of the wrong type gets.
  EXPECT_EQ(json_message(read_api_error("Bad Gateway")).find("expected"), std::string::npos);
  EXPECT_FALSE(read_api_error("Bad Gateway").ok());
  EXPECT_EQ(json_message(read_api_error("[1]")), "invalid type: sequence, expected struct ApiError");
}

TEST(RedeemSummaryWriter, ExactBytes) {
  Redeemed r;
  r.owner_email = "owner@example.com";
  r.owner_name = "Atelier";
  // Filled in to prove that it is dropped: the summary takes just the device names and the owner's
  // name and email.
  r.owner_user_id = "never written";
  r.devices = {{"1", "Laptop"}, {"2", "Bureau"}};
  EXPECT_EQ(*write_redeem_summary(redeem_summary(r)),
            R"({"deviceNames":["Laptop","Bureau"],"ownerName":"Atelier","ownerEmail":"owner@example.com"})");
  Redeemed bare;
  bare.owner_email = "o@x";
  // Empty values are still written, as [] and "", so a consumer finds the same three keys in the
  // same order.
  EXPECT_EQ(*write_redeem_summary(redeem_summary(bare)), R"({"deviceNames":[],"ownerName":"","ownerEmail":"o@x"})");
  RedeemSummary bad;
  // The byte 0xFF cannot occur in UTF-8, so the writer has to return a Json error instead of text.
  bad.owner_email = "\xFF";
  EXPECT_EQ(write_redeem_summary(bad).error().kind(), ErrorKind::Json);
}

TEST(DeviceLabel, Table) {
  struct Case {
    std::optional<std::string> owner_name;
    std::optional<std::string> owner_email;
    bool shared;
    const char* label;
  };
  // A non-empty owner name wins. Otherwise the part of the email before the first @ is used:
  // "a@b@c" gives "a", "@example.com" gives nothing. Without an email there is no suffix at all,
  // while an empty email still yields "Laptop de " with its trailing space. The shared flag has no
  // effect: row three has a suffix with false, row five none with true.
  const Case cases[] = {
      {"Atelier", "x@y", true, "Laptop de Atelier"},
      {"", "atelier@example.com", true, "Laptop de atelier"},
      {std::nullopt, "atelier@example.com", false, "Laptop de atelier"},
      {std::nullopt, std::nullopt, false, "Laptop"},
      {std::nullopt, std::nullopt, true, "Laptop"},
      {"", std::nullopt, true, "Laptop"},
      {std::nullopt, "no-at-sign", true, "Laptop de no-at-sign"},
      {std::nullopt, "", true, "Laptop de "},
      {std::nullopt, "@example.com", true, "Laptop de "},
      {std::nullopt, "a@b@c", true, "Laptop de a"},
  };
  for (const auto& c : cases) {
    Device d;
    d.name = "Laptop";
    d.owner_name = c.owner_name;
    d.owner_email = c.owner_email;
    d.shared = c.shared;
    EXPECT_EQ(device_label(d), c.label);
  }
}

TEST(DeviceWriter, RoundTrip) {
  auto d = read_device(device_json(R"("ownerEmail":"a@b")"));
  ASSERT_TRUE(d.ok());
  auto text = write_device(*d);
  ASSERT_TRUE(text.ok());
  // Searching the whole text for "null" works because no sample value contains that word. Empty
  // optionals must be left out, and reading the text back must still give an equal Device.
  EXPECT_EQ(text->find("null"), std::string::npos);
  EXPECT_EQ(text->find("lastSeenAt"), std::string::npos);
  EXPECT_EQ(*read_device(*text), *d);
}

}  // namespace
}  // namespace quil
