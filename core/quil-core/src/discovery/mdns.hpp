// mDNS advertisement and browsing of devices, behind one small interface.
//
// Contract
// - Service: type "_quil._udp.local.", instance name = the device id, host name
//   "quil-" + id + ".local.", the QUIC endpoint's UDP port, one TXT property v=1; the responder
//   announces the host's interface addresses itself (none are listed in the service).
// - MdnsService::advertise_device(id, port): registers that service once (a second call
//   replaces it). Kind Mdns when the description is invalid (empty id, a dot in it, an
//   instance or host label over 63 bytes, control characters) or the responder refuses it.
//   Name conflicts on the LAN are settled by the responder with an alternative name.
// - MdnsService::browse(on_resolved): starts browsing for the service type. Every resolved
//   service of another responder is passed to on_resolved (again when it resolves more
//   addresses); our own service is skipped. Kind Mdns when the browse cannot start. The browse
//   runs until the returned handle is destroyed; after the handle's destruction returns,
//   on_resolved is not called again.
// - MdnsService::stop_discovery(): asks the daemon to shut down (withdrawing the service);
//   no outcome is reported; later advertise/browse calls give Mdns. Idempotent. Destroying
//   the service stops it too.
// - resolve_device(mdns, id, window): browses until a resolved service whose full instance
//   name ("<instance>._quil._udp.local.") begins with the id shows up, or the window passes;
//   gives that service or nullopt (also when the browse is refused or ends). The direct send
//   uses half its LAN time limit as window (lookup_window). A cancelled lookup (Asio
//   cancellation slot) ends at once with nullopt; the browse always stops before it returns.
// - Threading: the service may be called from any thread. on_resolved runs on the daemon's
//   own thread (Avahi) or on the calling thread (fake); it must return promptly, may destroy
//   its own browse handle, and must not call advertise/stop on the same service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "util/error.hpp"

namespace quil::discovery {

inline constexpr std::string_view kServiceType = "_quil._udp.local.";
// The same, as the DNS-SD type and domain the responder takes apart.
inline constexpr std::string_view kServiceTypeName = "_quil._udp";
inline constexpr std::string_view kServiceDomain = "local";
inline constexpr std::string_view kHostPrefix = "quil-";

struct ResolvedService {
  std::string instance;   // the advertised instance name, normally the device id
  std::string full_name;  // instance + "._quil._udp.local."
  std::string host_name;  // e.g. "quil-<id>.local."
  std::vector<boost::asio::ip::address> addresses;
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;

  std::optional<std::string> txt_value(std::string_view key) const;
};

// What advertise_device registers for a device.
struct ServiceDescription {
  std::string instance;
  std::string host_label;  // "quil-<id>"; the host name is host_label + ".local."
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // {"v", "1"}
};

// The description for a device id and port, or kind Mdns when the id cannot be advertised.
Result<ServiceDescription> device_service(std::string_view device_id, std::uint16_t port);

using ResolvedCallback = std::function<void(const ResolvedService&)>;

// A running browse; destroying it stops the browse.
class MdnsBrowse {
 public:
  virtual ~MdnsBrowse() = default;
};

class MdnsService {
 public:
  virtual ~MdnsService() = default;
  virtual Status advertise_device(std::string_view device_id, std::uint16_t port) = 0;
  virtual Result<std::unique_ptr<MdnsBrowse>> browse(ResolvedCallback on_resolved) = 0;
  virtual void stop_discovery() = 0;
};

// Half of the LAN time limit, exactly (to the nanosecond, rounded down).
std::chrono::nanoseconds lookup_window(std::chrono::nanoseconds lan_time_limit);

boost::asio::awaitable<std::optional<ResolvedService>> resolve_device(
    MdnsService& mdns, std::string device_id, std::chrono::nanoseconds window);

}  // namespace quil::discovery
