// Interoperability: our endpoint dials Debian's ngtcp2 example server (gtlsserver), a QUIC
// implementation we did not write, and fetches a file over HTTP/3 on one bidirectional stream.
// The example peers speak only HTTP/3, so the endpoint offers ALPN "h3" here.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "quic/endpoint.hpp"
#include "quic/offload.hpp"
#include "quic_test_support.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace quil::quic;
using udp = asio::ip::udp;

namespace {

constexpr const char* kServer = "/usr/sbin/gtlsserver";

void put_varint(std::string& out, std::uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<char>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<char>(0x40 | (v >> 8)));
    out.push_back(static_cast<char>(v & 0xff));
  } else {
    for (int i = 3; i >= 0; --i) {
      std::uint8_t b = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
      if (i == 3) b |= 0x80;
      out.push_back(static_cast<char>(b));
    }
  }
}

bool get_varint(const Bytes& in, std::size_t& pos, std::uint64_t& v) {
  if (pos >= in.size()) return false;
  std::size_t n = std::size_t{1} << (in[pos] >> 6);
  if (pos + n > in.size()) return false;
  v = in[pos] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | in[pos + i];
  pos += n;
  return true;
}

// GET request as one HTTP/3 HEADERS frame, QPACK with the static table only.
std::string http3_get(const std::string& authority, const std::string& path) {
  std::string block;
  block.push_back(0x00);  // required insert count
  block.push_back(0x00);  // base
  block.push_back(static_cast<char>(0xC0 | 17));  // :method GET
  block.push_back(static_cast<char>(0xC0 | 23));  // :scheme https
  block.push_back(static_cast<char>(0x50 | 0));   // :authority, literal value
  block.push_back(static_cast<char>(authority.size()));
  block += authority;
  block.push_back(static_cast<char>(0x50 | 1));  // :path, literal value
  block.push_back(static_cast<char>(path.size()));
  block += path;
  std::string frame;
  put_varint(frame, 0x01);
  put_varint(frame, block.size());
  return frame + block;
}

// The body: the payloads of the DATA frames of a response stream.
std::string http3_body(const Bytes& stream) {
  std::string body;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    std::uint64_t type = 0, len = 0;
    if (!get_varint(stream, pos, type) || !get_varint(stream, pos, len)) break;
    if (pos + len > stream.size()) break;
    if (type == 0x00) body.append(reinterpret_cast<const char*>(stream.data() + pos), len);
    pos += len;
  }
  return body;
}

std::uint16_t free_udp_port() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

// Each TLS 1.3 suite in turn (the server allows only that one), so that the batched packet
// protection meets every cipher it does against a peer that is not ours.
class QuicInterop : public ::testing::TestWithParam<const char*> {};

TEST_P(QuicInterop, FetchesAFileFromTheNgtcp2ExampleServer) {
  if (::access(kServer, X_OK) != 0) GTEST_SKIP() << "ngtcp2-server is not installed";
  quil::test::TempDir dir;
  Seed server_seed;
  server_seed.fill(0x42);
  auto pem = quil::test::device_pem(server_seed);
  auto key_path = dir.write("key.pem", pem.private_key);
  auto cert_path = dir.write("cert.pem", pem.certificate);
  std::string content(2 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  dir.write("htdocs/hello.txt", content);

  std::uint16_t port = free_udp_port();
  std::string port_s = std::to_string(port), htdocs = (dir / "htdocs").string();
  std::string key_s = key_path.string(), cert_s = cert_path.string();
  std::string ciphers = std::string("--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+") + GetParam();
  std::vector<std::string> args = {kServer, "-q", ciphers, "-d", htdocs, "127.0.0.1", port_s, key_s, cert_s};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Child child;
  ASSERT_EQ(posix_spawn(&child.pid, kServer, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  asio::io_context io;
  TransportOptions opts;
  opts.alpn = "h3";
  opts.max_uni_streams = 3;  // the HTTP/3 control and QPACK streams of the server
  Seed client_seed;
  client_seed.fill(0x43);
  auto ep = build_device_endpoint(io.get_executor(), client_seed,
                                  udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                                  std::make_shared<DeviceDirectory>(), opts);
  ASSERT_TRUE(ep.ok()) << ep.error().display();
  Endpoint endpoint = ep->endpoint;
  PublicKey server_key;
  {
    auto c = make_device_certificate(server_seed);
    server_key = c->public_key;
  }
  udp::endpoint server_addr(asio::ip::make_address("127.0.0.1"), port);

  const auto opened_before = detail::offload_counts().opened.load();
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        quil::Result<Connection> conn = quil::CoreError::quic_connect("not tried");
        // The server needs a moment to start listening.
        for (int attempt = 0; attempt < 20; ++attempt) {
          conn = co_await endpoint.connect(server_addr, server_key, 500ms);
          if (conn) break;
          co_await pause(100ms);
        }
        if (!conn) co_return "connect: " + conn.error().display();
        auto bi = co_await conn->open_bi();
        if (!bi) co_return bi.error().display();
        auto w = co_await bi->send.write(http3_get("localhost", "/hello.txt"));
        if (!w) co_return w.error().display();
        auto f = co_await bi->send.finish();
        if (!f) co_return f.error().display();
        auto resp = co_await bi->recv.read_to_end(4 << 20);
        if (!resp) co_return resp.error().display();
        conn->close(0x100, "done");  // H3_NO_ERROR
        endpoint.close(0, "shutdown");
        co_return http3_body(*resp);
      },
      asio::use_future);
  std::thread t1([&] { io.run(); });
  auto st = fut.wait_for(30s);
  io.stop();
  t1.join();
  ASSERT_EQ(st, std::future_status::ready);
  auto body = fut.get();
  EXPECT_EQ(body.size(), content.size()) << body.substr(0, 200);
  EXPECT_TRUE(body == content);
  // Most of the server's packets were opened ahead of the transport, whatever the suite.
  EXPECT_GT(detail::offload_counts().opened.load() - opened_before, content.size() / 1500 / 2);
}

INSTANTIATE_TEST_SUITE_P(Suites, QuicInterop, ::testing::Values("AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string n;
                           for (const char* c = i.param; *c; ++c)
                             if (*c != '-') n += *c;
                           return n;
                         });
