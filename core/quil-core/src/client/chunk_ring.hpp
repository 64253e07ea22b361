// A ring of content chunks handed between the two stages of a transfer pipeline (disk and
// network), so that neither waits for the other chunk by chunk: the producing stage fills
// free chunks, the consuming stage takes them in order and gives them back.
//
// Memory grows with the data in flight, not with the ring's size: a chunk's buffer (left
// uninitialised; the transfer sizes chunks to what it moves) is made the first time the producing stage needs a free chunk and every made one is in use; given-back
// chunks are taken again before a new one is made. So a stage that keeps up holds a few
// chunks, and the ring never holds more than `chunks` of them.
//
// Every chunk index is in at most one of the two queues at a time and each queue holds all
// the chunks (and the end mark) at most, so put() never waits. put_end() queues the end mark
// behind the full chunks: take_full() gives kEnd once those have been taken. close() ends
// every take() of both stages, now and later, with nullopt (queued chunks are dropped): the
// failing stage uses it to stop the other. A stage may gather the chunks that are ready
// (try_take_*) and handle them in one go, which saves hand-offs to the pool when it lags. Used
// by one transfer; its two stages may run on different threads, but free chunks are taken by
// one stage only (the producing one).
#pragma once

#include <atomic>
#include <memory>
#include <new>
#include <utility>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/error.hpp"

namespace quil::client::detail {

// Leaves new elements uninitialised: a chunk's bytes are always written before they are read,
// so zeroing 256 KiB per chunk would be work for nothing.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ChunkBuffer = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

template <class Buffer>
struct BasicChunk {
  Buffer buf;
  std::size_t n = 0;                // bytes held
  std::optional<CoreError> error;   // the producing stage failed on this chunk
};
using Chunk = BasicChunk<ChunkBuffer>;

// The byte counts of all rings of the process, whatever their buffers.
class RingBytes {
 public:
  // Bytes of chunk buffers held by all rings of the process now, and the most they held at
  // once since reset_peak_bytes().
  static std::size_t live_bytes() { return live_bytes_counter().load(); }
  static std::size_t peak_bytes() { return peak_bytes_counter().load(); }
  static void reset_peak_bytes() { peak_bytes_counter() = live_bytes_counter().load(); }

 protected:
  static std::atomic<std::size_t>& live_bytes_counter() {
    static std::atomic<std::size_t> n{0};
    return n;
  }
  static std::atomic<std::size_t>& peak_bytes_counter() {
    static std::atomic<std::size_t> n{0};
    return n;
  }
};

// Buffer: ChunkBuffer, made at the chunk size; or std::vector<std::uint8_t> (buffers handed to
// the QUIC stream whole), only reserved when made, since sizing it would zero it on the
// thread that takes the free chunk: the producing stage sizes it where it runs.
template <class Buffer>
class BasicChunkRing : public RingBytes {
 public:
  BasicChunkRing(boost::asio::any_io_executor ex, std::size_t chunks, std::size_t chunk_size)
      : free_(ex, chunks + 1), full_(ex, chunks + 1), chunk_size_(chunk_size) {
    chunks_.resize(chunks);
  }
  ~BasicChunkRing() { live_bytes_counter() -= made_ * chunk_size_; }
  BasicChunkRing(const BasicChunkRing&) = delete;
  BasicChunkRing& operator=(const BasicChunkRing&) = delete;

  static constexpr std::size_t kEnd = static_cast<std::size_t>(-1);

  BasicChunk<Buffer>& operator[](std::size_t i) { return chunks_[i]; }

  boost::asio::awaitable<std::optional<std::size_t>> take_free() {
    if (auto i = try_take_free()) co_return i;
    if (closed_) co_return std::nullopt;
    auto taking = take(free_);
    co_return co_await std::move(taking);
  }
  boost::asio::awaitable<std::optional<std::size_t>> take_full() { return take(full_); }
  // A chunk that is ready now, without waiting (nullopt when none is): a given-back one, else
  // a new one while the ring has room.
  std::optional<std::size_t> try_take_free() {
    if (closed_) return std::nullopt;
    if (auto i = try_take(free_)) return i;
    if (made_ == chunks_.size()) return std::nullopt;
    const std::size_t i = made_++;
    if constexpr (std::is_same_v<Buffer, ChunkBuffer>) {
      chunks_[i].buf.resize(chunk_size_);
    } else {
      chunks_[i].buf.reserve(chunk_size_);
    }
    const std::size_t now = live_bytes_counter() += chunk_size_;
    auto& peak = peak_bytes_counter();
    for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    return i;
  }
  std::optional<std::size_t> try_take_full() { return try_take(full_); }
  void put_free(std::size_t i) { free_.try_send(boost::system::error_code{}, i); }
  void put_full(std::size_t i) { full_.try_send(boost::system::error_code{}, i); }
  void put_end() { full_.try_send(boost::system::error_code{}, kEnd); }

  void close() {
    closed_ = true;
    free_.close();
    full_.close();
  }

  // Chunks whose buffer has been made so far.
  std::size_t chunks_made() const { return made_; }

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
  std::vector<BasicChunk<Buffer>> chunks_;
  const std::size_t chunk_size_;
  std::size_t made_ = 0;  // only the producing stage touches it
  std::atomic<bool> closed_{false};
};

using ChunkRing = BasicChunkRing<ChunkBuffer>;
using OwnedChunkRing = BasicChunkRing<std::vector<std::uint8_t>>;

}  // namespace quil::client::detail
