#include "relay/upload.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/blocking_pool.hpp"
#include "util/sync.hpp"

namespace quil::relay {

static_assert(kChunkSize == crypto::kStreamSegmentLen);
static_assert(kPrefixSize == crypto::kStreamPrefixLen);
static_assert(kTagSize == crypto::kStreamTagLen);


using Chunk = std::vector<std::uint8_t>;
using ChunkRead = Result<Chunk>;

// One sealed chunk as it goes out.
struct Sealed {
  std::string bytes;
  std::uint64_t done = 0;  // content bytes sealed once this item is out
  bool last = false;
};

// One step of the pool's work: some chunks sealed, each once the chunk after it was read (the
// look-ahead), and the failure that ends the stream after them, if any.
struct Step {
  std::deque<Sealed> items;
  std::optional<CoreError> error;
};

// Chunks sealed per step: the steps start small and grow to this, so a short file goes out
// without delay and a long one costs two executor hops per megabyte rather than per chunk.
// The look-ahead stays within the step under way, so a file that grows is still caught
// while its reader has not yet reached the end.
constexpr std::size_t kMaxStepChunks = 16;

struct UploadStream::State {
  // The file, the encryptor, `current` and `bytes_read` belong to the pool's step while one is
  // under way (next_step set) and to the caller otherwise.
  discovery::ReadOnlyFile file;
  std::optional<crypto::RelayEncryptor> encryptor;  // reset once the last chunk is sealed
  std::optional<Chunk> current;                     // read, not yet sealed
  std::uint64_t bytes_read = 0;
  bool header_pending = true;
  bool last_out = false;  // the last sealed chunk has been handed out
  bool ended = false;
  std::optional<OneShotReceiver<Step>> next_step;
  std::size_t step_chunks = 1;  // chunks the next step seals
  std::deque<Sealed> ready;     // sealed by the last step, not yet handed out
  std::optional<CoreError> failure;  // the last step's failure, given after `ready`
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

// Reads the chunk after `current` and seals `current`: as the last one when nothing follows.
Result<Sealed> seal_one(UploadStream::State& s) {
  if (!s.current) {
    ChunkRead first = fill_chunk(s);
    if (!first.ok()) return std::move(first).error();
    s.current = std::move(first).value();
  }
  ChunkRead ahead = fill_chunk(s);
  if (!ahead.ok()) return std::move(ahead).error();
  // Checked before sealing so that no byte beyond the announced size is ever sent.
  if (s.bytes_read > s.size) return stream_failure("file grew while being sent");
  Sealed out;
  if (!ahead->empty()) {
    auto sealed = s.encryptor->seal_next(*s.current);
    if (!sealed.ok()) return CoreError::io_wrapping(sealed.error());
    s.current = std::move(ahead).value();
    out.bytes = to_string(std::move(sealed).value());
    out.done = s.bytes_read - s.current->size();
    return out;
  }
  if (s.bytes_read != s.size) return stream_failure("file shrank while being sent");
  auto sealed = s.encryptor->seal_last(*s.current);
  s.encryptor.reset();
  s.current.reset();
  s.file = discovery::ReadOnlyFile();
  if (!sealed.ok()) return CoreError::io_wrapping(sealed.error());
  out.bytes = to_string(std::move(sealed).value());
  out.done = s.bytes_read;
  out.last = true;
  return out;
}

// Starts the next step on the pool. The step holds the state, so a stream dropped meanwhile is
// released only when the step is over.
Step seal_step(UploadStream::State& s, std::size_t chunks) {
  Step step;
  for (std::size_t i = 0; i < chunks; ++i) {
    auto one = seal_one(s);
    if (!one.ok()) {
      step.error = std::move(one).error();
      break;
    }
    const bool last = one->last;
    step.items.push_back(std::move(one).value());
    if (last) break;
  }
  return step;
}

// The step counts as work of the caller's executor until it has handed its result over, so
// the caller's event loop does not run out of work while a step that may still post to it is
// under way, even when the stream was dropped meanwhile; and as blocking work, which a loop
// that is stopped instead waits for before its context goes.
void start_step(const std::shared_ptr<UploadStream::State>& s, const boost::asio::any_io_executor& caller) {
  auto [tx, rx] = make_oneshot<Step>();
  s->next_step.emplace(std::move(rx));
  const std::size_t chunks = s->step_chunks;
  s->step_chunks = std::min(kMaxStepChunks, 2 * s->step_chunks);
  auto guard = boost::asio::make_work_guard(caller);
  boost::asio::post(blocking_pool(), [s, chunks, tx = std::move(tx), guard = std::move(guard),
                                      token = BlockingWork()]() mutable {
    tx.send(seal_step(*s, chunks));
    guard.reset();
    token.done();
  });
}

// The step that start_step began, or one run now when none is under way.
boost::asio::awaitable<Step> take_step(std::shared_ptr<UploadStream::State> s) {
  if (!s->next_step) {
    auto one = [&s] { return seal_step(*s, 1); };
    auto running = run_blocking(std::move(one));
    Step now = co_await std::move(running);
    co_return now;
  }
  auto rx = std::move(*s->next_step);
  s->next_step.reset();
  std::optional<Step> got = co_await rx.wait();
  if (!got) {
    Step lost;
    lost.error = CoreError::io(std::make_error_code(std::errc::operation_canceled));
    co_return lost;
  }
  co_return std::move(*got);
}

}  // namespace

UploadStream::UploadStream(std::shared_ptr<State> s) : s_(std::move(s)) {}
UploadStream::~UploadStream() = default;

boost::asio::awaitable<Result<std::optional<std::string>>> UploadStream::next() {
  using Item = Result<std::optional<std::string>>;
  std::shared_ptr<State> s = s_;
  if (s->ended) co_return Item(std::optional<std::string>());
  if (s->header_pending) {
    s->header_pending = false;
    const auto& prefix = s->encryptor->prefix();
    std::string header(prefix.begin(), prefix.end());
    auto ex = co_await boost::asio::this_coro::executor;
    start_step(s, ex);  // the first chunk is read and sealed while the header goes out
    co_return Item(std::optional<std::string>(std::move(header)));
  }
  if (s->last_out) {
    s->ended = true;
    co_return Item(std::optional<std::string>());
  }
  if (s->ready.empty() && !s->failure) {
    Step step = co_await take_step(s);
    s->ready = std::move(step.items);
    s->failure = std::move(step.error);
    const bool last_sealed = !s->ready.empty() && s->ready.back().last;
    // From here on the pool owns the file and the encryptor until the next take, while the
    // caller writes what this step sealed.
    if (!s->failure && !last_sealed) {
      auto ex = co_await boost::asio::this_coro::executor;
      start_step(s, ex);
    }
  }
  if (s->ready.empty()) {
    // No step is under way after a failure: the caller owns the state again.
    s->ended = true;
    s->encryptor.reset();
    s->current.reset();
    s->file = discovery::ReadOnlyFile();
    CoreError e = std::move(*s->failure);
    s->failure.reset();
    co_return Item(std::move(e));
  }
  Sealed item = std::move(s->ready.front());
  s->ready.pop_front();
  if (item.last) s->last_out = true;
  if (s->progress) s->progress(item.done, s->size);
  co_return Item(std::optional<std::string>(std::move(item.bytes)));
}

boost::asio::awaitable<Result<std::optional<std::string>>> UploadStream::next_joined() {
  using Item = Result<std::optional<std::string>>;
  std::shared_ptr<State> s = s_;
  Item first = co_await next();
  if (!first.ok() || !first->has_value() || s->ready.empty()) co_return first;
  std::string out = std::move(**first);
  std::size_t total = out.size();
  for (const auto& item : s->ready) total += item.bytes.size();
  out.reserve(total);
  // Taken one by one as next() would, so each chunk is reported; a failure of the step stays
  // for the call after these items.
  while (!s->ready.empty()) {
    Sealed item = std::move(s->ready.front());
    s->ready.pop_front();
    if (item.last) s->last_out = true;
    if (s->progress) s->progress(item.done, s->size);
    out += item.bytes;
  }
  co_return Item(std::optional<std::string>(std::move(out)));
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
  return [stream = std::move(stream)]() { return stream->next_joined(); };
}

}  // namespace quil::relay
