/*
 * Converts the three control messages to and from JSON text, driven by one table per record type.
 * The read and write functions only hand over to the generic json::read and json::write, which the
 * RecordSchema specialisations tie to each type. A change to a key name, or to whether a key must
 * be present, therefore belongs in a table and not in a function.
 */
#include "records/direct.hpp"

namespace quil {

Result<DirectHeader> read_direct_header(std::string_view text) { return json::read<DirectHeader>(text); }
Result<DirectAccept> read_direct_accept(std::string_view text) { return json::read<DirectAccept>(text); }
Result<DirectResult> read_direct_result(std::string_view text) { return json::read<DirectResult>(text); }

Result<std::string> write_direct_header(const DirectHeader& h) { return json::write(h); }
Result<std::string> write_direct_accept(const DirectAccept& a) { return json::write(a); }
Result<std::string> write_direct_result(const DirectResult& r) { return json::write(r); }

}  // namespace quil

namespace quil::json {

// The table is a function-local static: built on the first call, thread-safely, and shared by
// reference afterwards. The string literals are the JSON names, so renaming a member leaves the
// text unchanged while renaming a literal does not.
const Schema<DirectHeader>& RecordSchema<DirectHeader>::get() {
  static const Schema<DirectHeader> s{"struct DirectHeader",
                                      {
                                          required<&DirectHeader::transfer_id>("transferId"),
                                          required<&DirectHeader::name>("name"),
                                          required<&DirectHeader::size>("size"),
                                          optional<&DirectHeader::mime>("mime"),
                                          optional<&DirectHeader::kind>("kind"),
                                      }};
  return s;
}

// offset is required in a refusal too, which is why a refusal still carries "offset":0.
const Schema<DirectAccept>& RecordSchema<DirectAccept>::get() {
  static const Schema<DirectAccept> s{"struct DirectAccept",
                                      {
                                          required<&DirectAccept::offset>("offset"),
                                          optional<&DirectAccept::reject>("reject"),
                                      }};
  return s;
}

const Schema<DirectResult>& RecordSchema<DirectResult>::get() {
  static const Schema<DirectResult> s{"struct DirectResult",
                                      {
                                          required<&DirectResult::ok>("ok"),
                                          optional<&DirectResult::error>("error"),
                                      }};
  return s;
}

}  // namespace quil::json
