// Internal to the quic module: how a connection's 1-RTT packets are protected in batches by
// the ProtectionPool instead of one by one inside ngtcp2.
//
// ngtcp2 keeps calling its crypto callbacks; ours decide, packet by packet, whether the work
// is already done (or will be done) by the pool:
// - Sending: while ConnImpl::flush() has a TxBatch open on this thread, a short-header
//   packet's encryption is only recorded (the plaintext stays where ngtcp2 wrote it) and its
//   header mask is zero; before the packets go to the socket the pool seals them (AEAD, then
//   header protection). Any other packet, and any packet written outside flush() (a
//   CONNECTION_CLOSE), is protected inside the callback as before.
// - Receiving: Core::on_readable() opens a round's short-header packets on the pool before
//   ngtcp2 reads them; while ngtcp2 reads a datagram, the callbacks hand out the pool's mask
//   and plaintext when ngtcp2 asks for exactly what the pool computed (same ciphertext, same
//   nonce, same key). Anything else (another key phase, a packet number guessed wrongly, a
//   packet the pool could not authenticate) is decrypted by ngtcp2's own callback.
// - Keys: the 1-RTT secrets arrive through our GnuTLS secret hook and ngtcp2's key update
//   callback, which both give us the raw keys. ngtcp2 identifies a key by its cipher
//   context; a key whose context we were not handed (the first of each direction) is tied to
//   it the first time both give the same result for the same packet.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quic/endpoint.hpp"
#include "quic/packet_protection.hpp"
#include "quic/udp_io.hpp"

namespace quil::quic::detail {

struct ConnImpl;

struct KeyBinding {
  const void* handle = nullptr;  // ngtcp2's cipher context; nullptr until tied
  std::shared_ptr<PacketKey> key;
  std::uint64_t generation = 0;  // key phase = generation % 2
};

struct DirectionKeys {
  std::vector<KeyBinding> keys;
  KeyBinding* find(const void* handle);
  bool has_untied() const;
  void add(const void* handle, std::shared_ptr<PacketKey> key);
  void forget(const void* handle);
};

struct ConnOffload {
  explicit ConnOffload(std::shared_ptr<ProtectionPool> p) : pool(std::move(p)) {}
  std::shared_ptr<ProtectionPool> pool;
  DirectionKeys tx, rx;
  // The receive key the peer uses now and the highest packet number read with any key.
  std::shared_ptr<PacketKey> rx_current;
  std::uint64_t rx_generation = 0;
  std::uint64_t rx_largest = 0;
  std::uint64_t rx_planned = 0;  // the packet number the next planned opening expects
  bool rx_any = false;
  const void* rx_hp_handle = nullptr;
  // Index of the connection's own strand in every key's context slots (outside pool runs).
  std::size_t inline_worker() const { return pool->workers(); }
  std::size_t key_slots() const { return pool->workers() + 1; }

  // The 1-RTT keys from the TLS handshake (tx or rx).
  void install(bool tx_side, const ngtcp2_crypto_aead& aead, const std::uint8_t* key, const std::uint8_t* iv,
               const std::uint8_t* hp);
  // A key update's next keys and the cipher contexts ngtcp2 made for them.
  void update(const void* rx_handle, const std::uint8_t* rx_key, const std::uint8_t* rx_iv, const void* tx_handle,
              const std::uint8_t* tx_key, const std::uint8_t* tx_iv);
  void read_with(const KeyBinding& b, std::uint64_t packet_number);
};

// One packet whose protection is left to the pool.
// Runs of at most this many bytes of packets are protected on the connection's strand rather
// than on the pool: below it the hand-off to a pool thread and back takes longer than the
// protection itself, and every round trip of a short exchange (a handshake, a small file)
// would pay for two of them.
inline constexpr std::size_t kProtectHereBytes = 16 * 1024;
inline bool protect_here(std::size_t bytes) { return bytes <= kProtectHereBytes; }

struct SealJob {
  std::uint8_t* packet = nullptr;
  std::size_t hdlen = 0;
  std::size_t payload_len = 0;
  std::array<std::uint8_t, kNonceLen> nonce{};
  std::shared_ptr<PacketKey> key;
};

// Sealed runs of packets go to the socket from the pool's threads, in the order they were
// written, while the strand goes on writing the next ones. At most `max_batches` are under
// way; past that the endpoint's connections wait (as for a full socket buffer) until one is
// sent. Closing (on the strand, before the socket closes) drops what is not sent yet and
// waits for a send under way, so no thread touches the socket after it.
class TxPipeline : public std::enable_shared_from_this<TxPipeline> {
 public:
  struct Batch {
    std::vector<std::uint8_t> buf;
    std::size_t len = 0, seg = 0;
    sockaddr_storage to{};
    socklen_t tolen = 0;
    std::vector<SealJob> jobs;
    bool sealed = false;
  };
  TxPipeline(std::shared_ptr<ProtectionPool> pool, int fd, std::size_t max_batches, std::size_t batch_bytes,
             std::function<void()> on_room);
  // A free batch; null when max_batches are under way, unless `force` (the rest of a run the
  // strand has already written).
  std::unique_ptr<Batch> take(bool force);
  void give_back(std::unique_ptr<Batch> b);
  // Seals the batch on the pool and sends it in its turn (no more than kProtectHereBytes:
  // sealed here, on the caller's strand).
  void submit(std::unique_ptr<Batch> b);
  bool full();
  void close();

 private:
  void on_sealed(Batch* b);
  void send(Batch& b);

  std::shared_ptr<ProtectionPool> pool_;
  const int fd_;
  const std::size_t max_batches_, batch_bytes_;
  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::function<void()> on_room_;  // under mu_; cleared by close()
  std::deque<std::unique_ptr<Batch>> queue_;  // submitted, in order
  std::vector<std::unique_ptr<Batch>> free_;
  std::size_t out_ = 0;  // taken and not yet given back or sent
  bool sending_ = false, want_room_ = false, closed_ = false;
  UdpBatchSender sender_;  // used by the one thread sending at a time
};

struct TxBatch {
  ConnImpl* conn = nullptr;
  std::vector<SealJob> jobs;
  bool zero_next_mask = false;
  // Moves the recorded packets that start within [from, to) to `out`.
  void hand_over(const std::uint8_t* from, const std::uint8_t* to, std::vector<SealJob>& out);
  // The packet at [from, from + len) moved to `to`.
  void moved(const std::uint8_t* from, std::size_t len, std::uint8_t* to);
};

// A received short-header packet and what the pool made of it.
struct OpenJob {
  ConnImpl* conn = nullptr;
  const std::uint8_t* packet = nullptr;
  std::size_t len = 0;
  std::shared_ptr<PacketKey> key;
  std::uint64_t expected = 0;
  bool phase = false;
  bool opened = false;
  PacketKey::Opened result;
  std::uint8_t* plain = nullptr;
};

// What the pool did in this process (tests and the benchmark read it): short-header packets
// sealed / opened by the pool, and those ngtcp2's own callbacks protected or decrypted while
// the pool could have (a fallback).
struct OffloadCounts {
  std::atomic<std::uint64_t> sealed{0}, sealed_inline{0}, opened{0}, opened_inline{0};
};
OffloadCounts& offload_counts();

// Received rounds of datagrams whose short-header packets are opened on the pool's threads
// while the strand reads on; the strand hands each round to ngtcp2 once it is opened, in the
// order the rounds came. At most `max_rounds` are out at once (each holds its datagrams in
// its own receive buffers); past that the strand stops reading until one is given back.
class RxPipeline : public std::enable_shared_from_this<RxPipeline> {
 public:
  struct Datagram {
    const std::uint8_t* data;
    std::size_t len;
    const sockaddr* from;
    socklen_t fromlen;
    std::size_t job;  // index in jobs, or kNoJob
  };
  static constexpr std::size_t kNoJob = ~std::size_t{0};
  struct Round {
    UdpBatchReceiver receiver;
    std::vector<Datagram> datagrams;
    std::vector<OpenJob> jobs;
    std::vector<std::uint8_t> plain;
    bool ready = false;
  };
  RxPipeline(std::shared_ptr<ProtectionPool> pool, std::size_t max_rounds, std::function<void()> on_ready);
  // A round to receive into; null when all are out.
  std::shared_ptr<Round> take();
  bool has_free();
  // Opens the round's jobs on the pool (a round without jobs, or with no more than
  // kProtectHereBytes of them, is opened here and ready at once); on_ready runs (on a pool
  // thread) when it is.
  void submit(std::shared_ptr<Round> r);
  // The oldest round once it is ready; null while it is not (or none is out).
  std::shared_ptr<Round> next_ready();
  void give_back(std::shared_ptr<Round> r);
  // No more on_ready calls; rounds still being opened are dropped when done.
  void close();

 private:
  std::shared_ptr<ProtectionPool> pool_;
  const std::size_t max_rounds_;
  std::mutex mu_;
  std::function<void()> on_ready_;  // under mu_
  std::deque<std::shared_ptr<Round>> queue_;
  std::vector<std::shared_ptr<Round>> free_;
  std::size_t made_ = 0;
  bool closed_ = false;
};

// What tests (and nothing else) do to a connection from outside.
struct ConnectionAccess {
  // Starts a key update from this side, as a long-lived connection eventually must: gives
  // ngtcp2's answer (0 when started; an error while the previous update is not confirmed).
  static boost::asio::awaitable<int> initiate_key_update(const Connection& connection);
};

// Set on the strand's thread while ngtcp2 writes packets for flush() / reads the datagram of
// one OpenJob.
TxBatch*& current_tx_batch();
const OpenJob*& current_open_job();

// The crypto callbacks (ngtcp2's own where the pool has no part) and the GnuTLS secret hook.
int offload_encrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                       const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t* nonce,
                       std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen);
int offload_decrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                       const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
                       std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen);
int offload_hp_mask_cb(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
                       const std::uint8_t* sample);
int offload_update_key_cb(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                          ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv,
                          ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
                          const std::uint8_t* current_rx_secret, const std::uint8_t* current_tx_secret,
                          std::size_t secretlen, void* user_data);
void offload_delete_aead_ctx_cb(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* aead_ctx, void* user_data);
void offload_delete_cipher_ctx_cb(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* cipher_ctx, void* user_data);
// Installed on the TLS session after ngtcp2's own set-up (it replaces ngtcp2's hook, doing
// the same key installation and keeping the 1-RTT keys).
void hook_tls_secrets(void* gnutls_session);

}  // namespace quil::quic::detail
