// One bidirectional QUIC stream seen as the ByteStream that the frame codec and the transfer
// routines use. Reads fail with QuicRead, writes and finish with QuicWrite, as the transport
// reports them. Besides ByteStream: drain() waits until the peer ends its sending side (or
// resets it, or the connection ends, or any further byte arrives) and reports nothing.
#pragma once

#include <utility>

#include "quic/endpoint.hpp"
#include "records/stream.hpp"

namespace quil::client {

class QuicByteStream final : public ByteStream {
 public:
  QuicByteStream(quic::SendStream send, quic::RecvStream recv)
      : send_(std::move(send)), recv_(std::move(recv)) {}

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto r = co_await recv_.read_some(buf);
    co_return r;
  }
  boost::asio::awaitable<Status> read_exact(std::span<std::uint8_t> buf) override {
    Status r = co_await recv_.read_exact(buf);
    co_return r;
  }
  boost::asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes) override {
    Status r = co_await send_.write(bytes);
    co_return r;
  }
  // The buffer goes into the stream's send buffer as it is, so that the connection's strand
  // copies nothing.
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> write_owned(std::vector<std::uint8_t> bytes) override {
    // Bound before the co_await: g++ 12 destroys a by-value argument twice inside one.
    auto writing = send_.write_owned(std::move(bytes));
    auto r = co_await std::move(writing);
    co_return r;
  }
  boost::asio::awaitable<Status> finish() override {
    Status r = co_await send_.finish();
    co_return r;
  }

  quic::SendStream& send() { return send_; }
  quic::RecvStream& recv() { return recv_; }

 private:
  quic::SendStream send_;
  quic::RecvStream recv_;
};

}  // namespace quil::client
