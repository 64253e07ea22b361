// Calling the real router the way a host does, and waiting for the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/router.hpp"
#include "server/test_server.hpp"
#include "support/test_app.hpp"

namespace quil::desktop::commands::test {

struct Answer {
  bool ok = false;
  std::string json;  // the result's JSON, or the failure as a JSON string
  bool answered = false;
  // The failure's message (the JSON string decoded), empty for a success.
  std::string message() const {
    if (ok) return "";
    auto j = nlohmann::json::parse(json, nullptr, false);
    return j.is_string() ? j.get<std::string>() : "<not a JSON string: " + json + ">";
  }
  nlohmann::json value() const { return nlohmann::json::parse(json, nullptr, false); }
};

// Counts how often each call was answered, so a test can check "exactly once".
class Caller {
 public:
  explicit Caller(CommandDispatcher& router) : router_(router) {}

  // Dispatches and returns a future of the first answer.
  std::future<Answer> start(std::string name, InvokePayload payload) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    counts_.push_back(count);
    auto fut = promise->get_future();
    router_.dispatch(std::move(name), std::move(payload), [promise, count](bool ok, std::string json) {
      if (count->fetch_add(1) == 0) promise->set_value(Answer{ok, std::move(json), true});
    });
    return fut;
  }
  std::future<Answer> start(std::string name, std::string payload_json = "{}") {
    return start(std::move(name), InvokePayload{std::move(payload_json)});
  }

  Answer call(std::string name, InvokePayload payload, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto fut = start(std::move(name), std::move(payload));
    if (fut.wait_for(limit) != std::future_status::ready) return Answer{};
    return fut.get();
  }
  Answer call(std::string name, std::string payload_json = "{}") {
    return call(std::move(name), InvokePayload{std::move(payload_json)});
  }

  // How many answers each call made so far, in call order.
  std::vector<int> answer_counts() const {
    std::vector<int> out;
    for (const auto& c : counts_) out.push_back(c->load());
    return out;
  }

 private:
  CommandDispatcher& router_;
  std::vector<std::shared_ptr<std::atomic<int>>> counts_;
};

// A test application whose receiver makes no periodic requests of its own (pings and polls
// far apart), so the requests a server sees are those of the commands and of the
// receiver's start.
inline desktop::test::TestAppOptions quiet_receiver() {
  desktop::test::TestAppOptions o;
  o.tune = [](ReceiverTuning& t) {
    t.live_session.ping_period = std::chrono::hours(1);
    t.live_session.poll_period = std::chrono::hours(1);
  };
  return o;
}

// Waits until the live session of a started receiver has made its first catch-up (device
// list reloaded, "Send to" renewed, waiting transfers fetched): `n` fetches of the transfers
// in all since the server's requests were last cleared.
inline bool wait_for_catch_up(const quil::test::TestServer& server, std::size_t n) {
  return desktop::test::eventually([&] { return server.count("GET", "/v1/transfers") >= n; },
                                   std::chrono::seconds(10));
}

// A file's bytes, or "<absent>" when it cannot be read: a command that must leave a file as
// it was must not create it either.
inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<absent>";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quil::desktop::commands::test
