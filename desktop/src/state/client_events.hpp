// The handling of the transfer client's events, and the small desktop operations it shares.
//
// Contract
// - on_client_event(app, client, event): emits "quil-event" with the event first, then acts
//   by its type: the history (transfer map first, then the history lock), notifications with
//   their French texts, received texts written to the clipboard (the notification says
//   " (copié dans le presse-papiers)" only when the write succeeded), devicesChanged renewing
//   "Send to" and then emitting "devices" from the client's list. It runs on the caller's
//   thread and returns when done; what it emits keeps the order in which the state changed.
//   A transfer's progress changes its entry at most every 250 ms, and always with its first
//   and its final report (bytes equal to the total); every report still reaches the page as
//   "quil-event". incomingStarted takes over the entry of its transfer id only while that
//   entry is still awaiting or active (name and size then come from the event); after a
//   finished one it makes an entry of its own. Received names are shown with their
//   bidirectional controls (U+202A-U+202E, U+2066-U+2069) replaced by "_".
// - client_event_sink(app, client): the engine's sink that calls on_client_event; it holds
//   the handle and only a weak reference to the client.
// - device_display_name(client, id): the label of that device in the client's list, else
//   "appareil inconnu" (also without a client).
// - notify(app, title, body): one desktop notification; never fails to the caller.
// - show_main_window / main_window_visible: through the window facility.
// - is_web_link(text): trimmed of Unicode white space, begins with "https://" or "http://"
//   (exact, lower case) and holds no white space at all.
// - size_text(n): "512 o", "1.0 Ko", "1.5 Mo", ... "To"; always a "." decimal point.
// - first_code_points(text, n): the first n code points of a UTF-8 text, whole when shorter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.hpp"
#include "host/app_handle.hpp"
#include "records/event.hpp"

namespace quil::desktop {

inline constexpr std::string_view kUnknownDeviceLabel = "appareil inconnu";
inline constexpr std::string_view kClipboardSuffix = " (copié dans le presse-papiers)";

void on_client_event(const AppHandle& app, const std::shared_ptr<client::CoreClient>& client, CoreEvent event);
EventSink client_event_sink(const AppHandle& app, const std::shared_ptr<client::CoreClient>& client);

std::string device_display_name(const std::shared_ptr<client::CoreClient>& client, std::string_view device_id);
void notify(const AppHandle& app, std::string title, std::string body);
void show_main_window(const AppHandle& app);
bool main_window_visible(const AppHandle& app);
void refresh_send_to_shortcuts(const AppHandle& app, const std::vector<Device>& devices);
void remove_send_to_shortcuts(const AppHandle& app);

bool is_web_link(std::string_view text);
std::string size_text(std::uint64_t n);
std::string first_code_points(std::string_view text, std::size_t n);

}  // namespace quil::desktop
