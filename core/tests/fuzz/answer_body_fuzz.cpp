// Fuzz target: an HTTP answer as the API client reads it. The first two bytes give the
// status, the rest is the body. A success body goes through every record reader the client
// applies to answers; a failed one through the error-body reader of check_response.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/answer.hpp"
#include "api/http_client.hpp"
#include "records/json.hpp"
#include "records/records.hpp"

namespace {

template <class T>
void read_success(std::string_view body, quil::Result<T> (*reader)(std::string_view)) {
  auto r = quil::api::read_answer_record(body, reader);
  auto direct = reader(body);
  if (r.ok() != direct.ok()) std::abort();
  if (r.ok()) {
    if (!(r.value() == direct.value())) std::abort();
    return;
  }
  if (!r.error().is(quil::ErrorKind::Http)) std::abort();
  if (r.error().display().find("error decoding response body: ") == std::string::npos) std::abort();
}

void read_failure(std::uint16_t status, std::string_view body) {
  using namespace quil;
  const CoreError e = api::failed_answer(status, body);
  if (!e.is(ErrorKind::Api) || e.api_status() != status) std::abort();
  // Only the first bytes count, and what is kept is text.
  const std::string_view head = body.substr(0, api::kMaxErrorBody);
  if (body.size() > head.size()) {
    const CoreError cut = api::failed_answer(status, head);
    if (cut.api_code() != e.api_code() || cut.api_message() != e.api_message()) std::abort();
  }
  if (!json::valid_utf8(e.api_code()) || !json::valid_utf8(e.api_message())) std::abort();
  const std::string text = api::lossy_utf8(head);
  auto api_error = read_api_error(text);
  if (api_error.ok()) {
    if (e.api_code() != api_error->error || e.api_message() != api_error->message) std::abort();
  } else if (e.api_code() != "http_error" || e.api_message() != text) {
    std::abort();
  }
  // Whatever the bytes, the error can be shown.
  (void)e.display();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quil;
  if (size < 2) return 0;
  const std::uint16_t status = static_cast<std::uint16_t>(100 + ((data[0] << 8) | data[1]) % 500);
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  if (status >= 200 && status <= 299) {
    read_success(body, read_account);
    read_success(body, read_devices);
    read_success(body, read_device);
    read_success(body, read_pairing_code);
    read_success(body, read_redeemed);
    read_success(body, read_shares);
    read_success(body, read_transfer);
    read_success(body, read_transfers);
    read_success(body, read_token_response);
    read_success(body, read_login_response);
    read_success(body, read_registered);
  } else {
    read_failure(status, body);
  }
  return 0;
}
