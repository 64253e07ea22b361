// A small HTTPS file server for the updater's tests: 127.0.0.1 only, a certificate from a test
// authority, answers configured per path: a status and body with a Content-Length, a body in
// chunks without one (with a pause between them, if asked), or no answer at all (a stalled
// server) until it stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quil::desktop::test {

struct Route {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::size_t chunk = 0;  // > 0: chunked transfer coding, no Content-Length, pieces of this size
  bool stall = false;     // read the request, then never answer
  std::vector<std::pair<std::string, std::string>> headers = {};  // more header fields (Location...)
  std::chrono::milliseconds pause{0};  // between two chunks (a body that trickles)
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::string url(const std::string& path) const;
  const std::string& ca_pem() const { return ca_pem_; }
  void set(const std::string& path, Route route);
  std::vector<SeenRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string ca_pem_;
};

}  // namespace quil::desktop::test
