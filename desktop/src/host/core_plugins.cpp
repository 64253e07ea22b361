/*
 * Answers the page's core commands by routing on the plug-in name to one handler. A handler first
 * compares the command with the names it knows and returns false, with nothing answered, for the
 * rest; only then does it parse any arguments, so true means that respond has been called. Reader
 * takes single keys out of the parsed object and keeps the wording of a fault for fail. Window
 * queries turn one facts() snapshot into JSON through the write helpers, while the image and
 * resource commands share images_ under mu_, keyed by calling page and id.
 */
#include "host/core_plugins.hpp"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "host/bridge.hpp"
#include "host/plugin_args.hpp"
#include "records/json.hpp"

namespace quil::desktop {

namespace fs = std::filesystem;
using plugin::member;
using plugin::missing;
using plugin::wrong;

namespace {

// Largest width or height, in pixels, that run_image accepts. The refusal text there spells the
// number out, so the two change together.
constexpr std::uint32_t kMaxImageSide = 16384;

// A failure's text as the page receives it.
void fail(const InvokeResponder& respond, const std::string& text) { respond(false, json_string(text)); }

// One key of the arguments, read with the router's wording for its faults.
struct Reader {
  // Both references point at the caller's command name and parsed arguments, so a Reader must not
  // outlive the plugin::Args it was made from.
  const std::string& name;
  const json::Value& obj;
  // Stays empty until a read fails. After an optional read this is the only sign of a fault,
  // because an absent key and a mistyped one both come back as nullopt.
  std::string error;

  // Treats null like an absent key. With required set to false neither sets error, so the caller
  // has to test error and not the returned optional.
  std::optional<std::string> text(std::string_view key, bool required = true) {
    const json::Value* v = member(obj, key);
    if (!v || v->is_null()) {
      if (required) error = missing(name, key);
      return std::nullopt;
    }
    if (!v->is_string()) {
      error = wrong(name, key, *v, "a string");
      return std::nullopt;
    }
    return v->text();
  }
  // Unlike text(), a null here counts as a mistyped value and not as a missing key. One element
  // that is not a string refuses the whole list.
  std::optional<std::vector<std::string>> texts(std::string_view key) {
    const json::Value* v = member(obj, key);
    if (!v) {
      error = missing(name, key);
      return std::nullopt;
    }
    if (!v->is_array()) {
      error = wrong(name, key, *v, "a sequence");
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& i : v->items()) {
      if (!i.is_string()) {
        error = wrong(name, key, i, "a string");
        return std::nullopt;
      }
      out.push_back(i.text());
    }
    return out;
  }
  // Takes only values the parser typed as Unsigned, so a negative number or a quoted "5" is
  // refused. The expected argument merely words the error; run_image bounds width and height
  // itself.
  std::optional<std::uint64_t> number(std::string_view key, std::string_view expected) {
    const json::Value* v = member(obj, key);
    if (!v) {
      error = missing(name, key);
      return std::nullopt;
    }
    if (v->type() != json::Value::Type::Unsigned) {
      error = wrong(name, key, *v, expected);
      return std::nullopt;
    }
    return v->as_unsigned();
  }
  // Accepts fractional coordinates as well and cuts them toward zero: 12.7 becomes 12 and -12.7
  // becomes -12.
  std::optional<std::int64_t> integer(std::string_view key) {
    const json::Value* v = member(obj, key);
    if (!v) {
      error = missing(name, key);
      return std::nullopt;
    }
    if (v->type() == json::Value::Type::Unsigned) return static_cast<std::int64_t>(v->as_unsigned());
    if (v->type() == json::Value::Type::Negative) return v->as_negative();
    if (v->type() == json::Value::Type::Float) return static_cast<std::int64_t>(std::strtod(v->text().c_str(), nullptr));
    error = wrong(name, key, *v, "i32");
    return std::nullopt;
  }
};

// Empty means that the path could not be written as JSON text. An empty path is still told apart
// from that, since its JSON form has two quotes.
std::string path_json(const fs::path& p) {
  std::string out;
  if (!json::append_string(out, p.native())) return {};
  return out;
}

void answer_path(const InvokeResponder& respond, const fs::path& p) {
  std::string out = path_json(p);
  if (out.empty()) return fail(respond, "path contains invalid UTF-8 characters");
  respond(true, out);
}

// Maps a folder name from the page to a path. An unknown name and a folder the system has not set
// both give nullopt, which run_path reports as "unknown path". The strings GLib returns here
// remain its own and are copied into the path, so nothing is freed.
std::optional<fs::path> base_directory(std::string_view name, std::string_view identifier) {
  auto special = [](GUserDirectory d) -> std::optional<fs::path> {
    const char* p = g_get_user_special_dir(d);
    if (!p) return std::nullopt;
    return fs::path(p);
  };
  if (name == "home") return fs::path(g_get_home_dir());
  if (name == "config") return fs::path(g_get_user_config_dir());
  if (name == "data") return fs::path(g_get_user_data_dir());
  if (name == "cache") return fs::path(g_get_user_cache_dir());
  if (name == "runtime") {
    // An unset or empty variable counts as having no runtime folder, whereas
    // g_get_user_runtime_dir would fall back to the cache folder.
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return fs::path(r);
    return std::nullopt;
  }
  if (name == "temp") return fs::path(g_get_tmp_dir());
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  const fs::path id{std::string(identifier)};
  if (name == "appConfig") return fs::path(g_get_user_config_dir()) / id;
  if (name == "appData" || name == "appLocalData") return fs::path(g_get_user_data_dir()) / id;
  if (name == "appCache") return fs::path(g_get_user_cache_dir()) / id;
  // Logs sit below the application's data folder: with data folder /home/u/.local/share and
  // identifier fr.vemo.quillbarrow the result is /home/u/.local/share/fr.vemo.quillbarrow/logs.
  if (name == "appLog") return fs::path(g_get_user_data_dir()) / id / "logs";
  return std::nullopt;
}

// Negative sizes are raised to 0 before the cast; otherwise -1 would go out as
// 18446744073709551615.
void write_size(json::Writer& w, int width, int height) {
  w.begin_object();
  w.key("width");
  w.unsigned_integer(static_cast<std::uint64_t>(std::max(0, width)));
  w.key("height");
  w.unsigned_integer(static_cast<std::uint64_t>(std::max(0, height)));
  w.end_object();
}

// Signed, because a monitor placed left of or above the origin has negative coordinates.
void write_position(json::Writer& w, int x, int y) {
  w.begin_object();
  w.key("x");
  w.signed_integer(x);
  w.key("y");
  w.signed_integer(y);
  w.end_object();
}

// Writes everything about a monitor except its scale factor, which monitor_json adds to the
// finished text.
void write_monitor(json::Writer& w, const MonitorFacts& m) {
  w.begin_object();
  w.key("name");
  // A name that is absent or not UTF-8 becomes null, so a bad name does not spoil the rest of the
  // object.
  if (m.name && json::valid_utf8(*m.name))
    w.string(*m.name);
  else
    w.null();
  w.key("size");
  write_size(w, m.bounds.width, m.bounds.height);
  w.key("position");
  write_position(w, m.bounds.x, m.bounds.y);
  w.key("workArea");
  w.begin_object();
  w.key("position");
  write_position(w, m.work_area.x, m.work_area.y);
  w.key("size");
  write_size(w, m.work_area.width, m.work_area.height);
  w.end_object();
  w.end_object();
}

// The writer has no floating-point values: the scale factor goes in as its shortest text.
std::string number_text(double d) {
  // The g_ascii_ functions always use a point as decimal separator. The plain printf family
  // follows the locale, and a French one would give "1,25", which is not a JSON number.
  char buf[32];
  g_ascii_formatd(buf, sizeof buf, "%.17g", d);
  // Shortest form that reads back the same.
  for (int digits = 1; digits <= 17; ++digits) {
    // For 1.25 the loop tries "1", then "1.2", then "1.25", and stops there because that reads
    // back as the same double. Exponent forms such as "1e+02" for 100 can come out and are valid
    // JSON numbers.
    char tryb[32];
    g_ascii_formatd(tryb, sizeof tryb, ("%." + std::to_string(digits) + "g").c_str(), d);
    if (g_ascii_strtod(tryb, nullptr) == d) return tryb;
  }
  return buf;
}

std::string monitor_json(const MonitorFacts& m) {
  json::Writer w;
  write_monitor(w, m);
  auto text = std::move(w).finish();
  if (!text.ok()) return "null";
  // The scale factor is the object's last member, appended as its number.
  std::string out = std::move(*text);
  // Inserts in front of the closing brace, so {"name":null,...} ends in ,"scaleFactor":1.25}. This
  // relies on the writer's text ending with that brace and on the object already having members.
  out.insert(out.size() - 1, ",\"scaleFactor\":" + number_text(m.scale_factor));
  return out;
}

// Consumes the writer. If it reports an error the page gets null, which keeps the answer valid
// JSON.
std::string finished(json::Writer&& w) {
  auto text = std::move(w).finish();
  return text.ok() ? std::move(*text) : std::string("null");
}

// The right and bottom edges are excluded, so a point on the border of two adjoining monitors
// belongs to one of them: with x 0 and width 1920, 1919 is inside and 1920 is not. The sum is made
// in 64 bits so that a large x plus width cannot overflow int.
bool inside(const PixelRect& r, std::int64_t x, std::int64_t y) {
  return x >= r.x && y >= r.y && x < static_cast<std::int64_t>(r.x) + r.width &&
         y < static_cast<std::int64_t>(r.y) + r.height;
}

}  // namespace

// Both pointers may be null: without a window run_window refuses its commands, and without the
// event hub images of closed pages are not swept.
CorePlugins::CorePlugins(AppInfo info, std::shared_ptr<HostWindow> window, std::shared_ptr<EventHub> events)
    : info_(std::move(info)), window_(std::move(window)), events_(std::move(events)) {}

// The full name is passed along only for the wording of argument errors; the choice is made on
// plugin and command. The handlers use "return respond(...), true" to answer and report the
// command as handled in one statement.
bool CorePlugins::run(const Caller& caller, const std::string& name, const std::string& plugin,
                      const std::string& command, const InvokePayload& payload, const InvokeResponder& respond) {
  if (plugin == "app") return run_app(command, respond);
  if (plugin == "path") return run_path(name, command, payload, respond);
  if (plugin == "image") return run_image(caller, name, command, payload, respond);
  if (plugin == "resources") return run_resources(caller, name, command, payload, respond);
  if (plugin == "window" || plugin == "webview") return run_window(caller, name, plugin, command, payload, respond);
  return false;
}

// These commands take no arguments, so the payload is not even parsed and a malformed one does not
// make them fail.
bool CorePlugins::run_app(const std::string& command, const InvokeResponder& respond) {
  if (command == "name") return respond(true, json_string(info_.name)), true;
  if (command == "version" || command == "framework_version") return respond(true, json_string(info_.version)), true;
  if (command == "identifier") return respond(true, json_string(info_.identifier)), true;
  if (command == "bundle_type") return respond(true, "null"), true;
  if (command == "supports_multiple_windows") return respond(true, "true"), true;
  return false;
}

bool CorePlugins::run_path(const std::string& name, const std::string& command, const InvokePayload& payload,
                           const InvokeResponder& respond) {
  static const char* const kCommands[] = {"basename", "dirname", "extname", "is_absolute",
                                          "join",     "normalize", "resolve", "resolve_directory"};
  bool known = false;
  for (const char* c : kCommands) known = known || command == c;
  // Checked before the arguments, so that an unknown command is reported as not found and not as a
  // fault in its payload.
  if (!known) return false;
  plugin::Args args = plugin::parse_args(name, payload);
  if (!args.value) return fail(respond, args.error), true;
  Reader r{name, *args.value, {}};

  if (command == "join" || command == "resolve") {
    auto parts = r.texts("paths");
    if (!parts) return fail(respond, r.error), true;
    fs::path p;
    // The path operator adds separators, and an absolute part replaces what came before it: "a",
    // "b" gives a/b, but "a", "/b" gives /b. An empty list leaves an empty path.
    for (const auto& part : *parts) p /= part;
    if (command == "resolve") {
      std::error_code ec;
      if (p.is_relative()) p = fs::current_path(ec) / p;
      // Works on the text alone: /home/u/../v becomes /home/v without looking at the disk, so
      // symbolic links are not followed and the path need not exist.
      p = p.lexically_normal();
    }
    return answer_path(respond, p), true;
  }
  if (command == "resolve_directory") {
    auto dir = r.text("directory");
    if (!dir) return fail(respond, r.error), true;
    auto rest = r.text("path", false);
    // The optional path came back as nullopt either because it is absent, which is fine, or
    // because it has the wrong type; only error tells the two apart.
    if (!r.error.empty()) return fail(respond, r.error), true;
    auto base = base_directory(*dir, info_.identifier);
    if (!base) return fail(respond, "unknown path: " + *dir), true;
    return answer_path(respond, rest ? *base / *rest : *base), true;
  }
  // The commands from here on all take a single "path", read once for them.
  auto text = r.text("path");
  if (!text) return fail(respond, r.error), true;
  const fs::path p(*text);
  if (command == "is_absolute") return respond(true, p.is_absolute() ? "true" : "false"), true;
  if (command == "normalize") {
    fs::path n = p.lexically_normal();
    // Only an empty input is still empty after normalizing; "a/.." already gives ".".
    if (n.empty()) n = ".";
    return answer_path(respond, n), true;
  }
  if (command == "dirname") {
    fs::path parent = p.parent_path();
    // A bare name such as "a" has an empty parent, and the root is its own parent; both count as
    // having none. A trailing slash matters: /a/b/ gives /a/b.
    if (parent.empty() || parent == p) return fail(respond, "the path has no parent folder"), true;
    return answer_path(respond, parent), true;
  }
  fs::path file = p.filename();
  // A path ending in a slash has an empty file name, so basename and extname fail for /a/b/.
  if (file.empty() || file == "." || file == "..") return fail(respond, "the path has no file name"), true;
  if (command == "extname") {
    std::string ext = file.extension().string();
    // The extension still has its dot here, so fewer than two characters means none or a lone dot.
    // "x.tar.gz" gives "gz", while ".profile" and "x." fail.
    if (ext.size() < 2) return fail(respond, "the path has no extension"), true;
    return respond(true, json_string(ext.substr(1))), true;
  }
  // basename
  std::string base = file.string();
  auto ext = r.text("ext", false);
  if (!r.error.empty()) return fail(respond, r.error), true;
  // The ending is compared as plain text, dot included: "a.txt" with ".txt" gives "a", with "txt"
  // it gives "a.". A name equal to the ending is kept whole, so the result is never empty.
  if (ext && !ext->empty() && base.size() > ext->size() && base.ends_with(*ext)) base.resize(base.size() - ext->size());
  return answer_path(respond, fs::path(base)), true;
}

// The caller must hold mu_, as images_ is changed here. It runs only when a new image is stored,
// so the images of a closed page stay in memory until then.
void CorePlugins::drop_gone_pages() {
  if (!events_) return;
  for (auto it = images_.begin(); it != images_.end();) {
    if (!events_->has_page(it->first.first))
      it = images_.erase(it);
    else
      ++it;
  }
}

// Creates images and reads them back. The pixel data is checked and copied before the lock is
// taken, and results are sent after it is released, so a large image does not hold up other users
// of the table while it is converted.
bool CorePlugins::run_image(const Caller& caller, const std::string& name, const std::string& command,
                            const InvokePayload& payload, const InvokeResponder& respond) {
  if (command != "new" && command != "rgba" && command != "size") return false;
  plugin::Args args = plugin::parse_args(name, payload);
  if (!args.value) return fail(respond, args.error), true;
  Reader r{name, *args.value, {}};

  if (command == "new") {
    const json::Value* rgba = member(*args.value, "rgba");
    if (!rgba) return fail(respond, missing(name, "rgba")), true;
    if (!rgba->is_array()) return fail(respond, wrong(name, "rgba", *rgba, "a sequence")), true;
    auto width = r.number("width", "u32");
    // Height is read only if width was good, so error keeps the first fault.
    auto height = width ? r.number("height", "u32") : std::nullopt;
    if (!width || !height) return fail(respond, r.error), true;
    // The sides are bounded before they are multiplied: at the limit 16384 × 16384 × 4 is
    // 1073741824, far from overflowing 64 bits. A 2 × 2 image needs exactly 16 bytes.
    if (*width == 0 || *height == 0 || *width > kMaxImageSide || *height > kMaxImageSide)
      return fail(respond, "the image's width and height must be between 1 and 16384"), true;
    if (rgba->items().size() != *width * *height * 4)
      return fail(respond, "the image's bytes are not width × height × 4 long"), true;
    Image image{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height), {}};
    image.rgba.reserve(rgba->items().size());
    // Each element must be a whole number from 0 to 255; the first that is not refuses the image,
    // and nothing has been stored by then.
    for (const auto& b : rgba->items()) {
      if (b.type() != json::Value::Type::Unsigned || b.as_unsigned() > 255)
        return fail(respond, wrong(name, "rgba", b, "u8")), true;
      image.rgba.push_back(static_cast<std::uint8_t>(b.as_unsigned()));
    }
    std::uint32_t rid;
    {
      std::lock_guard l(mu_);
      drop_gone_pages();
      // Ids come from one counter for all pages, but the key also holds the page, so a page that
      // sends another page's id finds nothing.
      rid = next_rid_++;
      images_[{caller.page, rid}] = std::move(image);
    }
    return respond(true, std::to_string(rid)), true;
  }
  auto rid = r.number("rid", "u32");
  if (!rid) return fail(respond, r.error), true;
  // Filled under the lock and sent after it, because image refers into the map and an erase would
  // leave it dangling.
  std::string out;
  {
    std::lock_guard l(mu_);
    auto it = images_.find({caller.page, static_cast<std::uint32_t>(*rid)});
    if (it == images_.end()) return fail(respond, "resource id " + std::to_string(*rid) + " is invalid"), true;
    const Image& image = it->second;
    if (command == "size") {
      json::Writer w;
      write_size(w, static_cast<int>(image.width), static_cast<int>(image.height));
      out = finished(std::move(w));
    } else {
      // Upper bound for the text: a byte takes at most three digits and a comma, plus the two
      // brackets. One pixel reserves 18 characters and needs at most 17.
      out.reserve(image.rgba.size() * 4 + 2);
      out += '[';
      for (std::size_t i = 0; i < image.rgba.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(image.rgba[i]);
      }
      out += ']';
    }
  }
  return respond(true, out), true;
}

bool CorePlugins::run_resources(const Caller& caller, const std::string& name, const std::string& command,
                                const InvokePayload& payload, const InvokeResponder& respond) {
  if (command != "close") return false;
  plugin::Args args = plugin::parse_args(name, payload);
  if (!args.value) return fail(respond, args.error), true;
  Reader r{name, *args.value, {}};
  auto rid = r.number("rid", "u32");
  if (!rid) return fail(respond, r.error), true;
  std::lock_guard l(mu_);
  // The key includes the calling page, so a page can close only its own images. Closing the same
  // id twice fails the second time.
  if (images_.erase({caller.page, static_cast<std::uint32_t>(*rid)}) == 0)
    return fail(respond, "resource id " + std::to_string(*rid) + " is invalid"), true;
  return respond(true, "null"), true;
}

bool CorePlugins::run_window(const Caller& caller, const std::string& name, const std::string& plugin,
                             const std::string& command, const InvokePayload& payload,
                             const InvokeResponder& respond) {
  // These lists decide which commands are accepted. A name added here also needs its own branch
  // below: a command that matches none falls through to the end and is answered with the list of
  // monitors.
  static const char* const kWindow[] = {
      "available_monitors", "current_monitor",  "cursor_position", "get_all_windows", "inner_position",
      "inner_size",         "internal_toggle_maximize",           "is_always_on_top", "is_closable",
      "is_decorated",       "is_enabled",       "is_focused",      "is_fullscreen",   "is_maximizable",
      "is_maximized",       "is_minimizable",   "is_minimized",    "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",   "outer_size",      "primary_monitor", "scale_factor",
      "theme",              "title"};
  static const char* const kWebview[] = {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                                         "webview_size"};
  bool known = false;
  if (plugin == "window")
    for (const char* c : kWindow) known = known || command == c;
  else
    for (const char* c : kWebview) known = known || command == c;
  if (!known) return false;

  plugin::Args args = plugin::parse_args(name, payload);
  if (!args.value) return fail(respond, args.error), true;
  Reader r{name, *args.value, {}};
  auto label = r.text("label", false);
  if (!r.error.empty()) return fail(respond, r.error), true;
  // An absent or null label means the caller's own window.
  if (!window_ || (label && *label != caller.window_label)) return fail(respond, "window not found"), true;

  json::Writer w;
  auto label_list = [&] {
    json::Writer l;
    l.begin_array();
    l.string(caller.window_label);
    l.end_array();
    return finished(std::move(l));
  };
  if (command == "get_all_windows") return respond(true, label_list()), true;
  if (command == "get_all_webviews") {
    w.begin_array();
    w.begin_object();
    w.key("windowLabel");
    w.string(caller.window_label);
    w.key("label");
    w.string(caller.window_label);
    w.end_object();
    w.end_array();
    return respond(true, finished(std::move(w))), true;
  }
  if (command == "internal_toggle_devtools") return respond(true, "null"), true;
  // Handled before facts() is read, since it acts on the window and needs nothing from the
  // snapshot.
  if (command == "internal_toggle_maximize") {
    window_->toggle_maximize();
    return respond(true, "null"), true;
  }
  // The coordinates are read before the window is asked for its facts, so bad arguments are
  // refused without that call.
  std::optional<std::int64_t> px, py;
  if (command == "monitor_from_point") {
    px = r.integer("x");
    py = px ? r.integer("y") : std::nullopt;
    if (!px || !py) return fail(respond, r.error), true;
  }

  // One snapshot serves the rest of the call, so indexes such as current_monitor are matched
  // against the monitor list taken with them. The pointers and references below point into it.
  const WindowFacts f = window_->facts();
  auto flag = [&](bool b) { respond(true, b ? "true" : "false"); };
  if (command == "is_always_on_top") return flag(f.always_on_top), true;
  if (command == "is_closable") return flag(f.closable), true;
  if (command == "is_decorated") return flag(f.decorated), true;
  if (command == "is_enabled") return flag(f.enabled), true;
  if (command == "is_focused") return flag(f.focused), true;
  if (command == "is_fullscreen") return flag(f.fullscreen), true;
  if (command == "is_maximizable") return flag(f.maximizable), true;
  if (command == "is_maximized") return flag(f.maximized), true;
  if (command == "is_minimizable") return flag(f.minimizable), true;
  if (command == "is_minimized") return flag(f.minimized), true;
  if (command == "is_resizable") return flag(f.resizable), true;
  if (command == "is_visible") return flag(f.visible), true;
  if (command == "title") return respond(true, json_string(f.title)), true;
  if (command == "theme") return respond(true, f.dark ? "\"dark\"" : "\"light\""), true;
  if (command == "scale_factor") return respond(true, number_text(f.scale_factor)), true;
  // The first part of the command picks the rectangle and its ending picks the half to report:
  // outer_size gives the width and height of f.outer, outer_position its x and y.
  const PixelRect* rect = nullptr;
  if (command == "inner_position" || command == "inner_size") rect = &f.inner;
  if (command == "outer_position" || command == "outer_size") rect = &f.outer;
  if (command == "webview_position" || command == "webview_size") rect = &f.webview;
  if (rect) {
    if (command.ends_with("_size"))
      write_size(w, rect->width, rect->height);
    else
      write_position(w, rect->x, rect->y);
    return respond(true, finished(std::move(w))), true;
  }
  if (command == "cursor_position") {
    if (!f.cursor) return fail(respond, "the pointer is not on this display"), true;
    write_position(w, f.cursor->first, f.cursor->second);
    return respond(true, finished(std::move(w))), true;
  }
  // No index, or one beyond the list, is answered with null and not as an error.
  auto monitor_at = [&](std::optional<std::size_t> i) {
    respond(true, i && *i < f.monitors.size() ? monitor_json(f.monitors[*i]) : std::string("null"));
  };
  if (command == "current_monitor") return monitor_at(f.current_monitor), true;
  if (command == "primary_monitor") return monitor_at(f.primary_monitor), true;
  if (command == "monitor_from_point") {
    std::optional<std::size_t> at;
    // Stops at the first match, so where monitors overlap, as mirrored ones do, the earlier one in
    // the list is reported. A point outside all of them gives null.
    for (std::size_t i = 0; i < f.monitors.size() && !at; ++i)
      if (inside(f.monitors[i].bounds, *px, *py)) at = i;
    return monitor_at(at), true;
  }
  // available_monitors
  std::string out = "[";
  for (std::size_t i = 0; i < f.monitors.size(); ++i) {
    if (i) out += ',';
    out += monitor_json(f.monitors[i]);
  }
  out += ']';
  return respond(true, out), true;
}

}  // namespace quil::desktop
