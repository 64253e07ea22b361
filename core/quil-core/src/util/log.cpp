/*
 * Turns log calls into single escaped lines on a stream and, while a sink is registered, into raw
 * records as well. One process-wide state holds the filter and colour switch behind a
 * reader/writer lock, the stream behind its own mutex and the sink as an atomic pointer. write()
 * decides under the shared lock, builds the line with no lock held, and takes the stream mutex
 * only to output it. A filter is a default level plus target directives, matched by prefix on
 * every call.
 */
#include "util/log.hpp"

#include <cstdint>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <shared_mutex>

namespace quil::log {

namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  // Lowers ASCII letters only, independent of the locale; other bytes stay as they are and match
  // no level name.
  for (char c : s) lower += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-';
  });
}

// A target covers itself and every target below it in the "::" hierarchy.
bool covers(std::string_view directive, std::string_view target) {
  // The prefix must end at a "::" boundary: "a::b" covers "a::b::c" but not "a::bc".
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

struct Global {
  std::shared_mutex mu;
  Filter filter;
  bool color = true;
  // Separate from mu, so a thread blocked on the stream does not hold up filter checks.
  std::mutex out_mu;
  std::FILE* out = nullptr;  // stderr unless set_output chose another stream
  std::atomic<CaptureSink*> capture{nullptr};
};

Global& global() {
  // Built on first use, so logging also works from other static initialisers; the language makes
  // that first construction thread-safe.
  static Global g;
  return g;
}

const char* level_color(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    default: return "";
  }
}

std::string timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = system_clock::to_time_t(now);
  // The part below one second: 12345678 microseconds since the epoch leave 345678, printed as
  // ".345678".
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  // Fills the caller's tm instead of a shared static one, so concurrent writers cannot overwrite
  // each other's time; UTC matches the trailing Z.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros));
  return buf;
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::optional<std::string> Record::field(std::string_view key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return std::nullopt;
}

Filter::Filter() { targets_.emplace_back(std::string(kMdnsTarget), Level::Error); }

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  // The constructor has already added the mDNS directive; it goes, so that the text alone decides.
  f.targets_.clear();
  f.default_level_ = Level::Off;  // without a bare level only the named targets are written
  // Stays false for text such as " , ,", where every part is empty; such text is rejected, while a
  // stray comma beside a real directive is tolerated.
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    if (!part.empty()) {
      // Splits at the first '=', so "a=b=warn" yields the level text "b=warn" and fails.
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto l = parse_level(part);
        if (!l) return std::nullopt;
        // A later bare level overwrites an earlier one.
        f.default_level_ = *l;
      } else {
        auto target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        f.targets_.emplace_back(std::string(target), *level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return f;
}

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return Filter();
  if (auto f = parse(value)) return *f;
  return Filter();
}

bool Filter::allows(std::string_view target, Level level) const {
  // Off is 0 and would pass the comparison below for any limit, so it is refused first.
  if (level == Level::Off) return false;
  std::size_t best = 0;
  Level limit = default_level_;
  bool found = false;
  for (const auto& [t, l] : targets_) {
    // The longest covering target wins, whatever the order. With "a::b=error,a=info" and target
    // "a::b::c", length 4 beats 1 and the limit is Error, so Warn (2 <= 1) is refused. On equal
    // lengths, meaning the same target twice, the later one wins.
    if (covers(t, target) && (!found || t.size() >= best)) {
      best = t.size();
      limit = l;
      found = true;
    }
  }
  return static_cast<int>(level) <= static_cast<int>(limit);
}

bool color_from_env_value(const char* no_color) { return no_color == nullptr || no_color[0] == '\0'; }

void init_from_env() {
  set_filter(Filter::from_env_value(std::getenv("QUIL_LOG")));
  set_color(color_from_env_value(std::getenv("NO_COLOR")));
}

void set_filter(Filter filter) {
  std::unique_lock lock(global().mu);
  global().filter = std::move(filter);
}

void set_color(bool on) {
  std::unique_lock lock(global().mu);
  global().color = on;
}

void set_output(std::FILE* stream) {
  std::lock_guard lock(global().out_mu);
  global().out = stream;
}

bool enabled(Level level, std::string_view target) {
  std::shared_lock lock(global().mu);
  return global().filter.allows(target, level);
}

namespace {

// Length of the well-formed UTF-8 sequence at text[i] (lead byte >= 0x80), 0 when there is none.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  std::size_t len;
  std::uint32_t cp;
  // 0xc0 and 0xc1 could only start overlong forms, and 0x80 to 0xbf are continuation bytes; both
  // end in the final else.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Rejects overlong forms (e0 80 af would decode to 0x2f), surrogates and values above the
  // Unicode range.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
    return 0;
  return len;
}

}  // namespace

std::string escape(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(text, i);
    if (len == 0) {
      // A byte that is not part of UTF-8: shown by its value (a lone 0x9b is CSI to some
      // terminals).
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
      // Skips just this byte, since the next one may start a valid sequence.
      ++i;
    } else if (len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      const unsigned char cp = static_cast<unsigned char>(text[i + 1]);
      out += "\\u{";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xf];
      out += '}';
      i += 2;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  bool color;
  {
    std::shared_lock lock(global().mu);
    // A refused record returns here, before any formatting cost.
    if (!global().filter.allows(target, level)) return;
    color = global().color;
  }
  std::string line = timestamp();
  line += ' ';
  if (color) line += level_color(level);
  // Room for the five padded characters and the terminator.
  char lvl[8];
  std::snprintf(lvl, sizeof lvl, "%5s", level_name(level));
  line += lvl;
  if (color) line += "\x1b[0m";
  line += ' ';
  if (color) line += "\x1b[2m";
  line += escape(target);
  line += ':';
  if (color) line += "\x1b[0m";
  line += ' ';
  line += escape(message);
  for (const auto& f : fields) {
    line += ' ';
    if (color) line += "\x1b[3m";
    line += escape(f.key);
    if (color) line += "\x1b[0m";
    line += '=';
    line += escape(f.value);
  }
  line += '\n';
  {
    std::lock_guard lock(global().out_mu);
    std::FILE* out = global().out != nullptr ? global().out : stderr;
    // The whole line goes out in one call under out_mu, which keeps lines from different threads
    // apart.
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
  // Reached only by records that passed the filter, and after the stream lock is released.
  if (auto* cap = global().capture.load()) {
    Record r{level, std::string(target), std::string(message), {}};
    // Field::key is only a view, so the record takes its own copy.
    for (const auto& f : fields) r.fields.emplace_back(std::string(f.key), f.value);
    cap->push(std::move(r));
  }
}

// A newer sink replaces the one registered before it.
CaptureSink::CaptureSink() { global().capture.store(this); }
CaptureSink::~CaptureSink() {
  CaptureSink* self = this;
  // Clears the pointer only if it still names this sink, so a newer one stays registered.
  global().capture.compare_exchange_strong(self, nullptr);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can iterate while other threads push.
  return records_;
}

bool CaptureSink::contains(Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lock(mu_);
  return std::any_of(records_.begin(), records_.end(), [&](const Record& r) {
    return r.level == level && r.target == target && r.message == message;
  });
}

void CaptureSink::push(Record r) {
  std::lock_guard lock(mu_);
  records_.push_back(std::move(r));
}

}  // namespace quil::log
