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

// One sealed chunk as it goes out: its bytes within the piece its step sealed.
struct Sealed {
  std::shared_ptr<std::string> piece;
  std::size_t at = 0, len = 0;
  std::uint64_t done = 0;  // content bytes sealed once this item is out
  bool last = false;
  std::string bytes() const { return piece->substr(at, len); }
};

// One step of the pool's work: some chunks sealed, each once the chunk after it was read (the
// look-ahead), one after the other in one piece, and the failure that ends the stream after
// them, if any.
struct Step {
  std::deque<Sealed> items;
  std::optional<CoreError> error;
};

// The chunks of a step are sealed on this many pool threads besides the step's own.
constexpr std::size_t kSealHelpers = 3;

// Chunks sealed per step: the steps start small and grow to this, so a short file goes out
// without delay and a long one costs two executor hops per megabyte rather than per chunk.
// The look-ahead stays within the step under way, so a file that grows is still caught
// while its reader has not yet reached the end.
constexpr std::size_t kMaxStepChunks = 16;

struct UploadStream::State {
  // The file, the encryptor, `plain`, `current` and `bytes_read` belong to the pool's step
  // while one is under way (next_step set) and to the caller otherwise.
  discovery::ReadOnlyFile file;
  std::optional<crypto::RelayEncryptor> encryptor;  // reset once the last chunk is sealed
  // The plaintext of a step: the chunk read and not yet sealed (`current` bytes) first, then
  // the chunks the step reads. Made once, at the largest step's size.
  Chunk plain;
  std::optional<std::size_t> current;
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

// Reads one chunk into `out` (kChunkSize bytes of room): full, or up to the end of the file.
Result<std::size_t> fill_chunk(UploadStream::State& s, std::uint8_t* out) {
  std::size_t filled = 0;
  while (filled < kChunkSize) {
    auto n = s.file.read(std::as_writable_bytes(std::span(out + filled, kChunkSize - filled)));
    if (!n.ok()) return std::move(n).error();
    if (*n == 0) break;
    filled += *n;
    s.bytes_read += *n;
  }
  return filled;
}

CoreError stream_failure(const char* text) { return CoreError::io(std::error_code{}, text); }

// A chunk a step seals: where its plaintext sits in `plain`, and where it goes in the piece.
struct Planned {
  std::size_t from = 0, len = 0, to = 0;
  std::uint32_t index = 0;
  bool last = false;
  std::uint64_t done = 0;
};

// Reads up to `chunks` chunks after `current` and decides, chunk by chunk, what sealing them
// one at a time would: each is sealed once the chunk after it has been read, as the last one
// when nothing follows; the checks come before the chunk is sealed, so that no byte beyond the
// announced size is ever sealed. Gives the chunks to seal and the failure after them, if any.
// `at` is where the chunk read ahead (`current`) ends up in `plain`.
std::vector<Planned> plan_step(UploadStream::State& s, std::size_t chunks, std::optional<CoreError>& error,
                               std::size_t& at) {
  std::vector<Planned> plan;
  if (s.plain.size() < (kMaxStepChunks + 1) * kChunkSize) s.plain.resize((kMaxStepChunks + 1) * kChunkSize);
  at = 0;
  if (!s.current) {
    auto first = fill_chunk(s, s.plain.data());
    if (!first.ok()) {
      error = std::move(first).error();
      return plan;
    }
    s.current = *first;
  }
  std::size_t to = 0;
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t ahead_at = at + kChunkSize;
    auto ahead = fill_chunk(s, s.plain.data() + ahead_at);
    if (!ahead.ok()) {
      error = std::move(ahead).error();
      break;
    }
    if (s.bytes_read > s.size) {
      error = stream_failure("file grew while being sent");
      break;
    }
    const bool last = *ahead == 0;
    if (last && s.bytes_read != s.size) {
      error = stream_failure("file shrank while being sent");
      break;
    }
    auto index = s.encryptor->reserve(*s.current, last);
    if (!index.ok()) {
      error = CoreError::io_wrapping(index.error());
      break;
    }
    plan.push_back(Planned{at, *s.current, to, *index, last, last ? s.bytes_read : s.bytes_read - *ahead});
    to += *s.current + kTagSize;
    if (last) {
      s.current.reset();
      break;
    }
    at = ahead_at;
    s.current = *ahead;
  }
  return plan;
}

// Seals the planned chunks into one piece, on several pool threads at once.
Step seal_step(UploadStream::State& s, std::size_t chunks) {
  Step step;
  std::size_t ahead_at = 0;
  std::vector<Planned> plan = plan_step(s, chunks, step.error, ahead_at);
  if (plan.empty()) return step;
  auto piece = std::make_shared<std::string>(plan.back().to + plan.back().len + kTagSize, '\0');
  std::vector<std::optional<CoreError>> failed(plan.size());
  const crypto::RelayEncryptor& enc = *s.encryptor;
  const std::size_t parts = std::min(plan.size(), kSealHelpers + 1);
  run_in_parts(parts, kSealHelpers, [&](std::size_t part) {
    for (std::size_t k = part; k < plan.size(); k += parts) {
      const Planned& p = plan[k];
      Status sealed = enc.seal_reserved(p.index, p.last, std::span(s.plain.data() + p.from, p.len),
                                        reinterpret_cast<std::uint8_t*>(piece->data() + p.to));
      if (!sealed.ok()) failed[k] = std::move(sealed).error();
    }
  });
  for (std::size_t k = 0; k < plan.size(); ++k) {
    if (failed[k]) {
      // Nothing after a chunk that could not be sealed goes out.
      step.error = CoreError::io_wrapping(*failed[k]);
      return step;
    }
    step.items.push_back(Sealed{piece, plan[k].to, plan[k].len + kTagSize, plan[k].done, plan[k].last});
  }
  if (plan.back().last) {
    s.encryptor->wipe();
    s.encryptor.reset();
    s.file = discovery::ReadOnlyFile();
  } else if (!step.error && s.current) {
    // The chunk read ahead opens the next step.
    std::memmove(s.plain.data(), s.plain.data() + ahead_at, *s.current);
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

namespace {

// The next item; `joined`: with the items after it that its step sealed (one piece, moved out
// whole when it is all of the step's, so that nothing is copied on the caller's thread).
boost::asio::awaitable<Result<std::optional<std::string>>> take_item(std::shared_ptr<UploadStream::State> s,
                                                                     bool joined) {
  using Item = Result<std::optional<std::string>>;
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
    auto taking = take_step(s);
    Step step = co_await std::move(taking);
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
  if (!joined) co_return Item(std::optional<std::string>(item.bytes()));
  // Taken one by one as next() would, so each chunk is reported; a failure of the step stays
  // for the call after these items.
  std::size_t end = item.at + item.len;
  while (!s->ready.empty() && s->ready.front().piece == item.piece && s->ready.front().at == end) {
    Sealed more = std::move(s->ready.front());
    s->ready.pop_front();
    if (more.last) s->last_out = true;
    if (s->progress) s->progress(more.done, s->size);
    end = more.at + more.len;
  }
  if (item.at == 0 && end == item.piece->size() && item.piece.use_count() == 1)
    co_return Item(std::optional<std::string>(std::move(*item.piece)));
  co_return Item(std::optional<std::string>(item.piece->substr(item.at, end - item.at)));
}

}  // namespace

boost::asio::awaitable<Result<std::optional<std::string>>> UploadStream::next() {
  auto taking = take_item(s_, false);
  co_return co_await std::move(taking);
}

boost::asio::awaitable<Result<std::optional<std::string>>> UploadStream::next_joined() {
  auto taking = take_item(s_, true);
  co_return co_await std::move(taking);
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
