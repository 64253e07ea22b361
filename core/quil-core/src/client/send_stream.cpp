// The sending side of one direct transfer stream, from the header to the final result.
#include <vector>

// g++ 12 wrongly reports -Wmismatched-new-delete for Asio's coroutine frames when it inlines
// them here (Asio allocates and frees the frame with its own matching operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "client/concurrently.hpp"
#include "client/direct.hpp"
#include "crypto/blake3.hpp"
#include "records/frame.hpp"
#include "util/blocking_pool.hpp"

namespace quil::client {

namespace asio = boost::asio;

namespace {
struct Chunk {
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kChunkSize, 0);
};
}  // namespace

asio::awaitable<Status> send_on_stream(ByteStream& stream, const DirectHeader& header, discovery::ReadOnlyFile& file,
                                       const Progress& progress) {
  QUIL_CO_CHECK(co_await write_frame(stream, header));
  auto accepted = co_await read_frame<DirectAccept>(stream);
  if (!accepted) co_return std::move(accepted).error();
  if (accepted->reject) {
    (void)co_await stream.finish();
    co_return CoreError::declined(*accepted->reject);
  }
  const std::uint64_t size = header.size;
  const std::uint64_t offset = accepted->offset;
  if (offset > size) co_return CoreError::protocol("receiver asked for an offset past the end");

  // The whole file is read and hashed from byte 0; bytes before the offset are not sent. The
  // next chunk is read and hashed on the pool while the current one goes out.
  crypto::Blake3 hasher;
  Chunk a, b;
  auto read_hashed = [&file, &hasher](Chunk& c) -> asio::awaitable<Result<std::size_t>> {
    co_return co_await run_blocking([&file, &hasher, &c]() -> Result<std::size_t> {
      auto n = file.read(std::as_writable_bytes(std::span<std::uint8_t>(c.buf)));
      if (!n) return std::move(n).error();
      hasher.update(std::span<const std::uint8_t>(c.buf.data(), *n));
      return *n;
    });
  };

  Chunk* current = &a;
  Chunk* next = &b;
  std::uint64_t position = 0;
  Result<std::size_t> got = co_await read_hashed(*current);
  for (;;) {
    if (!got) co_return std::move(got).error();
    const std::size_t n = *got;
    if (n == 0) break;
    const std::uint64_t end = position + n;
    if (end > size) co_return CoreError::protocol("file grew while being sent");
    if (end <= offset) {
      position = end;
      got = co_await read_hashed(*current);
      continue;
    }
    const std::size_t from = offset > position ? static_cast<std::size_t>(offset - position) : 0;
    std::span<const std::uint8_t> out(current->buf.data() + from, n - from);
    auto [written, following] = co_await detail::concurrently(stream.write_all(out), read_hashed(*next));
    if (!written) co_return std::move(written).error();
    if (progress) progress(end, size);
    position = end;
    got = std::move(following);
    std::swap(current, next);
  }
  if (position != size) co_return CoreError::protocol("file shrank while being sent");
  const crypto::Blake3Digest digest = hasher.finalize();
  QUIL_CO_CHECK(co_await stream.write_all(digest));

  auto result = co_await read_frame<DirectResult>(stream);
  if (!result) co_return std::move(result).error();
  Status finished = co_await stream.finish();
  if (!finished) co_return CoreError::protocol("stream already closed");
  if (result->ok) co_return ok_status();
  co_return CoreError::protocol(result->error ? *result->error : std::string("receiver rejected the file"));
}

}  // namespace quil::client
