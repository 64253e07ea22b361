// g++ 12 wrongly reports -Wmismatched-new-delete for Asio's coroutine frames when it inlines
// them here (Asio allocates and frees the frame with its own matching operator pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "relay/send_loops.hpp"

#include <array>
#include <system_error>

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include "discovery/naming.hpp"
#include "discovery/utf8.hpp"
#include "util/blocking_pool.hpp"

namespace quil::relay {

namespace {

// The default clock. It is monotonic, so changes to the wall clock do not disturb the throttle.
std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

// Writes the bytes to a file that must not exist yet.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL makes the call fail with EEXIST rather than reuse or truncate a file already there, and
  // mode 0600 lets only the owner read the text.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return CoreError::io_from_errno(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so each turn goes on from `done`; an interrupted call
    // is simply repeated. Empty input skips the loop and leaves an empty file.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return CoreError::io_from_errno(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so success is given only after
  // it.
  if (::close(fd) != 0) return CoreError::io_from_errno(errno);
  return ok_status();
}

}  // namespace

// An empty clock falls back to steady_now, so clock_ can be called without a check.
ProgressThrottle::ProgressThrottle(Clock clock, std::chrono::milliseconds interval)
    : clock_(clock ? std::move(clock) : Clock(steady_now)), interval_(interval) {
  last_ = clock_() - std::chrono::seconds(1);
}

// The clock is read under the lock, so concurrent callers compare and store times in one order.
// With 250 ms, reports at 0, 100 and 260 ms give pass, drop, pass; the next ordinary one passes
// from 510 ms. A dropped report leaves last_ alone, so frequent reports cannot push the next pass
// further away.
bool ProgressThrottle::allow(bool final) {
  std::lock_guard l(mu_);
  const auto now = clock_();
  if (!final) {
    if (now < last_) return false;  // the clock went backwards
    if (now - last_ < interval_) return false;
  }
  last_ = now;
  return true;
}

ProgressFn progress_reporter(std::shared_ptr<ProgressThrottle> throttle,
                             std::function<void(std::uint64_t bytes)> update) {
  // An item of 0 bytes reports 0 == 0 and so counts as final. The throttle is asked before
  // `update` is checked, and `update` runs after the throttle's lock is released. Reporters
  // sharing one throttle also share its interval.
  return [throttle = std::move(throttle), update = std::move(update)](std::uint64_t bytes, std::uint64_t total) {
    if (throttle->allow(bytes == total) && update) update(bytes);
  };
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  randombytes_buf(b.data(), b.size());
  // Keeps the low four bits and sets the high four to 4: 0xb7 becomes 0x47.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to 10: 0xf5 becomes 0xb5.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
    // hyphens fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

Result<std::string> trim_text_for_send(std::string_view text) {
  std::string trimmed = discovery::utf8::trim(text);
  if (trimmed.empty()) return CoreError::protocol("empty text");
  // The limit counts bytes, not characters, and applies after trimming, so surrounding white space
  // does not use it up.
  if (trimmed.size() > kMaxTextBytes) return CoreError::protocol("text too long: send it as a file");
  return trimmed;
}

boost::asio::awaitable<SendCounts> send_items(std::shared_ptr<client::CoreClient> client, Device target,
                                              std::vector<discovery::FileEntry> items, SendHooks hooks,
                                              SendRoute route) {
  SendCounts counts;
  if (items.size() >= 2) counts.batch_id = new_uuid_v4();
  BatchPath path;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Refers into `items`, which this coroutine's frame owns, so it stays valid across the
    // co_await below.
    const auto& item = items[i];
    if (hooks.started) hooks.started(i, item);
    ProgressFn progress = hooks.progress ? hooks.progress(i, item) : ProgressFn{};
    // Calling an empty std::function throws, so a missing callback is replaced by one that does
    // nothing.
    if (!progress) progress = [](std::uint64_t, std::uint64_t) {};
    auto sending =
        send_file(client, target, item, counts.batch_id, std::move(progress), route, hooks.restarted, &path);
    Result<SendOutcome> r = co_await std::move(sending);
    if (r.ok()) {
      ++counts.sent;
    } else {
      ++counts.failed;
    }
    if (hooks.finished) hooks.finished(i, item, r);
  }
  co_return counts;
}

boost::asio::awaitable<Result<SendCounts>> send_files_work(std::shared_ptr<client::CoreClient> client,
                                                           Device target, std::vector<std::string> paths,
                                                           SendHooks hooks) {
  // Capturing `paths` by reference works because this coroutine stays suspended, with its frame
  // alive, until the pool has finished.
  auto items = co_await run_blocking([&paths] { return discovery::collect_files(paths); });
  if (!items.ok()) co_return std::move(items).error();
  // The result is ok even when every item failed, so callers must look at counts.failed.
  co_return co_await send_items(std::move(client), std::move(target), std::move(items).value(), std::move(hooks));
}

boost::asio::awaitable<Result<SendOutcome>> send_text_work(std::shared_ptr<client::CoreClient> client,
                                                           Device target, std::string text,
                                                           SendRoute route, ClientRestart restarted) {
  auto trimmed = trim_text_for_send(text);
  if (!trimmed.ok()) co_return std::move(trimmed).error();
  const std::filesystem::path staging_dir = client->options.download_dir / ".quil-partial";
  const std::filesystem::path staging = staging_dir / ("out-" + new_uuid_v4() + ".txt");

  auto entry = co_await run_blocking([&]() -> Result<discovery::FileEntry> {
    std::error_code ec;
    std::filesystem::create_directories(staging_dir, ec);
    if (ec) return CoreError::io(ec);
    QUIL_CHECK(write_new_file(staging, *trimmed));
    return discovery::file_entry_from_path(staging);
  });

  // Holds the outcome of either branch, so that a failed staging and a failed send both reach the
  // removal below before returning.
  std::optional<Result<SendOutcome>> r;
  if (entry.ok()) {
    // The entry was made from the staging path, so its name is replaced here; otherwise the
    // "out-<uuid>.txt" name could go out.
    entry->name = discovery::text_title(*trimmed);
    entry->kind = "text";
    r.emplace(co_await send_file(client, target, *entry, std::nullopt, [](std::uint64_t, std::uint64_t) {}, route,
                                 restarted));
  } else {
    r.emplace(std::move(entry).error());
  }
  co_await run_blocking([&] {
    // The error_code overload does not throw, and its result is ignored: a failed removal does not
    // change the outcome of the send.
    std::error_code ec;
    std::filesystem::remove(staging, ec);
  });
  co_return std::move(*r);
}

}  // namespace quil::relay
