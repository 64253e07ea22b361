// The receiving side of one direct transfer stream.
//
// Failures and what the sender gets:
//   header cut short / unreadable      QuicRead, nothing sent
//   header over 65536 bytes            Protocol "frame too large", nothing sent
//   header not a DirectHeader          Json, nothing sent
//   transfer id not a UUID             Protocol "invalid transfer id", nothing sent
//   id already being received          Protocol "transfer already being received", nothing
//     (another stream)                 sent (the other stream's transfer goes on)
//   user said no / no answer in time   Declined "refused" / "timeout"; the refusal is sent,
//                                      then this side finishes and waits for the sender's end
//   partial file work fails            Io, no DirectAccept
//   DirectAccept / refusal unwritable  QuicWrite
//   sender ends before `size` bytes    Protocol "sender closed the stream early" (the bytes
//                                      received so far stay in the partial file)
//   content read fails                 Protocol with the stream error's own text
//   write / flush fails                Io
//   digest incomplete                  QuicRead
//   digest mismatch                    Protocol "checksum mismatch"; the partial file is
//                                      deleted and {"ok":false,"error":"checksum mismatch"} sent
//   placing fails                      its error (Io); the partial file stays complete
//   final DirectResult unwritable      QuicWrite; the file is already in place
// g++ 12 wrongly reports -Wmismatched-new-delete for Asio's coroutine frames when it inlines
// them here (Asio allocates and frees the frame with its own matching operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "client/chunk_ring.hpp"
#include "client/concurrently.hpp"
#include "client/direct.hpp"
#include "client/partial_file.hpp"
#include "client/transfer_id.hpp"
#include "crypto/blake3.hpp"
#include "discovery/naming.hpp"
#include "records/frame.hpp"
#include "util/blocking_pool.hpp"

namespace quil::client {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The text a stream failure carries, without the kind's own prefix.
std::string stream_error_text(const CoreError& e) {
  if (const Failure* f = e.cause()) return f->text;
  return e.display();
}

// Waits until the sender ends its side (or resets it, the connection ends, or one more byte
// arrives); the outcome does not matter.
asio::awaitable<void> drain(ByteStream& stream) {
  std::array<std::uint8_t, 1> byte{};
  (void)co_await stream.read_some(byte);
}

}  // namespace

fs::path direct_partial_path(const fs::path& download_dir, std::string_view canonical_id) {
  return download_dir / kPartialFolder / (std::string(canonical_id) + ".direct");
}

asio::awaitable<Result<ReceivedFile>> receive_direct(ByteStream& stream, std::shared_ptr<CoreClient> client,
                                                     EventSink sink, std::string from_device_id,
                                                     HeaderHook on_header, Progress progress) {
  auto read = co_await read_frame<DirectHeader>(stream);
  if (!read) co_return std::move(read).error();
  DirectHeader header = std::move(*read);
  auto canonical = canonical_transfer_id(header.transfer_id);
  if (!canonical) co_return CoreError::protocol("invalid transfer id");
  header.transfer_id = *canonical;
  // Two streams must never write one partial file at once.
  Claim receiving_id = client->claim_transfer(*canonical);
  if (!receiving_id) co_return CoreError::protocol("transfer already being received");
  if (on_header) on_header(header);
  const std::string& id = header.transfer_id;
  const std::uint64_t size = header.size;

  // Decide.
  std::optional<std::string> refusal;
  if (client->needs_approval(from_device_id)) {
    CoreEvent request = CoreEvent::IncomingRequest{id, from_device_id, header.name, size, TransferMode::Direct};
    // Coroutine calls with by-value arguments are made outside the co_await expression: g++ 12
    // destroys such argument temporaries twice inside one.
    auto waiting = wait_for_approval(client, sink, id, request, client->tuning.approval_timeout);
    auto outcome = co_await std::move(waiting);
    if (outcome == ApprovalOutcome::Refused) refusal = "refused";
    else if (outcome != ApprovalOutcome::Accepted) refusal = "timeout";
  }
  if (refusal) {
    const DirectAccept refuse{0, *refusal};
    auto w = co_await write_frame(stream, refuse);
    if (!w) co_return std::move(w).error();
    (void)co_await stream.finish();
    co_await drain(stream);
    co_return CoreError::declined(*refusal);
  }
  if (sink) sink(CoreEvent::IncomingStarted{id, from_device_id, header.name, size, TransferMode::Direct});

  // Prepare the partial file: reopen what an earlier attempt left, cut it to the announced
  // size, and hash the kept part so that the digest covers the whole content.
  const fs::path download_dir = client->options.download_dir;
  const fs::path partial = direct_partial_path(download_dir, id);
  crypto::Blake3 hasher;
  PartialFile file;
  std::uint64_t offset = 0;
  {
    auto prepared = co_await run_blocking([&]() -> Status {
      std::error_code ec;
      fs::create_directories(partial.parent_path(), ec);
      if (ec) return CoreError::io(ec);
      auto opened = PartialFile::open(partial);
      if (!opened) return std::move(opened).error();
      file = std::move(*opened);
      auto length = file.length();
      if (!length) return std::move(length).error();
      offset = std::min(*length, size);
      QUIL_CHECK(file.truncate(offset));
      if (offset > 0) {
        // Only a resumed transfer reads anything back; a new one needs no buffer here.
        detail::ChunkBuffer copy(static_cast<std::size_t>(std::min<std::uint64_t>(offset, kChunkSize)));
        for (;;) {
          auto n = file.read(copy);
          if (!n) return std::move(n).error();
          if (*n == 0) break;
          hasher.update(std::span<const std::uint8_t>(copy.data(), *n));
        }
      }
      return file.seek(offset);
    });
    if (!prepared) co_return std::move(prepared).error();
  }
  {
    const DirectAccept accept{offset, std::nullopt};
    auto w = co_await write_frame(stream, accept);
    if (!w) co_return std::move(w).error();
  }

  // Receive. Two stages joined by a ring of chunks: this task fills chunks from the stream,
  // the storing stage hashes and writes them in order on the pool, so the network and the
  // disk work overlap instead of taking turns.
  // A small file gets chunks of its own size, not of 256 KiB.
  const std::size_t chunk_size = static_cast<std::size_t>(std::clamp<std::uint64_t>(size - offset, 1, kChunkSize));
  detail::ChunkRing ring(co_await asio::this_coro::executor, kRingChunks, chunk_size);
  std::optional<CoreError> read_failure;
  std::optional<CoreError> write_failure;
  auto receiving = [&]() -> asio::awaitable<void> {
    std::uint64_t received = offset;
    while (received < size) {
      auto i = co_await ring.take_free();
      if (!i) co_return;  // the storing stage failed
      detail::Chunk& c = ring[*i];
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - received, chunk_size));
      c.n = 0;
      while (c.n < want) {
        auto r = co_await stream.read_some(std::span<std::uint8_t>(c.buf.data() + c.n, want - c.n));
        if (!r) {
          read_failure = CoreError::protocol(stream_error_text(r.error()));
          break;
        }
        if (*r == 0) {
          read_failure = CoreError::protocol("sender closed the stream early");
          break;
        }
        c.n += *r;
      }
      received += c.n;
      // What did arrive is stored even after a failure, so the next attempt resumes after it.
      if (c.n > 0) ring.put_full(*i);
      else ring.put_free(*i);
      if (read_failure) break;
    }
    ring.put_end();
  };
  auto storing = [&]() -> asio::awaitable<void> {
    std::uint64_t written = offset;
    for (;;) {
      auto first = co_await ring.take_full();
      if (!first || *first == detail::ChunkRing::kEnd) co_return;
      // Chunks that queued up meanwhile are written in the same job.
      std::vector<std::size_t> batch{*first};
      bool at_end = false;
      while (batch.size() < kChunksPerDiskJob) {
        auto more = ring.try_take_full();
        if (!more) break;
        if (*more == detail::ChunkRing::kEnd) {
          at_end = true;
          break;
        }
        batch.push_back(*more);
      }
      std::size_t stored = 0;
      Status w = co_await run_blocking([&file, &hasher, &ring, &batch, &stored]() -> Status {
        for (std::size_t i : batch) {
          std::span<const std::uint8_t> data(ring[i].buf.data(), ring[i].n);
          hasher.update(data);
          QUIL_CHECK(file.write_all(data));
          ++stored;
        }
        return ok_status();
      });
      for (std::size_t k = 0; k < stored; ++k) {
        written += ring[batch[k]].n;
        if (progress) progress(written, size);
        ring.put_free(batch[k]);
      }
      if (!w) {
        write_failure = std::move(w).error();
        ring.close();
        co_return;
      }
      if (at_end) co_return;
    }
  };
  co_await detail::concurrently(receiving(), storing());
  if (write_failure) co_return std::move(*write_failure);
  if (read_failure) co_return std::move(*read_failure);
  // The digest is read while the content may still be on its way to the disk; then one job
  // flushes and closes the file and, as the digest says, places or deletes it. A failed flush
  // is the outcome whatever the digest; a digest that could not be read leaves the (flushed)
  // partial file for the next attempt.
  std::array<std::uint8_t, 32> theirs{};
  auto digest_reading = stream.read_exact(theirs);
  auto digest_read = co_await std::move(digest_reading);
  const bool matches = digest_read && hasher.finalize() == theirs;
  std::optional<Result<fs::path>> placed;
  {
    auto finishing = run_blocking([&]() -> Status {
      QUIL_CHECK(file.sync());
      QUIL_CHECK(file.close());
      if (!digest_read) return ok_status();
      if (matches) {
        placed.emplace(discovery::place_received_file(partial, download_dir, header.name));
      } else {
        std::error_code ec;
        fs::remove(partial, ec);
      }
      return ok_status();
    });
    auto finished = co_await std::move(finishing);
    if (!finished) co_return std::move(finished).error();
  }
  if (!digest_read) co_return std::move(digest_read).error();
  if (!matches) {
    const DirectResult mismatch{false, std::string("checksum mismatch")};
    auto w = co_await write_frame(stream, mismatch);
    if (!w) co_return std::move(w).error();
    (void)co_await stream.finish();
    co_await drain(stream);
    co_return CoreError::protocol("checksum mismatch");
  }
  if (!*placed) co_return std::move(*placed).error();
  {
    const DirectResult placed_ok{true, std::nullopt};
    auto w = co_await write_frame(stream, placed_ok);
    if (!w) co_return std::move(w).error();
  }
  (void)co_await stream.finish();
  co_await drain(stream);
  co_return ReceivedFile{std::move(header), std::move(**placed)};
}

}  // namespace quil::client
