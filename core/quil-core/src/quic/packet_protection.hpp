// Internal to the quic module: protection of 1-RTT (short header) packets away from ngtcp2's
// per-packet callbacks, so that a whole batch of packets can be sealed before it goes to the
// socket, or opened before ngtcp2 reads it, on several threads at once.
//
// - PacketKey: one direction's AEAD key and IV of one key phase, with the connection's
//   header-protection key (which key updates keep). Immutable once made and shared between
//   threads; every worker keeps its own cipher contexts inside it (slot = worker index), so
//   no two threads ever share a context.
// - seal() completes a packet ngtcp2 has laid out unprotected: the payload is encrypted in
//   place with its tag after it, then the header protection is applied. open() reads a
//   received packet without changing it: the header mask, packet number, key phase, nonce and
//   the plaintext (into a separate buffer, so that a wrong guess can still be decrypted
//   again by ngtcp2).
// - ProtectionPool: a few threads taking posted tasks, and fork-join batches in which the
//   caller works too. Several callers (a task per received round, of several endpoints) may
//   run batches at once.
// Suites: AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305 (every TLS 1.3 suite but CCM, which
// stays on the synchronous path).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace quil::quic::detail {

enum class Aead { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };

inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kMaskLen = 16;

// The suite of a GnuTLS cipher algorithm number (what ngtcp2's GnuTLS back end keeps as the
// AEAD's native handle); nullopt for one the pool does not do.
std::optional<Aead> aead_from_gnutls(int gnutls_cipher);
std::size_t key_length(Aead a);

// The full packet number nearest to `expected` whose low `nbytes` bytes are `truncated`.
std::uint64_t decode_packet_number(std::uint64_t expected, std::uint64_t truncated, std::size_t nbytes);

class PacketKey {
 public:
  // nullptr when the key lengths do not fit the suite. `workers`: the highest worker index
  // + 1 that will use the key.
  static std::shared_ptr<PacketKey> make(Aead aead, std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> iv,
                                         std::span<const std::uint8_t> hp_key, std::size_t workers);
  ~PacketKey();
  PacketKey(const PacketKey&) = delete;
  PacketKey& operator=(const PacketKey&) = delete;

  // A copy with another AEAD key and IV (a key update) and the same header-protection key.
  std::shared_ptr<PacketKey> next(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) const;

  // `packet` holds the unprotected header (hdlen bytes, packet number last) followed by
  // payload_len bytes of plaintext and room for the tag. False on a cipher failure.
  bool seal(std::size_t worker, std::uint8_t* packet, std::size_t hdlen, std::size_t payload_len,
            const std::uint8_t* nonce) const;

  struct Opened {
    std::array<std::uint8_t, kMaskLen> mask{};
    std::array<std::uint8_t, kNonceLen> nonce{};
    std::uint64_t packet_number = 0;
    std::size_t header_len = 0;  // with the packet number
    bool key_phase = false;
    bool authentic = false;  // the tag checked out with this key
  };
  // Opens a short-header packet of `len` bytes whose destination connection id is `dcid_len`
  // bytes; `expected` is the packet number expected next. The plaintext goes to `plain`
  // (room for len bytes). When the packet's key phase is not `phase`, only the header is
  // read (authentic stays false). False when the packet is too short to be one.
  bool open(std::size_t worker, const std::uint8_t* packet, std::size_t len, std::size_t dcid_len,
            std::uint64_t expected, bool phase, Opened& out, std::uint8_t* plain) const;

  // The AEAD step of seal() alone: `packet` holds hdlen header bytes (the associated data)
  // and payload_len bytes of plaintext, encrypted in place with the tag after them.
  bool encrypt_payload(std::size_t worker, const std::uint8_t* nonce, std::uint8_t* packet, std::size_t hdlen,
                       std::size_t payload_len) const;

  // The header-protection mask of a sample (16 bytes).
  bool header_mask(std::size_t worker, const std::uint8_t* sample, std::uint8_t* mask) const;

  Aead aead() const { return aead_; }
  const std::vector<std::uint8_t>& iv() const { return iv_; }

 private:
  struct Contexts;
  struct HeaderKey;
  PacketKey(Aead aead, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
            std::span<const std::uint8_t> hp_key, std::size_t workers);
  Contexts* contexts(std::size_t worker) const;
  bool aead_run(std::size_t worker, bool encrypt, const std::uint8_t* nonce, const std::uint8_t* aad,
                std::size_t aadlen, const std::uint8_t* in, std::size_t len, std::uint8_t* out,
                std::uint8_t* tag) const;

  Aead aead_;
  std::vector<std::uint8_t> key_, iv_, hp_;
  std::size_t workers_;
  std::unique_ptr<HeaderKey> hk_;
  // Slot i is made and used by worker i only.
  mutable std::vector<std::unique_ptr<Contexts>> ctx_;
};

class ProtectionPool {
 public:
  // A pool of `threads` threads shared by every endpoint that asks for the same number; it
  // lasts as long as the process.
  static std::shared_ptr<ProtectionPool> shared(std::size_t threads);
  explicit ProtectionPool(std::size_t threads);
  ~ProtectionPool();
  ProtectionPool(const ProtectionPool&) = delete;
  ProtectionPool& operator=(const ProtectionPool&) = delete;

  // Worker indices run from 0 to workers() - 1; callers of run() have their own indices
  // above those of the threads (up to kMaxCallers at once).
  static constexpr std::size_t kMaxCallers = 4;
  std::size_t workers() const { return threads_.size() + kMaxCallers; }
  std::size_t threads() const { return threads_.size(); }

  // Calls fn(worker, i) for every i in [0, n), spread over the pool's threads and the calling
  // thread; returns when all are done. fn must not throw.
  // Runs task(worker) on one of the pool's threads (worker < its thread count), after the
  // tasks posted before it have started. The pool must have threads.
  void post(std::function<void(std::size_t worker)> task);

  template <typename F>
  void run(std::size_t n, F&& fn) {
    if (n == 0) return;
    struct Thunk {
      static void call(void* f, std::size_t worker, std::size_t i) { (*static_cast<F*>(f))(worker, i); }
    };
    run_erased(n, &Thunk::call, static_cast<void*>(&fn));
  }

 private:
  struct Job {
    void (*call)(void*, std::size_t, std::size_t) = nullptr;
    void* fn = nullptr;
    std::size_t n = 0;
    std::size_t chunk = 1;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> users{0};  // pool threads inside the job
  };
  void run_erased(std::size_t n, void (*call)(void*, std::size_t, std::size_t), void* fn);
  static void work_on(Job& job, std::size_t worker);
  void thread_main(std::size_t worker);

  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job*> jobs_;  // being run; under mu_
  std::deque<std::function<void(std::size_t)>> tasks_;  // under mu_
  std::array<bool, kMaxCallers> caller_slot_{};
  std::condition_variable slot_cv_;
  std::atomic<std::uint64_t> generation_{0};
  std::size_t sleepers_ = 0;  // threads in (or entering) the wait; under mu_
  bool stop_ = false;
};

}  // namespace quil::quic::detail
