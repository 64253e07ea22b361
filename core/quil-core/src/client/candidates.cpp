#include "client/candidates.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <tuple>

namespace quil::client {

namespace {

template <typename T>
std::optional<T> parse_decimal(std::string_view s, T max) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
  return static_cast<T>(v);
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    auto port = parse_decimal<unsigned short>(text.substr(close + 2), 65535);
    if (!port) return std::nullopt;
    std::string_view inner = text.substr(1, close - 1);
    unsigned long scope = 0;
    if (auto pct = inner.find('%'); pct != std::string_view::npos) {
      auto s = parse_decimal<unsigned long>(inner.substr(pct + 1), 0xffffffffUL);
      if (!s) return std::nullopt;
      scope = *s;
      inner = inner.substr(0, pct);
    }
    auto addr = ip::make_address_v6(std::string(inner), ec);
    if (ec) return std::nullopt;
    addr.scope_id(scope);
    return SocketAddress(addr, *port);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_decimal<unsigned short>(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // Dotted decimal only: four parts of digits (make_address_v4 alone would take other forms
  // on some systems).
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return std::nullopt;
  }
  if (dots != 3) return std::nullopt;
  auto addr = ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return SocketAddress(addr, *port);
}

bool candidate_less(const SocketAddress& a, const SocketAddress& b) {
  bool a4 = a.address().is_v4(), b4 = b.address().is_v4();
  if (a4 != b4) return a4;
  if (a4) {
    return std::make_tuple(a.address().to_v4().to_bytes(), a.port()) <
           std::make_tuple(b.address().to_v4().to_bytes(), b.port());
  }
  auto av = a.address().to_v6(), bv = b.address().to_v6();
  return std::make_tuple(av.to_bytes(), a.port(), av.scope_id()) <
         std::make_tuple(bv.to_bytes(), b.port(), bv.scope_id());
}

void order_candidates(std::vector<SocketAddress>& candidates) {
  std::sort(candidates.begin(), candidates.end(), candidate_less);
  auto same = [](const SocketAddress& a, const SocketAddress& b) {
    return !candidate_less(a, b) && !candidate_less(b, a);
  };
  candidates.erase(std::unique(candidates.begin(), candidates.end(), same), candidates.end());
}

}  // namespace quil::client
