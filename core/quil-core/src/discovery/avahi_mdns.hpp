// The mDNS daemon on Avahi's embeddable responder (libavahi-core): in-process, no system daemon
// and no D-Bus. It runs on its own poll thread (avahi_threaded_poll); every call from another
// thread takes the poll's lock.
//
// Contract
// - start_avahi_mdns(options): creates the responder (IPv4 only: the interface addresses it
//   announces and the addresses it resolves are IPv4, which is what peers can dial without a
//   scope) and starts its thread. Kind Mdns when Avahi refuses to start (no usable sockets,
//   thread creation).
// - The host name is options.host_label (normally "quil-" + the device id, so the responder
//   never announces the machine's own name); advertise_device switches it to "quil-<id>" when
//   it differs. A host name or service name taken by another responder on the LAN is replaced
//   by Avahi's alternative ("quil-<id>-2", "<id> #2"), not reported as a failure.
// - allow_interfaces restricts the responder to the named interfaces (empty: every interface
//   that supports multicast). Tests run it only inside network namespaces they made.
// - Avahi's own log lines go to the target "quil_core::discovery" (errors and warnings as such,
//   the rest as debug/trace).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "discovery/mdns.hpp"

namespace quil::discovery {

struct AvahiMdnsOptions {
  std::string host_label;  // empty: "quil-" + random hex until advertise_device names it
  std::vector<std::string> allow_interfaces;
};

Result<std::shared_ptr<MdnsService>> start_avahi_mdns(AvahiMdnsOptions options = {});

}  // namespace quil::discovery
