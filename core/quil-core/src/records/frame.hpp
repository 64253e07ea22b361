// The length-prefixed frame that carries each direct-transfer control message: 4 bytes N
// (unsigned, big-endian), then N bytes of compact JSON.
//
// write_frame: Json when the record cannot be written (nothing is sent then); QuicWrite
// when the stream refuses the bytes. Prefix and body are two writes; nothing is flushed or
// finished here, and N is not compared with the limit.
// read_frame<T> (T = DirectHeader, DirectAccept or DirectResult): QuicRead when the stream
// ends or fails before the 4 prefix bytes or the N body bytes are in; Protocol "frame too
// large" when N > 65536, before any body byte is read; Json when the body is not a valid T
// (the error carries the reader's message). Nothing beyond the frame's 4 + N bytes is read.
// The message is taken by value so that a spawned, not yet started write owns it.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "records/direct.hpp"
#include "records/stream.hpp"

namespace quil {

inline constexpr std::uint32_t kMaxFrameBody = 65536;

boost::asio::awaitable<Status> write_frame(ByteStream& stream, DirectHeader message);
boost::asio::awaitable<Status> write_frame(ByteStream& stream, DirectAccept message);
boost::asio::awaitable<Status> write_frame(ByteStream& stream, DirectResult message);

template <class T>
boost::asio::awaitable<Result<T>> read_frame(ByteStream& stream);

extern template boost::asio::awaitable<Result<DirectHeader>> read_frame<DirectHeader>(ByteStream&);
extern template boost::asio::awaitable<Result<DirectAccept>> read_frame<DirectAccept>(ByteStream&);
extern template boost::asio::awaitable<Result<DirectResult>> read_frame<DirectResult>(ByteStream&);

}  // namespace quil
