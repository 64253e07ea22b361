#include "relay/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

Status write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return CoreError::io_from_errno(errno);
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return ok_status();
}

Status sync_file(int fd) {
  if (::fsync(fd) != 0) return CoreError::io_from_errno(errno);
  return ok_status();
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr std::size_t kBatch = 1024 * 1024;

// Received body bytes, gathered up to kBatch, with how the body went on after them.
struct Batch {
  std::string data;
  bool end = false;                // the body ended after these bytes
  std::optional<CoreError> error;  // the body broke after these bytes
};

asio::awaitable<Batch> read_batch(api::HttpResponse& response) {
  Batch b;
  while (b.data.size() < kBatch) {
    auto piece = co_await response.read_some();
    if (!piece.ok()) {
      b.error = std::move(piece).error();
      break;
    }
    if (!piece->has_value()) {
      b.end = true;
      break;
    }
    if (b.data.empty())
      b.data = std::move(**piece);
    else
      b.data += **piece;
  }
  co_return b;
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
  std::uint64_t written = 0;

  auto requesting = api.download_blob(transfer.id);
  auto response = co_await std::move(requesting);
  if (!response.ok()) co_return std::move(response).error();

  // The body arrives in pieces of whatever size the HTTP client delivers; they are gathered
  // into batches so that each hop to the blocking pool carries enough work. While one batch
  // is decrypted and written there, the next one is read from the network; a batch is handled
  // completely (and reported) before the one after it.
  auto store = [&](const std::string& data) -> asio::awaitable<std::optional<Status>> {
    co_return co_await run_blocking([&]() -> Status {
      auto plain = decryptor.push(bytes_of(data));
      if (!plain.ok()) return std::move(plain).error();
      written += plain->size();
      if (written > expected) return CoreError::protocol("relay payload larger than announced");
      return write_all(file.fd, *plain);
    });
  };
  auto fetch = [&]() -> asio::awaitable<Batch> { co_return co_await read_batch(*response); };

  Batch current = co_await read_batch(*response);
  for (;;) {
    const std::string data = std::move(current.data);
    if (current.end || current.error) {
      if (!data.empty()) {
        auto stored = co_await store(data);
        if (!stored->ok()) co_return std::move(*stored);
        if (progress) progress(written, expected);
      }
      if (current.error) co_return std::move(*current.error);
      break;
    }
    using namespace asio::experimental::awaitable_operators;
    auto storing = store(data);
    auto fetching = fetch();
    auto [stored, next] = co_await (std::move(storing) && std::move(fetching));
    if (!stored->ok()) co_return std::move(*stored);
    if (progress) progress(written, expected);
    current = std::move(next);
  }

  Status ended = co_await run_blocking([&]() -> Status {
    auto last = decryptor.finish();
    if (!last.ok()) return std::move(last).error();
    written += last->size();
    QUIL_CHECK(write_all(file.fd, *last));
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
