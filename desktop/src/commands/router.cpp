#include "commands/router.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "discovery/utf8.hpp"
#include "util/log.hpp"

namespace quil::desktop::commands {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quillbarrow::commands";

void answer(const std::string& name, const InvokeResponder& respond, Reply reply) {
  // The name only: arguments, results and messages can carry passwords and tokens.
  log::debug(kTarget, reply.ok ? "command answered" : "command failed", {{"command", name}});
  if (reply.ok)
    respond(true, std::move(reply.text));
  else
    respond(false, json_string(reply.text));
}

// One task command from its arguments to its answer. Everything is taken by value: the task
// owns its call.
asio::awaitable<void> run_task(StartTask start, AppHandle app, std::string name, InvokePayload payload,
                               InvokeResponder respond) {
  Reply reply;
  try {
    CallArgs args(name, payload);
    auto started = start(app, args);
    if (auto* failed = std::get_if<ArgError>(&started)) {
      reply = Reply::failure(std::move(failed->text));
    } else {
      auto work = std::move(std::get<1>(started));
      reply = co_await std::move(work);
    }
  } catch (const std::exception& e) {
    reply = Reply::failure(std::string("internal error: ") + e.what());
  }
  answer(name, respond, std::move(reply));
}

}  // namespace

std::string json_string(std::string_view message) {
  std::string out;
  if (!json::append_string(out, message)) json::append_string(out, discovery::utf8::to_valid(message));
  return out;
}

Reply Reply::written(Result<std::string> json_text) {
  if (!json_text.ok()) return from(json_text.error());
  return json(std::move(json_text).value());
}

ArgError state_not_registered(const std::string& command) {
  return ArgError{"state not registered for the parameter `state` of command `" + command +
                  "`: the desktop state must be registered before this command is used"};
}

CommandRouter::CommandRouter(AppHandle app) : CommandRouter(std::move(app), command_table()) {}

CommandRouter::CommandRouter(AppHandle app, std::vector<CommandEntry> table)
    : app_(std::move(app)), table_(std::move(table)) {
  for (std::size_t i = 0; i < table_.size(); ++i) index_.emplace(table_[i].name, i);
}

bool CommandRouter::has(std::string_view name) const { return index_.count(std::string(name)) != 0; }

void CommandRouter::dispatch(std::string name, InvokePayload payload, InvokeResponder respond) {
  auto it = index_.find(name);
  if (it == index_.end()) {
    log::debug(kTarget, "command not found");
    respond(false, json_string("Command " + name + " not found"));
    return;
  }
  const CommandEntry& entry = table_[it->second];
  if (entry.runs == Runs::InRouter) {
    Reply reply;
    try {
      CallArgs args(name, payload);
      auto r = entry.run(app_, args);
      if (auto* failed = std::get_if<ArgError>(&r))
        reply = Reply::failure(std::move(failed->text));
      else
        reply = std::move(std::get<Reply>(r));
    } catch (const std::exception& e) {
      reply = Reply::failure(std::string("internal error: ") + e.what());
    }
    answer(name, respond, std::move(reply));
    return;
  }
  auto task = run_task(entry.start, app_, std::move(name), std::move(payload), std::move(respond));
  asio::co_spawn(app_.executor, std::move(task), asio::detached);
}

}  // namespace quil::desktop::commands
