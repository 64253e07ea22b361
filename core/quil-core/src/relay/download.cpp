#include "relay/download.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <span>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api_client.hpp"
#include "crypto/stream.hpp"
#include "discovery/naming.hpp"
#include "util/blocking_pool.hpp"
#include "util/log.hpp"
#include "util/sync.hpp"

namespace quil::relay {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The partial file of one attempt; closed when the attempt ends, however it ends.
struct PartialFile {
  int fd = -1;
  PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (fd >= 0) ::close(fd);
  }
  Status close() {
    if (fd < 0) return ok_status();
    const int r = ::close(std::exchange(fd, -1));
    if (r != 0 && errno != EINTR) return CoreError::io_from_errno(errno);
    return ok_status();
  }
};

// Writes every buffer whole, in as few system calls as the kernel allows.
Status write_all(int fd, const std::vector<std::vector<std::uint8_t>>& buffers) {
  std::vector<iovec> iov;
  iov.reserve(buffers.size());
  for (const auto& b : buffers)
    if (!b.empty()) iov.push_back({const_cast<std::uint8_t*>(b.data()), b.size()});
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return CoreError::io_from_errno(errno);
    }
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return ok_status();
}

Status sync_file(int fd) {
  if (::fsync(fd) != 0) return CoreError::io_from_errno(errno);
  return ok_status();
}

constexpr std::size_t kBatch = 1024 * 1024;
// The segments of a batch are opened on this many pool threads besides the batch's own.
constexpr std::size_t kOpenHelpers = 3;

// Received body pieces, kept as the HTTP client handed them out (moved, not copied) up to
// kBatch bytes, with how the body went on after them.
struct Batch {
  std::vector<std::string> pieces;
  std::size_t bytes = 0;
  bool end = false;                // the body ended after these bytes
  std::optional<CoreError> error;  // the body broke after these bytes
};

// Plaintext of one batch, one buffer per received piece.
struct Plain {
  std::vector<std::vector<std::uint8_t>> buffers;
  std::size_t bytes = 0;
  bool from_data = false;  // the batch carried received bytes (its writing is reported)
  void clear() {
    buffers.clear();
    bytes = 0;
    from_data = false;
  }
};

// Gives whether the body goes on after the batch (a value, so the batch read can be one
// side of an awaitable `&&`).
asio::awaitable<bool> read_batch(api::HttpResponse& response, Batch& b) {
  b.pieces.clear();
  b.bytes = 0;
  b.end = false;
  b.error.reset();
  while (b.bytes < kBatch) {
    auto piece = co_await response.read_some();
    if (!piece.ok()) {
      b.error = std::move(piece).error();
      break;
    }
    if (!piece->has_value()) {
      b.end = true;
      break;
    }
    b.bytes += (*piece)->size();
    b.pieces.push_back(std::move(**piece));
  }
  co_return !b.end && !b.error;
}

asio::awaitable<Status> one_attempt(api::ApiClient& api, const Transfer& transfer, const fs::path& partial,
                                    const ProgressFn& progress, const crypto::Secret32& key,
                                    std::uint64_t expected) {
  PartialFile file;
  Status opened = co_await run_blocking([&]() -> Status {
    file.fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd < 0) return CoreError::io_from_errno(errno);
    return ok_status();
  });
  if (!opened.ok()) co_return opened;

  crypto::RelayDecryptor decryptor(key);
  std::uint64_t opened_bytes = 0;  // plaintext given by the decryptor so far
  std::uint64_t written = 0;       // plaintext in the file so far

  auto requesting = api.download_blob(transfer.id);
  auto response = co_await std::move(requesting);
  if (!response.ok()) co_return std::move(response).error();

  // The body arrives in pieces of whatever size the HTTP client delivers; they are gathered
  // into batches so that each hop to the blocking pool carries enough work. Three stages run
  // at once on consecutive batches: batch k+1 is read from the network while batch k is
  // decrypted on the pool and the plaintext of batch k-1 is written to the file on another
  // pool thread. Every batch is written (and reported) in order, and only after it was
  // authenticated. The buffers of the stages are swapped round, not made anew per batch.
  // A batch's pieces are put together and its segments opened on several pool threads at
  // once (the opening costs more than the reading and the writing).
  std::vector<std::uint8_t> joined;
  const crypto::RelayDecryptor::PartRunner in_parts = [](std::size_t n, const std::function<void(std::size_t)>& part) {
    run_in_parts(n, kOpenHelpers, part);
  };
  auto decrypt = [&](Batch& in, Plain& out) -> asio::awaitable<Status> {
    co_return co_await run_blocking([&]() -> Status {
      out.clear();
      out.from_data = in.bytes > 0;
      joined.clear();
      joined.reserve(in.bytes);
      for (const std::string& piece : in.pieces) joined.insert(joined.end(), piece.begin(), piece.end());
      auto plain = decryptor.push_in_parts(joined, kOpenHelpers + 1, in_parts);
      if (!plain.ok()) return std::move(plain).error();
      opened_bytes += plain->size();
      if (opened_bytes > expected) return CoreError::protocol("relay payload larger than announced");
      out.bytes += plain->size();
      if (!plain->empty()) out.buffers.push_back(std::move(*plain));
      return ok_status();
    });
  };
  auto write = [&](Plain& plain) -> asio::awaitable<Status> {
    if (!plain.from_data) co_return ok_status();
    if (!plain.buffers.empty()) {
      Status w = co_await run_blocking([&]() -> Status { return write_all(file.fd, plain.buffers); });
      if (!w.ok()) co_return w;
    }
    written += plain.bytes;
    if (progress) progress(written, expected);
    co_return ok_status();
  };
  auto nothing = []() -> asio::awaitable<Status> { co_return ok_status(); };

  Batch current, next;
  Plain decrypted, writing;
  bool have_writing = false;  // `writing` holds the authenticated plaintext of the batch before
  co_await read_batch(*response, current);
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    const bool last = current.end || current.error.has_value();
    if (last) {
      auto w = have_writing ? write(writing) : nothing();
      auto d = decrypt(current, decrypted);
      auto [wrote, opened_last] = co_await (std::move(w) && std::move(d));
      if (!wrote.ok()) co_return wrote;
      if (!opened_last.ok()) co_return opened_last;
      Status tail = co_await write(decrypted);
      if (!tail.ok()) co_return tail;
      if (current.error) co_return std::move(*current.error);
      break;
    }
    auto w = have_writing ? write(writing) : nothing();
    auto d = decrypt(current, decrypted);
    auto f = read_batch(*response, next);
    auto [wrote, opened_now, more] = co_await (std::move(w) && std::move(d) && std::move(f));
    if (!wrote.ok()) co_return wrote;
    if (!opened_now.ok()) co_return opened_now;
    (void)more;  // `next` itself tells
    std::swap(writing, decrypted);
    have_writing = true;
    std::swap(current, next);
  }

  Status ended = co_await run_blocking([&]() -> Status {
    auto last = decryptor.finish();
    if (!last.ok()) return std::move(last).error();
    opened_bytes += last->size();
    written += last->size();
    std::vector<std::vector<std::uint8_t>> tail;
    tail.push_back(std::move(*last));
    QUIL_CHECK(write_all(file.fd, tail));
    return sync_file(file.fd);
  });
  if (!ended.ok()) co_return ended;
  if (written != expected) co_return CoreError::protocol("relay payload size does not match metadata");
  if (progress) progress(expected, expected);
  co_return co_await run_blocking([&]() -> Status { return file.close(); });
}

}  // namespace

bool is_retryable(const CoreError& e) {
  switch (e.kind()) {
    case ErrorKind::Io:
    case ErrorKind::Http:
      return true;
    case ErrorKind::Api:
      return e.api_status() >= 500;
    default:
      return false;
  }
}

asio::awaitable<Result<fs::path>> download_relay_payload(std::shared_ptr<api::ApiClient> api, const Transfer& transfer,
                                                         std::string name, fs::path download_dir, ProgressFn progress,
                                                         crypto::Secret32 file_key, std::uint64_t expected_size,
                                                         DownloadOptions options) {
  const fs::path folder = download_dir / kPartialFolder;
  Status made = co_await run_blocking([&]() -> Status {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return CoreError::io(ec);
    return ok_status();
  });
  if (!made.ok()) co_return std::move(made).error();

  const fs::path partial = folder / discovery::sanitize_file_name(transfer.id + ".relay");

  for (int attempt = 1;; ++attempt) {
    Status r = co_await one_attempt(*api, transfer, partial, progress, file_key, expected_size);
    if (r.ok()) break;
    co_await run_blocking([&] {
      std::error_code ignored;
      fs::remove(partial, ignored);
    });
    if (attempt >= options.max_attempts) co_return std::move(r).error();
    if (!is_retryable(r.error())) co_return std::move(r).error();
    log::info(kRelayTarget, "relay download interrupted, retrying",
              {{"transfer", transfer.id}, {"attempt", std::to_string(attempt)}, {"error", r.error().display()}});
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(options.first_retry_wait * (1 << (attempt - 1)));
    co_await timer.async_wait(asio::use_awaitable);
  }

  auto placed = co_await run_blocking(
      [&]() -> Result<fs::path> { return discovery::place_received_file(partial, download_dir, name); });
  if (!placed.ok()) co_return std::move(placed).error();

  auto completing = api->complete_transfer(transfer.id);
  auto completed = co_await std::move(completing);
  if (!completed.ok()) co_return std::move(completed).error();
  co_return std::move(*placed);
}

ProgressFn download_progress(EventSink sink, std::string transfer_id) {
  auto last = std::make_shared<NamedMutex<std::uint64_t>>("progress lock", std::uint64_t{0});
  return [sink = std::move(sink), id = std::move(transfer_id), last](std::uint64_t bytes, std::uint64_t total) {
    auto g = last->lock();
    const std::uint64_t step = std::max<std::uint64_t>(1, total / 100);
    if (bytes == total || (bytes >= *g && bytes - *g >= step)) {
      *g = bytes;
      if (sink) sink(CoreEvent::IncomingProgress{id, bytes, total});
    }
  };
}

}  // namespace quil::relay
