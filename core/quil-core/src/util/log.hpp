// Structured logging by target, level and fields.
//
// Contract
// - A record has a level, a target ("quil_core::client", "quillbarrow::state", ...), a message
//   and fields (key=value, e.g. error=..., device=...). It is written as one line to stderr:
//   time stamp, level, target, message, then the fields.
// - Which records are written is decided by a Filter built from directives: a comma-separated
//   list of "level" (the default for every target) or "target=level" (that target and the
//   targets below it, "a::b" covering "a::b::c"); the most specific target directive wins.
//   Levels: error, warn, info, debug, trace (and "off"), case-insensitive.
// - The default filter: warnings for every target, errors only for the mDNS component
//   (target "quil_core::discovery"). "QUIL_LOG", when set and valid, replaces it entirely;
//   an invalid value falls back to the default without a word.
// - Colour escapes are on unless "NO_COLOR" is set to a non-empty value.
// - Target, message and every field value go into the line escaped (escape()): a value that
//   came from outside (a server text, a received name) can neither end the line nor carry
//   terminal escape codes, so it can never forge a record. CaptureSink records hold the raw
//   values.
// - A CaptureSink, while alive, receives every record that passes the filter (tests assert on
//   them); it does not stop the line on stderr.
// - set_output(stream) sends the lines to another stream (the desktop program writes its log
//   to stdout; nullptr means stderr again); the stream must outlive every later write.
// - Callers never put secrets (tokens, passwords, keys, Authorization headers) in a record.
// - Thread-safe; records from several threads are never interleaved within a line.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* level_name(Level level);

struct Field {
  std::string_view key;
  std::string value;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of a field, when present.
  std::optional<std::string> field(std::string_view key) const;
};

inline constexpr std::string_view kMdnsTarget = "quil_core::discovery";
// The received-name and file-placement helpers: outside the mDNS component, so that their
// warnings pass the default filter.
inline constexpr std::string_view kNamingTarget = "quil_core::naming";

class Filter {
 public:
  // The default filter.
  Filter();
  // Parses directives; nullopt when the text is not a valid filter.
  static std::optional<Filter> parse(std::string_view directives);
  // From the value of "QUIL_LOG" (nullptr when unset): the parsed filter or the default.
  static Filter from_env_value(const char* value);

  bool allows(std::string_view target, Level level) const;

 private:
  Level default_level_ = Level::Warn;
  std::vector<std::pair<std::string, Level>> targets_;
};

// Installs the process-wide filter and colour setting from "QUIL_LOG" and "NO_COLOR".
void init_from_env();
void set_filter(Filter filter);
void set_color(bool on);
void set_output(std::FILE* stream);
// Whether "NO_COLOR" (its value, nullptr when unset) leaves colour on.
bool color_from_env_value(const char* no_color);

// The text as it stands in a line: a backslash is doubled; tab, line feed and carriage return
// become \t, \n, \r; every other byte below 0x20 and 0x7f becomes \xNN; the C1 controls
// U+0080..U+009F (as UTF-8) become \u{NN}; a byte that is not part of well-formed UTF-8
// becomes \xNN; everything else is kept as it is.
std::string escape(std::string_view text);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Trace, target, message, fields);
}

// Collects the records that pass the filter while it lives. Only one at a time.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // Whether a record with this level, target and message was captured.
  bool contains(Level level, std::string_view target, std::string_view message) const;
  void push(Record r);

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace quil::log
