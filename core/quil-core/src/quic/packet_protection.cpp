/*
 * Encrypts and decrypts QUIC packets and supplies the threads that do it in batches. A key is
 * checked once in make(); seal() then encrypts the payload before masking the header, while open()
 * unmasks a copy of the header, rebuilds the packet number and nonce, and decrypts last. Pool
 * threads take work from two sources under one mutex: batches whose caller is waiting, then posted
 * tasks. The worker index joins the two halves: the pool gives a distinct one to each thread and
 * each concurrent run() caller, and the key uses it to pick a cipher context that no lock guards.
 */
#include "quic/packet_protection.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/crypto.h>
#include <nettle/aes.h>
#include <nettle/chacha.h>

#include <chrono>
#include <cstring>
#include <map>

namespace quil::quic::detail {

std::optional<Aead> aead_from_gnutls(int gnutls_cipher) {
  switch (gnutls_cipher) {
    case GNUTLS_CIPHER_AES_128_GCM: return Aead::Aes128Gcm;
    case GNUTLS_CIPHER_AES_256_GCM: return Aead::Aes256Gcm;
    case GNUTLS_CIPHER_CHACHA20_POLY1305: return Aead::Chacha20Poly1305;
    default: return std::nullopt;
  }
}

std::size_t key_length(Aead a) { return a == Aead::Aes128Gcm ? 16 : 32; }

// Puts the truncated bytes into the window that holds `expected`, then moves one window up or down
// if that lands more than half a window away. With one byte, expected 0x2FE and truncated 0x03
// give candidate 0x203, which is too low, so the result is 0x303. `truncated` must fit in nbytes
// bytes, and nbytes must stay below 8 for the shift to be defined.
std::uint64_t decode_packet_number(std::uint64_t expected, std::uint64_t truncated, std::size_t nbytes) {
  const std::uint64_t win = std::uint64_t{1} << (8 * nbytes);
  const std::uint64_t hwin = win / 2;
  const std::uint64_t mask = win - 1;
  const std::uint64_t candidate = (expected & ~mask) | truncated;
  // The second test keeps the result below 2^62, the limit of QUIC packet numbers.
  if (candidate + hwin <= expected && candidate < (std::uint64_t{1} << 62) - win) return candidate + win;
  // The test against win prevents unsigned wrap-around near zero: expected 0 with the single byte
  // 0xFE stays 254 instead of going negative.
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

// ---- Keys ---------------------------------------------------------------------------------

struct PacketKey::Contexts {
  gnutls_aead_cipher_hd_t aead = nullptr;
  ~Contexts() {
    if (aead) gnutls_aead_cipher_deinit(aead);
  }
};

// Header protection: one AES block, or ChaCha20's key stream, of the sample. The nettle
// contexts are only read once keyed, so every thread shares them.
struct PacketKey::HeaderKey {
  aes128_ctx aes128{};
  aes256_ctx aes256{};
  chacha_ctx chacha{};
};

namespace {

gnutls_cipher_algorithm_t gnutls_aead(Aead a) {
  switch (a) {
    case Aead::Aes128Gcm: return GNUTLS_CIPHER_AES_128_GCM;
    case Aead::Aes256Gcm: return GNUTLS_CIPHER_AES_256_GCM;
    case Aead::Chacha20Poly1305: return GNUTLS_CIPHER_CHACHA20_POLY1305;
  }
  return GNUTLS_CIPHER_UNKNOWN;
}

}  // namespace

PacketKey::PacketKey(Aead aead, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                     std::span<const std::uint8_t> hp_key, std::size_t workers)
    : aead_(aead),
      key_(key.begin(), key.end()),
      iv_(iv.begin(), iv.end()),
      hp_(hp_key.begin(), hp_key.end()),
      workers_(workers),
      hk_(std::make_unique<HeaderKey>()),
      ctx_(workers) {
  // Only the member for this suite is keyed, and it happens here, before the object can be shared,
  // so header_mask() needs no lock. The nettle calls read a fixed number of bytes through a bare
  // pointer and rely on the length check in make().
  switch (aead_) {
    case Aead::Aes128Gcm: aes128_set_encrypt_key(&hk_->aes128, hp_.data()); break;
    case Aead::Aes256Gcm: aes256_set_encrypt_key(&hk_->aes256, hp_.data()); break;
    case Aead::Chacha20Poly1305: chacha_set_key(&hk_->chacha, hp_.data()); break;
  }
}

PacketKey::~PacketKey() = default;

std::shared_ptr<PacketKey> PacketKey::make(Aead aead, std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> iv,
                                           std::span<const std::uint8_t> hp_key, std::size_t workers) {
  if (key.size() != key_length(aead) || hp_key.size() != key_length(aead) || iv.size() != kNonceLen ||
      workers == 0)
    return nullptr;
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<PacketKey>(new PacketKey(aead, key, iv, hp_key, workers));
}

// The new key starts with empty context slots, so packets still using the old key are not
// disturbed and each worker sets up its context again on first use.
std::shared_ptr<PacketKey> PacketKey::next(std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> iv) const {
  return make(aead_, key, iv, hp_, workers_);
}

// Creates the worker's context on first use. There is no lock, so two threads must not use the
// same index at the same time. A failed set-up leaves the slot empty, and the next call tries
// again.
PacketKey::Contexts* PacketKey::contexts(std::size_t worker) const {
  if (worker >= ctx_.size()) return nullptr;
  auto& slot = ctx_[worker];
  if (!slot) {
    auto c = std::make_unique<Contexts>();
    gnutls_datum_t k{const_cast<unsigned char*>(key_.data()), static_cast<unsigned>(key_.size())};
    if (gnutls_aead_cipher_init(&c->aead, gnutls_aead(aead_), &k) < 0) {
      // Cleared so that the destructor of `c` does not release a handle that was never set up.
      c->aead = nullptr;
      return nullptr;
    }
    slot = std::move(c);
  }
  return slot.get();
}

// GnuTLS takes ciphertext and tag as one contiguous run, so `tag` is only compared with the place
// where it has to be and is never read or written through.
bool PacketKey::aead_run(std::size_t worker, bool encrypt, const std::uint8_t* nonce, const std::uint8_t* aad,
                         std::size_t aadlen, const std::uint8_t* in, std::size_t len, std::uint8_t* out,
                         std::uint8_t* tag) const {
  Contexts* c = contexts(worker);
  if (!c) return false;
  if (encrypt) {
    // In place, as ngtcp2's own callback does it; the tag follows the ciphertext.
    if (tag != out + len) return false;
    std::size_t outl = len + kTagLen;
    return gnutls_aead_cipher_encrypt(c->aead, nonce, kNonceLen, aad, aadlen, kTagLen, in, len, out, &outl) == 0;
  }
  if (tag != in + len) return false;
  std::size_t outl = len;
  return gnutls_aead_cipher_decrypt(c->aead, nonce, kNonceLen, aad, aadlen, kTagLen, in, len + kTagLen, out,
                                    &outl) == 0;
}

bool PacketKey::header_mask(std::size_t, const std::uint8_t* sample, std::uint8_t* mask) const {
  switch (aead_) {
    case Aead::Aes128Gcm: aes128_encrypt(&hk_->aes128, kMaskLen, mask, sample); return true;
    case Aead::Aes256Gcm: aes256_encrypt(&hk_->aes256, kMaskLen, mask, sample); return true;
    case Aead::Chacha20Poly1305: {
      // The sample is ChaCha20's 32-bit block counter (little-endian) and 96-bit nonce.
      chacha_ctx c = hk_->chacha;
      chacha_set_nonce96(&c, sample + 4);  // resets the counter: the counter comes after
      chacha_set_counter32(&c, sample);
      std::memset(mask, 0, kMaskLen);
      // Encrypting zeros leaves the bare key stream, which is the mask.
      chacha_crypt32(&c, kMaskLen, mask, mask);
      return true;
    }
  }
  return false;
}

bool PacketKey::encrypt_payload(std::size_t worker, const std::uint8_t* nonce, std::uint8_t* packet,
                                std::size_t hdlen, std::size_t payload_len) const {
  std::uint8_t* payload = packet + hdlen;
  return aead_run(worker, true, nonce, packet, hdlen, payload, payload_len, payload, payload + payload_len);
}

bool PacketKey::seal(std::size_t worker, std::uint8_t* packet, std::size_t hdlen, std::size_t payload_len,
                     const std::uint8_t* nonce) const {
  if (hdlen == 0) return false;
  // Read now, because the masking below changes these two bits.
  const std::size_t pnlen = (packet[0] & 0x03u) + 1;
  // The sample starts 4 bytes after the packet number's start, whatever its length.
  if (hdlen < pnlen + 1 || pnlen + payload_len + kTagLen < 4 + kMaskLen) return false;
  // Encryption comes first for two reasons: the header is authenticated in its unmasked form, and
  // the mask is computed from the ciphertext.
  if (!encrypt_payload(worker, nonce, packet, hdlen, payload_len)) return false;
  const std::size_t pn_offset = hdlen - pnlen;
  std::uint8_t mask[kMaskLen];
  if (!header_mask(worker, packet + pn_offset + 4, mask)) return false;
  packet[0] ^= static_cast<std::uint8_t>(mask[0] & ((packet[0] & 0x80u) ? 0x0fu : 0x1fu));
  for (std::size_t i = 0; i < pnlen; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return true;
}

// A true result means only that the header was read; callers must check out.authentic before using
// `plain`.
bool PacketKey::open(std::size_t worker, const std::uint8_t* packet, std::size_t len, std::size_t dcid_len,
                     std::uint64_t expected, bool phase, Opened& out, std::uint8_t* plain) const {
  const std::size_t pn_offset = 1 + dcid_len;
  // With an 8-byte connection id the packet needs 9 + 4 + 16 = 29 bytes. The limit of 20 on
  // dcid_len also keeps the header within `aad`.
  if (len < pn_offset + 4 + kMaskLen || (packet[0] & 0x80u) != 0 || dcid_len > 20) return false;
  if (!header_mask(worker, packet + pn_offset + 4, out.mask.data())) return false;
  std::uint8_t aad[1 + 20 + 4];
  const std::uint8_t first = static_cast<std::uint8_t>(packet[0] ^ (out.mask[0] & 0x1fu));
  const std::size_t pnlen = (first & 0x03u) + 1;
  const std::size_t hdlen = pn_offset + pnlen;
  if (len < hdlen + kTagLen) return false;
  std::memcpy(aad, packet, hdlen);
  aad[0] = first;
  std::uint64_t truncated = 0;
  for (std::size_t i = 0; i < pnlen; ++i) {
    aad[pn_offset + i] = static_cast<std::uint8_t>(packet[pn_offset + i] ^ out.mask[1 + i]);
    truncated = (truncated << 8) | aad[pn_offset + i];
  }
  out.header_len = hdlen;
  out.key_phase = (first & 0x04u) != 0;
  out.packet_number = decode_packet_number(expected, truncated, pnlen);
  std::memcpy(out.nonce.data(), iv_.data(), kNonceLen);
  // The packet number is XORed big-endian into the last 8 bytes of the IV: 0x0102 changes byte 11
  // by 0x02 and byte 10 by 0x01.
  for (std::size_t i = 0; i < 8; ++i)
    out.nonce[kNonceLen - 1 - i] ^= static_cast<std::uint8_t>(out.packet_number >> (8 * i));
  out.authentic = false;
  // Header protection keeps its key across key updates, so the fields above are still meaningful
  // here, but this AEAD key belongs to the other phase.
  if (out.key_phase != phase) return true;
  const std::size_t clen = len - hdlen - kTagLen;
  out.authentic = aead_run(worker, false, out.nonce.data(), aad, hdlen, packet + hdlen, clen, plain,
                           const_cast<std::uint8_t*>(packet + hdlen + clen));
  return true;
}

// ---- Pool ---------------------------------------------------------------------------------

namespace {
// Spinning threads share the core (or its sibling) with the strands they wait for: the hint
// lets the other thread run on while one spins.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

std::shared_ptr<ProtectionPool> ProtectionPool::shared(std::size_t threads) {
  // Kept for the whole process, and never destroyed: the pipelines' tasks hold their pipeline,
  // and a pipeline its pool, so the last user of a pool could otherwise be one of the pool's
  // own threads, which cannot join itself. That includes the exit of a process that still has
  // a connection open: destroying this map there would leave such a pipeline the last holder.
  static std::mutex mu;
  static auto* pools = new std::map<std::size_t, std::shared_ptr<ProtectionPool>>;
  std::lock_guard<std::mutex> g(mu);
  auto& p = (*pools)[threads];
  if (!p) p = std::make_shared<ProtectionPool>(threads);
  return p;
}

ProtectionPool::ProtectionPool(std::size_t threads) {
  threads_.reserve(threads);
  // Started from the body, when the mutex and queues that thread_main() uses are already
  // constructed.
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { thread_main(i); });
}

// Threads finish the work they are in, but tasks still queued are dropped, since stop_ is tested
// before the queue.
ProtectionPool::~ProtectionPool() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

// Threads claim chunks until none are left: with n = 10 and chunk = 4 they get 0-3, 4-7 and 8-9.
// The release on `done` pairs with the acquire in run_erased(), so the caller sees everything the
// calls wrote.
void ProtectionPool::work_on(Job& job, std::size_t worker) {
  for (;;) {
    const std::size_t first = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
    if (first >= job.n) return;
    const std::size_t last = std::min(job.n, first + job.chunk);
    for (std::size_t i = first; i < last; ++i) job.call(job.fn, worker, i);
    job.done.fetch_add(last - first, std::memory_order_release);
  }
}

void ProtectionPool::post(std::function<void(std::size_t worker)> task) {
  {
    std::lock_guard<std::mutex> g(mu_);
    tasks_.push_back(std::move(task));
    generation_.fetch_add(1, std::memory_order_release);
    // No wake-up is lost: a thread has to take mu_ and look at the queue before it can sleep.
    if (sleepers_ == 0) return;  // a spinning thread takes it
  }
  cv_.notify_one();
}

void ProtectionPool::thread_main(std::size_t worker) {
  // The generation at which this thread last found nothing to do. It is left alone after taking
  // work, so the thread looks for more without spinning first.
  std::uint64_t seen = 0;
  for (;;) {
    // Batches come every few tens of microseconds while data flows: a short spin saves the
    // wake-up that would cost about as much as the batch.
    const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (generation_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < spin_until) {
      cpu_relax();
    }
    Job* job = nullptr;
    std::function<void(std::size_t)> task;
    {
      std::unique_lock<std::mutex> lk(mu_);
      ++sleepers_;
      cv_.wait(lk, [&] {
        if (stop_) return true;
        // A caller waits for its batch: that comes before queued work.
        for (Job* j : jobs_)
          if (j->next.load(std::memory_order_relaxed) < j->n) {
            job = j;
            return true;
          }
        if (!tasks_.empty()) return true;
        seen = generation_.load(std::memory_order_acquire);
        return false;
      });
      --sleepers_;
      if (stop_) return;
      if (job) {
        // Counted while mu_ is held, so the caller cannot remove the job from jobs_ and miss this
        // user.
        job->users.fetch_add(1, std::memory_order_relaxed);
      } else {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
    }
    if (job) {
      work_on(*job, worker);
      // Must be the last access to the job, which lives on the caller's stack and may be gone
      // right after.
      job->users.fetch_sub(1, std::memory_order_release);
    } else {
      task(worker);
    }
  }
}

void ProtectionPool::run_erased(std::size_t n, void (*call)(void*, std::size_t, std::size_t), void* fn) {
  std::size_t slot = 0;
  {
    std::unique_lock<std::mutex> lk(mu_);
    slot_cv_.wait(lk, [&] {
      for (std::size_t i = 0; i < kMaxCallers; ++i)
        if (!caller_slot_[i]) return true;
      return false;
    });
    while (caller_slot_[slot]) ++slot;
    caller_slot_[slot] = true;
  }
  // Caller indices follow those of the threads: with 2 threads they are 2 to 5.
  const std::size_t me = threads_.size() + slot;
  Job job;
  job.call = call;
  job.fn = fn;
  job.n = n;
  const std::size_t parts = (threads_.size() + 1) * 2;
  // About two chunks per participant evens out uneven progress: 3 threads and n = 64 give 8 parts
  // of 8.
  job.chunk = std::max<std::size_t>(1, n / parts);
  bool wake = false;
  // Smaller batches are done by the caller alone, without waking anyone.
  if (!threads_.empty() && n >= 4) {
    {
      std::lock_guard<std::mutex> g(mu_);
      jobs_.push_back(&job);
      generation_.fetch_add(1, std::memory_order_release);
      wake = sleepers_ > 0;
    }
    if (wake) cv_.notify_all();
  }
  work_on(job, me);
  while (job.done.load(std::memory_order_acquire) < n) {
    cpu_relax();
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), &job), jobs_.end());
    // Released only after the caller's own share is done, because the next caller to get this slot
    // uses the same cipher contexts.
    caller_slot_[slot] = false;
  }
  slot_cv_.notify_one();
  // A thread that picked the job up may still be on its way out of it.
  while (job.users.load(std::memory_order_acquire) != 0) {
    cpu_relax();
  }
}

}  // namespace quil::quic::detail
