// The command table: one entry per command the page may call, one body function per entry.
//
// Contract
// - An entry has the command's exact name, whether it runs as a task on the asynchronous
//   runtime or in the router on the caller's thread, whether it receives the desktop state,
//   and its arguments in order (args.hpp descriptions). Its body gets the application
//   handle and the decoded values, in that order.
// - Starting an entry takes the framework values (the state, when the entry receives it)
//   and then each argument in order; the first failure is the call's answer and the body is
//   never called. Only when every value was taken is the body called.
// - command_table() lists every command; extend it by adding an entry there (with
//   task_command / router_command) that names its body.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "commands/reply.hpp"
#include "host/app_handle.hpp"

namespace quil::desktop::commands {

enum class Runs { Task, InRouter };
enum class Receives { Nothing, State };

using StartTask = std::function<std::variant<ArgError, boost::asio::awaitable<Reply>>(const AppHandle&, const CallArgs&)>;
using RunInRouter = std::function<std::variant<ArgError, Reply>(const AppHandle&, const CallArgs&)>;

struct CommandEntry {
  std::string name;
  Runs runs = Runs::Task;
  StartTask start;   // Runs::Task
  RunInRouter run;   // Runs::InRouter
};

// The failure of a command that receives the desktop state when the handle holds none.
ArgError state_not_registered(const std::string& command);

namespace detail {

template <class Tuple, class... Specs, std::size_t... I>
std::optional<ArgError> take_all(const CallArgs& args, Tuple& values, std::index_sequence<I...>,
                                 const Specs&... specs) {
  std::optional<ArgError> failed;
  auto take = [&](auto& slot, const auto& spec) {
    if (failed) return;  // later parameters are not looked at
    auto v = spec.take(args);
    if (auto* e = std::get_if<ArgError>(&v))
      failed = std::move(*e);
    else
      slot.emplace(std::move(std::get<0>(v)));
  };
  (take(std::get<I>(values), specs), ...);
  (void)take;
  return failed;
}

// Takes the framework values and the arguments; calls `body` with them when all were taken.
template <class Body, class... Specs>
auto start_with(const Body& body, Receives receives, const AppHandle& app, const CallArgs& args,
                const Specs&... specs)
    -> std::variant<ArgError, decltype(body(app, std::declval<typename Specs::type>()...))> {
  if (receives == Receives::State && !app.state) return state_not_registered(args.command());
  std::tuple<std::optional<typename Specs::type>...> values;
  if (auto failed = take_all(args, values, std::index_sequence_for<Specs...>{}, specs...)) return *failed;
  return std::apply([&](auto&... v) { return body(app, std::move(*v)...); }, values);
}

}  // namespace detail

// A command run as a task: body(const AppHandle&, values...) -> awaitable<Reply>.
template <class Body, class... Specs>
CommandEntry task_command(std::string name, Receives receives, Body body, Specs... specs) {
  CommandEntry e;
  e.name = std::move(name);
  e.runs = Runs::Task;
  e.start = [body, receives, specs...](const AppHandle& app, const CallArgs& args)
      -> std::variant<ArgError, boost::asio::awaitable<Reply>> {
    auto r = detail::start_with(body, receives, app, args, specs...);
    if (auto* err = std::get_if<ArgError>(&r)) return std::move(*err);
    return std::move(std::get<1>(r));
  };
  return e;
}

// A command run in the router on the caller's thread: body(const AppHandle&, values...) -> Reply.
template <class Body, class... Specs>
CommandEntry router_command(std::string name, Receives receives, Body body, Specs... specs) {
  CommandEntry e;
  e.name = std::move(name);
  e.runs = Runs::InRouter;
  e.run = [body, receives, specs...](const AppHandle& app, const CallArgs& args) -> std::variant<ArgError, Reply> {
    auto r = detail::start_with(body, receives, app, args, specs...);
    if (auto* err = std::get_if<ArgError>(&r)) return std::move(*err);
    return std::move(std::get<1>(r));
  };
  return e;
}

// Every command of the page, in the router's order.
std::vector<CommandEntry> command_table();

}  // namespace quil::desktop::commands
