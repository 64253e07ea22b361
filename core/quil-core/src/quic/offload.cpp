// The crypto callbacks and key bookkeeping behind batched 1-RTT protection (see offload.hpp).
#include "quic/offload.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <poll.h>

#include <cstring>

#include "quic/endpoint_internal.hpp"

namespace quil::quic::detail {

namespace {

// Bindings held per direction. Once generation 4 is added, generation 0 is dropped and 1 to 4
// remain.
constexpr std::size_t kKeysKept = 4;

// Returns null both without a connection and for a connection without offload, so callers need a
// single test.
ConnOffload* offload_of(void* user_data) {
  auto* c = static_cast<ConnImpl*>(user_data);
  return c ? c->offload.get() : nullptr;
}

// Undoes the nonce construction, in which the packet number is XORed into the last eight bytes of
// the IV: if only the last byte differs, 0x53 against 0x51, the number is 2.
std::uint64_t packet_number_of(const std::uint8_t* nonce, const std::vector<std::uint8_t>& iv) {
  std::uint64_t pn = 0;
  for (std::size_t i = kNonceLen - 8; i < kNonceLen; ++i) pn = (pn << 8) | static_cast<std::uint8_t>(nonce[i] ^ iv[i]);
  return pn;
}

}  // namespace

OffloadCounts& offload_counts() {
  static OffloadCounts counts;
  return counts;
}

// Returned by reference so that the code around an ngtcp2 call can set and clear it, as the
// encrypt callback has no argument for a batch. While it is null, the value each thread starts
// with, offload_encrypt_cb encrypts at once.
TxBatch*& current_tx_batch() {
  thread_local TxBatch* batch = nullptr;
  return batch;
}

// The receiving counterpart: the job must be set on the same thread that runs the ngtcp2
// callbacks, or they will not see it.
const OpenJob*& current_open_job() {
  thread_local const OpenJob* job = nullptr;
  return job;
}

// ---- Keys ---------------------------------------------------------------------------------

KeyBinding* DirectionKeys::find(const void* handle) {
  // A null handle marks a key not yet tied to an ngtcp2 context, so a null lookup must not match
  // one.
  if (!handle) return nullptr;
  for (auto& k : keys)
    if (k.handle == handle) return &k;
  return nullptr;
}

bool DirectionKeys::has_untied() const {
  for (const auto& k : keys)
    if (!k.handle) return true;
  return false;
}

// Numbering continues from the newest entry, so dropping the oldest does not disturb it. The erase
// may remove the very binding that an earlier find returned.
void DirectionKeys::add(const void* handle, std::shared_ptr<PacketKey> key) {
  std::uint64_t generation = keys.empty() ? 0 : keys.back().generation + 1;
  keys.push_back(KeyBinding{handle, std::move(key), generation});
  if (keys.size() > kKeysKept) keys.erase(keys.begin());
}

void DirectionKeys::forget(const void* handle) {
  // The context goes away; its address may come back for another key.
  for (auto& k : keys)
    if (k.handle == handle) k.handle = nullptr, k.key.reset();
  // Only the binding goes. A SealJob already queued has its own share of the key and can still be
  // sealed.
  std::erase_if(keys, [](const KeyBinding& k) { return !k.key; });
}

// Starts a direction afresh with its first 1-RTT key. The key goes in untied, because the
// context's address is not known here; the encrypt and decrypt callbacks tie it later by comparing
// results. On an early return the list is left as it was, and while it is empty update adds
// nothing and packets stay with ngtcp2.
void ConnOffload::install(bool tx_side, const ngtcp2_crypto_aead& aead, const std::uint8_t* key,
                          const std::uint8_t* iv, const std::uint8_t* hp) {
  // The native handle carries the GnuTLS cipher number itself, cast to a pointer, so it is cast
  // back and not dereferenced.
  auto kind = aead_from_gnutls(static_cast<int>(reinterpret_cast<std::intptr_t>(aead.native_handle)));
  if (!kind || ngtcp2_crypto_packet_protection_ivlen(&aead) != kNonceLen ||
      ngtcp2_crypto_aead_keylen(&aead) != key_length(*kind))
    return;  // this suite stays with ngtcp2
  const std::size_t klen = key_length(*kind);
  auto k = PacketKey::make(*kind, {key, klen}, {iv, kNonceLen}, {hp, klen}, key_slots());
  if (!k) return;
  auto& dir = tx_side ? tx : rx;
  dir.keys.clear();
  dir.add(nullptr, k);
  if (!tx_side) {
    rx_current = k;
    rx_generation = 0;
  }
}

// Here the context handles are known, so the new keys are tied from the start. Only key and IV are
// passed to next, since a QUIC key update leaves the header protection key unchanged. If one
// direction yields no key, the other still gets its own.
void ConnOffload::update(const void* rx_handle, const std::uint8_t* rx_key, const std::uint8_t* rx_iv,
                         const void* tx_handle, const std::uint8_t* tx_key, const std::uint8_t* tx_iv) {
  auto next_of = [](DirectionKeys& dir, const void* handle, const std::uint8_t* key, const std::uint8_t* iv) {
    if (dir.keys.empty()) return;
    const PacketKey& last = *dir.keys.back().key;
    auto k = last.next({key, key_length(last.aead())}, {iv, kNonceLen});
    if (k) dir.add(handle, std::move(k));
  };
  next_of(rx, rx_handle, rx_key, rx_iv);
  next_of(tx, tx_handle, tx_key, tx_iv);
}

// Only a packet newer than all before it can move the current key. With 100 as the largest and
// generation 1 current, a late packet 95 under generation 0 changes nothing, while packet 101
// under generation 2 switches.
void ConnOffload::read_with(const KeyBinding& b, std::uint64_t packet_number) {
  if (!rx_any || packet_number > rx_largest) {
    rx_largest = packet_number;
    rx_any = true;
    // ngtcp2 moved to this key (a key update) once a newer packet opened with it.
    if (b.generation > rx_generation || !rx_current) {
      rx_current = b.key;
      rx_generation = b.generation;
    }
  }
}

// ---- Sending ------------------------------------------------------------------------------

void TxBatch::hand_over(const std::uint8_t* from, const std::uint8_t* to, std::vector<SealJob>& out) {
  // Counts matching jobs from the front and stops at the first one outside [from, to), so jobs
  // must lie in the order their packets were written.
  std::size_t n = 0;
  while (n < jobs.size() && jobs[n].packet >= from && jobs[n].packet < to) ++n;
  out.insert(out.end(), std::make_move_iterator(jobs.begin()),
             std::make_move_iterator(jobs.begin() + static_cast<std::ptrdiff_t>(n)));
  jobs.erase(jobs.begin(), jobs.begin() + static_cast<std::ptrdiff_t>(n));
}

// ---- Sending pipeline ---------------------------------------------------------------------

TxPipeline::TxPipeline(std::shared_ptr<ProtectionPool> pool, int fd, std::size_t max_batches,
                       std::size_t batch_bytes, std::function<void()> on_room)
    : pool_(std::move(pool)),
      fd_(fd),
      max_batches_(max_batches),
      batch_bytes_(batch_bytes),
      on_room_(std::move(on_room)) {}

// A batch counts as out until it has been sent or given back. force passes the limit but not a
// closed pipeline. A refusal for lack of room sets want_room_, which makes on_sealed call on_room_
// later.
std::unique_ptr<TxPipeline::Batch> TxPipeline::take(bool force) {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_ || (!force && out_ >= max_batches_)) {
    want_room_ = !closed_;
    return nullptr;
  }
  ++out_;
  std::unique_ptr<Batch> b;
  if (!free_.empty()) {
    b = std::move(free_.back());
    free_.pop_back();
  } else {
    b = std::make_unique<Batch>();
    b->buf.resize(batch_bytes_);
  }
  b->len = b->seg = 0;
  b->jobs.clear();
  b->sealed = false;
  return b;
}

// For a batch that was taken but not submitted; submitted ones return to free_ through on_sealed.
void TxPipeline::give_back(std::unique_ptr<Batch> b) {
  std::lock_guard<std::mutex> g(mu_);
  --out_;
  free_.push_back(std::move(b));
}

// A true answer also asks for the on_room_ call. A closed pipeline says false, as no room would
// ever be announced; take then returns null.
bool TxPipeline::full() {
  std::lock_guard<std::mutex> g(mu_);
  if (out_ < max_batches_ || closed_) return false;
  want_room_ = true;
  return true;
}

void TxPipeline::submit(std::unique_ptr<Batch> b) {
  Batch* raw = b.get();
  {
    // Queued before it is sealed, so that the queue keeps the order of submission whichever worker
    // finishes first. The raw pointer stays valid because unsealed batches are not removed from
    // the queue.
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(std::move(b));
  }
  if (protect_here(raw->len)) {
    // A few packets (a handshake's, a small transfer's, acknowledgements): sealed on the
    // strand, in its own key slot. Two thread hand-offs would cost more than the sealing.
    for (auto& j : raw->jobs) (void)j.key->seal(pool_->workers(), j.packet, j.hdlen, j.payload_len, j.nonce.data());
    offload_counts().sealed.fetch_add(raw->jobs.size(), std::memory_order_relaxed);
    raw->jobs.clear();
    on_sealed(raw);
    return;
  }
  // self keeps the pipeline alive until the worker is done; the batch itself still belongs to
  // queue_.
  pool_->post([self = shared_from_this(), raw](std::size_t worker) {
    for (auto& j : raw->jobs)
      // A cipher failure leaves a packet the peer drops: loss, which the transport recovers.
      (void)j.key->seal(worker, j.packet, j.hdlen, j.payload_len, j.nonce.data());
    offload_counts().sealed.fetch_add(raw->jobs.size(), std::memory_order_relaxed);
    raw->jobs.clear();  // the keys may go now
    self->on_sealed(raw);
  });
}

// Sends from the front only, to keep the submission order. If the second batch is sealed before
// the first, nothing is sent yet; the thread that finishes the first then sends both.
void TxPipeline::on_sealed(Batch* b) {
  std::unique_lock<std::mutex> lk(mu_);
  b->sealed = true;
  if (sending_) return;  // the thread sending now sends this one too, in its turn
  sending_ = true;
  while (!closed_ && !queue_.empty() && queue_.front()->sealed) {
    auto front = std::move(queue_.front());
    queue_.pop_front();
    // Sending may wait on the socket, so mu_ is released for take and submit. sending_ still keeps
    // other threads out, which leaves sender_ to one thread at a time.
    lk.unlock();
    send(*front);
    lk.lock();
    --out_;
    free_.push_back(std::move(front));
  }
  sending_ = false;
  // on_room_ runs with mu_ held, so it must not call take, full or submit directly: the mutex is
  // not recursive. In return, close can clear it under mu_ and be sure that no call follows.
  if (want_room_ && out_ < max_batches_ && on_room_) {
    want_room_ = false;
    on_room_();
  }
  idle_cv_.notify_all();
}

void TxPipeline::send(Batch& b) {
  std::size_t off = 0;
  for (;;) {
    std::size_t sent = 0;
    if (sender_.send(fd_, b.buf.data() + off, b.len - off, b.seg, reinterpret_cast<const sockaddr*>(&b.to),
                     b.tolen, sent) == UdpBatchSender::Status::Sent)
      return;
    // The next try resumes after what was accepted: with 4800 of 12000 bytes taken, it starts at
    // offset 4800.
    off += sent;
    // The socket buffer is full: wait for room, a little at a time so that a close is seen.
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 10);
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
  }
}

// closed_ is set before the wait, so a thread in send sees it after its current poll of at most 10
// ms. Once the wait ends, no thread is sending on fd_ and none will start.
void TxPipeline::close() {
  std::unique_lock<std::mutex> lk(mu_);
  closed_ = true;
  on_room_ = nullptr;
  idle_cv_.wait(lk, [&] { return !sending_; });
  // Batches still being sealed come back through on_sealed, which now drops them.
  for (auto& b : queue_)
    if (b->sealed) --out_;
  // Unsealed batches have to stay in the queue, because a worker still holds a raw pointer to
  // each.
  std::erase_if(queue_, [](const std::unique_ptr<Batch>& b) { return b->sealed; });
}

// Follows packet bytes that were copied elsewhere: with from at 1000 and to at 5000, a packet at
// 1200 becomes 5200. Without this the sealing would write to the old place.
void TxBatch::moved(const std::uint8_t* from, std::size_t len, std::uint8_t* to) {
  for (auto& j : jobs)
    if (j.packet >= from && j.packet < from + len) j.packet = to + (j.packet - from);
}

// Defers the sealing of a short-header packet: it records a SealJob and reports success while dest
// still holds plaintext, so the batch must be sealed before it is sent. Long headers, and payloads
// that do not directly follow their header in memory, are encrypted by ngtcp2 at once, since a job
// describes header and payload as one run.
int offload_encrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                       const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t* nonce,
                       std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
  TxBatch* batch = current_tx_batch();
  if (!batch || aadlen == 0 || (aad[0] & 0x80u) != 0 || aad + aadlen != dest || noncelen != kNonceLen ||
      !batch->conn->offload)
    return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
  ConnOffload& o = *batch->conn->offload;
  KeyBinding* b = o.tx.find(aead_ctx->native_handle);
  if (!b) {
    offload_counts().sealed_inline.fetch_add(1, std::memory_order_relaxed);
    if (!o.tx.has_untied())
      return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
    // Which of our keys is this context's: both encrypt the same packet once.
    std::vector<std::uint8_t> header(aad, aad + aadlen);
    // Copied before ngtcp2 encrypts, because plaintext and dest may be the same buffer.
    std::vector<std::uint8_t> ours(plaintextlen + kTagLen);
    std::memcpy(ours.data(), plaintext, plaintextlen);
    int rv = ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
    if (rv != 0) return rv;
    for (auto& k : o.tx.keys) {
      if (k.handle) continue;
      std::vector<std::uint8_t> pkt(header);
      pkt.insert(pkt.end(), ours.begin(), ours.end());
      // The same key, nonce, header and plaintext give the same ciphertext and tag, so a full
      // match identifies the key. The packet is already encrypted by ngtcp2, so a miss costs
      // nothing but another try on a later packet.
      if (k.key->encrypt_payload(o.inline_worker(), nonce, pkt.data(), aadlen, plaintextlen) &&
          std::memcmp(pkt.data() + aadlen, dest, plaintextlen + kTagLen) == 0) {
        k.handle = aead_ctx->native_handle;
        break;
      }
    }
    return 0;
  }
  if (plaintext != dest) std::memmove(dest, plaintext, plaintextlen);
  SealJob j;
  j.packet = dest - aadlen;
  j.hdlen = aadlen;
  j.payload_len = plaintextlen;
  std::memcpy(j.nonce.data(), nonce, kNonceLen);
  // A share of its own, so the key survives until sealing even if ngtcp2 deletes the context
  // first.
  j.key = b->key;
  batch->jobs.push_back(std::move(j));
  // ngtcp2 asks for this packet's header mask next, but the sample would come from ciphertext that
  // does not exist yet. The flag makes offload_hp_mask_cb answer once with zeros, which leaves the
  // header plain for seal.
  batch->zero_next_mask = true;
  return 0;
}

// ---- Receiving ----------------------------------------------------------------------------

RxPipeline::RxPipeline(std::shared_ptr<ProtectionPool> pool, std::size_t max_rounds, std::function<void()> on_ready)
    : pool_(std::move(pool)), max_rounds_(max_rounds), on_ready_(std::move(on_ready)) {}

// Reuses a returned round first, then makes new ones up to max_rounds_. Null means closed or all
// rounds in use, which bounds the datagrams held at once.
std::shared_ptr<RxPipeline::Round> RxPipeline::take() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return nullptr;
  if (!free_.empty()) {
    auto r = std::move(free_.back());
    free_.pop_back();
    return r;
  }
  if (made_ >= max_rounds_) return nullptr;
  ++made_;
  return std::make_shared<Round>();
}

bool RxPipeline::has_free() {
  std::lock_guard<std::mutex> g(mu_);
  return !closed_ && (!free_.empty() || made_ < max_rounds_);
}

// Rounds are queued in the order submitted, and next_ready hands them out in that order. A small
// or empty round is ready on return and triggers no on_ready_ call, so the submitter has to ask
// next_ready itself.
void RxPipeline::submit(std::shared_ptr<Round> r) {
  std::size_t bytes = 0;
  for (const auto& j : r->jobs) bytes += j.len;
  const bool here = protect_here(bytes);
  if (here)
    // A few packets: opened on the strand, in its own key slot (as for sealing).
    for (auto& j : r->jobs)
      j.opened = j.key->open(pool_->workers(), j.packet, j.len, kCidLen, j.expected, j.phase, j.result, j.plain);
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return;
  r->ready = here || r->jobs.empty();
  queue_.push_back(r);
  if (r->ready) return;
  pool_->post([self = shared_from_this(), r](std::size_t) {
    // ready is set right after this, so it relies on run returning only when each job is done.
    self->pool_->run(r->jobs.size(), [&r](std::size_t worker, std::size_t i) {
      OpenJob& j = r->jobs[i];
      j.opened = j.key->open(worker, j.packet, j.len, kCidLen, j.expected, j.phase, j.result, j.plain);
    });
    std::lock_guard<std::mutex> g(self->mu_);
    r->ready = true;
    // Only the front round is announced. If the second finishes before the first, it stays silent
    // and the first one's call stands for both, so the receiver should call next_ready until it
    // returns null. The call is made under mu_ and must not enter the pipeline directly.
    if (self->on_ready_ && !self->queue_.empty() && self->queue_.front() == r) self->on_ready_();
  });
}

std::shared_ptr<RxPipeline::Round> RxPipeline::next_ready() {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_ || queue_.empty() || !queue_.front()->ready) return nullptr;
  auto r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

void RxPipeline::give_back(std::shared_ptr<Round> r) {
  r->datagrams.clear();
  r->jobs.clear();  // the keys may go now
  std::lock_guard<std::mutex> g(mu_);
  free_.push_back(std::move(r));
}

// Workers still opening packets hold their own shares of the round and the pipeline, so clearing
// the queue frees nothing in use. No on_ready_ call follows.
void RxPipeline::close() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  on_ready_ = nullptr;
  queue_.clear();
  free_.clear();
}

int offload_decrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                       const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
                       std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
  const OpenJob* j = current_open_job();
  ConnOffload* o = j ? j->conn->offload.get() : nullptr;
  if (!o) return ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
  KeyBinding* b = o->rx.find(aead_ctx->native_handle);
  // The pool opened the packet with a predicted packet number. Only if ngtcp2 arrives at the same
  // nonce, for the same bytes, is that result an answer to this call.
  const bool same = j->opened && j->result.authentic && noncelen == kNonceLen && ciphertextlen >= kTagLen &&
                    ciphertext == j->packet + j->result.header_len &&
                    std::memcmp(nonce, j->result.nonce.data(), kNonceLen) == 0;
  // The context must also be tied to the job's key; otherwise ngtcp2 decrypts for itself below.
  if (same && b && b->key == j->key) {
    std::memcpy(dest, j->plain, ciphertextlen - kTagLen);
    o->read_with(*b, j->result.packet_number);
    offload_counts().opened.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  offload_counts().opened_inline.fetch_add(1, std::memory_order_relaxed);
  int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
  if (rv != 0) return rv;
  // Both decryptions gave the same plaintext, so this context belongs to the job's key. Tying them
  // lets later packets skip the second decryption.
  if (!b && same && std::memcmp(dest, j->plain, ciphertextlen - kTagLen) == 0) {
    for (auto& k : o->rx.keys)
      if (!k.handle && k.key == j->key) {
        k.handle = aead_ctx->native_handle;
        b = &k;
        break;
      }
  }
  // Packets opened inline must advance the receive key too, or jobs would go on using the old one
  // after a key update. The number comes from the nonce, as the pool may have no valid result.
  if (b && noncelen == kNonceLen) o->read_with(*b, packet_number_of(nonce, b->key->iv()));
  return 0;
}

int offload_hp_mask_cb(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
                       const std::uint8_t* sample) {
  if (TxBatch* batch = current_tx_batch(); batch && batch->zero_next_mask) {
    // The packet is sealed later, header protection included.
    batch->zero_next_mask = false;
    std::memset(dest, 0, NGTCP2_HP_SAMPLELEN);
    return 0;
  }
  const OpenJob* j = current_open_job();
  ConnOffload* o = j ? j->conn->offload.get() : nullptr;
  // The precomputed mask fits only the sample that starts after the flags byte, the connection id
  // and four bytes of packet number; a sample from elsewhere is computed afresh.
  if (!o || !j->opened || sample != j->packet + 1 + kCidLen + 4)
    return ngtcp2_crypto_hp_mask_cb(dest, hp, hp_ctx, sample);
  if (o->rx_hp_handle && o->rx_hp_handle == hp_ctx->native_handle) {
    std::memcpy(dest, j->result.mask.data(), kMaskLen);
    return 0;
  }
  int rv = ngtcp2_crypto_hp_mask_cb(dest, hp, hp_ctx, sample);
  // The first matching mask ties the handle, and from then on the pool's mask is used without
  // computing it twice.
  if (rv == 0 && !o->rx_hp_handle && std::memcmp(dest, j->result.mask.data(), NGTCP2_HP_MASKLEN) == 0)
    o->rx_hp_handle = hp_ctx->native_handle;
  return rv;
}

boost::asio::awaitable<int> ConnectionAccess::initiate_key_update(const Connection& connection) {
  if (!connection.h_) co_return NGTCP2_ERR_INVALID_STATE;
  auto back = co_await asio::this_coro::executor;
  std::shared_ptr<ConnImpl> c = connection.h_->c;
  co_await asio::post(c->core->strand, asio::use_awaitable);
  int rv = NGTCP2_ERR_INVALID_STATE;
  // Checked after the suspension, as the connection may have closed meanwhile; c keeps the object
  // itself alive.
  if (c->conn && c->state == ConnState::Established) {
    rv = ngtcp2_conn_initiate_key_update(c->conn, now_ts());
    if (rv == 0) c->schedule_flush();
  }
  co_await asio::post(back, asio::use_awaitable);
  co_return rv;
}

// ---- Keys from ngtcp2 and GnuTLS ----------------------------------------------------------

int offload_update_key_cb(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                          ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv,
                          ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
                          const std::uint8_t* current_rx_secret, const std::uint8_t* current_tx_secret,
                          std::size_t secretlen, void* user_data) {
  // ngtcp2 fills its contexts and also writes the raw keys here, so the offload gets the same
  // material. The handles are read only after that call has created the contexts.
  std::uint8_t rx_key[64], tx_key[64];
  if (ngtcp2_crypto_update_key(conn, rx_secret, tx_secret, rx_aead_ctx, rx_key, rx_iv, tx_aead_ctx, tx_key, tx_iv,
                               current_rx_secret, current_tx_secret, secretlen) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  if (ConnOffload* o = offload_of(user_data))
    o->update(rx_aead_ctx->native_handle, rx_key, rx_iv, tx_aead_ctx->native_handle, tx_key, tx_iv);
  return 0;
}

// Forgets the handle before the context is freed. The callback is not told the direction, so both
// lists are searched.
void offload_delete_aead_ctx_cb(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* aead_ctx, void* user_data) {
  if (ConnOffload* o = offload_of(user_data)) {
    o->tx.forget(aead_ctx->native_handle);
    o->rx.forget(aead_ctx->native_handle);
  }
  ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, aead_ctx, user_data);
}

void offload_delete_cipher_ctx_cb(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* cipher_ctx, void* user_data) {
  // A stale handle could match a later cipher at the same address and hand it the wrong mask.
  if (ConnOffload* o = offload_of(user_data); o && o->rx_hp_handle == cipher_ctx->native_handle)
    o->rx_hp_handle = nullptr;
  ngtcp2_crypto_delete_crypto_cipher_ctx_cb(conn, cipher_ctx, user_data);
}

namespace {

// ngtcp2's GnuTLS hook derives and installs each level's keys as the handshake makes them;
// this one does the same and keeps the 1-RTT keys for the pool.
int secret_hook(gnutls_session_t session, gnutls_record_encryption_level_t gtls_level, const void* rx_secret,
                const void* tx_secret, std::size_t secretlen) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (!ref) return -1;
  ngtcp2_conn* conn = ref->get_conn(ref);
  auto* c = static_cast<ConnImpl*>(ref->user_data);
  const ngtcp2_crypto_level level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(gtls_level);
  // Only 1-RTT keys are kept. At other levels null outputs are passed, and ngtcp2 installs its
  // keys without copying them out.
  const bool keep = level == NGTCP2_CRYPTO_LEVEL_APPLICATION && c && c->offload;
  std::uint8_t key[64], iv[64], hp[64];
  // Either secret may be null when GnuTLS delivers one direction at a time. The buffers are
  // shared, so install must take the receive keys before the send keys overwrite them.
  if (rx_secret) {
    if (ngtcp2_crypto_derive_and_install_rx_key(conn, keep ? key : nullptr, keep ? iv : nullptr, keep ? hp : nullptr,
                                                level, static_cast<const std::uint8_t*>(rx_secret), secretlen) != 0)
      return -1;
    if (keep) c->offload->install(false, ngtcp2_conn_get_crypto_ctx(conn)->aead, key, iv, hp);
  }
  if (tx_secret) {
    if (ngtcp2_crypto_derive_and_install_tx_key(conn, keep ? key : nullptr, keep ? iv : nullptr, keep ? hp : nullptr,
                                                level, static_cast<const std::uint8_t*>(tx_secret), secretlen) != 0)
      return -1;
    if (keep) c->offload->install(true, ngtcp2_conn_get_crypto_ctx(conn)->aead, key, iv, hp);
  }
  return 0;
}

}  // namespace

// A session holds one secret function, so this replaces the one ngtcp2 sets when it configures the
// session: call it after that and before the handshake starts.
void hook_tls_secrets(void* gnutls_session) {
  gnutls_handshake_set_secret_function(static_cast<gnutls_session_t>(gnutls_session), secret_hook);
}

}  // namespace quil::quic::detail
