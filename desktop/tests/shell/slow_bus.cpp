/*
 * Listens on a Unix socket and joins each client to the real session bus once a timer has run out.
 * The constructor looks up the real address, then gives the loop thread one step that opens the
 * listener and one that closes it. A Held record carries what a connection needs from the accept
 * to the timer's callback, which deletes it.
 */
#include "slow_bus.hpp"

#include <gio/gunixsocketaddress.h>

#include <cstdio>

namespace quil::desktop::test {

namespace {

struct Held {
  SlowBus* bus;
  GSocketConnection* client;
  std::string upstream;
  std::atomic<int>* passed_on;
};

}  // namespace

SlowBus::SlowBus(const std::filesystem::path& socket, std::chrono::milliseconds delay)
    : socket_(socket), delay_(delay) {
  GError* err = nullptr;
  // Looked up before the test points DBUS_SESSION_BUS_ADDRESS here; later, the answer would be
  // this very socket.
  char* real = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (real == nullptr) {
    g_error_free(err);
    return;
  }
  real_address_ = real;
  g_free(real);
  ready_ = loop_.start(
      [this] {
        service_ = g_socket_service_new();
        GSocketAddress* addr = g_unix_socket_address_new(socket_.c_str());
        GError* e = nullptr;
        bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service_), addr, G_SOCKET_TYPE_STREAM,
                                                G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &e);
        g_object_unref(addr);
        if (!ok) {
          std::fprintf(stderr, "slow bus: %s\n", e->message);
          g_error_free(e);
        }
        g_signal_connect(service_, "incoming", G_CALLBACK(&SlowBus::on_incoming), this);
        g_socket_service_start(service_);
        return ok;
      },
      [this] {
        g_socket_service_stop(service_);
        g_socket_listener_close(G_SOCKET_LISTENER(service_));
        g_object_unref(service_);
      });
}

SlowBus::~SlowBus() = default;

gboolean SlowBus::on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self) {
  auto* bus = static_cast<SlowBus*>(self);
  ++bus->accepted_;
  // The extra reference keeps the connection open after this handler returns, until the timer's
  // callback drops it.
  auto* held = new Held{bus, G_SOCKET_CONNECTION(g_object_ref(connection)), bus->real_address_, &bus->passed_on_};
  GSource* timer = g_timeout_source_new(static_cast<guint>(bus->delay_.count()));
  g_source_set_callback(
      timer,
      [](gpointer p) -> gboolean {
        auto* h = static_cast<Held*>(p);
        GError* err = nullptr;
        GIOStream* up = g_dbus_address_get_stream_sync(h->upstream.c_str(), nullptr, nullptr, &err);
        if (up == nullptr) {
          std::fprintf(stderr, "slow bus: cannot reach the session bus: %s\n", err->message);
          g_error_free(err);
        } else {
          // Both ways, byte for byte, until either side closes.
          g_io_stream_splice_async(G_IO_STREAM(h->client), up,
                                   static_cast<GIOStreamSpliceFlags>(G_IO_STREAM_SPLICE_CLOSE_STREAM1 |
                                                                     G_IO_STREAM_SPLICE_CLOSE_STREAM2),
                                   G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
          // The running splice holds its own references to both streams, so the copy goes on.
          g_object_unref(up);
          ++*h->passed_on;
        }
        g_object_unref(h->client);
        delete h;
        return G_SOURCE_REMOVE;
      },
      held, nullptr);
  // Attached to the loop's own context, as g_timeout_add would use the default one that the test
  // thread turns.
  g_source_attach(timer, bus->loop_.context());
  g_source_unref(timer);
  return TRUE;
}

}  // namespace quil::desktop::test
