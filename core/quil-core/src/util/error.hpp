// CoreError: the one error value of the core library, and Result<T>.
//
// Contract
// - Every fallible core operation returns Result<T>: a T or a CoreError. No exception
//   crosses a module boundary; code that calls a throwing library catches at the call.
// - CoreError is a closed set of eighteen kinds, declared in the order below. Ten of them
//   wrap a failure of a platform facility (Io, Http, WebSocket, Json, Tls, the four QUIC
//   kinds, Mdns): they carry a `Failure` (its own display text, an optional std::error_code,
//   and its own debug form) which is also the error's cause. The other eight are the core's
//   own verdicts and have no cause.
// - display() is the sentence shown to the user and written in logs; debug() is the form a
//   log shows for a generic error value: the kind name, then its value(s).
// - Crypto carries only texts fixed in the program (a `const char*` to a literal).
// - Values are immutable once made and safe to move and share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace quil {

enum class ErrorKind : std::uint8_t {
  Io,
  Http,
  Api,
  WebSocket,
  Json,
  Crypto,
  Tls,
  QuicConnection,
  QuicConnect,
  QuicWrite,
  QuicRead,
  Certificate,
  Mdns,
  Protocol,
  Declined,
  NotLoggedIn,
  DeviceRevoked,
  UnknownDevice,
};

const char* kind_name(ErrorKind kind);

class CoreError;

// A failure of a platform facility as the core received it.
struct Failure {
  std::string text;                          // the facility's own display text
  std::error_code code;                      // when the facility has one (I/O kinds)
  std::shared_ptr<const CoreError> inner;    // a CoreError carried inside an I/O "other" failure
  std::string debug() const;
};

class CoreError {
 public:
  // Wrapping kinds.
  static CoreError io(std::error_code code);
  static CoreError io(std::error_code code, std::string text);
  static CoreError io_from_errno(int err);
  // An I/O failure of the generic kind "other" that keeps a CoreError inside it; its text is
  // the inner error's display text.
  static CoreError io_wrapping(const CoreError& inner);
  static CoreError http(std::string text, std::error_code code = {});
  static CoreError websocket(std::string text, std::error_code code = {});
  static CoreError json(std::string text);
  static CoreError tls(std::string text);
  static CoreError quic_connection(std::string text, std::error_code code = {});
  static CoreError quic_connect(std::string text, std::error_code code = {});
  static CoreError quic_write(std::string text, std::error_code code = {});
  static CoreError quic_read(std::string text, std::error_code code = {});
  static CoreError mdns(std::string text);

  // The core's own verdicts.
  static CoreError api(std::uint16_t status, std::string code, std::string message);
  // Only fixed texts of the program: pass a string literal.
  static CoreError crypto(const char* fixed_text);
  static CoreError certificate(std::string text);
  static CoreError protocol(std::string text);
  static CoreError declined(std::string reason);
  static CoreError not_logged_in();
  static CoreError device_revoked();
  static CoreError unknown_device(std::string device_id);

  ErrorKind kind() const { return kind_; }
  std::string display() const;
  std::string debug() const;         // one-line debug form
  std::string debug_pretty() const;  // one field per line

  // The wrapped platform failure, for the ten wrapping kinds; nullptr for the others.
  const Failure* cause() const;

  // Accessors; each is meaningful only for the kinds named.
  std::uint16_t api_status() const { return status_; }       // Api
  const std::string& api_code() const { return code_; }      // Api
  const std::string& api_message() const { return text_; }   // Api
  const std::string& reason() const { return text_; }        // Declined
  const std::string& text() const { return text_; }          // Certificate, Protocol, UnknownDevice, Crypto
  std::error_code io_code() const { return failure_ ? failure_->code : std::error_code{}; }

  bool is(ErrorKind k) const { return kind_ == k; }
  // Api with the given code.
  bool is_api_code(const char* code) const { return kind_ == ErrorKind::Api && code_ == code; }

 private:
  CoreError(ErrorKind kind) : kind_(kind) {}
  static CoreError wrapping(ErrorKind kind, std::string text, std::error_code code);

  ErrorKind kind_;
  std::uint16_t status_ = 0;
  std::string code_;
  std::string text_;
  std::shared_ptr<const Failure> failure_;
};

std::ostream& operator<<(std::ostream& os, const CoreError& e);

// Result<T>: a value or a CoreError.
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(CoreError error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, CoreError> &&
                                        !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const CoreError& error() const& { return std::get<1>(v_); }
  CoreError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, CoreError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(CoreError error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const CoreError& error() const& { return *e_; }
  CoreError&& error() && { return std::move(*e_); }

 private:
  std::optional<CoreError> e_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace quil

// Early return of the error of a Result-valued expression; yields the value otherwise.
// GNU statement expressions: fine with g++ and clang, which are the only compilers here.
#define QUIL_TRY(expr)                                  \
  ({                                                    \
    auto quil_try_r_ = (expr);                          \
    if (!quil_try_r_.ok()) return std::move(quil_try_r_).error(); \
    std::move(quil_try_r_).value();                     \
  })

// Statement forms, usable in coroutines too. In a coroutine, bind a co_await result before
// testing it (as QUIL_CO_CHECK does): g++ 12 miscompiles `if (!(co_await f()))` and crashes.
#define QUIL_CHECK(expr)                                    \
  do {                                                      \
    auto quil_chk_r_ = (expr);                              \
    if (!quil_chk_r_.ok()) return std::move(quil_chk_r_).error(); \
  } while (0)
#define QUIL_CO_CHECK(expr)                                    \
  do {                                                         \
    auto quil_chk_r_ = (expr);                                 \
    if (!quil_chk_r_.ok()) co_return std::move(quil_chk_r_).error(); \
  } while (0)
