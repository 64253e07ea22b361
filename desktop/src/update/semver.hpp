// Semantic versions (2.0.0) and the order that decides whether a release is newer.
//
// Contract
// - parse_version: "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with decimal numbers without leading
//   zeros (each fitting 64 bits), dot-separated identifiers of [0-9A-Za-z-] that are not
//   empty, numeric pre-release identifiers without leading zeros. Nothing else: no blanks, no
//   leading "v" (release_version strips those first). nullopt when the text is not one.
// - Order: major, minor, patch; then the pre-release part (a version with one is older than
//   the same version without; identifiers compared in turn, numeric ones as numbers and older
//   than alphanumeric ones, which compare as ASCII; a shorter list is older when it is a
//   prefix); then build metadata (none is older than some; identifiers compared the same
//   way, numbers as numbers). So 1.3.0-beta < 1.3.0 < 1.3.0+build.1.
// - to_string gives the normalised text back (what the page is shown).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil::desktop::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  std::string to_string() const;
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

std::optional<Version> parse_version(std::string_view text);

// A release's version text: every leading "v" dropped, then parse_version.
std::optional<Version> release_version(std::string_view text);

}  // namespace quil::desktop::update
