/*
 * Reads and writes FileMeta as JSON through a single table, whose rows fix the key names, which
 * keys must be present and the order of writing.
 */
#include "records/file_meta.hpp"

namespace quil {

Result<FileMeta> read_file_meta(std::string_view text) { return json::read<FileMeta>(text); }
Result<std::string> write_file_meta(const FileMeta& m) { return json::write(m); }

}  // namespace quil

namespace quil::json {

const Schema<FileMeta>& RecordSchema<FileMeta>::get() {
  // Built once, on first use; the literal "modifiedAt", not the member name modified_at, is what
  // appears in the JSON.
  static const Schema<FileMeta> s{"struct FileMeta",
                                  {
                                      required<&FileMeta::name>("name"),
                                      required<&FileMeta::size>("size"),
                                      optional<&FileMeta::mime>("mime"),
                                      optional<&FileMeta::modified_at>("modifiedAt"),
                                      optional<&FileMeta::kind>("kind"),
                                  }};
  return s;
}

}  // namespace quil::json
