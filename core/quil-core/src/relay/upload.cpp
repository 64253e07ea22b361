#include "relay/upload.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "util/blocking_pool.hpp"

namespace quil::relay {

static_assert(kChunkSize == crypto::kStreamSegmentLen);
static_assert(kPrefixSize == crypto::kStreamPrefixLen);
static_assert(kTagSize == crypto::kStreamTagLen);

std::uint64_t relay_payload_length(std::uint64_t size) {
  std::uint64_t chunks = size / kChunkSize + (size % kChunkSize != 0 ? 1 : 0);
  if (chunks == 0) chunks = 1;
  return size + kPrefixSize + kTagSize * chunks;
}

struct UploadStream::State {
  discovery::ReadOnlyFile file;
  std::optional<crypto::RelayEncryptor> encryptor;  // reset once the last chunk is sealed
  bool header_pending = true;
  bool ended = false;
  std::optional<std::vector<std::uint8_t>> current;
  std::uint64_t bytes_read = 0;
  std::uint64_t size = 0;
  ProgressFn progress;
};

namespace {

// What one step on the blocking pool produced.
struct Step {
  std::string sealed;
  std::uint64_t done = 0;  // content bytes sealed so far
};

// A fresh zero-filled chunk, read full or up to the end of the file.
Result<std::vector<std::uint8_t>> fill_chunk(UploadStream::State& s) {
  std::vector<std::uint8_t> buf(kChunkSize, 0);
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

// Reads the look-ahead and seals the current chunk; nullopt when the last chunk has gone out.
Result<std::optional<Step>> step(UploadStream::State& s) {
  if (!s.encryptor) return std::optional<Step>();
  if (!s.current) {
    auto first = fill_chunk(s);
    if (!first.ok()) return std::move(first).error();
    s.current = std::move(first).value();
  }
  auto ahead = fill_chunk(s);
  if (!ahead.ok()) return std::move(ahead).error();
  // Checked before sealing so that no byte beyond the announced size is ever sent.
  if (s.bytes_read > s.size) return stream_failure("file grew while being sent");

  Result<std::vector<std::uint8_t>> sealed = std::vector<std::uint8_t>();
  if (!ahead->empty()) {
    sealed = s.encryptor->seal_next(*s.current);
    s.current = std::move(ahead).value();
  } else {
    if (s.bytes_read != s.size) return stream_failure("file shrank while being sent");
    sealed = s.encryptor->seal_last(*s.current);
    s.encryptor.reset();
    s.current.reset();
  }
  if (!sealed.ok()) return CoreError::io_wrapping(sealed.error());
  Step out;
  out.done = s.current ? s.bytes_read - s.current->size() : s.bytes_read;
  out.sealed = to_string(std::move(sealed).value());
  return std::optional<Step>(std::move(out));
}

}  // namespace

UploadStream::UploadStream(std::unique_ptr<State> s) : s_(std::move(s)) {}
UploadStream::~UploadStream() = default;

boost::asio::awaitable<Result<std::optional<std::string>>> UploadStream::next() {
  using Item = Result<std::optional<std::string>>;
  State& s = *s_;
  if (s.ended) co_return Item(std::optional<std::string>());
  if (s.header_pending) {
    s.header_pending = false;
    const auto& prefix = s.encryptor->prefix();
    co_return Item(std::optional<std::string>(std::string(prefix.begin(), prefix.end())));
  }
  Result<std::optional<Step>> r = co_await run_blocking([&s] { return step(s); });
  if (!r.ok()) {
    s.ended = true;
    s.encryptor.reset();
    s.current.reset();
    s.file = discovery::ReadOnlyFile();
    co_return Item(std::move(r).error());
  }
  if (!r->has_value()) {
    s.ended = true;
    s.file = discovery::ReadOnlyFile();
    co_return Item(std::optional<std::string>());
  }
  Step st = std::move(**r);
  if (s.progress) s.progress(st.done, s.size);
  co_return Item(std::optional<std::string>(std::move(st.sealed)));
}

std::unique_ptr<UploadStream> new_upload_stream(discovery::ReadOnlyFile file, const crypto::Secret32& file_key,
                                                std::uint64_t size, ProgressFn progress) {
  // The encryptor draws the random nonce prefix.
  return new_upload_stream(std::move(file), crypto::RelayEncryptor(file_key), size, std::move(progress));
}

std::unique_ptr<UploadStream> new_upload_stream(discovery::ReadOnlyFile file, crypto::RelayEncryptor encryptor,
                                                std::uint64_t size, ProgressFn progress) {
  auto s = std::make_unique<UploadStream::State>();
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
