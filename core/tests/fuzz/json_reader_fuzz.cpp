// Fuzz target: every strict record reader on the same input. A text that reads is written
// back and must read again to the same record; a text that parses at all is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/records.hpp"

namespace {

template <class T, class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto r = read(text);
  if (!r.ok()) {
    if (r.error().kind() != quil::ErrorKind::Json) std::abort();
    return;
  }
  auto written = write(r.value());
  if (!written.ok()) std::abort();  // what was read is UTF-8, so it can be written
  auto again = read(written.value());
  if (!again.ok() || !(again.value() == r.value())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quil;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = json::parse(text);
  if (parsed.ok() && !json::valid_utf8(text)) std::abort();

  round_trip<Device>(text, read_device, write_device);
  round_trip<Devices>(text, read_devices, write_devices);
  round_trip<PairingCode>(text, read_pairing_code, write_pairing_code);
  round_trip<Redeemed>(text, read_redeemed, write_redeemed);
  round_trip<Account>(text, read_account, write_account);
  round_trip<Registered>(text, read_registered, write_registered);
  round_trip<ApiError>(text, read_api_error, write_api_error);
  round_trip<Transfer>(text, read_transfer, write_transfer);
  round_trip<Transfers>(text, read_transfers, write_transfers);
  round_trip<Shares>(text, read_shares, write_shares);
  round_trip<TokenResponse>(text, read_token_response, write_token_response);
  round_trip<LoginResponse>(text, read_login_response, write_login_response);
  round_trip<Session>(text, read_session, write_session_file);
  round_trip<FileMeta>(text, read_file_meta, write_file_meta);
  round_trip<DirectHeader>(text, read_direct_header, write_direct_header);
  round_trip<DirectAccept>(text, read_direct_accept, write_direct_accept);
  round_trip<DirectResult>(text, read_direct_result, write_direct_result);

  auto msg = read_server_message(text);
  if (msg.ok() && !msg->is<ServerMessage::Other>()) {
    auto written = write_server_message(msg.value());
    if (!written.ok()) std::abort();
    auto again = read_server_message(written.value());
    if (!again.ok() || !(again.value() == msg.value())) std::abort();
  }
  return 0;
}
