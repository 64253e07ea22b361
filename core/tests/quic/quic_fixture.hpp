// The QUIC endpoint tests' shared bench: two real device endpoints on 127.0.0.1 (a peer each,
// its key in the other's directory on request), a fixture that runs one coroutine on a
// two-thread io_context, a connected pair for a test body, and a stream checked end to end by
// digest (a pseudo-random pattern written, the reader's digest sent back and compared).
#pragma once

#include <sodium.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "quic/endpoint.hpp"

namespace quil::quic::fixture {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

inline const udp::endpoint kLoopback0(asio::ip::make_address("127.0.0.1"), 0);

struct Peer {
  Seed seed;
  PublicKey key;
  std::shared_ptr<DeviceDirectory> directory = std::make_shared<DeviceDirectory>();
  DeviceEndpoint ep;
  udp::endpoint addr;
};

inline Seed seed_of(std::uint8_t b) {
  Seed s;
  s.fill(b);
  return s;
}

inline PublicKey key_of(const Seed& seed) {
  PublicKey pk;
  std::uint8_t sk[64];
  crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  return pk;
}

class QuicTest : public ::testing::Test {
 protected:
  asio::io_context io;

  Peer make_peer(std::uint8_t b, TransportOptions opts = {}) {
    Peer p;
    p.seed = seed_of(b);
    p.key = key_of(p.seed);
    auto r = build_device_endpoint(io.get_executor(), p.seed, kLoopback0, p.directory, opts);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    p.ep = std::move(*r);
    p.addr = *p.ep.endpoint.local_endpoint();
    return p;
  }

  // Runs one coroutine to its end on a two-thread io_context. The coroutine (and all it
  // spawns on its executor) runs on one strand: awaitable operators cancel the losing branch
  // from the winner's completion, which is only safe when the branches share a strand.
  template <typename T>
  T run(asio::awaitable<T> aw, std::chrono::seconds limit = 30s) {
    auto fut = asio::co_spawn(asio::make_strand(io), std::move(aw), asio::use_future);
    std::thread t1([&] { io.run(); });
    std::thread t2([&] { io.run(); });
    auto st = fut.wait_for(limit);
    io.stop();
    t1.join();
    t2.join();
    io.restart();
    if (st != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      return T{};
    }
    return fut.get();
  }
};

inline void know(Peer& listener, const Peer& dialler, std::string id) {
  DeviceDirectory::Map m;
  m[dialler.key] = std::move(id);
  listener.directory->replace(std::move(m));
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs a connected pair and hands the two connections to `body`.
template <typename F>
asio::awaitable<std::string> with_pair(Peer& server, Peer& client, F body) {
  auto ex = co_await asio::this_coro::executor;
  auto srv = asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<std::optional<quil::Result<Connection>>> {
        auto inc = co_await server.ep.endpoint.accept();
        if (!inc) co_return quil::Result<Connection>(quil::CoreError::quic_connection("no incoming"));
        co_return co_await inc->complete();
      },
      asio::use_awaitable);
  auto cc = co_await client.ep.endpoint.connect(server.addr, server.key, 5000ms);
  auto sco = co_await std::move(srv);
  auto& sc = *sco;
  std::string out;
  if (!cc)
    out = "client: " + cc.error().display();
  else if (!sc)
    out = "server: " + sc.error().display();
  else
    out = co_await body(*sc, *cc);
  server.ep.endpoint.close(0, "shutdown");
  client.ep.endpoint.close(0, "shutdown");
  co_return out;
}

// The writing end of a stream checked by digest: a fixed pseudo-random pattern from `seed`,
// hashed as it goes out in 256 KiB pieces; the reader sends its digest of what it read back.
class PatternWriter {
 public:
  explicit PatternWriter(std::uint64_t seed) : x_(seed), chunk_(256 * 1024) {
    crypto_generichash_init(&h_, nullptr, 0, 32);
  }
  // The next `n` bytes of the pattern.
  asio::awaitable<quil::Status> write(SendStream& s, std::size_t n) {
    for (std::size_t sent = 0; sent < n; sent += chunk_.size()) {
      const std::size_t k = std::min(chunk_.size(), n - sent);
      for (std::size_t i = 0; i < k; ++i) {
        x_ = x_ * 6364136223846793005ull + 1442695040888963407ull;
        chunk_[i] = static_cast<std::uint8_t>(x_ >> 56);
      }
      crypto_generichash_update(&h_, chunk_.data(), k);
      auto w = co_await s.write(std::span<const std::uint8_t>(chunk_.data(), k));
      if (!w) co_return w;
    }
    co_return quil::ok_status();
  }
  // The same through write_owned, each buffer the one the stream gave back last (filled anew);
  // counts the buffers that came back with room for a whole piece.
  asio::awaitable<quil::Status> write_owned(SendStream& s, std::size_t n, std::size_t piece, int& reused) {
    Bytes buf;
    for (std::size_t sent = 0; sent < n; sent += piece) {
      const std::size_t k = std::min(piece, n - sent);
      if (buf.capacity() >= k) ++reused;
      buf.resize(k);
      for (std::size_t i = 0; i < k; ++i) {
        x_ = x_ * 6364136223846793005ull + 1442695040888963407ull;
        buf[i] = static_cast<std::uint8_t>(x_ >> 56);
      }
      crypto_generichash_update(&h_, buf.data(), k);
      auto writing = s.write_owned(std::move(buf));
      auto w = co_await std::move(writing);
      if (!w) co_return std::move(w).error();
      buf = std::move(*w);
    }
    co_return quil::ok_status();
  }
  // Finishes the stream and compares the reader's digest with ours: " digest ok",
  // " digest mismatch" or the failure.
  asio::awaitable<std::string> finish(BiStream& bi) {
    auto f = co_await bi.send.finish();
    if (!f) co_return f.error().display();
    std::uint8_t mine[32];
    crypto_generichash_final(&h_, mine, 32);
    auto theirs = co_await bi.recv.read_exact(32);
    if (!theirs) co_return theirs.error().display();
    const bool same = std::equal(mine, mine + 32, theirs->begin());
    co_return same ? " digest ok" : " digest mismatch";
  }

 private:
  crypto_generichash_state h_;
  std::uint64_t x_;
  std::vector<std::uint8_t> chunk_;
};

// The reading end for PatternWriter: accepts the peer's stream, reads it to its end in pieces
// of up to `piece` bytes and sends back the digest of what it read. A slow consumer pauses
// 2 ms every `pause_every` pieces (0: never), so the writer has to wait for credit. With
// `tell_at`, it reads exactly that many bytes first and then says so with one byte back.
// "read N", or the failure.
struct DigestReading {
  std::size_t piece = 256 * 1024;
  int pause_every = 0;
  std::size_t tell_at = 0;
};

inline asio::awaitable<std::string> read_digest(Connection& sc, DigestReading how) {
  auto bi = co_await sc.accept_bi();
  if (!bi) co_return bi.error().display();
  crypto_generichash_state h;
  crypto_generichash_init(&h, nullptr, 0, 32);
  std::vector<std::uint8_t> buf(how.piece);
  std::size_t got = 0;
  int pieces = 0;
  bool told = how.tell_at == 0;
  for (;;) {
    const std::size_t want = told ? buf.size() : std::min(buf.size(), how.tell_at - got);
    auto r = co_await bi->recv.read_some(std::span<std::uint8_t>(buf.data(), want));
    if (!r) co_return r.error().display();
    if (*r == 0) break;
    crypto_generichash_update(&h, buf.data(), *r);
    got += *r;
    if (!told && got == how.tell_at) {
      told = true;
      const std::uint8_t reached = 1;
      co_await bi->send.write(std::span<const std::uint8_t>(&reached, 1));
    }
    if (how.pause_every > 0 && ++pieces % how.pause_every == 0) co_await sleep_for(2ms);
  }
  std::uint8_t digest[32];
  crypto_generichash_final(&h, digest, 32);
  co_await bi->send.write(std::span<const std::uint8_t>(digest, 32));
  co_await bi->send.finish();
  co_return "read " + std::to_string(got);
}

}  // namespace quil::quic::fixture
