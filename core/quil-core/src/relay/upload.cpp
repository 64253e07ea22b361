#include "relay/upload.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "util/blocking_pool.hpp"
#include "util/sync.hpp"

namespace quil::relay {

static_assert(kChunkSize == crypto::kStreamSegmentLen);
static_assert(kPrefixSize == crypto::kStreamPrefixLen);
static_assert(kTagSize == crypto::kStreamTagLen);

std::uint64_t relay_payload_length(std::uint64_t size) {
  std::uint64_t chunks = size / kChunkSize + (size % kChunkSize != 0 ? 1 : 0);
  if (chunks == 0) chunks = 1;
  return size + kPrefixSize + kTagSize * chunks;
}

using Chunk = std::vector<std::uint8_t>;
using ChunkRead = Result<Chunk>;

struct UploadStream::State {
  discovery::ReadOnlyFile file;
  std::optional<crypto::RelayEncryptor> encryptor;  // reset once the last chunk is sealed
  bool header_pending = true;
  bool ended = false;
  std::optional<Chunk> current;
  // The next chunk, being read on the pool while the caller writes what it was given last.
  std::optional<OneShotReceiver<ChunkRead>> next_read;
  std::uint64_t bytes_read = 0;  // touched by the pool's read only while next_read is pending
  std::uint64_t size = 0;
  ProgressFn progress;
};

namespace {

// A fresh zero-filled chunk, read full or up to the end of the file.
ChunkRead fill_chunk(UploadStream::State& s) {
  Chunk buf(kChunkSize, 0);
  std::size_t filled = 0;
  while (filled < buf.size()) {
    auto n = s.file.read(std::as_writable_bytes(std::span(buf).subspan(filled)));
    if (!n.ok()) return std::move(n).error();
    if (*n == 0) break;
    filled += *n;
    s.bytes_read += *n;
  }
  buf.resize(filled);
  return buf;
}

CoreError stream_failure(const char* text) { return CoreError::io(std::error_code{}, text); }

std::string to_string(std::vector<std::uint8_t>&& v) {
  std::string out(v.size(), '\0');
  if (!v.empty()) std::memcpy(out.data(), v.data(), v.size());
  return out;
}

// Starts reading the next chunk on the pool. The read holds the state, so a stream dropped
// meanwhile is released only when the read is over.
void start_read(const std::shared_ptr<UploadStream::State>& s) {
  auto [tx, rx] = make_oneshot<ChunkRead>();
  s->next_read.emplace(std::move(rx));
  boost::asio::post(blocking_pool(), [s, tx = std::move(tx)]() mutable { tx.send(fill_chunk(*s)); });
}

// The chunk that start_read began, or one read now when none is under way.
boost::asio::awaitable<ChunkRead> take_read(std::shared_ptr<UploadStream::State> s) {
  if (!s->next_read) {
    ChunkRead now = co_await run_blocking([&s] { return fill_chunk(*s); });
    co_return now;
  }
  auto rx = std::move(*s->next_read);
  s->next_read.reset();
  std::optional<ChunkRead> got = co_await rx.wait();
  if (!got) co_return CoreError::io(std::make_error_code(std::errc::operation_canceled));
  co_return std::move(*got);
}

}  // namespace

UploadStream::UploadStream(std::shared_ptr<State> s) : s_(std::move(s)) {}
UploadStream::~UploadStream() = default;

boost::asio::awaitable<Result<std::optional<std::string>>> UploadStream::next() {
  using Item = Result<std::optional<std::string>>;
  std::shared_ptr<State> s = s_;
  auto fail = [&s](CoreError e) {
    s->ended = true;
    s->encryptor.reset();
    s->current.reset();
    s->file = discovery::ReadOnlyFile();  // no read is under way when a step fails
    return Item(std::move(e));
  };
  if (s->ended) co_return Item(std::optional<std::string>());
  if (s->header_pending) {
    s->header_pending = false;
    const auto& prefix = s->encryptor->prefix();
    start_read(s);  // the first chunk is read while the header goes out
    co_return Item(std::optional<std::string>(std::string(prefix.begin(), prefix.end())));
  }
  if (!s->encryptor) {
    s->ended = true;
    co_return Item(std::optional<std::string>());
  }
  if (!s->current) {
    ChunkRead first = co_await take_read(s);
    if (!first.ok()) co_return fail(std::move(first).error());
    s->current = std::move(first).value();
  }
  ChunkRead ahead = co_await take_read(s);
  if (!ahead.ok()) co_return fail(std::move(ahead).error());
  // Checked before sealing so that no byte beyond the announced size is ever sent.
  if (s->bytes_read > s->size) co_return fail(stream_failure("file grew while being sent"));

  Result<std::vector<std::uint8_t>> sealed = std::vector<std::uint8_t>();
  std::uint64_t done = 0;  // content bytes sealed so far
  if (!ahead->empty()) {
    sealed = s->encryptor->seal_next(*s->current);
    if (!sealed.ok()) co_return fail(CoreError::io_wrapping(sealed.error()));
    s->current = std::move(ahead).value();
    done = s->bytes_read - s->current->size();
    start_read(s);  // from here on the pool owns the file and bytes_read until the next take
  } else {
    if (s->bytes_read != s->size) co_return fail(stream_failure("file shrank while being sent"));
    sealed = s->encryptor->seal_last(*s->current);
    s->encryptor.reset();
    s->current.reset();
    s->file = discovery::ReadOnlyFile();
    if (!sealed.ok()) co_return fail(CoreError::io_wrapping(sealed.error()));
    done = s->bytes_read;
  }
  if (s->progress) s->progress(done, s->size);
  co_return Item(std::optional<std::string>(to_string(std::move(sealed).value())));
}

std::unique_ptr<UploadStream> new_upload_stream(discovery::ReadOnlyFile file, const crypto::Secret32& file_key,
                                                std::uint64_t size, ProgressFn progress) {
  // The encryptor draws the random nonce prefix.
  return new_upload_stream(std::move(file), crypto::RelayEncryptor(file_key), size, std::move(progress));
}

std::unique_ptr<UploadStream> new_upload_stream(discovery::ReadOnlyFile file, crypto::RelayEncryptor encryptor,
                                                std::uint64_t size, ProgressFn progress) {
  auto s = std::make_shared<UploadStream::State>();
  s->file = std::move(file);
  s->encryptor.emplace(std::move(encryptor));
  s->size = size;
  s->progress = std::move(progress);
  return std::make_unique<UploadStream>(std::move(s));
}

api::BodySource upload_body(std::shared_ptr<UploadStream> stream) {
  return [stream = std::move(stream)]() { return stream->next(); };
}

}  // namespace quil::relay
