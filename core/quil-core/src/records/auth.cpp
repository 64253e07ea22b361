#include "records/auth.hpp"

#include <limits>

namespace quil {

using json::required;

Result<TokenResponse> read_token_response(std::string_view text) { return json::read<TokenResponse>(text); }
Result<LoginResponse> read_login_response(std::string_view text) { return json::read<LoginResponse>(text); }
Result<Session> read_session(std::string_view text) { return json::read<Session>(text); }

Result<std::string> write_token_response(const TokenResponse& t) { return json::write(t); }
Result<std::string> write_login_response(const LoginResponse& l) { return json::write(l); }
Result<std::string> write_session_file(const Session& s) { return json::write_indented(s); }

std::uint64_t access_expires_at(std::uint64_t expires_in, std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::uint64_t base = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  if (expires_in > std::numeric_limits<std::uint64_t>::max() - base) return std::numeric_limits<std::uint64_t>::max();
  return base + expires_in;
}

}  // namespace quil

namespace quil::json {

const Schema<TokenResponse>& RecordSchema<TokenResponse>::get() {
  static const Schema<TokenResponse> s{"struct TokenResponse",
                                       {
                                           required<&TokenResponse::access_token>("accessToken"),
                                           required<&TokenResponse::refresh_token>("refreshToken"),
                                           required<&TokenResponse::access_token_expires_in>("accessTokenExpiresIn"),
                                       }};
  return s;
}

const Schema<Session>& RecordSchema<Session>::get() {
  static const Schema<Session> s{"struct Session",
                                 {
                                     required<&Session::server_url>("serverUrl"),
                                     required<&Session::user_id>("userId"),
                                     required<&Session::device_id>("deviceId"),
                                     required<&Session::access_token>("accessToken"),
                                     required<&Session::refresh_token>("refreshToken"),
                                     required<&Session::access_expires_at>("accessExpiresAt"),
                                 }};
  return s;
}

Result<LoginResponse> Codec<LoginResponse>::read(const Value& v) {
  if (!v.is_object()) return invalid_type(v, "struct LoginResponse");
  LoginResponse out;
  bool have_user = false, have_device = false;
  Value rest = Value::object();
  for (const auto& [key, value] : v.members()) {
    if (key == "userId" || key == "deviceId") {
      bool& have = key == "userId" ? have_user : have_device;
      if (have) return duplicate_field(key);
      have = true;
      auto r = Codec<std::string>::read(value);
      if (!r.ok()) return std::move(r).error();
      (key == "userId" ? out.user_id : out.device_id) = std::move(r).value();
    } else {
      rest.members().emplace_back(key, value);
    }
  }
  if (!have_user) return missing_field("userId");
  if (!have_device) return missing_field("deviceId");
  auto tokens = read_members(rest, RecordSchema<TokenResponse>::get());
  if (!tokens.ok()) return std::move(tokens).error();
  out.tokens = std::move(tokens).value();
  return out;
}

void Codec<LoginResponse>::write(Writer& w, const LoginResponse& l) {
  w.begin_object();
  w.key("userId");
  w.string(l.user_id);
  w.key("deviceId");
  w.string(l.device_id);
  w.key("accessToken");
  w.string(l.tokens.access_token);
  w.key("refreshToken");
  w.string(l.tokens.refresh_token);
  w.key("accessTokenExpiresIn");
  w.unsigned_integer(l.tokens.access_token_expires_in);
  w.end_object();
}

}  // namespace quil::json
