/*
 * Moves one control message at a time over a ByteStream as a length prefix and a JSON body. The
 * write_frame overloads share write_body, which completes the JSON before the first byte goes out;
 * read_frame checks the length before it allocates and parses. Prefix and body are separate
 * writes, so a second write_frame must not start on a stream until the first has ended.
 */
#include "records/frame.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quil {

namespace {

template <class T>
boost::asio::awaitable<Status> write_body(ByteStream& stream, const T& message) {
  json::Writer w;
  json::Codec<T>::write(w, message);
  auto body = std::move(w).finish();
  if (!body.ok()) co_return std::move(body).error();
  const std::string& b = body.value();
  // The prefix cannot say more than 32 bits; a longer body would go out with a wrong length.
  if (b.size() > UINT32_MAX) co_return json::error("message too long for a frame");
  const auto n = static_cast<std::uint32_t>(b.size());
  // Most significant byte first: a body of 300 bytes is 0x0000012C and gives 00 00 01 2C.
  const std::array<std::uint8_t, 4> prefix{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  QUIL_CO_CHECK(co_await stream.write_all(prefix));
  QUIL_CO_CHECK(co_await stream.write_all(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size())));
  co_return Status{};
}

}  // namespace

boost::asio::awaitable<Status> write_frame(ByteStream& stream, DirectHeader message) {
  co_return co_await write_body(stream, message);
}
boost::asio::awaitable<Status> write_frame(ByteStream& stream, DirectAccept message) {
  co_return co_await write_body(stream, message);
}
boost::asio::awaitable<Status> write_frame(ByteStream& stream, DirectResult message) {
  co_return co_await write_body(stream, message);
}

template <class T>
boost::asio::awaitable<Result<T>> read_frame(ByteStream& stream) {
  std::array<std::uint8_t, 4> prefix{};
  QUIL_CO_CHECK(co_await stream.read_exact(prefix));
  // Each byte is widened before the shift; left as promoted int, a first byte of 0x80 or more
  // would reach the sign bit.
  const std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                          (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (n > kMaxFrameBody) co_return CoreError::protocol("frame too large");
  std::vector<std::uint8_t> body(n, 0);
  QUIL_CO_CHECK(co_await stream.read_exact(body));
  co_return json::read<T>(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

// The template's body is only in this source file, so another message type needs a line here and
// an extern one in the header.
template boost::asio::awaitable<Result<DirectHeader>> read_frame<DirectHeader>(ByteStream&);
template boost::asio::awaitable<Result<DirectAccept>> read_frame<DirectAccept>(ByteStream&);
template boost::asio::awaitable<Result<DirectResult>> read_frame<DirectResult>(ByteStream&);

}  // namespace quil
