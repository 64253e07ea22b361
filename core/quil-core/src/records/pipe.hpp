// An in-memory ByteStream pair for tests: what one end writes, the other end reads, in
// order, in both directions. Writes never wait (the buffer grows); reads wait on the
// executor given at creation until bytes, the end of the stream or a reset arrive.
//
// Beyond ByteStream: reset() aborts this end's sending direction (the peer's reads then
// fail with QuicRead "stream reset by peer", buffered bytes are dropped); stop() refuses
// further incoming bytes (the peer's writes then fail with QuicWrite "stream stopped by
// peer"); pending() counts the bytes waiting to be read at this end.
// Thread-safe: the two ends may be used from different threads.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "records/stream.hpp"

namespace quil {

class PipeEnd final : public ByteStream {
 public:
  struct Direction;
  PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out);
  ~PipeEnd() override;

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<Status> finish() override;

  void reset();
  void stop();
  std::size_t pending() const;
  // Bytes this end's reads have consumed so far.
  std::size_t consumed() const;

 private:
  std::shared_ptr<Direction> in_;
  std::shared_ptr<Direction> out_;
};

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> make_pipe(boost::asio::any_io_executor executor);

}  // namespace quil
