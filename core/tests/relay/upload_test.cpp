/*
 * Checks that an upload stream turns a file into the encrypted relay body, and that a file whose
 * size differs from the announced one makes the upload fail. The tests write a temporary file,
 * open it and pull items on an io_context of their own; the first item is the 19-byte prefix and
 * each later one a sealed chunk. The joined bytes are opened by open_body, which calls libsodium
 * directly, so a mistake shared by the module's encryptor and decryptor would still show. Other
 * tests read joined pieces through upload_body, drop the stream midway, or make reading or sealing
 * fail.
 */
#include "relay/upload.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crypto/stream.hpp"
#include "support/temp_dir.hpp"

namespace asio = boost::asio;

namespace quil::relay {
namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

discovery::ReadOnlyFile open_file(const std::filesystem::path& p) {
  auto f = discovery::FileSource(p).open();
  EXPECT_TRUE(f.ok());
  return std::move(f).value();
}

// Items and error can both be set: what came out before a failure is kept.
struct Drained {
  std::vector<std::string> items;
  std::optional<CoreError> error;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

// Pulls every item of the stream, as the HTTP client does, and one more call after its end.
Drained drain(std::unique_ptr<UploadStream> stream, std::vector<std::pair<std::uint64_t, std::uint64_t>>* progress,
              std::function<void(std::size_t)> after_item = {}) {
  asio::io_context io;
  Drained d;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto item = co_await stream->next();
          if (!item.ok()) {
            d.error = item.error();
            break;
          }
          if (!item->has_value()) break;
          d.items.push_back(std::move(**item));
          // Runs before the next pull, so a test can change the file between two items; the count
          // includes the header.
          if (after_item) after_item(d.items.size());
        }
        // Over is over: a further call gives the end, never more bytes.
        auto again = co_await stream->next();
        EXPECT_TRUE(again.ok() && !again->has_value());
      },
      asio::use_future);
  io.run();
  fut.get();
  if (progress) d.progress = *progress;
  return d;
}

// Opens the body with libsodium directly, from the layout alone: prefix, then segments of
// 65552 bytes sealed under prefix || be32(i) || final flag.
std::optional<std::string> open_body(const std::string& body, const crypto::Secret32& key) {
  // The shortest body is that of an empty file: 19 + 16 = 35 bytes.
  if (body.size() < kPrefixSize + kTagSize) return std::nullopt;
  std::string out;
  std::size_t pos = kPrefixSize;
  std::uint32_t i = 0;
  while (pos < body.size()) {
    // A 65537-byte file gives a body of 65588 bytes: after the prefix comes a segment of 65552,
    // then one of 17, which ends at the body's end and so counts as last.
    const std::size_t len = std::min<std::size_t>(kChunkSize + kTagSize, body.size() - pos);
    const bool last = pos + len == body.size();
    unsigned char nonce[24];
    std::memcpy(nonce, body.data(), kPrefixSize);
    nonce[19] = static_cast<unsigned char>(i >> 24);
    nonce[20] = static_cast<unsigned char>(i >> 16);
    nonce[21] = static_cast<unsigned char>(i >> 8);
    nonce[22] = static_cast<unsigned char>(i);
    // The flag is part of the nonce, so a body cut off after a full segment doesn't open: its new
    // last segment was sealed with 0 and is opened here with 1.
    nonce[23] = last ? 1 : 0;
    std::string plain(len - kTagSize, '\0');
    unsigned long long plain_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_len,
                                                   nullptr,
                                                   reinterpret_cast<const unsigned char*>(body.data() + pos), len,
                                                   nullptr, 0, nonce, key.data()) != 0)
      return std::nullopt;
    out += plain;
    pos += len;
    ++i;
  }
  return out;
}

// The length is 19 for the prefix, the content, and 16 for each chunk, with at least one chunk
// even for an empty file. 65537 bytes need two chunks, so 19 + 32 = 51 are added.
TEST(RelayPayloadLength, MatchesTheChunkCount) {
  struct Case {
    std::uint64_t size;
    std::uint64_t length;
  } cases[] = {
      {0, 35},
      {1, 36},
      {65535, 65535 + 35},
      {65536, 65536 + 35},
      {65537, 65537 + 51},
      {131072, 131072 + 51},
      {131073, 131073 + 67},
      {1ull << 30, (1ull << 30) + 19 + 16 * 16384},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_payload_length(c.size), c.length) << c.size;
}

// Content that ends exactly on a chunk boundary gets no empty chunk after it: 65536 bytes give a
// single item of 65552. The 100000-byte case ends with an item of 34464 + 16 = 34480.
TEST(UploadStream, ItemsHaveTheLayoutAndOpenToTheContent) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> items;  // lengths after the 19-byte header
  } cases[] = {
      {0, {16}},
      {1, {17}},
      {65535, {65551}},
      {65536, {65552}},
      {65537, {65552, 17}},
      {100000, {65552, 100000 - 65536 + 16}},
      {3 * 65536, {65552, 65552, 65552}},
      {3 * 65536 + 5, {65552, 65552, 65552, 21}},
  };
  quil::test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string content = random_bytes(c.size, static_cast<unsigned>(c.size));
    const auto path = dir.write("f" + std::to_string(c.size), content);
    const auto key = crypto::Secret32::random();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    auto stream = new_upload_stream(open_file(path), key, c.size,
                                    [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); });
    Drained d = drain(std::move(stream), &progress);
    ASSERT_FALSE(d.error) << d.error->display();
    ASSERT_EQ(d.items.size(), c.items.size() + 1);
    EXPECT_EQ(d.items[0].size(), kPrefixSize);
    std::string body;
    for (std::size_t i = 0; i < d.items.size(); ++i) {
      // Item 0 is the prefix, so the expected lengths are shifted by one.
      if (i > 0) {
        EXPECT_EQ(d.items[i].size(), c.items[i - 1]) << "item " << i;
      }
      body += d.items[i];
    }
    EXPECT_EQ(body.size(), relay_payload_length(c.size));
    auto opened = open_body(body, key);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, content);
    // Shorter contents are left out: an empty string is found in any body, and a byte or two could
    // match by chance.
    if (content.size() >= 32) {
      EXPECT_EQ(body.find(content.substr(0, 32)), std::string::npos) << "plaintext in the body";
    }

    // The crypto module's own decryptor agrees.
    crypto::RelayDecryptor dec(key);
    auto part = dec.push(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    ASSERT_TRUE(part.ok());
    auto rest = dec.finish();
    ASSERT_TRUE(rest.ok());
    std::string round(part->begin(), part->end());
    round.append(rest->begin(), rest->end());
    EXPECT_EQ(round, content);

    // One progress report per sealed chunk, ending at (size, size).
    ASSERT_EQ(progress.size(), c.items.size());
    EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::uint64_t>(c.size, c.size)));
  }
}

// The body source joins what the pool has sealed: fewer, larger pieces, the same bytes, the
// same progress per chunk, and a failure still comes after the chunks sealed before it.
TEST(UploadStream, JoinedPiecesCarryTheSameBodyAndProgress) {
  struct Case {
    std::size_t announced;
    std::size_t actual;
    const char* error;  // nullptr: the upload goes through
  } cases[] = {
      {0, 0, nullptr},
      {40 * 65536 + 7, 40 * 65536 + 7, nullptr},
      {40 * 65536, 40 * 65536, nullptr},
      {40 * 65536, 30 * 65536, "file shrank while being sent"},
      {30 * 65536, 40 * 65536, "file grew while being sent"},
  };
  quil::test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.announced) + " announced, " + std::to_string(c.actual) + " held");
    const std::string content = random_bytes(c.actual, 11);
    const auto path = dir.write("j", content);
    const auto key = crypto::Secret32::random();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    std::shared_ptr<UploadStream> stream(new_upload_stream(
        open_file(path), key, c.announced, [&](std::uint64_t a, std::uint64_t b) { progress.emplace_back(a, b); }));
    api::BodySource source = upload_body(stream);
    std::vector<std::string> pieces;
    std::optional<CoreError> error;
    asio::io_context io;
    auto fut = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto piece = co_await source();
            if (!piece.ok()) {
              error = piece.error();
              break;
            }
            if (!piece->has_value()) break;
            pieces.push_back(std::move(**piece));
          }
        },
        asio::use_future);
    io.run();
    fut.get();
    std::string body;
    for (const auto& p : pieces) body += p;
    // Rounds up, and counts an empty file as one chunk: 40 * 65536 + 7 gives 41.
    const std::size_t chunks = c.announced / kChunkSize + (c.announced % kChunkSize != 0 || c.announced == 0 ? 1 : 0);
    if (c.error) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->display(), std::string("I/O error: ") + c.error);
      // A failed body stays short of the announced length, and what went out is the prefix and
      // whole sealed chunks of 65552 bytes, each with its progress report. How many is not fixed
      // here.
      EXPECT_LT(body.size(), relay_payload_length(c.announced));
      EXPECT_EQ((body.size() - kPrefixSize) % (kChunkSize + kTagSize), 0u);
      EXPECT_EQ(progress.size(), (body.size() - kPrefixSize) / (kChunkSize + kTagSize));
      continue;
    }
    ASSERT_FALSE(error) << error->display();
    EXPECT_EQ(pieces.at(0).size(), kPrefixSize);
    // Without joining there would be chunks + 1 pieces, so 41 chunks must arrive in fewer than 42.
    // A single chunk has nothing to join, and the limit allows its two pieces.
    EXPECT_LT(pieces.size(), chunks + 1 + (chunks > 1 ? 0 : 1));
    EXPECT_EQ(body.size(), relay_payload_length(c.announced));
    auto opened = open_body(body, key);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, content);
    ASSERT_EQ(progress.size(), chunks);
    for (std::size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_EQ(progress[i].first, (i + 1) * kChunkSize);
    EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::uint64_t>(c.announced, c.announced)));
  }
}

TEST(UploadStream, ProgressCountsSealedBytes) {
  quil::test::TempDir dir;
  const auto path = dir.write("f", random_bytes(100000, 1));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  drain(new_upload_stream(open_file(path), crypto::Secret32::random(), 100000,
                          [&](std::uint64_t a, std::uint64_t b) { progress.emplace_back(a, b); }),
        &progress);
  // Progress counts content bytes, without the prefix or the tags, so it ends at the file's size
  // and not at the body's length.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {{65536, 100000}, {100000, 100000}};
  EXPECT_EQ(progress, want);
}

TEST(UploadStream, TwoStreamsUseDifferentPrefixes) {
  quil::test::TempDir dir;
  const auto path = dir.write("f", "same");
  // The key and content are the same on purpose: with an equal prefix, both first chunks would be
  // sealed under the same key and nonce, which XChaCha20-Poly1305 doesn't allow. Only a fresh
  // prefix per stream keeps them apart.
  const auto key = crypto::Secret32::random();
  auto a = drain(new_upload_stream(open_file(path), key, 4, {}), nullptr);
  auto b = drain(new_upload_stream(open_file(path), key, 4, {}), nullptr);
  ASSERT_FALSE(a.error);
  ASSERT_FALSE(b.error);
  EXPECT_NE(a.items[0], b.items[0]);
  EXPECT_NE(a.items[1], b.items[1]);
}

// When the announced or the held size fits in one chunk, nothing is sealed, even if they differ by
// one byte at the boundary, as with 65536 and 65537. With 200000 announced and 140000 held, two
// full chunks go out and the remaining 8928 bytes do not.
TEST(UploadStream, SizeMismatchFailsBeforeSealing) {
  struct Case {
    std::size_t announced;
    std::size_t actual;
    const char* text;
    std::size_t sealed_before;  // sealed chunks that go out before the failure
  } cases[] = {
      {100, 50, "file shrank while being sent", 0},
      {100, 70000, "file grew while being sent", 0},
      {100, 101, "file grew while being sent", 0},
      {0, 1, "file grew while being sent", 0},
      {1, 0, "file shrank while being sent", 0},
      {65536, 65537, "file grew while being sent", 0},
      {65537, 65536, "file shrank while being sent", 0},
      {200000, 140000, "file shrank while being sent", 2},
      {140000, 200000, "file grew while being sent", 1},
  };
  quil::test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.announced) + " announced, " + std::to_string(c.actual) + " held");
    const auto path = dir.write("m", random_bytes(c.actual, 7));
    std::uint64_t max_progress = 0;
    Drained d = drain(new_upload_stream(open_file(path), crypto::Secret32::random(), c.announced,
                                        [&](std::uint64_t done, std::uint64_t) { max_progress = std::max(max_progress, done); }),
                      nullptr);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind(), ErrorKind::Io);
    EXPECT_EQ(d.error->display(), std::string("I/O error: ") + c.text);
    // The extra one is the prefix, which goes out even when the first chunk fails.
    ASSERT_EQ(d.items.size(), 1 + c.sealed_before);
    EXPECT_EQ(d.items[0].size(), kPrefixSize);
    EXPECT_LE(max_progress, c.announced);
  }
}

TEST(UploadStream, FileAppendedWhileSentFailsAsGrown) {
  quil::test::TempDir dir;
  const std::size_t size = 4 * 65536;
  const auto path = dir.write("grow", random_bytes(size, 3));
  Drained d = drain(new_upload_stream(open_file(path), crypto::Secret32::random(), size, {}), nullptr,
                    [&](std::size_t items) {
                      if (items == 2) {  // header and first chunk are out
                        std::ofstream out(path, std::ios::binary | std::ios::app);
                        out << "more";
                      }
                    });
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->display(), "I/O error: file grew while being sent");
  std::size_t sent = 0;
  for (const auto& i : d.items) sent += i.size();
  // The number of chunks that got out is not pinned; what matters is that the body stays shorter
  // than announced, so it can't pass for a complete one.
  EXPECT_LT(sent, relay_payload_length(size));
}

TEST(UploadStream, DroppedMidwayWhileTheNextReadRuns) {
  quil::test::TempDir dir;
  const auto path = dir.write("drop", random_bytes(5 * 65536, 5));
  // Rounds take 2, 3 or 4 items in turn, prefix included, so at least two of the five chunks are
  // still unsent at each drop. The repeats let the read under way finish at different moments.
  for (int round = 0; round < 20; ++round) {
    asio::io_context io;
    auto stream = std::shared_ptr<UploadStream>(new_upload_stream(open_file(path), crypto::Secret32::random(), 5 * 65536, {}));
    std::size_t got = 0;
    auto fut = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 2 + round % 3; ++i) {
            auto item = co_await stream->next();
            EXPECT_TRUE(item.ok() && item->has_value());
            ++got;
          }
          stream.reset();  // the caller gives up with a read of the next chunk under way
        },
        asio::use_future);
    // The read under way at the drop must not touch the destroyed stream or keep run() from
    // returning; a crash or a hang here is the failure this test looks for.
    io.run();
    fut.get();
    EXPECT_EQ(got, static_cast<std::size_t>(2 + round % 3));
  }
}

TEST(UploadStream, ReadFailureIsYielded) {
  quil::test::TempDir dir;
  // A directory opens for reading but every read fails (EISDIR).
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Drained d = drain(new_upload_stream(discovery::ReadOnlyFile(fd), crypto::Secret32::random(), 10, {}), nullptr);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->kind(), ErrorKind::Io);
  EXPECT_EQ(d.error->io_code(), std::error_code(EISDIR, std::generic_category()));
  EXPECT_EQ(d.items.size(), 1u);
}

TEST(UploadStream, ExhaustedCounterFailsAsWrappedCrypto) {
  quil::test::TempDir dir;
  const auto path = dir.write("c", random_bytes(65537, 9));
  crypto::RelayEncryptor enc(crypto::Secret32::random());
  // The counter fills four nonce bytes, so 0xffffffff is its last value and one more step would
  // wrap to 0 and repeat a nonce. The test expects even the chunk at this value to be refused.
  enc.set_counter_for_test(0xffffffffu);
  Drained d = drain(new_upload_stream(open_file(path), std::move(enc), 65537, {}), nullptr);
  ASSERT_TRUE(d.error);
  // The outer error is an I/O error, like the other stream failures tested here; the crypto error
  // sits inside as its cause.
  EXPECT_EQ(d.error->kind(), ErrorKind::Io);
  ASSERT_NE(d.error->cause(), nullptr);
  ASSERT_NE(d.error->cause()->inner, nullptr);
  EXPECT_EQ(d.error->cause()->inner->kind(), ErrorKind::Crypto);
  EXPECT_EQ(d.error->cause()->inner->text(), std::string("stream encryption failed"));
  EXPECT_EQ(d.items.size(), 1u);
}

}  // namespace
}  // namespace quil::relay
