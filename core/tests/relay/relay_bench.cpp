// Relay throughput: one file sent through the test server on 127.0.0.1 by send_file on the
// relay route (read, seal, upload) and fetched back by the relay download (download, open,
// write, place), next to relay STREAM sealing alone in memory in the same run.
//   relay_bench --mib N --dir DIR
// With RELAY_BENCH_RAW set it also measures the HTTP path alone (a PUT of the same length from
// memory, a GET of the payload read and dropped): the ceiling the relay figures run under.
// Prints "name: value unit" lines.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/api_client.hpp"
#include "client/client.hpp"
#include "crypto/envelope.hpp"
#include "crypto/identity.hpp"
#include "crypto/stream.hpp"
#include "discovery/selection.hpp"
#include "records/transfer.hpp"
#include "relay/download.hpp"
#include "relay/send.hpp"
#include "server/test_server.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr double kMiB = 1024.0 * 1024.0;

// Sealing alone, as the upload body does it: 64 KiB segments, one fresh output per segment.
double seal_mibps(const std::vector<std::uint8_t>& block, std::size_t total) {
  // The random key is used for this one stream, so the figure covers sealing with no upload or
  // file reading beside it.
  quil::crypto::RelayEncryptor enc(quil::crypto::Secret32::random());
  const std::size_t seg = quil::crypto::kStreamSegmentLen;
  auto t0 = Clock::now();
  std::size_t done = 0;
  // The test is "more than one segment left", not "at least one", so the final segment is kept for
  // seal_last even when it is full. For 1 MiB the loop seals 15 segments and seal_last takes the
  // sixteenth, 65536 bytes. An empty total skips the loop and seals one empty last segment.
  while (total - done > seg) {
    // The offset wraps at the block's end. The block is a whole number of segments long, so a
    // slice starting inside it never runs past it.
    auto s = enc.seal_next(std::span<const std::uint8_t>(block.data() + (done % block.size()), seg));
    if (!s.ok()) std::exit(1);
    done += seg;
  }
  auto s = enc.seal_last(std::span<const std::uint8_t>(block.data(), total - done));
  if (!s.ok()) std::exit(1);
  return static_cast<double>(total) / kMiB / seconds_since(t0);
}

// Builds a client straight from the seeded tokens, with no login. The expiry is put one hour
// ahead, so the access token does not look expired when a run starts.
std::shared_ptr<quil::api::ApiClient> api_for(const std::string& url, const quil::test::TestServer::Tokens& t) {
  quil::Session s;
  s.server_url = url;
  s.user_id = t.user_id;
  s.device_id = t.device_id;
  s.access_token = t.access_token;
  s.refresh_token = t.refresh_token;
  s.access_expires_at = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
  return quil::api::ApiClient::from_session(std::move(s), std::nullopt);
}

// Runs a coroutine on the io threads and blocks the caller until it is done, rethrowing what it
// threw. It must be called from a thread that does not run io, or nothing may be left to finish
// the work. The optional is there because co_spawn needs a default-constructible result type,
// which T may not be.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(inner));
  };
  return std::move(*asio::co_spawn(io, wrapped(std::move(a)), asio::use_future).get());
}

// Compares in pieces of 1 MiB, so the file size does not matter to memory. A length difference
// shows up as different gcount values. A file of exactly 1 MiB takes a second read of 0 bytes,
// which sets eof. A file that cannot be opened never reaches eof, so the answer is false.
bool same_files(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0)
      return false;
  }
  return fa.eof() && fb.eof();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  // Arguments are taken in pairs. An unknown pair is passed over, and so is a last flag without a
  // value: "--mib 64 --dir" sets 64 and keeps the temp directory.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  const std::size_t size = mib << 20;
  std::filesystem::create_directories(dir / "received");
  const auto source = dir / "payload.bin";

  // The file: 8 MiB of random bytes repeated (content does not change the cipher's speed).
  std::vector<std::uint8_t> block(8u << 20);
  // The fixed seed gives the same payload in every run, so figures from different runs are for the
  // same input.
  std::mt19937_64 gen(42);
  for (std::size_t i = 0; i < block.size(); i += 8) {
    const auto v = gen();
    std::memcpy(block.data() + i, &v, 8);
  }
  {
    // The inner scope closes the stream, which flushes it, before the file is looked up and read.
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    // The last write is cut to what is left: 12 MiB is written as 8 MiB and then 4 MiB.
    for (std::size_t done = 0; done < size; done += block.size())
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min(block.size(), size - done)));
  }

  // Measured before the server and the io threads exist, so nothing else in this process competes
  // for the processor.
  const double seal = seal_mibps(block, size);

  quil::test::TestServer server;
  server.set_auto_events(false);
  const auto user = server.add_account("bench@example.com", "pw", "Bench");
  auto a_id = std::make_shared<quil::crypto::DeviceIdentity>(quil::crypto::Secret32::random(), quil::crypto::Secret32::random());
  auto b_id = std::make_shared<quil::crypto::DeviceIdentity>(quil::crypto::Secret32::random(), quil::crypto::Secret32::random());
  quil::test::TestServer::DeviceSeed sa{user, "Sender", "", "linux", a_id->sign_public_key_text(), a_id->enc_public_key_text(), {}};
  quil::test::TestServer::DeviceSeed sb{user, "Receiver", "", "linux", b_id->sign_public_key_text(), b_id->enc_public_key_text(), {}};
  const auto ta = server.add_device(sa);
  const auto tb = server.add_device(sb);

  asio::io_context io;
  // Without the work guard, run() would return at once on the still empty context and the threads
  // would end before the first coroutine is posted.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  int rc = 0;
  {
    auto api_a = api_for(server.url(), ta);
    auto api_b = api_for(server.url(), tb);
    quil::client::ClientOptions o;
    o.download_dir = dir / "sender-downloads";
    // Port 0 lets the system pick a free port, and the loopback address keeps the endpoint off the
    // network.
    o.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    o.mdns_enabled = false;
    auto client = run(io, quil::client::start_client(o, api_a, a_id));
    if (!client.ok()) {
      std::fprintf(stderr, "client start failed: %s\n", client.error().display().c_str());
      return 1;
    }
    auto target = (*client)->find_device(tb.device_id);
    auto entry = quil::discovery::file_entry_from_path(source);
    if (!target.ok() || !entry.ok()) return 1;

    if (std::getenv("RELAY_BENCH_RAW")) {
      auto created = run(io, api_a->create_transfer(quil::CreateTransfer{tb.device_id, quil::TransferMode::Relay, size, "m", std::nullopt}));
      auto piece = std::make_shared<std::string>(65552, 'x');
      // The count of bytes left sits behind a shared pointer, so copies of the body source count
      // down the same value. An empty optional ends the body. For 1 MiB that makes 15 pieces of
      // 65552 bytes and a last one of 65296, which adds up to the announced length.
      auto left = std::make_shared<std::uint64_t>(size);
      quil::api::BodySource src = [piece, left]() -> asio::awaitable<quil::Result<std::optional<std::string>>> {
        if (*left == 0) co_return std::optional<std::string>();
        std::size_t n = std::min<std::uint64_t>(*left, piece->size());
        *left -= n;
        co_return std::optional<std::string>(piece->substr(0, n));
      };
      // The clock starts after the transfer has been created, so only the PUT is timed.
      auto tr = Clock::now();
      auto up = run(io, api_a->upload_blob(created->id, src, size));
      if (!up.ok()) return 1;
      std::printf("http_upload_MBps: %.0f MB/s\n", static_cast<double>(size) / 1e6 / seconds_since(tr));
      server.clear_requests();  // drops the server's copy of the recorded body
    }
    auto t0 = Clock::now();
    // RelayOnly keeps a direct attempt, and the wait for it to fail, out of the timed span.
    auto sent = run(io, quil::relay::send_file(*client, *target, *entry, std::nullopt, [](std::uint64_t, std::uint64_t) {},
                                               quil::relay::SendRoute::RelayOnly));
    const double up_s = seconds_since(t0);
    if (!sent.ok()) {
      std::fprintf(stderr, "upload failed: %s\n", sent.error().display().c_str());
      return 1;
    }
    server.clear_requests();
    auto json = server.transfer(sent->transfer_id);
    auto transfer = quil::read_transfer(json->dump());
    // B's secret key opens the metadata, which yields the file key, name and size that the
    // download below needs.
    auto un = quil::crypto::unwrap_metadata(b_id->enc_secret(), transfer->encrypted_meta);
    if (!transfer.ok() || !un.ok()) return 1;

    if (std::getenv("RELAY_BENCH_RAW")) {
      // Errors are not reported but end the count early, so the caller must compare the total with
      // the expected length. Everything comes in by value and nothing is captured, because a
      // coroutine frame keeps its parameters but not the lambda's closure.
      auto raw = [](std::shared_ptr<quil::api::ApiClient> api, std::string id) -> asio::awaitable<std::uint64_t> {
        auto resp = co_await api->download_blob(id);
        if (!resp.ok()) co_return 0;
        std::uint64_t n = 0;
        for (;;) {
          auto piece = co_await resp->read_some();
          if (!piece.ok() || !piece->has_value()) break;
          n += (*piece)->size();
        }
        co_return n;
      };
      auto tr = Clock::now();
      auto n = run(io, raw(api_b, sent->transfer_id));
      // The payload is the sealed form, so the expected count is relay_payload_length(size) and
      // not the file size.
      if (n != quil::relay::relay_payload_length(size)) return 1;
      std::printf("http_download_MBps: %.0f MB/s\n", static_cast<double>(n) / 1e6 / seconds_since(tr));
    }
    t0 = Clock::now();
    auto placed = run(io, quil::relay::download_relay_payload(api_b, *transfer, un->meta.name, dir / "received",
                                                              [](std::uint64_t, std::uint64_t) {}, un->file_key,
                                                              un->meta.size));
    const double down_s = seconds_since(t0);
    if (!placed.ok()) {
      std::fprintf(stderr, "download failed: %s\n", placed.error().display().c_str());
      return 1;
    }
    // The comparison is outside the timed span. A mismatch only sets the exit code, so the figures
    // are still printed and the threads joined.
    if (!same_files(source, *placed)) {
      std::fprintf(stderr, "downloaded file differs from the source\n");
      rc = 1;
    }
    (*client)->endpoint.endpoint.close(0, "shutdown");

    // Both rates count file bytes, not sealed bytes, in units of 1e6. The ratios convert them
    // first: 1048.576 MB/s is 1000 MiB/s, which against a sealing rate of 2000 MiB/s prints 0.50.
    const double up = static_cast<double>(size) / 1e6 / up_s;
    const double down = static_cast<double>(size) / 1e6 / down_s;
    std::printf("relay_size_MiB: %zu MiB\n", mib);
    std::printf("relay_upload_MBps: %.0f MB/s\n", up);
    std::printf("relay_download_MBps: %.0f MB/s\n", down);
    std::printf("stream_seal_MiBps: %.0f MiB/s\n", seal);
    // The ratios in one unit (MiB/s on both sides).
    std::printf("relay_upload_vs_seal: %.2f ratio\n", up * 1e6 / kMiB / seal);
    std::printf("relay_download_vs_seal: %.2f ratio\n", down * 1e6 / kMiB / seal);
  }
  // The clients are already gone here, destroyed at the end of the block above while the io
  // threads still ran. stop() makes run() return even if handlers are pending, and each thread
  // must be joined before its destructor runs.
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return rc;
}
