// Fuzz target: the frame reader over the in-memory pipe. The first byte picks the record
// type, the rest is the stream's whole content. Frames are read until one fails; the
// reader must never take more than the stream holds, and after "frame too large" it must
// have taken only the 4 prefix bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "records/frame.hpp"
#include "records/pipe.hpp"

namespace {

namespace asio = boost::asio;

template <class T>
asio::awaitable<void> drain(std::shared_ptr<quil::PipeEnd> in, std::size_t total, bool* finished) {
  for (;;) {
    const std::size_t before = in->consumed();
    auto r = co_await quil::read_frame<T>(*in);
    if (in->consumed() > total) std::abort();
    if (r.ok()) continue;
    const auto kind = r.error().kind();
    if (kind == quil::ErrorKind::Protocol && in->consumed() != before + 4) std::abort();
    if (kind != quil::ErrorKind::QuicRead && kind != quil::ErrorKind::Protocol && kind != quil::ErrorKind::Json) {
      std::abort();
    }
    if (kind != quil::ErrorKind::Json) break;
  }
  *finished = true;
}

asio::awaitable<void> feed(std::shared_ptr<quil::PipeEnd> out, std::span<const std::uint8_t> bytes) {
  // (g++ 12 miscompiles a co_await used inside a condition: keep each result in a variable.)
  auto written = co_await out->write_all(bytes);
  if (!written.ok()) std::abort();
  auto finished = co_await out->finish();
  if (!finished.ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  auto [a, b] = quil::make_pipe(io.get_executor());
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  bool finished = false;
  asio::co_spawn(io, feed(a, stream), asio::detached);
  switch (data[0] % 3) {
    case 0: asio::co_spawn(io, drain<quil::DirectHeader>(b, stream.size(), &finished), asio::detached); break;
    case 1: asio::co_spawn(io, drain<quil::DirectAccept>(b, stream.size(), &finished), asio::detached); break;
    default: asio::co_spawn(io, drain<quil::DirectResult>(b, stream.size(), &finished), asio::detached); break;
  }
  io.run();
  if (!finished) std::abort();  // a finished stream always ends the reading
  return 0;
}
