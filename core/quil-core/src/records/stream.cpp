#include "records/stream.hpp"

namespace quil {

boost::asio::awaitable<Status> ByteStream::read_exact(std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await read_some(buf.subspan(done));
    if (!n.ok()) co_return std::move(n).error();
    if (*n == 0) co_return CoreError::quic_read("stream finished early");
    done += *n;
  }
  co_return Status{};
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> ByteStream::write_owned(std::vector<std::uint8_t> bytes) {
  Status w = co_await write_all(bytes);
  if (!w) co_return std::move(w).error();
  co_return std::move(bytes);
}

}  // namespace quil
