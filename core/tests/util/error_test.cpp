#include "util/error.hpp"

#include <gtest/gtest.h>

namespace quil {
namespace {

struct DisplayCase {
  CoreError error;
  std::string display;
  bool has_cause;
};

TEST(CoreError, DisplayTextsAndCauses) {
  const std::vector<DisplayCase> cases = {
      {CoreError::api(404, "http_error", ""), "server returned 404 http_error: ", false},
      {CoreError::api(401, "device_revoked", "gone"), "server returned 401 device_revoked: gone", false},
      {CoreError::declined("refused"), "transfer declined by the recipient (refused)", false},
      {CoreError::declined(""), "transfer declined by the recipient ()", false},
      {CoreError::not_logged_in(), "not logged in", false},
      {CoreError::device_revoked(), "this device has been revoked", false},
      {CoreError::unknown_device(""), "unknown device: ", false},
      {CoreError::crypto("expected 32 bytes"), "cryptographic failure: expected 32 bytes", false},
      {CoreError::certificate("empty chain"), "certificate error: empty chain", false},
      {CoreError::protocol("frame too large"), "protocol error: frame too large", false},
      {CoreError::quic_write("stopped"), "QUIC stream error: stopped", true},
      {CoreError::quic_read("stopped"), "QUIC stream error: stopped", true},
      {CoreError::quic_connect("timed out"), "QUIC connect error: timed out", true},
      {CoreError::quic_connection("closed"), "QUIC connection error: closed", true},
      {CoreError::http("connection refused"), "HTTP error: connection refused", true},
      {CoreError::websocket("bad"), "WebSocket error: bad", true},
      {CoreError::json("eof"), "JSON error: eof", true},
      {CoreError::tls("handshake"), "TLS error: handshake", true},
      {CoreError::mdns("refused"), "mDNS error: refused", true},
      {CoreError::io(std::make_error_code(std::errc::address_in_use), "Address in use"),
       "I/O error: Address in use", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display) << c.error.debug();
    EXPECT_EQ(c.error.cause() != nullptr, c.has_cause) << c.error.debug();
  }
}

TEST(CoreError, WrappedFailureIsTheCause) {
  auto e = CoreError::io(std::make_error_code(std::errc::address_in_use), "in use");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text, "in use");
  EXPECT_EQ(e.io_code(), std::errc::address_in_use);

  auto inner = CoreError::protocol("file grew while being sent");
  auto wrapped = CoreError::io_wrapping(inner);
  EXPECT_EQ(wrapped.display(), "I/O error: protocol error: file grew while being sent");
  ASSERT_NE(wrapped.cause()->inner, nullptr);
  EXPECT_EQ(wrapped.cause()->inner->kind(), ErrorKind::Protocol);
}

TEST(CoreError, DebugForms) {
  EXPECT_EQ(CoreError::not_logged_in().debug(), "NotLoggedIn");
  EXPECT_EQ(CoreError::api(404, "x", "a \"b\"").debug(),
            "Api { status: 404, code: \"x\", message: \"a \\\"b\\\"\" }");
  EXPECT_EQ(CoreError::declined("timeout").debug(), "Declined { reason: \"timeout\" }");
  EXPECT_EQ(CoreError::unknown_device("d1").debug(), "UnknownDevice(\"d1\")");
  EXPECT_EQ(CoreError::json("eof").debug(), "Json(\"eof\")");
  EXPECT_EQ(CoreError::declined("r").debug_pretty(), "Declined {\n    reason: \"r\",\n}");
}

TEST(CoreError, KindsKeepDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(ErrorKind::Io), 0);
  EXPECT_EQ(static_cast<int>(ErrorKind::Protocol), 13);
  EXPECT_EQ(static_cast<int>(ErrorKind::UnknownDevice), 17);
  EXPECT_STREQ(kind_name(ErrorKind::QuicConnect), "QuicConnect");
}

Result<int> half(int x) {
  if (x % 2) return CoreError::protocol("odd");
  return x / 2;
}
Result<int> quarter(int x) {
  int h = QUIL_TRY(half(x));
  return QUIL_TRY(half(h));
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "odd");
}

}  // namespace
}  // namespace quil
