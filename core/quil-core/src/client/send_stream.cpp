// The sending side of one direct transfer stream, from the header to the final result.
#include <algorithm>
#include <vector>

// g++ 12 wrongly reports -Wmismatched-new-delete for Asio's coroutine frames when it inlines
// them here (Asio allocates and frees the frame with its own matching operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>

#include "client/chunk_ring.hpp"
#include "client/concurrently.hpp"
#include "client/direct.hpp"
#include "crypto/blake3.hpp"
#include "records/frame.hpp"
#include "util/blocking_pool.hpp"

namespace quil::client {

namespace asio = boost::asio;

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

  // The whole file is read and hashed from byte 0; bytes before the offset are not sent. Two
  // stages joined by a ring of chunks: the reading stage reads and hashes ahead on the pool
  // while this task sends, so disk, hash and network work overlap. A chunk's buffer itself is
  // handed to the stream, which gives back one it is done with: the connection's strand moves
  // buffers and copies nothing, and every byte is touched on the pool only.
  crypto::Blake3 hasher;
  // A small file gets chunks of its own size, not of 256 KiB; the read that finds the end of
  // the file takes one more.
  const std::size_t chunk_size = static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, kChunkSize));
  const std::uint64_t chunks_needed = size / chunk_size + 1;
  detail::OwnedChunkRing ring(co_await asio::this_coro::executor, kRingChunks, chunk_size);
  auto reading = [&]() -> asio::awaitable<void> {
    std::uint64_t filled_so_far = 0;
    for (;;) {
      auto first = co_await ring.take_free();
      if (!first) co_return;  // the sending stage stopped
      // Free chunks that are ready too are filled in the same job (no more than the file needs).
      std::vector<std::size_t> batch{*first};
      while (batch.size() < kChunksPerDiskJob && filled_so_far + batch.size() < chunks_needed) {
        auto more = ring.try_take_free();
        if (!more) break;
        batch.push_back(*more);
      }
      std::size_t filled = 0;
      bool last = false;
      co_await run_blocking([&file, &hasher, &ring, &batch, &filled, &last, chunk_size] {
        for (std::size_t i : batch) {
          auto& c = ring[i];
          ++filled;
          // A new buffer, or one the stream gave back, may be of any size (its bytes are
          // overwritten).
          if (c.buf.size() != chunk_size) c.buf.resize(chunk_size);
          auto got = file.read(std::as_writable_bytes(std::span<std::uint8_t>(c.buf)));
          if (!got) {
            c.n = 0;
            c.error = std::move(got).error();
            last = true;
            return;
          }
          c.n = *got;
          hasher.update(std::span<const std::uint8_t>(c.buf.data(), c.n));
          if (c.n == 0) {
            last = true;
            return;
          }
        }
      });
      for (std::size_t k = 0; k < filled; ++k) ring.put_full(batch[k]);
      filled_so_far += filled;
      // Chunks taken but not filled go back (the job ended early).
      for (std::size_t k = filled; k < batch.size(); ++k) ring.put_free(batch[k]);
      if (last) co_return;
    }
  };
  std::uint64_t position = 0;
  std::optional<CoreError> failure;
  auto sending = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto i = co_await ring.take_full();
      if (!i || *i == detail::ChunkRing::kEnd) break;
      auto& c = ring[*i];
      if (c.error) {
        failure = std::move(*c.error);
        break;
      }
      if (c.n == 0) co_return;  // end of the file; the reading stage has ended
      const std::uint64_t end = position + c.n;
      if (end > size) {
        failure = CoreError::protocol("file grew while being sent");
        break;
      }
      if (end > offset) {
        const std::size_t from = offset > position ? static_cast<std::size_t>(offset - position) : 0;
        if (from == 0) {
          // The stream keeps the buffer; its size says how much of it is content.
          c.buf.resize(c.n);
          auto writing = stream.write_owned(std::move(c.buf));
          auto w = co_await std::move(writing);
          if (!w) {
            failure = std::move(w).error();
            break;
          }
          c.buf = std::move(*w);
        } else {
          // The chunk where a resumed transfer starts: only its tail goes out.
          Status w = co_await stream.write_all(std::span<const std::uint8_t>(c.buf.data() + from, c.n - from));
          if (!w) {
            failure = std::move(w).error();
            break;
          }
        }
        if (progress) progress(end, size);
      }
      position = end;
      ring.put_free(*i);
    }
    ring.close();  // stops the reading stage
  };
  co_await detail::concurrently(reading(), sending());
  if (failure) co_return std::move(*failure);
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
