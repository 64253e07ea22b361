// The relay upload body: a file read once and sent as the encrypted relay payload.
//
// Contract
// - Layout of the body: the 19-byte nonce prefix, then the content in 64 KiB plaintext chunks,
//   each sealed with the per-transfer file key and followed by its 16-byte tag. Every chunk but
//   the last holds exactly 65536 bytes; the last holds 0 to 65536 and is sealed as the last
//   one, so the body length is always relay_payload_length(size).
// - UploadStream::next() gives the items on demand: the prefix first, then one sealed chunk per
//   call, then nullopt (the end). A look-ahead chunk is read before the current one is sealed,
//   so the last chunk is known as such also when the size is a multiple of 65536.
// - The file must deliver exactly the announced size: more bytes fail with Io (kind "other")
//   "file grew while being sent" before anything beyond the size is sealed; an early end fails
//   with Io "file shrank while being sent". A read failure is yielded as its Io error; a sealing
//   failure as an Io "other" error wrapping Crypto "stream encryption failed". After a failure
//   the stream is over (further calls give nullopt).
// - Progress: after each sealed chunk the callback gets (content bytes sealed so far, size),
//   on the task that calls next().
// - Memory: one plaintext buffer of 17 chunks (the look-ahead and the chunks of the largest
//   step), made once per upload, and the sealed pieces of two steps at a time (the last one's,
//   waiting to go out, and the one under way): about 3.2 MiB per upload. The key material is
//   wiped when the stream ends or goes.
// - Threading: one caller at a time (the task that writes the request body). File reads and
//   sealing run on the blocking pool in steps (1, 1, 2, 4, ... up to 16 chunks). A step reads
//   its chunks (each checked once the one after it has been read, as sealing them one by one
//   would), then seals them into one piece on up to four pool threads at once. A step starts as
//   soon as the caller takes the first item of the step before it, so the next chunks are read
//   and sealed while the caller writes the last ones; a step never reads past the chunks it
//   seals plus one look-ahead. next_joined() hands out a step's piece itself (no copy on the
//   caller's thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/http_client.hpp"
#include "crypto/keys.hpp"
#include "crypto/stream.hpp"
#include "discovery/selection.hpp"
#include "util/error.hpp"

namespace quil::relay {

inline constexpr std::size_t kChunkSize = 65536;
inline constexpr std::size_t kPrefixSize = 19;
inline constexpr std::size_t kTagSize = 16;

// (bytes done, total bytes)
using ProgressFn = std::function<void(std::uint64_t, std::uint64_t)>;

// size + 19 + 16 * max(1, ceil(size / 65536)): the stream layout's own computation.
inline std::uint64_t relay_payload_length(std::uint64_t size) { return crypto::relay_payload_len(size); }

class UploadStream {
 public:
  struct State;
  explicit UploadStream(std::shared_ptr<State> s);
  ~UploadStream();
  UploadStream(const UploadStream&) = delete;
  UploadStream& operator=(const UploadStream&) = delete;

  // The next item of the body, nullopt after the last one, or the failure that ends it.
  boost::asio::awaitable<Result<std::optional<std::string>>> next();
  // The next item joined with the items after it that are already sealed (at most one step's
  // worth), so that one socket write carries them all; progress is still reported per chunk.
  boost::asio::awaitable<Result<std::optional<std::string>>> next_joined();

 private:
  std::shared_ptr<State> s_;
};

// The stream state for one upload: a fresh random nonce prefix, the encryptor made from the
// file key and that prefix, the prefix waiting to go out first. Cannot fail.
std::unique_ptr<UploadStream> new_upload_stream(discovery::ReadOnlyFile file, const crypto::Secret32& file_key,
                                                std::uint64_t size, ProgressFn progress);

// The same with an encryptor made by the caller (its prefix goes out first).
std::unique_ptr<UploadStream> new_upload_stream(discovery::ReadOnlyFile file, crypto::RelayEncryptor encryptor,
                                                std::uint64_t size, ProgressFn progress);

// The stream as the body of an HTTP request (shares ownership of the stream): its pieces are
// those of next_joined().
api::BodySource upload_body(std::shared_ptr<UploadStream> stream);

}  // namespace quil::relay
