// Stand-in programs for the tests of what the desktop starts: a small script that records the
// arguments it was started with (its own $0 first), and ways to start desktop entries and
// scripts as the desktop does and collect what the stand-in received.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quil::desktop::test {

// Writes an executable stand-in at `program` that records its argv (NUL-separated, $0 first)
// into `record` when started (written whole, then renamed into place).
void write_stand_in(const std::filesystem::path& program, const std::filesystem::path& record);

// The recorded argv, once the record exists; nothing when it does not come within `limit`.
std::optional<std::vector<std::string>> wait_for_record(
    const std::filesystem::path& record, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The Exec line of a desktop entry turned into its argument list as a desktop does it:
// read with GLib's key-file reader, "%%" made "%", each "%F" replaced by the files (each one
// argument), then unquoted with g_shell_parse_argv. Nothing when the entry does not parse.
std::optional<std::vector<std::string>> exec_argv(const std::filesystem::path& entry,
                                                  const std::vector<std::string>& files = {});

// A string value of the "[Desktop Entry]" group, read with GLib's key-file reader.
std::optional<std::string> entry_value(const std::filesystem::path& entry, const char* key);

// Starts the entry through GIO's own desktop-entry launcher with these local files and waits
// for the started process. False when GIO refuses the entry or the start.
bool launch_entry(const std::filesystem::path& entry, const std::vector<std::string>& files);

// Runs a program directly (no shell) in `cwd` with the arguments and waits for it; its exit
// status, or -1.
int run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::filesystem::path& cwd);

// The names of what a folder holds (none when it cannot be read): what a run left behind.
std::set<std::string> names_in(const std::filesystem::path& dir);

}  // namespace quil::desktop::test
