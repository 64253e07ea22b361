// Outcome<T>: a value or the one message text the page is shown, as the updater's commands
// answer them ("Aucune mise à jour en attente", "Download request failed with status: ...").
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quil::desktop::update {

struct Failed {
  std::string message;
};

template <typename T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failed f) : v_(std::in_place_index<1>, std::move(f.message)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Failed f) : e_(std::move(f.message)) {}
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return *e_; }

 private:
  std::optional<std::string> e_;
};

inline Failed failed(std::string message) { return Failed{std::move(message)}; }

}  // namespace quil::desktop::update
