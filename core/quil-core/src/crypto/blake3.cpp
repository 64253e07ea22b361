#include "crypto/blake3.hpp"

#include <bit>
#include <cstring>

#include "crypto/blake3_internal.hpp"

namespace quil::crypto {

using namespace blake3_detail;

namespace {

// Whole chunks hashed as one subtree at most; 64 chunks keep the parent levels inside the
// SIMD kernels for all but the last few nodes.
constexpr std::size_t kMaxGroupChunks = 64;

HashManyFn hash_many_for(Blake3Kernel k) {
  switch (k) {
    case Blake3Kernel::Avx512: return hash_many_avx512;
    case Blake3Kernel::Avx2: return hash_many_avx2;
    case Blake3Kernel::Sse41: return hash_many_sse41;
    case Blake3Kernel::Portable: break;
  }
  return hash_many_portable;
}

void parent_cv(const std::uint8_t block[64], std::uint8_t out[32]) {
  std::uint32_t o[16];
  compress_portable(kIv, block, 64, 0, kParent, o);
  for (int i = 0; i < 8; ++i) store32_le(out + 4 * i, o[i]);
}

}  // namespace

bool blake3_kernel_supported(Blake3Kernel kernel) {
  switch (kernel) {
    case Blake3Kernel::Portable: return true;
    case Blake3Kernel::Sse41: return __builtin_cpu_supports("sse4.1");
    case Blake3Kernel::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1");
    case Blake3Kernel::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") &&
             __builtin_cpu_supports("sse4.1");
  }
  return false;
}

Blake3Kernel blake3_best_kernel() {
  static const Blake3Kernel best = [] {
    for (Blake3Kernel k : {Blake3Kernel::Avx512, Blake3Kernel::Avx2, Blake3Kernel::Sse41})
      if (blake3_kernel_supported(k)) return k;
    return Blake3Kernel::Portable;
  }();
  return best;
}

const char* blake3_kernel_name(Blake3Kernel kernel) {
  switch (kernel) {
    case Blake3Kernel::Portable: return "portable";
    case Blake3Kernel::Sse41: return "sse4.1";
    case Blake3Kernel::Avx2: return "avx2";
    case Blake3Kernel::Avx512: return "avx512";
  }
  return "?";
}

Blake3::Blake3() : Blake3(blake3_best_kernel()) {}

Blake3::Blake3(Blake3Kernel kernel) : kernel_(kernel), pending_(new std::uint8_t[kPendingLen]) {
  while (!blake3_kernel_supported(kernel_)) kernel_ = static_cast<Blake3Kernel>(static_cast<int>(kernel_) - 1);
  hash_many_ = hash_many_for(kernel_);
  reset();
}

Blake3::Blake3(const Blake3& o)
    : kernel_(o.kernel_), hash_many_(o.hash_many_), chunk_(o.chunk_), stack_len_(o.stack_len_),
      pending_(new std::uint8_t[kPendingLen]), pending_len_(o.pending_len_) {
  std::memcpy(stack_, o.stack_, sizeof stack_);
  std::memcpy(pending_.get(), o.pending_.get(), pending_len_);
}

Blake3& Blake3::operator=(const Blake3& o) {
  if (this != &o) {
    kernel_ = o.kernel_;
    hash_many_ = o.hash_many_;
    chunk_ = o.chunk_;
    stack_len_ = o.stack_len_;
    std::memcpy(stack_, o.stack_, sizeof stack_);
    if (!pending_) pending_.reset(new std::uint8_t[kPendingLen]);
    pending_len_ = o.pending_len_;
    std::memcpy(pending_.get(), o.pending_.get(), pending_len_);
  }
  return *this;
}

void Blake3::reset() {
  chunk_reset(0);
  stack_len_ = 0;
  pending_len_ = 0;
}

void Blake3::chunk_reset(std::uint64_t counter) {
  std::memcpy(chunk_.cv, kIv, sizeof kIv);
  chunk_.counter = counter;
  std::memset(chunk_.buf, 0, sizeof chunk_.buf);
  chunk_.buf_len = 0;
  chunk_.blocks_compressed = 0;
}

void Blake3::chunk_update(const std::uint8_t* in, std::size_t len) {
  auto compress_block = [this](const std::uint8_t* block) {
    std::uint32_t o[16];
    std::uint8_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
    compress_portable(chunk_.cv, block, kBlockLen, chunk_.counter, flags, o);
    std::memcpy(chunk_.cv, o, 32);
    ++chunk_.blocks_compressed;
  };
  if (chunk_.buf_len > 0) {
    std::size_t take = std::min(kBlockLen - chunk_.buf_len, len);
    std::memcpy(chunk_.buf + chunk_.buf_len, in, take);
    chunk_.buf_len += static_cast<std::uint8_t>(take);
    in += take;
    len -= take;
    if (len == 0) return;
    // The buffered block is full and more input follows: it is not the chunk's last.
    compress_block(chunk_.buf);
    chunk_.buf_len = 0;
    std::memset(chunk_.buf, 0, sizeof chunk_.buf);
  }
  while (len > kBlockLen) {
    compress_block(in);
    in += kBlockLen;
    len -= kBlockLen;
  }
  std::memcpy(chunk_.buf, in, len);
  chunk_.buf_len = static_cast<std::uint8_t>(len);
}

void Blake3::chunk_cv(std::uint8_t out[32]) const {
  std::uint32_t o[16];
  std::uint8_t flags = kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
  compress_portable(chunk_.cv, chunk_.buf, chunk_.buf_len, chunk_.counter, flags, o);
  for (int i = 0; i < 8; ++i) store32_le(out + 4 * i, o[i]);
}

// Joins completed sibling subtrees until the stack holds one node per set bit of the count of
// chunks to their left; only called when more input is known to follow them.
void Blake3::merge_stack(std::uint64_t chunks) {
  const unsigned keep = static_cast<unsigned>(std::popcount(chunks));
  while (stack_len_ > keep) {
    std::uint8_t* pair = stack_ + 32 * (stack_len_ - 2);
    parent_cv(pair, pair);
    --stack_len_;
  }
}

// Pushes the chaining value of the subtree that starts at `chunk_counter`, after merging the
// completed subtrees to its left. Merging lazily keeps the rightmost nodes on the stack until
// more input proves that they are not the root.
void Blake3::push_cv(const std::uint8_t cv[32], std::uint64_t chunk_counter) {
  merge_stack(chunk_counter);
  std::memcpy(stack_ + 32 * stack_len_, cv, 32);
  ++stack_len_;
}

// Hashes `chunks` (a power of two, at most kMaxGroupChunks) whole chunks into the chaining
// value of their subtree.
std::size_t Blake3::hash_group(const std::uint8_t* in, std::size_t chunks, std::uint8_t out[32]) {
  const std::uint8_t* inputs[kMaxGroupChunks] = {};
  alignas(64) std::uint8_t cvs[kMaxGroupChunks * 32];
  for (std::size_t i = 0; i < chunks; ++i) inputs[i] = in + i * kChunkLen;
  hash_many_(inputs, chunks, kChunkLen / kBlockLen, kIv, chunk_.counter, true, 0, kChunkStart,
             kChunkEnd, cvs);
  std::size_t n = chunks;
  while (n > 1) {
    n /= 2;
    for (std::size_t i = 0; i < n; ++i) inputs[i] = cvs + 64 * i;
    alignas(64) std::uint8_t next[kMaxGroupChunks / 2 * 32];
    hash_many_(inputs, n, 1, kIv, 0, false, kParent, 0, 0, next);
    std::memcpy(cvs, next, n * 32);
  }
  std::memcpy(out, cvs, 32);
  return chunks * kChunkLen;
}

// Small pieces are gathered first, so that whole groups of chunks reach the SIMD kernels
// whatever sizes the caller feeds.
void Blake3::update(std::span<const std::uint8_t> input) {
  const std::uint8_t* in = input.data();
  std::size_t len = input.size();
  if (len == 0) return;  // an empty span may carry a null pointer, which memcpy must not see
  if (!pending_) pending_.reset(new std::uint8_t[kPendingLen]);  // a moved-from hasher
  if (pending_len_ + len < kPendingLen) {
    std::memcpy(pending_.get() + pending_len_, in, len);
    pending_len_ += len;
    return;
  }
  if (pending_len_ > 0) {
    const std::size_t take = kPendingLen - pending_len_;
    std::memcpy(pending_.get() + pending_len_, in, take);
    absorb(pending_.get(), kPendingLen);
    pending_len_ = 0;
    in += take;
    len -= take;
  }
  if (len >= kPendingLen) {
    absorb(in, len);
  } else {
    std::memcpy(pending_.get(), in, len);
    pending_len_ = len;
  }
}

void Blake3::absorb(const std::uint8_t* in, std::size_t len) {
  if (len == 0) return;
  while (len > 0) {
    if (chunk_.len() == kChunkLen) {
      // A complete chunk with more input after it is not the root: push it.
      std::uint8_t cv[32];
      chunk_cv(cv);
      push_cv(cv, chunk_.counter);
      chunk_reset(chunk_.counter + 1);
    }
    if (chunk_.len() == 0) {
      // Whole chunks go to the kernels as subtrees aligned on their own size. Only the first
      // chunk may be the root (when nothing follows it), so it alone waits for more input;
      // any later chunk's chaining value is the same whether or not input follows.
      const std::size_t full = chunk_.counter == 0 ? (len - 1) / kChunkLen : len / kChunkLen;
      if (full > 0) {
        std::size_t group = kMaxGroupChunks;
        while (group > full || (chunk_.counter & (group - 1)) != 0) group /= 2;
        std::uint8_t cv[32];
        std::size_t used = hash_group(in, group, cv);
        push_cv(cv, chunk_.counter);
        chunk_reset(chunk_.counter + group);
        in += used;
        len -= used;
        continue;
      }
    }
    std::size_t take = std::min(kChunkLen - chunk_.len(), len);
    chunk_update(in, take);
    in += take;
    len -= take;
  }
  // When the chunk state holds input, it lies to the right of every node on the stack, so
  // none of them is the root and the completed ones can be joined.
  if (chunk_.len() > 0) merge_stack(chunk_.counter);
}

void Blake3::update(std::span<const std::byte> input) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

void Blake3::update(std::string_view input) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

Blake3Digest Blake3::finalize() const {
  if (pending_len_ > 0) {
    Blake3 rest(*this);
    rest.absorb(rest.pending_.get(), rest.pending_len_);
    rest.pending_len_ = 0;
    return rest.finalize();
  }
  // The root node: the chunk itself when it is the only one; otherwise the parent that joins
  // the stack, folded from the top, with the last chunk when one is in the chunk state.
  std::uint32_t cv[8];
  std::uint8_t block[64];
  std::uint8_t block_len;
  std::uint8_t flags;
  if (stack_len_ == 0) {
    std::memcpy(cv, chunk_.cv, 32);
    std::memcpy(block, chunk_.buf, 64);
    block_len = chunk_.buf_len;
    flags = kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0);
  } else {
    std::uint8_t right[32];
    std::size_t left = stack_len_;
    if (chunk_.len() > 0) {
      chunk_cv(right);
    } else {
      // Whole chunks were pushed eagerly; the stack holds at least two nodes then.
      --left;
      std::memcpy(right, stack_ + 32 * left, 32);
    }
    for (std::size_t i = left; i-- > 1;) {
      std::memcpy(block, stack_ + 32 * i, 32);
      std::memcpy(block + 32, right, 32);
      parent_cv(block, right);
    }
    std::memcpy(block, stack_, 32);
    std::memcpy(block + 32, right, 32);
    std::memcpy(cv, kIv, 32);
    block_len = 64;
    flags = kParent;
  }
  std::uint32_t o[16];
  // The root's first output block has counter 0.
  compress_portable(cv, block, block_len, 0, flags | kRoot, o);
  Blake3Digest d;
  for (int i = 0; i < 8; ++i) store32_le(d.data() + 4 * i, o[i]);
  return d;
}

Blake3Digest blake3(std::span<const std::uint8_t> input) {
  Blake3 h;
  h.update(input);
  return h.finalize();
}

Blake3Digest blake3(std::string_view input) {
  Blake3 h;
  h.update(input);
  return h.finalize();
}

std::string to_hex(const Blake3Digest& digest) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (std::uint8_t b : digest) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

}  // namespace quil::crypto
