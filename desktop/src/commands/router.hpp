// CommandRouter: the one dispatcher that both hosts feed with the page's calls.
//
// Contract
// - Built from the application handle and a command table (command_table() by default).
// - dispatch(name, payload, respond): the name is matched byte for byte against the table.
//   - No entry: respond(false, "\"Command {name} not found\"") at once; nothing else runs.
//   - An entry that runs in the router: its arguments are taken and its body runs on the
//     calling thread; respond is called before dispatch returns.
//   - An entry that runs as a task: the whole call moves into a new detached task on the
//     handle's executor; dispatch returns at once without looking at the arguments. The task
//     takes the arguments, awaits the body and answers.
//   Every call is answered exactly once: the result's JSON text, or the message as a JSON
//   string (argument-decoding texts, "Non connecté", core error texts, ...). A body that
//   throws is answered with "internal error: {what}" (the body is ours; nothing expected).
// - Logs (target "quillbarrow::commands", debug) carry the command name and whether it
//   succeeded, never its arguments, result or message.
// - Thread-safe: any thread may call dispatch, any number of calls may be under way.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/table.hpp"
#include "host/app_handle.hpp"
#include "host/dispatch.hpp"

namespace quil::desktop::commands {

class CommandRouter : public CommandDispatcher {
 public:
  explicit CommandRouter(AppHandle app);
  CommandRouter(AppHandle app, std::vector<CommandEntry> table);

  void dispatch(std::string name, InvokePayload payload, InvokeResponder respond) override;

  // Whether a command of that exact name is in the table.
  bool has(std::string_view name) const;

 private:
  AppHandle app_;
  std::vector<CommandEntry> table_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace quil::desktop::commands
