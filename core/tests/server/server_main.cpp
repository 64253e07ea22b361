// quil_test_server: the project's test server as a program of its own, for the development
// host, the smoke runs and a trial run by hand. All state in memory; loopback only.
//
//   quil_test_server [--port N] [--invite CODE]...
//
//   --port N       127.0.0.1 port (0, the default: the system picks one)
//   --invite CODE  registration then needs an invite code, and CODE is one (repeatable)
//
// Prints its address ("http://127.0.0.1:PORT") as the first line on stdout and serves until
// SIGTERM or SIGINT (exit 0).
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "server/test_server.hpp"

int main(int argc, char** argv) {
  quil::test::TestServer::Options options;
  std::vector<std::string> invites;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "quil_test_server: missing value for " << k << "\n";
      return 2;
    }
    std::string v = argv[++i];
    if (k == "--port") {
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (!end || *end || p < 0 || p > 65535) {
        std::cerr << "quil_test_server: bad port " << v << "\n";
        return 2;
      }
      options.port = static_cast<std::uint16_t>(p);
    } else if (k == "--invite") {
      invites.push_back(v);
    } else {
      std::cerr << "usage: quil_test_server [--port N] [--invite CODE]...\n";
      return 2;
    }
  }
  options.require_invite = !invites.empty();
  try {
    quil::test::TestServer server(options);
    for (const auto& code : invites) server.add_invite_code(code);
    std::cout << server.url() << std::endl;
    boost::asio::io_context ctx;
    boost::asio::signal_set signals(ctx, SIGINT, SIGTERM);
    signals.async_wait([](const boost::system::error_code&, int) {});
    ctx.run();
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "quil_test_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
