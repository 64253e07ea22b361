// What the updater's tests share: signing keys made with Debian's minisign, recording
// stand-ins of the facilities the updater uses, and a way to run a coroutine to its end.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "host/app_handle.hpp"

namespace quil::desktop::test {

// A minisign key pair made by the tool in `dir`.
struct SigningKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string setting;  // the updater's form: base64 of the public key file
};
SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name);

// Signs a file with the tool (legacy: over the file itself, else prehashed); the release
// description's form of the signature: base64 of the signature file.
std::string sign_file(const SigningKey& key, const std::filesystem::path& file, bool legacy = false,
                      const std::string& trusted_comment = "timestamp:1767225600\tfile:quillbarrow");

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

class RecordingEmitter final : public EventEmitter {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), std::move(payload));
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> payloads(const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& [e, p] : events())
      if (e == event) out.push_back(p);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class RecordingNotifier final : public Notifier {
 public:
  void notify(std::string title, std::string body) override {
    std::lock_guard lock(mu_);
    shown_.emplace_back(std::move(title), std::move(body));
  }
  std::vector<std::pair<std::string, std::string>> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

class RecordingControl final : public AppControl {
 public:
  void exit(int code) override {
    std::lock_guard lock(mu_);
    codes_.push_back(code);
  }
  std::vector<int> codes() const {
    std::lock_guard lock(mu_);
    return codes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> codes_;
};

// Runs one coroutine on the context until it ends and gives its result.
template <typename T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  std::optional<T> out;
  auto task = [&out, w = std::move(work)]() mutable -> boost::asio::awaitable<void> {
    T v = co_await std::move(w);
    out.emplace(std::move(v));
  };
  auto started = task();
  io.restart();
  boost::asio::co_spawn(io, std::move(started), boost::asio::detached);
  io.run();
  return std::move(*out);
}

// Makes a folder refuse new files for this process (the immutable flag when running as root,
// whom permissions do not stop), and gives it back.
void make_unwritable(const std::filesystem::path& dir);
void make_writable(const std::filesystem::path& dir);

}  // namespace quil::desktop::test
