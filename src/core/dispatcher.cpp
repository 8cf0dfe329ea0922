#include "core/dispatcher.hpp"

#include <exception>

#include <fmt/format.h>

#include "core/log.hpp"

namespace quorvan::core {
namespace {

// A body that throws is answered like a failed one: nothing a body does may take the dispatcher (or a
// worker) down, and the call must still be answered.
Answer run_body(const std::string& name, const Invoker& invoke, const Payload& payload, const States& states) {
  try {
    return invoke(payload, states);
  } catch (const std::exception& e) {
    log()->error("[Dispatcher] command {} threw: {}", name, e.what());
    return fail(fmt::format("command {} failed: {}", name, e.what()));
  } catch (...) {
    log()->error("[Dispatcher] command {} threw an unknown exception", name);
    return fail(fmt::format("command {} failed", name));
  }
}

void answer(const std::string& name, const Responder& respond, Answer a) {
  try {
    respond(std::move(a));
  } catch (const std::exception& e) {
    log()->error("[Dispatcher] answering command {} threw: {}", name, e.what());
  } catch (...) {
    log()->error("[Dispatcher] answering command {} threw an unknown exception", name);
  }
}

}  // namespace

Result<json::Value> parse_call_args(std::string_view text) {
  bool blank = true;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      blank = false;
      break;
    }
  }
  if (blank) return json::Value(json::Object{});
  // +1 for the argument object around the arguments, +1 so that an argument one level too deep still
  // parses and is refused by its own check.
  // A member given twice is refused with the records' text, whichever argument or record holds it.
  return json::parse_unique_members(text, json::kMaxDepth + 2);
}

bool command_dispatcher(const CommandTable& table, const States& states, TaskRuntime* runtime,
                        CommandCall& call) {
  const CommandDef* def = table.find(call.name);
  if (!def) return false;
  Responder respond = std::move(call.respond);
  Payload payload = std::move(call.payload);
  if (def->runs == Runs::Main) {
    answer(def->name, respond, run_body(def->name, def->invoke, payload, states));
    return true;
  }
  // The task owns everything it needs (a copy of the body, the arguments, the responder); nothing waits
  // for it and nothing cancels it.
  TaskRuntime& rt = runtime ? *runtime : TaskRuntime::shared();
  rt.spawn([name = def->name, invoke = def->invoke, payload = std::move(payload), respond = std::move(respond),
            &states] { answer(name, respond, run_body(name, invoke, payload, states)); });
  return true;
}

void CommandDispatcher::handle(CommandCall call) const {
  if (dispatch(call)) return;
  answer(call.name, call.respond, fail(command_not_found(call.name)));
}

}  // namespace quorvan::core
