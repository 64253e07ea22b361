/*
 * Builds CoreError values and renders them as text. The factories fall into two groups: one stores
 * its text and error code in a shared Failure record, the other fills the error's own status, code
 * and text fields and leaves that record null. The renderers rely on this split, since a non-null
 * record decides both where the text comes from and which debug form is used. The display form
 * inserts texts as they are, while the debug forms pass them through an escaping helper.
 */
#include "util/error.hpp"

#include <cerrno>
#include <cstdio>

namespace quil {

namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // The loop goes by the string's length, so an embedded null is reached here and does not cut
      // the text short.
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Adds four spaces after each newline but none before the first line, which the caller has to
// indent itself.
std::string indent(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind here. "?" is left for values outside the enumeration.
const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io: return "Io";
    case ErrorKind::Http: return "Http";
    case ErrorKind::Api: return "Api";
    case ErrorKind::WebSocket: return "WebSocket";
    case ErrorKind::Json: return "Json";
    case ErrorKind::Crypto: return "Crypto";
    case ErrorKind::Tls: return "Tls";
    case ErrorKind::QuicConnection: return "QuicConnection";
    case ErrorKind::QuicConnect: return "QuicConnect";
    case ErrorKind::QuicWrite: return "QuicWrite";
    case ErrorKind::QuicRead: return "QuicRead";
    case ErrorKind::Certificate: return "Certificate";
    case ErrorKind::Mdns: return "Mdns";
    case ErrorKind::Protocol: return "Protocol";
    case ErrorKind::Declined: return "Declined";
    case ErrorKind::NotLoggedIn: return "NotLoggedIn";
    case ErrorKind::DeviceRevoked: return "DeviceRevoked";
    case ErrorKind::UnknownDevice: return "UnknownDevice";
  }
  return "?";
}

std::string Failure::debug() const {
  // Tested before the code because io_wrapping leaves the code empty; the nested error's own debug
  // form is used, so its kind stays visible.
  if (inner) return "Custom { kind: Other, error: " + inner->debug() + " }";
  // An error_code tests false when its value is 0, so a failure without a code falls through to
  // its quoted text.
  if (code) {
    return "Os { code: " + std::to_string(code.value()) + ", category: " +
           quoted(code.category().name()) + ", message: " + quoted(text) + " }";
  }
  return quoted(text);
}

// Copies of the resulting error share this one const record. The text goes there and text_ stays
// empty, so it is read through cause(), not text().
CoreError CoreError::wrapping(ErrorKind kind, std::string text, std::error_code code) {
  CoreError e(kind);
  e.failure_ = std::make_shared<const Failure>(Failure{std::move(text), code, nullptr});
  return e;
}

CoreError CoreError::io(std::error_code code) { return io(code, code.message()); }
CoreError CoreError::io(std::error_code code, std::string text) {
  return wrapping(ErrorKind::Io, std::move(text), code);
}
// The generic category holds errno values, so io_code() can be compared with std::errc constants.
CoreError CoreError::io_from_errno(int err) { return io(std::error_code(err, std::generic_category())); }

// Keeps a copy of the inner error, so the caller's object may go away. The code is left empty:
// io_code() on the result reports none even if the inner error has one. Wrapping not_logged_in()
// displays as "I/O error: not logged in".
CoreError CoreError::io_wrapping(const CoreError& inner) {
  CoreError e(ErrorKind::Io);
  e.failure_ = std::make_shared<const Failure>(
      Failure{inner.display(), std::error_code{}, std::make_shared<const CoreError>(inner)});
  return e;
}

CoreError CoreError::http(std::string text, std::error_code code) {
  return wrapping(ErrorKind::Http, std::move(text), code);
}
CoreError CoreError::websocket(std::string text, std::error_code code) {
  return wrapping(ErrorKind::WebSocket, std::move(text), code);
}
CoreError CoreError::json(std::string text) { return wrapping(ErrorKind::Json, std::move(text), {}); }
CoreError CoreError::tls(std::string text) { return wrapping(ErrorKind::Tls, std::move(text), {}); }
CoreError CoreError::quic_connection(std::string text, std::error_code code) {
  return wrapping(ErrorKind::QuicConnection, std::move(text), code);
}
CoreError CoreError::quic_connect(std::string text, std::error_code code) {
  return wrapping(ErrorKind::QuicConnect, std::move(text), code);
}
CoreError CoreError::quic_write(std::string text, std::error_code code) {
  return wrapping(ErrorKind::QuicWrite, std::move(text), code);
}
CoreError CoreError::quic_read(std::string text, std::error_code code) {
  return wrapping(ErrorKind::QuicRead, std::move(text), code);
}
CoreError CoreError::mdns(std::string text) { return wrapping(ErrorKind::Mdns, std::move(text), {}); }

CoreError CoreError::api(std::uint16_t status, std::string code, std::string message) {
  CoreError e(ErrorKind::Api);
  e.status_ = status;
  e.code_ = std::move(code);
  e.text_ = std::move(message);
  return e;
}
// The pointer must not be null, as it is assigned to a std::string, which copies the characters.
CoreError CoreError::crypto(const char* fixed_text) {
  CoreError e(ErrorKind::Crypto);
  e.text_ = fixed_text;
  return e;
}
CoreError CoreError::certificate(std::string text) {
  CoreError e(ErrorKind::Certificate);
  e.text_ = std::move(text);
  return e;
}
CoreError CoreError::protocol(std::string text) {
  CoreError e(ErrorKind::Protocol);
  e.text_ = std::move(text);
  return e;
}
CoreError CoreError::declined(std::string reason) {
  CoreError e(ErrorKind::Declined);
  e.text_ = std::move(reason);
  return e;
}
CoreError CoreError::not_logged_in() { return CoreError(ErrorKind::NotLoggedIn); }
CoreError CoreError::device_revoked() { return CoreError(ErrorKind::DeviceRevoked); }
CoreError CoreError::unknown_device(std::string device_id) {
  CoreError e(ErrorKind::UnknownDevice);
  e.text_ = std::move(device_id);
  return e;
}

// The pointer is valid while some copy of this error still holds the record, so don't keep it from
// a temporary.
const Failure* CoreError::cause() const { return failure_.get(); }

std::string CoreError::display() const {
  const std::string wrapped = failure_ ? failure_->text : std::string();
  switch (kind_) {
    case ErrorKind::Io: return "I/O error: " + wrapped;
    case ErrorKind::Http: return "HTTP error: " + wrapped;
    case ErrorKind::Api:
      return "server returned " + std::to_string(status_) + " " + code_ + ": " + text_;
    case ErrorKind::WebSocket: return "WebSocket error: " + wrapped;
    case ErrorKind::Json: return "JSON error: " + wrapped;
    case ErrorKind::Crypto: return "cryptographic failure: " + text_;
    case ErrorKind::Tls: return "TLS error: " + wrapped;
    case ErrorKind::QuicConnection: return "QUIC connection error: " + wrapped;
    case ErrorKind::QuicConnect: return "QUIC connect error: " + wrapped;
    // Both stream kinds give the same sentence; kind() or the debug forms tell them apart.
    case ErrorKind::QuicWrite:
    case ErrorKind::QuicRead: return "QUIC stream error: " + wrapped;
    case ErrorKind::Certificate: return "certificate error: " + text_;
    case ErrorKind::Mdns: return "mDNS error: " + wrapped;
    case ErrorKind::Protocol: return "protocol error: " + text_;
    case ErrorKind::Declined: return "transfer declined by the recipient (" + text_ + ")";
    case ErrorKind::NotLoggedIn: return "not logged in";
    case ErrorKind::DeviceRevoked: return "this device has been revoked";
    case ErrorKind::UnknownDevice: return "unknown device: " + text_;
  }
  return {};
}

std::string CoreError::debug() const {
  const std::string name = kind_name(kind_);
  // Handles the kinds made with a Failure first, so the switch below deals with those that keep
  // their values in the error itself.
  if (failure_) return name + "(" + failure_->debug() + ")";
  switch (kind_) {
    case ErrorKind::Api:
      return name + " { status: " + std::to_string(status_) + ", code: " + quoted(code_) +
             ", message: " + quoted(text_) + " }";
    case ErrorKind::Declined: return name + " { reason: " + quoted(text_) + " }";
    case ErrorKind::NotLoggedIn:
    case ErrorKind::DeviceRevoked: return name;
    // Certificate, Crypto, Protocol and UnknownDevice end here: protocol("bad") gives
    // Protocol("bad").
    default: return name + "(" + quoted(text_) + ")";
  }
}

// Branches as debug() does and must be kept in step with it; a wrapped failure is still rendered
// by its one-line form, inside the outer brackets.
std::string CoreError::debug_pretty() const {
  const std::string name = kind_name(kind_);
  if (failure_) return name + "(\n    " + indent(failure_->debug()) + ",\n)";
  switch (kind_) {
    case ErrorKind::Api:
      return name + " {\n    status: " + std::to_string(status_) + ",\n    code: " + quoted(code_) +
             ",\n    message: " + quoted(text_) + ",\n}";
    case ErrorKind::Declined: return name + " {\n    reason: " + quoted(text_) + ",\n}";
    case ErrorKind::NotLoggedIn:
    case ErrorKind::DeviceRevoked: return name;
    default: return name + "(\n    " + quoted(text_) + ",\n)";
  }
}

// Streams the display form, so control characters in the text are written unescaped; debug()
// escapes them.
std::ostream& operator<<(std::ostream& os, const CoreError& e) { return os << e.display(); }

}  // namespace quil
