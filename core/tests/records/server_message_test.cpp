/*
 * Tests the JSON messages exchanged with the server: reading and writing ServerMessage, and the
 * exact bytes of the ping and hello texts. ServerMessage holds a variant chosen by the member
 * `type`, so the reader's tests compare the variant index first and then look inside through get.
 * kTransfer is the shared transfer text from which messages are put together. What the writer
 * makes must come back equal through the reader.
 */
#include "records/server_message.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace quil {
namespace {

using test::json_message;
using M = ServerMessage;

// batchId and blobSize are left out on purpose of the format: a transfer without them must read.
// The rejection test cuts expiresAt out by its exact spelling, so the end of this text and that
// search belong together.
const std::string kTransfer =
    R"({"id":"t1","fromDeviceId":"a","toDeviceId":"b","mode":"relay","state":"uploaded","size":3,)"
    R"("encryptedMeta":"m","createdAt":"c","updatedAt":"u","expiresAt":"e"})";

TEST(ServerMessageReader, Variants) {
  struct Case {
    const char* name;
    std::string text;
    // This is the position of the alternative inside the variant, so a new alternative placed
    // before others shifts the numbers in the table.
    std::size_t index;  // variant index
  };
  // The tag may stand before or after the other members. It must match in exact case: `Presence`
  // falls to index 5 with the unknown tags, and there the rest isn't checked, so `"transfer":1`
  // reads. Members a message has no use for are skipped, even when repeated.
  const Case cases[] = {
      {"presence with extras", R"({"type":"presence","deviceId":"d","online":true})", 0},
      {"presence with repeated extras", R"({"type":"presence","x":1,"x":2})", 0},
      {"ready", R"({"type":"transfer.ready","transfer":)" + kTransfer + "}", 1},
      {"completed, tag last", R"({"transfer":)" + kTransfer + R"(,"type":"transfer.completed"})", 2},
      {"devices changed", R"({"type":"devices.changed","devices":[1,2]})", 3},
      {"revoked", R"({"type":"device.revoked","deviceId":"d9"})", 4},
      {"revoked, tag after", R"({"deviceId":"d9","type":"device.revoked","reason":"admin"})", 4},
      {"capital P", R"({"type":"Presence"})", 5},
      {"capital R", R"({"type":"transfer.Ready","transfer":1})", 5},
      {"unknown tag", R"({"type":"something.new","x":[{}]})", 5},
      {"empty tag", R"({"type":""})", 5},
      {"followed by line feed", "{\"type\":\"presence\"}\n", 0},
  };
  for (const auto& c : cases) {
    auto r = read_server_message(c.text);
    ASSERT_TRUE(r.ok()) << c.name << ": " << json_message(r);
    EXPECT_EQ(r->value.index(), c.index) << c.name;
  }
  auto revoked = read_server_message(R"({"deviceId":"d9","type":"device.revoked"})");
  EXPECT_EQ(revoked->get<M::DeviceRevoked>()->device_id, "d9");
  auto ready = read_server_message(
      R"({"type":"transfer.ready","transfer":{"id":"t","batchId":null,"fromDeviceId":"a","toDeviceId":"b","mode":"relay",)"
      R"("state":"uploaded","size":3,"encryptedMeta":"m","createdAt":"c","updatedAt":"u","expiresAt":"e"}})");
  ASSERT_TRUE(ready.ok()) << json_message(ready);
  // batchId was null and blobSize missing; both come out as no value.
  EXPECT_FALSE(ready->get<M::Ready>()->transfer.batch_id);
  EXPECT_FALSE(ready->get<M::Ready>()->transfer.blob_size);
  EXPECT_EQ(ready->get<M::Ready>()->transfer.mode, TransferMode::Relay);
}

TEST(ServerMessageReader, Rejections) {
  std::string no_expiry = kTransfer;
  // If the text weren't found, find would give npos and replace would throw, so a changed
  // kTransfer can't quietly turn the row below into a different case.
  no_expiry.replace(no_expiry.find(R"(,"expiresAt":"e")"), std::string(R"(,"expiresAt":"e")").size(), "");
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Skipped members must still be valid JSON: `[1,}` fails the message although presence has no
  // use for `x`. In the last row the 128 arrays sit inside the message object, which makes 129
  // levels, one above the limit.
  const Case cases[] = {
      {"no type", R"({"deviceId":"d"})", "missing field `type`"},
      {"type twice", R"({"type":"presence","type":"presence"})", "duplicate field `type`"},
      {"type number", R"({"type":1})", "invalid type: integer `1`"},
      {"type null", R"({"type":null})", "invalid type: null"},
      {"type object", R"({"type":{}})", "invalid type: map"},
      {"revoked without deviceId", R"({"type":"device.revoked"})", "missing field `deviceId`"},
      {"revoked with null", R"({"type":"device.revoked","deviceId":null})", "invalid type: null, expected a string"},
      {"revoked twice", R"({"type":"device.revoked","deviceId":"a","deviceId":"b"})", "duplicate field `deviceId`"},
      {"ready without expiresAt", R"({"type":"transfer.ready","transfer":)" + no_expiry + "}",
       "missing field `expiresAt`"},
      {"ready without transfer", R"({"type":"transfer.ready"})", "missing field `transfer`"},
      {"completed twice", R"({"type":"transfer.completed","transfer":)" + kTransfer + R"(,"transfer":)" + kTransfer + "}",
       "duplicate field `transfer`"},
      {"trailing", R"({"type":"presence"}x)", "trailing characters"},
      {"top-level string", R"("presence")", "invalid type: string \"presence\""},
      {"top-level number", "5", "invalid type: integer `5`"},
      {"empty", "", "EOF while parsing a value"},
      {"malformed skipped member", R"({"type":"presence","x":[1,}})", "parse error"},
      {"too deep", R"({"type":"presence","x":)" + std::string(128, '[') + std::string(128, ']') + "}",
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = read_server_message(c.text);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(json_message(r).rfind(c.message, 0), 0u) << c.name << ": " << json_message(r);
  }
}

TEST(DeviceMessages, ExactBytes) {
  EXPECT_EQ(write_ping(), R"({"type":"ping"})");
  EXPECT_EQ(write_ping().size(), 15u);
  // Here the keys are in alphabetical order, so `type` comes last, while the server messages are
  // written with `type` first.
  EXPECT_EQ(*write_hello({}), R"({"lanAddresses":[],"type":"hello"})");
  EXPECT_EQ(*write_hello({"192.168.1.20:47800", "10.0.0.5:47800"}),
            R"({"lanAddresses":["192.168.1.20:47800","10.0.0.5:47800"],"type":"hello"})");
}

TEST(ServerMessageWriter, RoundTrip) {
  auto t = read_transfer(kTransfer);
  ASSERT_TRUE(t.ok());
  // Other is missing from this list because it has no text to return from: it can be read but not
  // written, as the last check shows.
  const ServerMessage msgs[] = {M::Presence{}, M::Ready{*t}, M::Completed{*t}, M::DevicesChanged{},
                                M::DeviceRevoked{"d1"}};
  for (const auto& m : msgs) {
    auto text = write_server_message(m);
    ASSERT_TRUE(text.ok());
    auto back = read_server_message(*text);
    ASSERT_TRUE(back.ok()) << *text;
    EXPECT_EQ(*back, m) << *text;
  }
  EXPECT_EQ(*write_server_message(M::DeviceRevoked{"d1"}), R"({"type":"device.revoked","deviceId":"d1"})");
  EXPECT_FALSE(write_server_message(M::Other{}).ok());
}

}  // namespace
}  // namespace quil
