#pragma once
// The command dispatcher: the one handler of the page's named commands. It finds the command by its
// exact name, then either runs it at once on the calling (main) thread or spawns it as a detached task
// on the task runtime; in both cases the decoded body's answer goes to the call's responder, exactly
// once. An unknown name is not handled: the dispatcher answers false and leaves the call to its caller,
// which answers command_not_found(name) (base/command_text.hpp, the shell's text too).
//
//   CommandDispatcher dispatcher(table, states);       // runtime: TaskRuntime::shared(), at first use
//   dispatcher.handle({name, std::move(args), origin, [](Answer a) { ... }});
#include <string>
#include <string_view>

#include "core/command_table.hpp"
#include "core/task_runtime.hpp"
#include "base/command_text.hpp"
#include "base/json/value.hpp"

namespace quorvan::core {

// One call as a transport (the shell, quorvan-invoke) delivers it.
struct CommandCall {
  std::string name;
  Payload payload;     // the JSON argument object, or a raw byte payload
  CallOrigin origin;   // carried for the caller's sake; command bodies never see it
  Responder respond;   // called exactly once for a handled call
};

// A call's argument text as the transports read it (an empty text is the empty object). The parser's
// limit sits above the arguments' own (the argument object is one level more, and a too-deep argument
// should be answered by the argument check, naming its key); errors are the parser's texts.
Result<json::Value> parse_call_args(std::string_view text);

// The dispatcher itself. Handled (true): `call.respond` and `call.payload` have been taken out of
// `call`; a main command has already been answered, on this thread, before this returns; a task
// command answers from a worker of the runtime, possibly after this returns. Not handled (false):
// `call` is left as it was and nothing has been answered.
// `runtime` nullptr means TaskRuntime::shared(). `table` and `states` must outlive every task.
bool command_dispatcher(const CommandTable& table, const States& states, TaskRuntime* runtime,
                        CommandCall& call);

class CommandDispatcher {
 public:
  CommandDispatcher(const CommandTable& table, const States& states, TaskRuntime* runtime = nullptr)
      : table_(table), states_(states), runtime_(runtime) {}

  // command_dispatcher above.
  bool dispatch(CommandCall& call) const { return command_dispatcher(table_, states_, runtime_, call); }
  // As dispatch, and an unknown name is answered with command_not_found: every call is answered once.
  void handle(CommandCall call) const;

 private:
  const CommandTable& table_;
  const States& states_;
  TaskRuntime* runtime_;
};

}  // namespace quorvan::core
