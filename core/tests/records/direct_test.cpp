/*
 * Checks the records of a direct transfer, first as JSON text and then as frames: a four-byte
 * length, high byte first, followed by that many bytes of JSON. The frame tests use a connected
 * pair of ends from make_pipe, where bytes written to one end are read from the other, and
 * pending() and consumed() show how many are waiting or taken. run() drives a coroutine on the
 * test's io_context and hands back its result. Besides the good path, the tests cover the size
 * limit, streams that end early or are reset, bytes that arrive late, and failed writes.
 */
#include "records/direct.hpp"
#include "records/frame.hpp"
#include "records/pipe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>

#include "test_util.hpp"

namespace quil {
namespace {

using test::json_message;
namespace asio = boost::asio;

TEST(DirectWriters, ExactBytes) {
  // Empty optionals are left out of the text, not written as null, and the member order is fixed.
  EXPECT_EQ(*write_direct_accept({0, "refused"}), R"({"offset":0,"reject":"refused"})");
  EXPECT_EQ(*write_direct_accept({524288, std::nullopt}), R"({"offset":524288})");
  EXPECT_EQ(*write_direct_accept({0, std::nullopt}), R"({"offset":0})");
  EXPECT_EQ(*write_direct_result({true, std::nullopt}), R"({"ok":true})");
  EXPECT_EQ(*write_direct_result({false, "checksum mismatch"}), R"({"ok":false,"error":"checksum mismatch"})");
  EXPECT_EQ(*write_direct_header({"a", "b", 3, std::nullopt, std::nullopt}), R"({"transferId":"a","name":"b","size":3})");
  EXPECT_EQ(*write_direct_header({"a", "b", 3, "text/plain", "text"}),
            R"({"transferId":"a","name":"b","size":3,"mime":"text/plain","kind":"text"})");
  // The quote, backslash and tab are escaped, while the two UTF-8 bytes of the accented letter
  // pass through unchanged.
  EXPECT_EQ(*write_direct_header({"a", "q\"b\\t\t\xC3\xA9", 1, std::nullopt, std::nullopt}),
            "{\"transferId\":\"a\",\"name\":\"q\\\"b\\\\t\\t\xC3\xA9\",\"size\":1}");
}

TEST(DirectReaders, Header) {
  auto h = read_direct_header(R"({"transferId":"a","name":"b","size":3})");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, (DirectHeader{"a", "b", 3, std::nullopt, std::nullopt}));
  // A null mime reads as absent, so it is gone when the header is written again.
  auto with_null = read_direct_header(R"({"transferId":"a","name":"b","size":3,"mime":null})");
  ASSERT_TRUE(with_null.ok());
  EXPECT_EQ(*with_null, *h);
  EXPECT_EQ(*write_direct_header(*with_null), R"({"transferId":"a","name":"b","size":3})");
  EXPECT_TRUE(read_direct_header(R"({"transferId":"a","name":"b","size":3,"modifiedAt":12})").ok());
  // The messages differ by cause: -1 is an integer of the wrong value, while 2^64 is too large for
  // u64 and is reported as a wrong type, like the fractional and quoted forms.
  const std::pair<const char*, const char*> sizes[] = {
      {"-1", "invalid value"}, {"1.5", "invalid type"}, {"1e3", "invalid type"}, {"\"3\"", "invalid type"},
      {"18446744073709551616", "invalid type"}};
  for (const auto& [size, msg] : sizes) {
    auto r = read_direct_header(std::string(R"({"transferId":"a","name":"b","size":)") + size + "}");
    EXPECT_EQ(json_message(r).rfind(msg, 0), 0u) << size;
  }
  // One less than the refused row above: the largest u64 is still accepted and kept exact.
  EXPECT_EQ(read_direct_header(R"({"transferId":"a","name":"b","size":18446744073709551615})")->size,
            18446744073709551615ull);
  EXPECT_EQ(json_message(read_direct_header(R"({"transferId":"a","size":3})")), "missing field `name`");
  EXPECT_EQ(json_message(read_direct_header(R"({"transferId":"a","name":"b","name":"c","size":3})")),
            "duplicate field `name`");
}

TEST(DirectReaders, AcceptAndResult) {
  // The reader does not judge the combination: a refusal with a non-zero offset is returned as it
  // came.
  auto refusal = read_direct_accept(R"({"offset":7,"reject":"refused"})");
  ASSERT_TRUE(refusal.ok());
  EXPECT_EQ(refusal->offset, 7u);
  EXPECT_EQ(refusal->reject, "refused");
  EXPECT_FALSE(read_direct_accept(R"({"offset":7,"reject":null})")->reject);
  EXPECT_EQ(json_message(read_direct_accept(R"({"reject":"x"})")), "missing field `offset`");
  EXPECT_EQ(json_message(read_direct_accept("[0]")), "invalid type: sequence, expected struct DirectAccept");

  // A failed result without an error text is valid, so code that reports the failure has to cope
  // with an empty error.
  auto failed = read_direct_result(R"({"ok":false})");
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE(failed->ok);
  EXPECT_FALSE(failed->error);
  EXPECT_EQ(json_message(read_direct_result(R"({"ok":"false"})")), "invalid type: string \"false\", expected a boolean");
  EXPECT_EQ(json_message(read_direct_result(R"({"ok":null})")), "invalid type: null, expected a boolean");
  EXPECT_EQ(json_message(read_direct_result("{\"ok\":true}x")).rfind("trailing characters", 0), 0u);
}

// Runs one coroutine to completion on the io_context. (Result has no default value, so
// co_spawn's future completion cannot carry it directly.)
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  // co_spawn receives the lambda itself and not the result of calling it, so it keeps the closure
  // alive while the coroutine runs. The closure refers to out and task by reference.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  // Returns as soon as no work is left; the five seconds are only a ceiling for a task that hangs.
  io.run_for(std::chrono::seconds(5));
  // An io_context that ran out of work stays stopped, and the next run() on it would return at
  // once without this.
  io.restart();
  EXPECT_TRUE(out.has_value());
  // T has to be constructible from a CoreError, which limits this helper to types such as Result
  // and Status.
  if (!out) return CoreError::protocol("task did not finish");
  return std::move(*out);
}

std::vector<std::uint8_t> prefix(std::uint32_t n) {
  // High byte first: 65537 is 0x00010001 and becomes 0, 1, 0, 1.
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

asio::awaitable<Status> send_raw(std::shared_ptr<PipeEnd> end, std::vector<std::uint8_t> bytes, bool finish) {
  // Bypasses write_frame, so tests can send wrong lengths and cut bodies. The end and the bytes
  // are taken by value and thus live in the coroutine while it is suspended.
  QUIL_CO_CHECK(co_await end->write_all(bytes));
  if (finish) QUIL_CO_CHECK(co_await end->finish());
  co_return Status{};
}

TEST(Frame, RoundTripOverPipe) {
  asio::io_context io;
  auto [a, b] = make_pipe(io.get_executor());
  // The accented letter takes two bytes in UTF-8, so the length prefix has to count bytes, not
  // characters.
  const DirectHeader h{"0b0e9a2c-1111-4222-8333-444455556666", "dossier/é.txt", 12, std::nullopt, "text"};
  ASSERT_TRUE(run(io, write_frame(*a, h)).ok());
  const std::string body = *write_direct_header(h);
  EXPECT_EQ(b->pending(), 4 + body.size());
  // The pair carries both directions: b answers while the header is still unread. The two answers
  // queue up back to back, and each read_frame below must take exactly one of them.
  ASSERT_TRUE(run(io, write_frame(*b, DirectAccept{5, std::nullopt})).ok());
  ASSERT_TRUE(run(io, write_frame(*b, DirectResult{true, std::nullopt})).ok());
  auto got = run(io, read_frame<DirectHeader>(*b));
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(*got, h);
  EXPECT_EQ(b->consumed(), 4 + body.size());
  auto acc = run(io, read_frame<DirectAccept>(*a));
  ASSERT_TRUE(acc.ok());
  EXPECT_EQ(acc->offset, 5u);
  auto res = run(io, read_frame<DirectResult>(*a));
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res->ok);
  EXPECT_EQ(a->pending(), 0u);
}

TEST(Frame, WireBytes) {
  asio::io_context io;
  auto [a, b] = make_pipe(io.get_executor());
  ASSERT_TRUE(run(io, write_frame(*a, DirectAccept{0, "refused"})).ok());
  ASSERT_TRUE(run(io, a->finish()).ok());
  std::vector<std::uint8_t> all(64);
  std::size_t total = 0;
  for (;;) {
    // A read may return less than the buffer holds, so the loop goes on until 0, which marks the
    // end set by finish(). The frame needs 4 + 31 = 35 of the 64 bytes, so the buffer does not
    // fill up.
    auto n = run(io, b->read_some(std::span(all).subspan(total)));
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    total += *n;
  }
  const std::string body = R"({"offset":0,"reject":"refused"})";
  ASSERT_EQ(total, 4 + body.size());
  EXPECT_EQ(std::vector<std::uint8_t>(all.begin(), all.begin() + 4), prefix(static_cast<std::uint32_t>(body.size())));
  EXPECT_EQ(std::string(all.begin() + 4, all.begin() + static_cast<std::ptrdiff_t>(total)), body);
}

// A body of exactly n bytes that reads as a DirectHeader (padded inside the name).
std::vector<std::uint8_t> header_body(std::size_t n) {
  const std::string head = R"({"transferId":"t","name":")";
  const std::string tail = R"(","size":1})";
  // head and tail take 26 + 11 = 37 bytes, and the name fills the rest. n must be at least 37, or
  // the unsigned subtraction wraps to a huge length.
  std::string s = head + std::string(n - head.size() - tail.size(), 'x') + tail;
  return {s.begin(), s.end()};
}

TEST(Frame, LimitIs65536) {
  asio::io_context io;
  auto [a, b] = make_pipe(io.get_executor());
  auto ok_frame = prefix(65536);
  auto body = header_body(65536);
  ok_frame.insert(ok_frame.end(), body.begin(), body.end());
  // The stream stays open because the oversized frame follows on the same pipe.
  ASSERT_TRUE(run(io, send_raw(a, ok_frame, false)).ok());
  auto got = run(io, read_frame<DirectHeader>(*b));
  ASSERT_TRUE(got.ok()) << got.error().display();
  // The limit counts the JSON body without the prefix and is inclusive: 65536 - 37 leaves a name
  // of 65499 bytes.
  EXPECT_EQ(got->name.size(), 65536 - std::string(R"({"transferId":"t","name":"","size":1})").size());

  auto big = prefix(65537);
  auto body2 = header_body(65537);
  big.insert(big.end(), body2.begin(), body2.end());
  ASSERT_TRUE(run(io, send_raw(a, big, true)).ok());
  // consumed() is a running total that already includes the first frame, so the next check works
  // with the difference.
  const std::size_t before = b->consumed();
  auto refused = run(io, read_frame<DirectHeader>(*b));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(refused.error().display(), "protocol error: frame too large");
  // Only the prefix was taken: the whole body is still on the stream.
  EXPECT_EQ(b->consumed(), before + 4);
  EXPECT_EQ(b->pending(), 65537u);
  // Draining the stream shows that the refused body was left untouched, byte for byte.
  std::vector<std::uint8_t> rest(65537);
  ASSERT_TRUE(run(io, b->read_exact(rest)).ok());
  EXPECT_EQ(rest, body2);
}

TEST(Frame, ReadFailures) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool reset;  // reset instead of finishing
    ErrorKind kind;
    const char* display_part;
  };
  std::vector<std::uint8_t> two_of_four{0, 0};
  // Announces ten bytes but carries only two.
  std::vector<std::uint8_t> cut_body = prefix(10);
  cut_body.insert(cut_body.end(), {'{', '"'});
  std::vector<std::uint8_t> empty_body = prefix(0);
  std::string wrong = R"({"ok":true})";
  // A frame carries no mark of its record type, so a DirectResult read as a DirectHeader is
  // noticed only when the JSON lacks transferId.
  std::vector<std::uint8_t> wrong_record = prefix(static_cast<std::uint32_t>(wrong.size()));
  wrong_record.insert(wrong_record.end(), wrong.begin(), wrong.end());
  std::vector<std::uint8_t> huge = prefix(0xFFFFFFFFu);
  // A stream that ends early is a read error, whether in the prefix or in the body. A length of 0
  // is a complete frame whose empty text then fails as JSON. The largest prefix has no body behind
  // it, yet gives a protocol error and not a read error, which proves that the limit is checked
  // before any body byte is awaited.
  const Case cases[] = {
      {"nothing", {}, false, ErrorKind::QuicRead, "QUIC stream error: "},
      {"2 of 4 prefix bytes", two_of_four, false, ErrorKind::QuicRead, "QUIC stream error: "},
      {"cut body", cut_body, false, ErrorKind::QuicRead, "QUIC stream error: "},
      {"reset", cut_body, true, ErrorKind::QuicRead, "reset"},
      {"empty body", empty_body, false, ErrorKind::Json, "JSON error: EOF while parsing a value"},
      {"other record", wrong_record, false, ErrorKind::Json, "JSON error: missing field `transferId`"},
      {"largest prefix", huge, false, ErrorKind::Protocol, "frame too large"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [a, b] = make_pipe(io.get_executor());
    // For the reset row the stream is not finished first, so the reader meets the reset instead of
    // a normal end.
    ASSERT_TRUE(run(io, send_raw(a, c.bytes, !c.reset)).ok());
    if (c.reset) a->reset();
    auto r = run(io, read_frame<DirectHeader>(*b));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().debug();
    EXPECT_NE(r.error().display().find(c.display_part), std::string::npos) << c.name << ": " << r.error().display();
  }
}

TEST(Frame, ReaderWaitsForLateBytes) {
  asio::io_context io;
  auto [a, b] = make_pipe(io.get_executor());
  std::optional<Result<DirectResult>> got;
  asio::co_spawn(
      io, [&, b = b]() -> asio::awaitable<void> { got.emplace(co_await read_frame<DirectResult>(*b)); },
      asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  // Nothing has been sent yet, so the reader must still be suspended: an empty stream that is open
  // is neither an error nor an end.
  EXPECT_FALSE(got.has_value());
  io.restart();
  // Spawned on the same io_context, so the one run below lets the writer send and the waiting
  // reader resume.
  asio::co_spawn(io, write_frame(*a, DirectResult{false, "checksum mismatch"}), asio::detached);
  io.run_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok());
  EXPECT_EQ((*got)->error, "checksum mismatch");
}

TEST(Frame, WriteFailures) {
  asio::io_context io;
  auto [a, b] = make_pipe(io.get_executor());
  // Once the receiving end stops, a write from the other end has to report QuicWrite.
  b->stop();
  auto st = run(io, write_frame(*a, DirectHeader{"t", "n", 1, std::nullopt, std::nullopt}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::QuicWrite);
  // A record that cannot be written sends nothing.
  auto [c, d] = make_pipe(io.get_executor());
  auto bad = run(io, write_frame(*c, DirectHeader{"t", "\xFF", 1, std::nullopt, std::nullopt}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Json);
  // The JSON is made before the length is sent, so not even the four prefix bytes may have
  // arrived.
  EXPECT_EQ(d->pending(), 0u);
}

}  // namespace
}  // namespace quil
