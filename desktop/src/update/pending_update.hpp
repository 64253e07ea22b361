// PendingUpdate: the update the last check kept, and the updater's settings that the check
// and the install use; one per run, shared through the application handle.
//
// Contract
// - Update: a newer release as the check found it: its normalised version, notes, publication
//   date, and the download address and signature text for this platform.
// - UpdateInfo (state/records.hpp): what the page sees of it, the version and the notes.
// - UpdaterSettings: the endpoint, the public key, the running version and platform key, the
//   HTTP limits (the API client's: connect 10 s, read 60 s), the download's limits (512 MiB
//   when no length is announced, 30 minutes in all), the executable to replace (the
//   running program when empty) and the hook that lets go of the single-instance lock before
//   the new program starts. The compiled settings come from the application context; tests
//   build their own (their own key, endpoint, authority and executable).
// - PendingUpdate: one plain lock over an optional update, held only while the content is
//   replaced, copied or taken (never across a network wait). store() replaces the content
//   whole (also by nothing); take() leaves it empty; restore() puts a taken update back
//   unless a newer check stored one meanwhile; info() copies the summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/http_client.hpp"
#include "state/records.hpp"
#include "util/error.hpp"

namespace quil::desktop {

namespace update {

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
  bool operator==(const Update&) const = default;
};

inline constexpr std::string_view kPlatformKey = "linux-x86_64";
inline constexpr std::string_view kUserAgent = "quillbarrow-updater/0.3.0";

struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;
  std::string current_version;
  std::string platform_key = std::string(kPlatformKey);
  api::HttpSettings http;
  std::filesystem::path executable;                // empty: the running program
  std::vector<std::string> restart_arguments;      // after the program path; none by default
  std::function<void()> release_instance;          // may be empty
  // The most a download may bring when the server announces no length, and the time the
  // whole download (redirects included) may take.
  std::uint64_t max_download = std::uint64_t(512) << 20;
  std::chrono::milliseconds download_deadline{std::chrono::minutes(30)};
};

// The settings compiled into the program: the context's endpoint and key, version 0.3.0.
UpdaterSettings compiled_updater_settings();

}  // namespace update

struct PendingUpdate {
  explicit PendingUpdate(update::UpdaterSettings s = update::compiled_updater_settings())
      : settings(std::move(s)) {}

  update::UpdaterSettings settings;

  void store(std::optional<update::Update> u) {
    std::lock_guard lock(mu_);
    held_ = std::move(u);
  }
  std::optional<update::Update> take() {
    std::lock_guard lock(mu_);
    auto u = std::move(held_);
    held_.reset();
    return u;
  }
  void restore(update::Update u) {
    std::lock_guard lock(mu_);
    if (!held_) held_ = std::move(u);
  }
  std::optional<update::Update> held() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  std::optional<UpdateInfo> info() const {
    std::lock_guard lock(mu_);
    if (!held_) return std::nullopt;
    return UpdateInfo{held_->version, held_->notes};
  }

 private:
  mutable std::mutex mu_;
  std::optional<update::Update> held_;
};

// The summary of the kept update (nothing when none is kept or there is no slot).
std::optional<UpdateInfo> pending_update_info(const PendingUpdate* pending);

}  // namespace quil::desktop
