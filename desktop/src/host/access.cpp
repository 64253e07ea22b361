#include "host/access.hpp"

#include <initializer_list>

namespace quil::desktop {

namespace {

struct PluginCommands {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// The core default set: what each of the nine default permission sets allows.
const PluginCommands kCoreDefault[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "version", "framework_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
      "set_text", "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",   "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position",  "inner_size",         "internal_toggle_maximize",           "is_always_on_top",
      "is_closable",     "is_decorated",       "is_enabled",      "is_focused",      "is_fullscreen",
      "is_maximizable",  "is_maximized",       "is_minimizable",  "is_minimized",    "is_resizable",
      "is_visible",      "monitor_from_point", "outer_position",  "outer_size",      "primary_monitor",
      "scale_factor",    "scene_identifier",   "theme",           "title"}},
};

bool matches(const Grant& g, std::string_view window_label, CallOrigin origin) {
  if (g.context != origin) return false;
  for (const auto& w : g.windows)
    if (glob_match(w, window_label)) return true;
  return false;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

AccessTable AccessTable::standard() {
  AccessTable t;
  for (const auto& pc : kCoreDefault)
    for (auto c : pc.commands) {
      std::string full = "plugin:";
      full += pc.plugin;
      full += '|';
      full += c;
      t.allowed_[full].push_back(Grant{CallOrigin::Local, {"main"}, {}});
    }
  return t;
}

bool AccessTable::allows(std::string_view full_name, std::string_view window_label, CallOrigin origin) const {
  if (auto d = denied_.find(full_name); d != denied_.end())
    for (const auto& g : d->second)
      if (matches(g, window_label, origin)) return false;
  auto a = allowed_.find(full_name);
  if (a == allowed_.end()) return false;
  for (const auto& g : a->second)
    if (matches(g, window_label, origin)) return true;
  return false;
}

std::string not_allowed_message(std::string_view full_name) {
  return "Command " + std::string(full_name) + " not allowed by ACL";
}

std::string not_found_message(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace quil::desktop
