// "session.json": the session saved protected at rest.
//
// - save_session(path, session): without a path nothing is written (success). Otherwise the
//   indented session text is protected for the current user and written atomically through
//   "session.tmp" with owner-only access. Errors: Json (the text cannot be written), Io
//   (protection or the write).
// - load_session(path): nullopt when the file does not exist; plain JSON content (first
//   non-blank byte "{") is read directly, anything else is opened by the data protection.
//   Errors: Io (read failure, content that does not open), Json (the text is not a Session).
//   Loading never changes the file.
// Synchronous file work: callers on the event loop use the blocking pool. No locks (the API
// client saves under its session lock).
#pragma once

#include <filesystem>
#include <optional>

#include "records/auth.hpp"
#include "util/error.hpp"

namespace quil::crypto {

Status save_session(const std::optional<std::filesystem::path>& path, const Session& session);
Result<std::optional<Session>> load_session(const std::filesystem::path& path);

}  // namespace quil::crypto
