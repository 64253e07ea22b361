// FileMeta: the metadata of one transfer's content, carried encrypted (encryptedMeta).
//
// write_file_meta gives the compact object with `name`, `size`, then `mime`, `modifiedAt`
// and `kind` only when present (never null). read_file_meta follows records/reader.hpp
// ("struct FileMeta"; `modifiedAt` any signed 64-bit integer or null). Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/reader.hpp"

namespace quil {

struct FileMeta {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> mime;
  std::optional<std::int64_t> modified_at;  // milliseconds since 1970-01-01 UTC
  std::optional<std::string> kind;          // "text" for a text sent as a file
  bool operator==(const FileMeta&) const = default;
};

Result<FileMeta> read_file_meta(std::string_view text);
Result<std::string> write_file_meta(const FileMeta& m);

}  // namespace quil

namespace quil::json {
template <> struct RecordSchema<FileMeta> { static const Schema<FileMeta>& get(); };
}  // namespace quil::json
