// The discovery module: finding devices on the LAN and naming what they send.
//
// Contract (details in each header)
// - mdns.hpp: the mDNS daemon interface (advertise_device, browse, stop_discovery) for service
//   "_quil._udp.local." (instance = device id, host "quil-<id>.local.", TXT v=1), and
//   resolve_device, the lookup of one device within a time window. Failures are kind Mdns.
//   avahi_mdns.hpp: the real daemon on Avahi's embeddable responder, on its own poll thread.
//   fake_mdns.hpp: an in-process stand-in for tests without multicast.
// - lan.hpp: interface_addresses and lan_addresses (IPv4 LAN addresses of this host; never fail).
// - naming.hpp: sanitize_file_name, unique_path, received_file_path, text_title, and the
//   no-replace placing of received files (place_received_file, place_file_noreplace). No
//   received name can put a file outside the download directory. Failures are kind Io.
// - selection.hpp: FileEntry and the expansion of a selection (collect_files, walk_folder,
//   file_entry_from_path). Failures are kind Io or Protocol "{} is not a file".
// - The atomic whole-file write is util/fs.hpp's write_atomically.
// - Threading: everything but the mDNS daemon is synchronous and lock-free; file-system work is
//   meant for the blocking pool. The daemon is safe to call from any thread.
#pragma once

#include "discovery/lan.hpp"
#include "discovery/mdns.hpp"
#include "discovery/naming.hpp"
#include "discovery/selection.hpp"
