// A fixed ring of content chunks handed between the two stages of a transfer pipeline (disk
// and network), so that neither waits for the other chunk by chunk: the producing stage fills
// free chunks, the consuming stage takes them in order and gives them back.
//
// Every chunk index is in at most one of the two queues at a time and each queue holds all
// the chunks (and the end mark) at most, so put() never waits. put_end() queues the end mark
// behind the full chunks: take_full() gives kEnd once those have been taken. close() ends
// every take() of both stages, now and later, with nullopt (queued chunks are dropped): the
// failing stage uses it to stop the other. A stage may gather the chunks that are ready
// (try_take_*) and handle them in one go, which saves hand-offs to the pool when it lags. Used by one transfer; its two stages may run on
// different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/error.hpp"

namespace quil::client::detail {

struct Chunk {
  std::vector<std::uint8_t> buf;
  std::size_t n = 0;                // bytes held
  std::optional<CoreError> error;   // the producing stage failed on this chunk
};

class ChunkRing {
 public:
  ChunkRing(boost::asio::any_io_executor ex, std::size_t chunks, std::size_t chunk_size)
      : free_(ex, chunks + 1), full_(ex, chunks + 1) {
    chunks_.resize(chunks);
    for (std::size_t i = 0; i < chunks; ++i) {
      chunks_[i].buf.assign(chunk_size, 0);
      free_.try_send(boost::system::error_code{}, i);
    }
  }

  static constexpr std::size_t kEnd = static_cast<std::size_t>(-1);

  Chunk& operator[](std::size_t i) { return chunks_[i]; }

  boost::asio::awaitable<std::optional<std::size_t>> take_free() { return take(free_); }
  boost::asio::awaitable<std::optional<std::size_t>> take_full() { return take(full_); }
  // A chunk that is ready now, without waiting (nullopt when none is).
  std::optional<std::size_t> try_take_free() { return try_take(free_); }
  std::optional<std::size_t> try_take_full() { return try_take(full_); }
  void put_free(std::size_t i) { free_.try_send(boost::system::error_code{}, i); }
  void put_full(std::size_t i) { full_.try_send(boost::system::error_code{}, i); }
  void put_end() { full_.try_send(boost::system::error_code{}, kEnd); }

  void close() {
    free_.close();
    full_.close();
  }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

  static boost::asio::awaitable<std::optional<std::size_t>> take(Channel& c) {
    auto [ec, i] = co_await c.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return i;
  }

  static std::optional<std::size_t> try_take(Channel& c) {
    std::optional<std::size_t> out;
    c.try_receive([&out](boost::system::error_code ec, std::size_t i) {
      if (!ec) out = i;
    });
    return out;
  }

  Channel free_;
  Channel full_;
  std::vector<Chunk> chunks_;
};

}  // namespace quil::client::detail
