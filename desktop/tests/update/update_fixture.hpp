// What the updater's tests share: signing keys made with Debian's minisign and a way to run a
// coroutine to its end (the facilities are the shared recording fakes).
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
#include "support/fakes.hpp"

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
