/*
 * Checks and builds the description under which a device is advertised, and looks a device up
 * within a time window. resolve_device turns the callback-based browse into something a coroutine
 * can await: the callback, possibly on another thread, sends the first match through a one-shot
 * channel, and the coroutine waits for that channel or a timer, then stops the browse.
 */
#include "discovery/mdns.hpp"

#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "discovery/utf8.hpp"
#include "util/sync.hpp"

namespace quil::discovery {

namespace {
constexpr std::size_t kMaxLabelBytes = 63;
}

std::optional<std::string> ResolvedService::txt_value(std::string_view key) const {
  for (const auto& [k, v] : txt) {
    if (k == key) return v;
  }
  return std::nullopt;
}

Result<ServiceDescription> device_service(std::string_view device_id, std::uint16_t port) {
  if (device_id.empty()) return CoreError::mdns("empty service instance name");
  if (!utf8::is_valid(device_id)) return CoreError::mdns("service instance name is not UTF-8");
  for (char c : device_id) {
    // Where char is signed, the bytes of a non-ASCII character are negative and would pass for
    // control characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return CoreError::mdns("control character in service instance name");
    // The host label is made from the id, and a host label holds no dots.
    if (c == '.') return CoreError::mdns("invalid host name: dot in device id");
  }
  if (device_id.size() > kMaxLabelBytes) return CoreError::mdns("service instance name too long");
  ServiceDescription d;
  d.instance = std::string(device_id);
  d.host_label = std::string(kHostPrefix) + std::string(device_id);
  // The five-byte prefix makes this the tighter limit: a 58-byte id gives exactly 63 bytes, while
  // a 59-byte id passes the check above and fails here.
  if (d.host_label.size() > kMaxLabelBytes) return CoreError::mdns("host name too long");
  d.port = port;
  d.txt = {{"v", "1"}};
  return d;
}

std::chrono::nanoseconds lookup_window(std::chrono::nanoseconds lan_time_limit) {
  return lan_time_limit / 2;
}

boost::asio::awaitable<std::optional<ResolvedService>> resolve_device(
    MdnsService& mdns, std::string device_id, std::chrono::nanoseconds window) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Taken before the browse starts, so the time spent starting it counts against the window.
  const auto deadline = std::chrono::steady_clock::now() + window;

  auto channel = make_oneshot<ResolvedService>();
  OneShotReceiver<ResolvedService> rx = std::move(channel.second);
  struct Match {
    std::mutex mu;
    std::optional<OneShotSender<ResolvedService>> tx;
  };
  // std::function needs a copyable callable and a mutex cannot be copied, hence the shared
  // pointer.
  auto match = std::make_shared<Match>();
  match->tx.emplace(std::move(channel.first));

  auto browse = mdns.browse([match, id = device_id](const ResolvedService& s) {
    // The byte-wise prefix test also takes an instance the responder renamed after a conflict.
    if (!s.full_name.starts_with(id)) return;
    std::lock_guard l(match->mu);
    // The same service may be reported again; once tx is empty, later matches are ignored.
    if (match->tx) {
      match->tx->send(s);
      match->tx.reset();
    }
  });
  if (!browse) co_return std::nullopt;

  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  std::optional<ResolvedService> found;
  try {
    auto r = co_await (rx.wait() || timer.async_wait(boost::asio::use_awaitable));
    if (r.index() == 0) found = std::move(std::get<0>(r));
  } catch (const std::exception&) {
    // Cancelled from outside (operation_aborted, or both waits aborted at once: Asio's
    // multiple_exceptions): no answer.
  }
  // Destroys the handle inside the result. The catch above lets a cancelled lookup reach this line
  // too.
  browse->reset();
  co_return found;
}

}  // namespace quil::discovery
