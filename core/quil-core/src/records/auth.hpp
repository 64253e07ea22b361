// Authentication and session records: the token pair, the login answer, the session that
// "session.json" holds, and the expiry time of an access token.
//
// Readers follow records/reader.hpp; every field here is required and null is never
// accepted. The LoginResponse reader takes userId and deviceId from the object first and
// then reads the remaining keys as a TokenResponse, so missing keys are named in the order
// userId, deviceId, accessToken, refreshToken, accessTokenExpiresIn.
//
// write_session_file gives the exact text of "session.json" (before its protection at
// rest): "{", one line per field indented by two spaces in table order, "}" without a final
// line feed. Plain data: no state, no I/O, no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/reader.hpp"

namespace quil {

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t access_token_expires_in = 0;  // seconds from the moment the answer is read
  bool operator==(const TokenResponse&) const = default;
};

struct LoginResponse {
  std::string user_id;
  std::string device_id;
  TokenResponse tokens;  // the three token keys, at the same level of the object
  bool operator==(const LoginResponse&) const = default;
};

struct Session {
  std::string server_url;       // without trailing "/"
  std::string user_id;
  std::string device_id;
  std::string access_token;
  std::string refresh_token;
  std::uint64_t access_expires_at = 0;  // UNIX seconds
  bool operator==(const Session&) const = default;
};

Result<TokenResponse> read_token_response(std::string_view text);
Result<LoginResponse> read_login_response(std::string_view text);
Result<Session> read_session(std::string_view text);

Result<std::string> write_token_response(const TokenResponse& t);
Result<std::string> write_login_response(const LoginResponse& l);
// The indented text of "session.json"; a Json error when a text is not UTF-8.
Result<std::string> write_session_file(const Session& s);

// accessExpiresAt for a token pair received at `now`: whole UNIX seconds (0 when the clock
// reads a time before 1970) plus expires_in, saturating at the largest value.
std::uint64_t access_expires_at(std::uint64_t expires_in,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quil

namespace quil::json {
template <> struct RecordSchema<TokenResponse> { static const Schema<TokenResponse>& get(); };
template <> struct RecordSchema<Session> { static const Schema<Session>& get(); };
template <>
struct Codec<LoginResponse> {
  static Result<LoginResponse> read(const Value& v);
  static void write(Writer& w, const LoginResponse& l);
};
}  // namespace quil::json
