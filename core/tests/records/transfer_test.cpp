/*
 * Tests the transfer and share records in both directions: single objects, their lists, and the
 * request that creates a transfer. Transfer texts mostly come from transfer_json, a valid object
 * in which single parts can be replaced, so a refusal can be traced to the part that was changed;
 * share texts start from kShare. The expected texts fix the key order as well, and it isn't the
 * same everywhere: the create request is sorted by key, the records keep an order of their own.
 */
#include "records/transfer.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace quil {
namespace {

using test::json_message;

// The arguments are pasted in as raw JSON, so a string value must bring its own quotes:
// `"\"relay\""` gives a string and `"1"` a number. `extra` follows the last member and needs no
// leading comma, which is added here; naming an existing key in it makes a duplicate.
std::string transfer_json(const std::string& size = "3", const std::string& extra = "",
                          const std::string& mode = "\"relay\"", const std::string& state = "\"offered\"") {
  return R"({"id":"t1","fromDeviceId":"a","toDeviceId":"b","mode":)" + mode + R"(,"state":)" + state +
         R"(,"size":)" + size +
         R"(,"encryptedMeta":"m","createdAt":"c","updatedAt":"u","expiresAt":"e")" +
         (extra.empty() ? "" : "," + extra) + "}";
}

TEST(TransferReader, Basics) {
  auto r = read_transfer(transfer_json());
  ASSERT_TRUE(r.ok()) << json_message(r);
  EXPECT_EQ(r->id, "t1");
  EXPECT_EQ(r->mode, TransferMode::Relay);
  EXPECT_EQ(r->state, TransferState::Offered);
  EXPECT_EQ(r->size, 3u);
  EXPECT_FALSE(r->batch_id);
  EXPECT_FALSE(r->blob_size);
  auto nulls = read_transfer(transfer_json("3", R"("batchId":null,"blobSize":null)"));
  ASSERT_TRUE(nulls.ok());
  // Null and missing must give the same record, not merely both be readable.
  EXPECT_EQ(*nulls, *r);
  auto filled = read_transfer(transfer_json("3", R"("batchId":"b1","blobSize":99)"));
  ASSERT_TRUE(filled.ok());
  EXPECT_EQ(filled->batch_id, "b1");
  EXPECT_EQ(filled->blob_size, 99u);
  EXPECT_TRUE(read_transfer(transfer_json() + "  \n").ok());
}

TEST(TransferReader, Sizes) {
  struct Case {
    const char* size;
    bool ok;
  };
  // 18446744073709551616 is 2^64, one above the largest size. `1e3` is refused although it is a
  // whole number, and null doesn't count as missing or as zero.
  const Case cases[] = {{"0", true},  {"18446744073709551615", true}, {"-1", false}, {"1.5", false},
                        {"1e3", false}, {"\"3\"", false}, {"18446744073709551616", false}, {"null", false}};
  for (const auto& c : cases) EXPECT_EQ(read_transfer(transfer_json(c.size)).ok(), c.ok) << c.size;
  EXPECT_EQ(read_transfer(transfer_json("18446744073709551615"))->size, 18446744073709551615ull);
}

TEST(TransferReader, Enumerations) {
  struct Case {
    const char* mode;
    const char* state;
    const char* message;  // empty when it reads
  };
  // Names match in exact case. The message joins two allowed names with `or` and lists more of
  // them after `one of`. A value that isn't a string is a type error, reported without the list of
  // names.
  const Case cases[] = {
      {"\"direct\"", "\"completed\"", ""},
      {"\"relay\"", "\"expired\"", ""},
      {"\"Relay\"", "\"offered\"", "unknown variant `Relay`, expected `direct` or `relay`"},
      {"\"DIRECT\"", "\"offered\"", "unknown variant `DIRECT`, expected `direct` or `relay`"},
      {"\"relay\"", "\"complete\"",
       "unknown variant `complete`, expected one of `offered`, `uploaded`, `completed`, `cancelled`, `expired`"},
      {"\"relay\"", "\"Completed\"", "unknown variant `Completed`"},
      {"1", "\"offered\"", "invalid type: integer `1`, expected variant identifier"},
      {"null", "\"offered\"", "invalid type: null, expected variant identifier"},
      {"\"relay\"", "[\"offered\"]", "invalid type: sequence, expected variant identifier"},
  };
  for (const auto& c : cases) {
    auto r = read_transfer(transfer_json("3", "", c.mode, c.state));
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(r.ok()) << c.mode << c.state << json_message(r);
    } else {
      EXPECT_EQ(json_message(r).rfind(c.message, 0), 0u) << json_message(r);
    }
  }
}

TEST(TransferReader, KeysAndShape) {
  // When several fields are missing, the first in the record's order is named: the second row
  // lacks both fromDeviceId and createdAt and reports fromDeviceId.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"fromDeviceId":"a"})", "missing field `id`"},
      {R"({"id":"t","toDeviceId":"b","mode":"relay","state":"offered","size":1,"encryptedMeta":"m","updatedAt":"u","expiresAt":"e"})",
       "missing field `fromDeviceId`"},
      {transfer_json("3", R"("id":"t2")"), "duplicate field `id`"},
      {transfer_json("3", R"("x":{"a":[1,2,{"b":null}]},"y":[[]])"), ""},
      {transfer_json() + "]", "trailing characters"},
      {"\"t1\"", "invalid type: string \"t1\", expected struct Transfer"},
  };
  for (const auto& [text, msg] : cases) {
    auto r = read_transfer(text);
    if (std::string(msg).empty()) {
      EXPECT_TRUE(r.ok()) << text;
    } else {
      EXPECT_EQ(json_message(r).rfind(msg, 0), 0u) << text << ": " << json_message(r);
    }
  }
}

TEST(TransfersReader, Cases) {
  EXPECT_TRUE(read_transfers(R"({"transfers":[]})")->transfers.empty());
  EXPECT_EQ(json_message(read_transfers("{}")), "missing field `transfers`");
  auto two = read_transfers("{\"transfers\":[" + transfer_json() + "," + transfer_json("7") + "]}");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->transfers[1].size, 7u);
  // One bad element refuses the whole list; the good transfer before it isn't returned alone.
  EXPECT_FALSE(read_transfers("{\"transfers\":[" + transfer_json() + "," + transfer_json("-7") + "]}").ok());
  EXPECT_EQ(json_message(read_transfers("1")), "invalid type: integer `1`, expected struct Transfers");
}

TEST(TransferWriter, RoundTrip) {
  auto t = read_transfer(transfer_json("5", R"("batchId":"b")"));
  ASSERT_TRUE(t.ok());
  auto text = write_transfer(*t);
  ASSERT_TRUE(text.ok());
  // batchId was the last member of the text that was read and is written second, so the output
  // follows the record's order and not the input's. blobSize has no value and gets no key.
  EXPECT_EQ(*text,
            R"({"id":"t1","batchId":"b","fromDeviceId":"a","toDeviceId":"b","mode":"relay","state":"offered","size":5,)"
            R"("encryptedMeta":"m","createdAt":"c","updatedAt":"u","expiresAt":"e"})");
  EXPECT_EQ(*read_transfer(*text), *t);
}

TEST(CreateTransferWriter, SortedKeys) {
  CreateTransfer c{"dev", TransferMode::Direct, 42, "meta", std::nullopt};
  // The struct begins with the device id, yet toDeviceId is written last: the keys are sorted. An
  // absent batch id leaves out its key, and once set below it comes first.
  EXPECT_EQ(*write_create_transfer(c), R"({"encryptedMeta":"meta","mode":"direct","size":42,"toDeviceId":"dev"})");
  c.batch_id = "batch";
  c.mode = TransferMode::Relay;
  EXPECT_EQ(*write_create_transfer(c),
            R"({"batchId":"batch","encryptedMeta":"meta","mode":"relay","size":42,"toDeviceId":"dev"})");
  c.to_device_id = "\xFF";
  // 0xFF can't occur in UTF-8, so the request isn't written and the fault is reported as a Json
  // error.
  EXPECT_EQ(write_create_transfer(c).error().kind(), ErrorKind::Json);
}

TEST(TransferTexts, Exact) {
  // These words are the same ones the reader accepts for `state` and `mode`, so a change here
  // changes the format on both sides.
  EXPECT_EQ(transfer_state_text(TransferState::Offered), "offered");
  EXPECT_EQ(transfer_state_text(TransferState::Uploaded), "uploaded");
  EXPECT_EQ(transfer_state_text(TransferState::Completed), "completed");
  EXPECT_EQ(transfer_state_text(TransferState::Cancelled), "cancelled");
  EXPECT_EQ(transfer_state_text(TransferState::Expired), "expired");
  EXPECT_EQ(transfer_mode_text(TransferMode::Direct), "direct");
  EXPECT_EQ(transfer_mode_text(TransferMode::Relay), "relay");
}

// userId and name are left out, the two members a share text may lack.
const char* kShare = R"({"id":"s","deviceId":"d","deviceName":"Laptop","email":"e@x","createdAt":"c"})";

TEST(ShareReader, Cases) {
  auto s = read_share(kShare);
  ASSERT_TRUE(s.ok()) << json_message(s);
  // A missing userId or name becomes an empty string and not an absent optional. The writer then
  // writes both as "", so a share that is read and written again can be longer than its source.
  EXPECT_EQ(s->user_id, "");
  EXPECT_EQ(s->name, "");
  json::Writer w;
  write_share(w, *s);
  EXPECT_EQ(*std::move(w).finish(),
            R"({"id":"s","deviceId":"d","deviceName":"Laptop","userId":"","email":"e@x","name":"","createdAt":"c"})");
  // userId may be missing but may not be null, unlike batchId in a transfer, where both mean no
  // value.
  EXPECT_EQ(json_message(read_share(R"({"id":"s","deviceId":"d","deviceName":"L","userId":null,"email":"e","createdAt":"c"})")),
            "invalid type: null, expected a string");
  EXPECT_EQ(json_message(read_share(R"({"id":"s","deviceId":"d","deviceName":"L","email":"e"})")),
            "missing field `createdAt`");
  EXPECT_EQ(json_message(read_share("[]")), "invalid type: sequence, expected struct Share");
}

TEST(SharesReader, CasesAndWriter) {
  // Both lists are required even when empty, and with both missing `granted` is the one reported.
  EXPECT_EQ(json_message(read_shares("{}")), "missing field `granted`");
  EXPECT_EQ(json_message(read_shares(R"({"granted":[]})")), "missing field `received`");
  EXPECT_EQ(json_message(read_shares("\"x\"")), "invalid type: string \"x\", expected struct Shares");
  // The text has `received` first; the output below starts with `granted`, so the order written
  // doesn't depend on the order read.
  auto empty = read_shares(R"({"received":[],"granted":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*write_shares(*empty), R"({"granted":[],"received":[]})");
  auto full = read_shares(std::string(R"({"granted":[)") + kShare + R"(],"received":[)" + kShare + "," +
                          R"({"id":"t","deviceId":"d2","deviceName":"N","userId":"u","email":"f","name":"Nom","createdAt":"z"}]})");
  ASSERT_TRUE(full.ok()) << json_message(full);
  ASSERT_EQ(full->received.size(), 2u);
  EXPECT_EQ(*write_shares(*full),
            R"({"granted":[{"id":"s","deviceId":"d","deviceName":"Laptop","userId":"","email":"e@x","name":"","createdAt":"c"}],)"
            R"("received":[{"id":"s","deviceId":"d","deviceName":"Laptop","userId":"","email":"e@x","name":"","createdAt":"c"},)"
            R"({"id":"t","deviceId":"d2","deviceName":"N","userId":"u","email":"f","name":"Nom","createdAt":"z"}]})");
}

}  // namespace
}  // namespace quil
