// g++ 12 wrongly reports -Wmismatched-new-delete for Asio's coroutine frames when it inlines
// their allocation and release into one function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "update/fetch.hpp"

namespace quil::desktop::update {

namespace {

// Looks for a letter followed by letters, digits, "+", "-" or "." up to the first colon. "/a:b"
// and "v1/a:b" are therefore relative, because the slash comes before the colon.
bool has_scheme(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

bool is_https(std::string_view s) {
  if (s.size() < 8) return false;
  std::string head(s.substr(0, 8));
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "https://";
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string resolve_location(std::string_view base, std::string_view location) {
  if (auto hash = location.find('#'); hash != std::string_view::npos) location = location.substr(0, hash);
  if (has_scheme(location)) return std::string(location);
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::string(location);
  // The +1 keeps the scheme's colon: "https:" is joined to a location that brings its own "//".
  if (location.substr(0, 2) == "//") return std::string(base.substr(0, scheme_end + 1)) + std::string(location);
  // The search starts after "://" so that it finds the slash ending the host. Without one it gives
  // npos, and the origin is then the whole base.
  const auto path_start = base.find('/', scheme_end + 3);
  const std::string origin(base.substr(0, path_start));
  if (!location.empty() && location.front() == '/') return origin + std::string(location);
  // A relative name: beside the base's last segment (its query left out).
  std::string_view path = path_start == std::string_view::npos ? std::string_view("/") : base.substr(path_start);
  // The query goes first because it may hold slashes. With the path "/v1/latest.json?c=a/b" and
  // the name "app.zip", the cut leaves "/v1/latest.json", the last slash is at 3, and the result
  // ends in "/v1/app.zip".
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  const auto last = path.rfind('/');
  return origin + std::string(path.substr(0, last + 1)) + std::string(location);
}

boost::asio::awaitable<Outcome<api::HttpResponse>> get_following(std::shared_ptr<api::HttpClient> client,
                                                                  std::string url,
                                                                  std::vector<api::Header> headers) {
  for (int redirects = 0;; ++redirects) {
    api::HttpRequest request;
    request.method = api::Method::Get;
    request.url = url;
    // Copied on each turn, as the next hop sends the same headers again.
    request.headers = headers;
    auto sending = client->send(std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer) co_return failed(answer.error().display());
    const auto location = answer->header("Location");
    if (!is_redirect(answer->status()) || !location) co_return std::move(answer).value();
    // The counter holds the redirects already followed, so with a limit of 5 the sixth redirect
    // answer fails, after six requests in all.
    if (redirects == kMaxRedirects)
      co_return failed("the update server redirected more than " + std::to_string(kMaxRedirects) + " times");
    // Resolved against the address that has just answered, not the first one, so a relative
    // Location stays correct along a chain.
    std::string next = resolve_location(url, *location);
    // Checked before the next request is made, so a refused address is never contacted.
    if (!is_https(next)) co_return failed("the update server redirected to an address that is not https: " + next);
    url = std::move(next);
  }
}

}  // namespace quil::desktop::update
