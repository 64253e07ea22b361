// Starting the client and keeping its device directory current.
#include "api/api_client.hpp"
#include "client/client.hpp"
#include "crypto/identity.hpp"
#include "crypto/keys.hpp"
#include "discovery/avahi_mdns.hpp"
#include "discovery/naming.hpp"

#include <boost/asio/this_coro.hpp>

namespace quil::client {

namespace asio = boost::asio;

asio::awaitable<Result<std::vector<Device>>> refresh_device_list(std::shared_ptr<CoreClient> client) {
  auto fetched = co_await client->api->fetch_devices();
  if (!fetched) co_return std::move(fetched).error();
  std::vector<Device> list = std::move(*fetched);
  // Names come from other accounts too: none may show its text in another order.
  for (Device& d : list) {
    d.name = discovery::replace_bidi_controls(d.name);
    if (d.owner_name) d.owner_name = discovery::replace_bidi_controls(*d.owner_name);
  }
  client->directory->replace(directory_from_devices(list));
  {
    auto stored = client->devices.write();
    *stored = list;
  }
  co_return list;
}

asio::awaitable<Result<std::shared_ptr<CoreClient>>> start_client(ClientOptions options,
                                                                  std::shared_ptr<api::ApiClient> api,
                                                                  std::shared_ptr<const crypto::DeviceIdentity> identity,
                                                                  EngineTuning tuning) {
  auto directory = std::make_shared<quic::DeviceDirectory>();
  auto ex = co_await asio::this_coro::executor;
  quic::Seed seed;
  std::copy(identity->sign_seed().bytes().begin(), identity->sign_seed().bytes().end(), seed.begin());
  auto built = quic::build_device_endpoint(ex, seed, options.bind_address, directory, tuning.transport);
  crypto::wipe(seed);
  if (!built) co_return std::move(built).error();

  std::shared_ptr<discovery::MdnsService> mdns;
  if (options.mdns_enabled) {
    auto started = tuning.start_mdns ? tuning.start_mdns() : discovery::start_avahi_mdns();
    if (started) mdns = std::move(*started);  // a daemon that cannot start is dropped silently
  }

  auto client = std::make_shared<CoreClient>(std::move(*built), std::move(options), std::move(mdns), std::move(api),
                                             std::move(identity), directory, std::move(tuning));
  // Made outside the co_await expression: g++ 12 destroys by-value argument temporaries of a
  // coroutine call twice inside one.
  auto refreshing = refresh_device_list(client);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) {
    client->endpoint.endpoint.close(0, "shutdown");
    if (client->mdns) client->mdns->stop_discovery();
    co_return std::move(refreshed).error();
  }
  co_return client;
}

}  // namespace quil::client
