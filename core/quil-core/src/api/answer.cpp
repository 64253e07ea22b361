/*
 * Turns a failed HTTP answer, or a success answer whose record could not be read, into the
 * CoreError that callers see.
 */
#include "api/answer.hpp"

#include "api/http_client.hpp"
#include "records/api.hpp"
#include "records/json.hpp"

#include <string>

namespace quil::api {

CoreError failed_answer(std::uint16_t status, std::string_view body) {
  // Cutting by bytes can split a multi-byte character; the lossy decoding absorbs that.
  const std::string text = lossy_utf8(body.substr(0, kMaxErrorBody));
  auto api_error = read_api_error(text);
  if (api_error.ok()) return CoreError::api(status, api_error->error, api_error->message);
  return CoreError::api(status, "http_error", text);
}

CoreError undecodable_body(const CoreError& reader_error) {
  return CoreError::http("error decoding response body: " + json::message_of(reader_error));
}

}  // namespace quil::api
