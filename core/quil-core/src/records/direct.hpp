// The three control messages of a direct transfer stream (sender's header, receiver's
// accept or refusal, receiver's result). Readers follow records/reader.hpp; writers give
// one compact object, keys in table order, an absent optional text left out (never null):
// {"offset":0,"reject":"refused"}, {"offset":524288}, {"ok":true},
// {"ok":false,"error":"checksum mismatch"}. Frames carrying them: records/frame.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/reader.hpp"

namespace quil {

struct DirectHeader {
  std::string transfer_id;
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> mime;
  std::optional<std::string> kind;
  bool operator==(const DirectHeader&) const = default;
};

struct DirectAccept {
  std::uint64_t offset = 0;
  std::optional<std::string> reject;  // present only in a refusal: the reason
  bool operator==(const DirectAccept&) const = default;
};

struct DirectResult {
  bool ok = false;
  std::optional<std::string> error;
  bool operator==(const DirectResult&) const = default;
};

Result<DirectHeader> read_direct_header(std::string_view text);
Result<DirectAccept> read_direct_accept(std::string_view text);
Result<DirectResult> read_direct_result(std::string_view text);

Result<std::string> write_direct_header(const DirectHeader& h);
Result<std::string> write_direct_accept(const DirectAccept& a);
Result<std::string> write_direct_result(const DirectResult& r);

}  // namespace quil

namespace quil::json {
template <> struct RecordSchema<DirectHeader> { static const Schema<DirectHeader>& get(); };
template <> struct RecordSchema<DirectAccept> { static const Schema<DirectAccept>& get(); };
template <> struct RecordSchema<DirectResult> { static const Schema<DirectResult>& get(); };
}  // namespace quil::json
