/*
 * Carries bytes between two ends through two queues, one per direction, each guarded by its own
 * mutex. The ends hold the same two queues crosswise, so what one appends to its outgoing queue is
 * what the other takes from its incoming one. A writer changes the state under the lock and then
 * signals; a reader inspects the state under that lock and, finding nothing to report, waits for
 * the signal and inspects again.
 */
#include "records/pipe.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quil {

namespace {
// A wake-up signal that is never lost: a notification sent while nobody waits stays in the
// channel's one slot until the next wait.
using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}  // namespace

struct PipeEnd::Direction {
  explicit Direction(boost::asio::any_io_executor ex) : readable(ex, 1) {}
  mutable std::mutex m;
  std::deque<std::uint8_t> bytes;
  std::size_t consumed = 0;
  bool finished = false;
  bool reset = false;
  bool stopped = false;
  Signal readable;

  // The result of try_send is ignored because a full slot already holds a wake-up, and the woken
  // reader looks at the flags and bytes, not at how many signals were sent.
  void notify() { readable.try_send(boost::system::error_code{}); }
};

PipeEnd::PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
    : in_(std::move(in)), out_(std::move(out)) {}

PipeEnd::~PipeEnd() = default;

boost::asio::awaitable<Result<std::size_t>> PipeEnd::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    {
      std::lock_guard lock(in_->m);
      if (in_->reset) co_return CoreError::quic_read("stream reset by peer");
      // An empty buffer returns 0 at once, even on an open stream. With 5 bytes queued and room
      // for 3, the read returns 3 and leaves 2 for the next call.
      if (!in_->bytes.empty() || buf.empty()) {
        const std::size_t n = std::min(buf.size(), in_->bytes.size());
        std::copy_n(in_->bytes.begin(), n, buf.begin());
        in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
        in_->consumed += n;
        co_return n;
      }
      // Tested after the bytes, so data queued before finish() is delivered before the end is
      // reported as 0.
      if (in_->finished) co_return std::size_t{0};
    }
    // The lock is released before suspending, since a writer needs it to make progress. A wake-up
    // may be left over from bytes already read, hence the loop.
    auto [ec] = co_await in_->readable.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return CoreError::quic_read("read cancelled", ec);
  }
}

boost::asio::awaitable<Status> PipeEnd::write_all(std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(out_->m);
    if (out_->stopped) co_return CoreError::quic_write("stream stopped by peer");
    if (out_->finished || out_->reset) co_return CoreError::quic_write("stream already finished");
    out_->bytes.insert(out_->bytes.end(), bytes.begin(), bytes.end());
  }
  out_->notify();
  co_return Status{};
}

boost::asio::awaitable<Status> PipeEnd::finish() {
  {
    std::lock_guard lock(out_->m);
    if (out_->stopped) co_return CoreError::quic_write("stream stopped by peer");
    if (out_->finished || out_->reset) co_return CoreError::quic_write("stream already finished");
    out_->finished = true;
  }
  out_->notify();
  co_return Status{};
}

void PipeEnd::reset() {
  {
    std::lock_guard lock(out_->m);
    // The finished flag stays as it was; readers test reset first, so a reset after finish() still
    // turns into an error.
    out_->reset = true;
    out_->bytes.clear();
  }
  out_->notify();
}

void PipeEnd::stop() {
  std::lock_guard lock(in_->m);
  // Only later writes by the peer are refused; bytes already queued remain readable here.
  in_->stopped = true;
}

std::size_t PipeEnd::pending() const {
  std::lock_guard lock(in_->m);
  return in_->bytes.size();
}

std::size_t PipeEnd::consumed() const {
  std::lock_guard lock(in_->m);
  return in_->consumed;
}

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> make_pipe(boost::asio::any_io_executor executor) {
  auto a_to_b = std::make_shared<PipeEnd::Direction>(executor);
  auto b_to_a = std::make_shared<PipeEnd::Direction>(executor);
  return {std::make_shared<PipeEnd>(b_to_a, a_to_b), std::make_shared<PipeEnd>(a_to_b, b_to_a)};
}

}  // namespace quil
