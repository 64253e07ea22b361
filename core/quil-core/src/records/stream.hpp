// ByteStream: the one bidirectional byte stream that a direct transfer runs over, as the
// frame codec sees it. The QUIC stream adapts to it; tests use the in-memory pipe
// (records/pipe.hpp).
//
// Errors: reads fail with QuicRead (the stream was reset, the connection failed, or, for
// read_exact, the peer finished before enough bytes came), writes and finish with
// QuicWrite (stopped or reset by the peer, connection lost). Cancellation: through the
// awaiting coroutine's cancellation slot where the implementation supports it.
// Threading: one reader and one writer may use a stream at the same time; no two reads
// and no two writes overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"

namespace quil {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Up to buf.size() bytes (at least 1 when buf is not empty); 0 when the peer has finished
  // its sending direction and everything was read.
  virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;

  // Exactly buf.size() bytes. A stream that ends first is a QuicRead failure
  // ("stream finished early"). The default loops over read_some.
  virtual boost::asio::awaitable<Status> read_exact(std::span<std::uint8_t> buf);

  // All of the bytes, however many writes the stream needs.
  virtual boost::asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes) = 0;

  // All of the bytes of a buffer the stream may keep instead of copying them. Gives back a
  // buffer for the caller's next one (contents unspecified, possibly empty). The default
  // writes them with write_all and gives the same buffer back.
  virtual boost::asio::awaitable<Result<std::vector<std::uint8_t>>> write_owned(std::vector<std::uint8_t> bytes);

  // Ends this side's sending direction; the peer then reads the end of the stream.
  virtual boost::asio::awaitable<Status> finish() = 0;
};

}  // namespace quil
