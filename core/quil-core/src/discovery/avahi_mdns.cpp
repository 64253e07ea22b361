#include "discovery/avahi_mdns.hpp"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <tuple>

#include "util/log.hpp"

namespace quil::discovery {

namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kTarget = log::kMdnsTarget;

std::string avahi_text(int err) { return avahi_strerror(err); }

void route_avahi_log(AvahiLogLevel level, const char* txt) {
  const std::string_view message = txt ? txt : "";
  switch (level) {
    case AVAHI_LOG_ERROR: log::error(kTarget, message); break;
    case AVAHI_LOG_WARN: log::warn(kTarget, message); break;
    case AVAHI_LOG_NOTICE:
    case AVAHI_LOG_INFO: log::debug(kTarget, message); break;
    default: log::trace(kTarget, message); break;
  }
}

std::string random_host_label() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kHostPrefix);
  for (int i = 0; i < 4; ++i) {
    const unsigned v = rd();
    for (int k = 0; k < 4; ++k) out.push_back(kHex[(v >> (k * 4)) & 0xF]);
  }
  return out;
}

ip::address to_address(const AvahiAddress& a) {
  if (a.proto == AVAHI_PROTO_INET6) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a.data.ipv6.address, 16);
    return ip::address_v6(b);
  }
  ip::address_v4::bytes_type b;
  std::memcpy(b.data(), &a.data.ipv4.address, 4);  // already in network order
  return ip::address_v4(b);
}

struct Core;
struct BrowseState;

// The browse that is delivering a result on this thread, so that a callback which ends its own
// browse (or stops the daemon) does not try to take the poll's lock it already holds.
thread_local Core* t_dispatching = nullptr;

struct ResolverCtx {
  BrowseState* browse = nullptr;
  AvahiSServiceResolver* resolver = nullptr;
};

using ResolverKey = std::tuple<AvahiIfIndex, AvahiProtocol, std::string>;

struct InstanceInfo {
  std::map<std::pair<AvahiIfIndex, AvahiProtocol>, std::vector<ip::address>> addresses;
};

struct BrowseState {
  Core* core = nullptr;
  ResolvedCallback callback;
  AvahiSServiceBrowser* browser = nullptr;
  std::map<ResolverKey, std::unique_ptr<ResolverCtx>> resolvers;
  std::map<std::string, InstanceInfo> instances;
  AvahiTimeout* deferred_free = nullptr;
  bool closed = false;

  // Frees the Avahi objects; only where no callback of theirs is on the stack.
  void free_avahi_objects();
};

struct Core {
  AvahiThreadedPoll* poll = nullptr;
  AvahiServer* server = nullptr;
  AvahiSEntryGroup* group = nullptr;
  std::optional<ServiceDescription> advertised;
  std::string instance_in_use;  // the advertised id, or Avahi's alternative after a conflict
  std::string requested_label;
  // A host name switch asked for before the responder first ran: Avahi renames reliably only
  // once the initial host records are established, so it waits for that.
  std::optional<std::string> pending_label;
  bool stopped = false;
  bool freed = false;
  std::map<BrowseState*, std::shared_ptr<BrowseState>> browses;

  ~Core();
  const AvahiPoll* api() const { return avahi_threaded_poll_get(poll); }
  void free_all();
};

// Holds the poll's lock unless this thread is inside one of this daemon's callbacks (which run
// with the lock held).
class PollLock {
 public:
  explicit PollLock(Core& c) : c_(c), locked_(t_dispatching != &c) {
    if (locked_) avahi_threaded_poll_lock(c_.poll);
  }
  ~PollLock() {
    if (locked_) avahi_threaded_poll_unlock(c_.poll);
  }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  Core& c_;
  bool locked_;
};

void BrowseState::free_avahi_objects() {
  if (deferred_free) {
    core->api()->timeout_free(deferred_free);
    deferred_free = nullptr;
  }
  for (auto& [key, ctx] : resolvers) {
    if (ctx->resolver) avahi_s_service_resolver_free(ctx->resolver);
  }
  resolvers.clear();
  if (browser) avahi_s_service_browser_free(browser);
  browser = nullptr;
  instances.clear();
}

void Core::free_all() {
  if (freed) return;
  freed = true;
  for (auto& [raw, st] : browses) {
    st->closed = true;
    st->callback = nullptr;
    st->free_avahi_objects();
  }
  browses.clear();
  if (group) avahi_s_entry_group_free(group);
  group = nullptr;
  if (server) avahi_server_free(server);  // withdraws our records with goodbye packets
  server = nullptr;
}

Core::~Core() {
  if (poll) {
    avahi_threaded_poll_stop(poll);  // no-op when the thread is not running
    free_all();
    avahi_threaded_poll_free(poll);
  }
}

// ---- publishing --------------------------------------------------------------------------

void group_callback(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState, void*);

// Registers the advertised service (again). Gives an Avahi error code (0 = success).
int register_service(Core& c) {
  if (!c.advertised || !c.server) return 0;
  if (!c.group) {
    c.group = avahi_s_entry_group_new(c.server, group_callback, &c);
    if (!c.group) return avahi_server_errno(c.server);
  } else {
    avahi_s_entry_group_reset(c.group);
  }
  AvahiStringList* txt = nullptr;
  for (const auto& [k, v] : c.advertised->txt) txt = avahi_string_list_add_pair(txt, k.c_str(), v.c_str());
  const std::string type(kServiceTypeName);
  // No host given: the service points at the responder's own host name, which the responder
  // publishes with the interface addresses (and renames on a conflict).
  int r = avahi_server_add_service_strlst(c.server, c.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                          static_cast<AvahiPublishFlags>(0), c.instance_in_use.c_str(),
                                          type.c_str(), nullptr, nullptr, c.advertised->port, txt);
  avahi_string_list_free(txt);
  if (r < 0) return r;
  return avahi_s_entry_group_commit(c.group);
}

void group_callback(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state, void* userdata) {
  auto& c = *static_cast<Core*>(userdata);
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      log::info(kTarget, "mDNS service registered", {{"instance", c.instance_in_use}});
      break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
      char* alt = avahi_alternative_service_name(c.instance_in_use.c_str());
      log::warn(kTarget, "mDNS service name taken, using an alternative",
                {{"instance", c.instance_in_use}, {"alternative", alt ? alt : ""}});
      if (alt) {
        c.instance_in_use = alt;
        avahi_free(alt);
        if (const int r = register_service(c); r < 0) {
          log::warn(kTarget, "mDNS registration failed", {{"error", avahi_text(r)}});
        }
      }
      break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
      log::warn(kTarget, "mDNS registration failed",
                {{"error", c.server ? avahi_text(avahi_server_errno(c.server)) : std::string()}});
      break;
    default:
      break;
  }
}

void server_callback(AvahiServer* s, AvahiServerState state, void* userdata) {
  auto& c = *static_cast<Core*>(userdata);
  if (!c.server) c.server = s;  // the first call comes from inside avahi_server_new
  switch (state) {
    case AVAHI_SERVER_RUNNING:
      if (c.pending_label) {
        const std::string label = std::move(*c.pending_label);
        c.pending_label.reset();
        if (const int r = avahi_server_set_host_name(s, label.c_str()); r < 0 && r != AVAHI_ERR_NO_CHANGE) {
          log::warn(kTarget, "mDNS host name change failed", {{"host", label}, {"error", avahi_text(r)}});
        } else {
          break;  // the server registers again and comes back here, running under the new name
        }
      }
      if (c.advertised && (!c.group || avahi_s_entry_group_is_empty(c.group))) {
        if (const int r = register_service(c); r < 0) {
          log::warn(kTarget, "mDNS registration failed", {{"error", avahi_text(r)}});
        }
      }
      break;
    case AVAHI_SERVER_COLLISION: {
      // Another host on the LAN uses our host name: take Avahi's alternative ("name-2").
      char* alt = avahi_alternative_host_name(avahi_server_get_host_name(s));
      log::warn(kTarget, "mDNS host name taken, using an alternative",
                {{"host", avahi_server_get_host_name(s)}, {"alternative", alt ? alt : ""}});
      if (alt) {
        avahi_server_set_host_name(s, alt);
        avahi_free(alt);
      }
      break;
    }
    case AVAHI_SERVER_REGISTERING:
      // The host records are being (re)made: ours follow once the server runs again.
      if (c.group) avahi_s_entry_group_reset(c.group);
      break;
    case AVAHI_SERVER_FAILURE:
      log::error(kTarget, "mDNS responder failed", {{"error", avahi_text(avahi_server_errno(s))}});
      break;
    default:
      break;
  }
}

// ---- browsing ----------------------------------------------------------------------------

void resolve_callback(AvahiSServiceResolver*, AvahiIfIndex iface, AvahiProtocol proto,
                      AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                      const char* host_name, const AvahiAddress* a, uint16_t port, AvahiStringList* txt,
                      AvahiLookupResultFlags flags, void* userdata) {
  auto* ctx = static_cast<ResolverCtx*>(userdata);
  BrowseState* st = ctx->browse;
  if (st->closed) return;
  const ResolverKey key{iface, proto, name ? name : ""};
  if (event != AVAHI_RESOLVER_FOUND || !a || !name) {
    log::debug(kTarget, "mDNS resolve failed", {{"instance", name ? name : ""}});
    // Freeing a resolver from its own callback is allowed by Avahi.
    auto it = st->resolvers.find(key);
    if (it != st->resolvers.end()) {
      avahi_s_service_resolver_free(it->second->resolver);
      st->resolvers.erase(it);
    }
    return;
  }
  if (flags & (AVAHI_LOOKUP_RESULT_LOCAL | AVAHI_LOOKUP_RESULT_OUR_OWN)) return;

  InstanceInfo& info = st->instances[name];
  auto& list = info.addresses[{iface, proto}];
  const ip::address addr = to_address(*a);
  if (std::find(list.begin(), list.end(), addr) == list.end()) list.push_back(addr);

  ResolvedService svc;
  svc.instance = name;
  svc.full_name = std::string(name) + "." + type + "." + domain + ".";
  svc.host_name = host_name ? std::string(host_name) : std::string();
  if (!svc.host_name.empty() && svc.host_name.back() != '.') svc.host_name += '.';
  for (const auto& [k, v] : info.addresses) svc.addresses.insert(svc.addresses.end(), v.begin(), v.end());
  std::sort(svc.addresses.begin(), svc.addresses.end());
  svc.addresses.erase(std::unique(svc.addresses.begin(), svc.addresses.end()), svc.addresses.end());
  svc.port = port;
  for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
    char* k = nullptr;
    char* v = nullptr;
    if (avahi_string_list_get_pair(l, &k, &v, nullptr) == 0) {
      svc.txt.emplace_back(k ? k : "", v ? v : "");
      avahi_free(k);
      avahi_free(v);
    }
  }

  if (!st->callback) return;
  // A copy: the callback may end this very browse, which clears st->callback.
  ResolvedCallback cb = st->callback;
  Core* prev = t_dispatching;
  t_dispatching = st->core;
  cb(svc);
  t_dispatching = prev;
}

void browse_callback(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                     const char* name, const char* type, const char* domain, AvahiLookupResultFlags flags,
                     void* userdata) {
  auto* st = static_cast<BrowseState*>(userdata);
  if (st->closed) return;
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      if (!name || (flags & (AVAHI_LOOKUP_RESULT_LOCAL | AVAHI_LOOKUP_RESULT_OUR_OWN))) return;  // our own
      ResolverKey key{iface, proto, name};
      if (st->resolvers.count(key)) return;
      auto ctx = std::make_unique<ResolverCtx>();
      ctx->browse = st;
      ctx->resolver = avahi_s_service_resolver_new(st->core->server, iface, proto, name, type, domain,
                                                   AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0),
                                                   resolve_callback, ctx.get());
      if (!ctx->resolver) {
        log::debug(kTarget, "mDNS resolve could not start",
                   {{"instance", name}, {"error", avahi_text(avahi_server_errno(st->core->server))}});
        return;
      }
      st->resolvers.emplace(std::move(key), std::move(ctx));
      break;
    }
    case AVAHI_BROWSER_REMOVE: {
      if (!name) return;
      auto it = st->resolvers.find(ResolverKey{iface, proto, name});
      if (it != st->resolvers.end()) {
        avahi_s_service_resolver_free(it->second->resolver);
        st->resolvers.erase(it);
      }
      auto inst = st->instances.find(name);
      if (inst != st->instances.end()) {
        inst->second.addresses.erase({iface, proto});
        if (inst->second.addresses.empty()) st->instances.erase(inst);
      }
      break;
    }
    case AVAHI_BROWSER_FAILURE:
      log::warn(kTarget, "mDNS browse failed", {{"error", avahi_text(avahi_server_errno(st->core->server))}});
      // The browse has ended: a waiting lookup learns it when the callback (and what it holds)
      // goes.
      st->callback = nullptr;
      break;
    default:
      break;
  }
}

void deferred_free_callback(AvahiTimeout*, void* userdata) {
  auto* st = static_cast<BrowseState*>(userdata);
  Core* core = st->core;
  st->free_avahi_objects();  // also frees this timeout
  core->browses.erase(st);
}

class AvahiBrowse final : public MdnsBrowse {
 public:
  AvahiBrowse(std::shared_ptr<Core> core, std::shared_ptr<BrowseState> st)
      : core_(std::move(core)), st_(std::move(st)) {}
  ~AvahiBrowse() override {
    ResolvedCallback drop;  // destroyed after the lock is released
    {
      PollLock l(*core_);
      if (st_->closed) return;
      st_->closed = true;
      drop = std::move(st_->callback);
      st_->callback = nullptr;
      if (t_dispatching == core_.get()) {
        // Inside one of this browse's callbacks: free the Avahi objects once it has returned.
        struct timeval tv;
        avahi_elapse_time(&tv, 0, 0);
        st_->deferred_free = core_->api()->timeout_new(core_->api(), &tv, deferred_free_callback, st_.get());
      } else {
        st_->free_avahi_objects();
        core_->browses.erase(st_.get());
      }
    }
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<BrowseState> st_;
};

class AvahiMdns final : public MdnsService {
 public:
  explicit AvahiMdns(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~AvahiMdns() override { stop_discovery(); }

  Status advertise_device(std::string_view device_id, std::uint16_t port) override {
    auto d = device_service(device_id, port);
    if (!d) return std::move(d).error();
    if (!avahi_is_valid_service_name(d->instance.c_str())) return CoreError::mdns("invalid service name");
    if (!avahi_is_valid_host_name(d->host_label.c_str())) return CoreError::mdns("invalid host name");
    Core& c = *core_;
    PollLock l(c);
    if (c.stopped) return CoreError::mdns("the mDNS daemon is shut down");
    c.advertised = *d;
    c.instance_in_use = d->instance;
    const char* current = avahi_server_get_host_name(c.server);
    bool renaming = c.pending_label.has_value();
    if (c.requested_label != d->host_label && (!current || d->host_label != current)) {
      c.requested_label = d->host_label;
      renaming = true;
      if (avahi_server_get_state(c.server) == AVAHI_SERVER_RUNNING) {
        c.pending_label.reset();
        const int r = avahi_server_set_host_name(c.server, d->host_label.c_str());
        if (r == AVAHI_ERR_NO_CHANGE) {
          renaming = false;  // the same name as far as Avahi is concerned (it ignores case)
        } else if (r < 0) {
          return CoreError::mdns(avahi_text(r));
        }
      } else {
        c.pending_label = d->host_label;
      }
    }
    const AvahiServerState state = avahi_server_get_state(c.server);
    if (!renaming && (state == AVAHI_SERVER_RUNNING || state == AVAHI_SERVER_REGISTERING)) {
      if (const int r = register_service(c); r < 0) return CoreError::mdns(avahi_text(r));
    } else if (c.group) {
      avahi_s_entry_group_reset(c.group);
    }
    // Otherwise (the host name being switched, or a conflict being settled) the service is
    // registered as soon as the responder runs under its new name.
    return {};
  }

  Result<std::unique_ptr<MdnsBrowse>> browse(ResolvedCallback on_resolved) override {
    Core& c = *core_;
    PollLock l(c);
    if (c.stopped) return CoreError::mdns("the mDNS daemon is shut down");
    auto st = std::make_shared<BrowseState>();
    st->core = &c;
    st->callback = std::move(on_resolved);
    const std::string type(kServiceTypeName);
    const std::string domain(kServiceDomain);
    st->browser = avahi_s_service_browser_new(c.server, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(),
                                              domain.c_str(), static_cast<AvahiLookupFlags>(0),
                                              browse_callback, st.get());
    if (!st->browser) return CoreError::mdns(avahi_text(avahi_server_errno(c.server)));
    c.browses.emplace(st.get(), st);
    return std::unique_ptr<MdnsBrowse>(std::make_unique<AvahiBrowse>(core_, std::move(st)));
  }

  void stop_discovery() override {
    Core& c = *core_;
    if (t_dispatching == &c) {
      // Called from one of our callbacks: end the loop; the rest is freed with the daemon.
      if (!c.stopped) {
        c.stopped = true;
        avahi_threaded_poll_quit(c.poll);
      }
      return;
    }
    {
      PollLock l(c);
      if (c.stopped) return;
      c.stopped = true;
    }
    avahi_threaded_poll_stop(c.poll);
    // The thread is gone; the lock still keeps a browse handle destroyed elsewhere out.
    PollLock l(c);
    c.free_all();
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::shared_ptr<MdnsService>> start_avahi_mdns(AvahiMdnsOptions options) {
  static std::once_flag log_once;
  std::call_once(log_once, [] { avahi_set_log_function(route_avahi_log); });

  auto core = std::make_shared<Core>();
  core->poll = avahi_threaded_poll_new();
  if (!core->poll) return CoreError::mdns("cannot create the mDNS poll loop");

  std::string label = options.host_label.empty() ? random_host_label() : options.host_label;
  if (!avahi_is_valid_host_name(label.c_str())) return CoreError::mdns("invalid host name");
  core->requested_label = label;

  AvahiServerConfig cfg;
  avahi_server_config_init(&cfg);
  cfg.host_name = avahi_strdup(label.c_str());
  cfg.use_ipv4 = 1;
  cfg.use_ipv6 = 0;
  cfg.publish_hinfo = 0;
  cfg.publish_addresses = 1;
  cfg.publish_workstation = 0;
  cfg.publish_domain = 0;
  cfg.publish_aaaa_on_ipv4 = 0;  // peers dial IPv4; a link-local IPv6 address has no usable scope
  cfg.publish_a_on_ipv6 = 0;
  cfg.enable_wide_area = 0;
  cfg.disallow_other_stacks = 0;  // share port 5353 with a system responder
  for (const auto& name : options.allow_interfaces) {
    cfg.allow_interfaces = avahi_string_list_add(cfg.allow_interfaces, name.c_str());
  }
  int err = 0;
  AvahiServer* server;
  {
    // Nothing runs on the poll yet, but the server callback may fire inside avahi_server_new.
    server = avahi_server_new(core->api(), &cfg, server_callback, core.get(), &err);
  }
  avahi_server_config_free(&cfg);
  if (!server) return CoreError::mdns(avahi_text(err));
  core->server = server;
  if (avahi_threaded_poll_start(core->poll) < 0) return CoreError::mdns("cannot start the mDNS thread");
  return std::shared_ptr<MdnsService>(std::make_shared<AvahiMdns>(std::move(core)));
}

}  // namespace quil::discovery
