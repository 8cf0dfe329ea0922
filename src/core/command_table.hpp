#pragma once
// The command table: every named command of the user interface, with where it runs, the arguments
// it declares and its body. Areas register their own commands (register_<area>_commands); handlers
// never parse their own input: the table decodes each declared argument before the body runs.
//
//   table.add("set_recordings_dir", Runs::Main, &settings::set_recordings_dir, arg<std::string>("path"));
//   table.add("update_project_manifest", Runs::Task, &project::update_project_manifest,
//             arg<std::string>("projectPath"), arg<models::ProjectManifest>("manifest"));
//   table.add("recording_started", Runs::Task, &window::recording_started, state<TrayRecordingItems>());
//
// A body takes the decoded arguments in declaration order (a state argument as a reference) and
// returns Result<R>; R is written in the compact form (void answers null).
//
// An argument that does not read answers "invalid args `{key}` for command `{name}`: {why}" and the body
// does not run; {why} is the reader's text ("invalid type: integer `5`, expected a string", ...), or
// "command {name} missing required key {key}", or "recursion limit exceeded", or, for a call that carried
// raw bytes, "command {name} expected a value for key {key} but the IPC call used a bytes payload".
//
// Registration happens at start, before the first call; lookups may then run from any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/json/args.hpp"
#include "core/app_handle.hpp"
#include "base/json/describe.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

namespace quorvan::core {

enum class Runs { Main, Task };

// Which window and page a call came from; told by the shell, never by the page.
struct CallOrigin {
  std::string window_label;
  std::string url;
};

// The arguments of a call: a JSON object of camelCase keys, or a raw byte payload.
using Payload = std::variant<json::Value, std::vector<std::uint8_t>>;

// A command's answer: compact JSON text, or the error text the page receives as a rejection.
using Answer = Result<std::string>;
using Responder = std::function<void(Answer)>;

// ---- application state, taken by type ----
class States {
 public:
  template <class S>
  void put(std::shared_ptr<S> s) { cells_[std::type_index(typeid(S))] = std::move(s); }
  template <class S>
  S* find() const {
    auto it = cells_.find(std::type_index(typeid(S)));
    return it == cells_.end() ? nullptr : static_cast<S*>(it->second.get());
  }
  // Every state is registered before the first call; a missing one is an internal invariant.
  template <class S>
  S& get() const {
    S* s = find<S>();
    if (!s) std::abort();
    return *s;
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> cells_;
};

// ---- argument declarations ----
template <class T>
struct Arg {
  std::string_view key;
  int max_depth;      // nesting limit of the argument's value (the value itself is level 1)
  bool path = false;       // names a file or folder: refused when it holds a NUL byte
  bool reachable = false;  // a whole path: held to what pages may reach
};
// Argument values nest at most as deep as project.json may (the file path refuses 128 levels), so that
// whatever a command stores can be loaded again; a deeper value answers
// "invalid args `{key}` for command `{name}`: recursion limit exceeded" and the body does not run.
// `max_depth` lowers the limit for an argument that is stored below the root of a file:
//   arg<models::ProjectManifest>("manifest")                      // the root of project.json
//   arg<models::EditingState>("editingState", stored_below_root(1))  // project.json's `editing`
template <class T>
constexpr Arg<T> arg(std::string_view key, int max_depth = json::kMaxDepth) {
  return {key, max_depth};
}
// The limit of a value that a file stores `levels` objects below its root.
constexpr int stored_below_root(int levels) { return json::kMaxDepth - levels; }

// An argument that names a file or a folder (a string, an optional string or a list of strings). The
// system calls end a path at its first NUL byte, so "Victim\0junk" would reach "Victim": such a value
// answers "invalid args `{key}` for command `{name}`: a path must not contain a NUL byte" and the body
// does not run.
//   path_arg("projectPath")   path_arg<std::optional<std::string>>("outputPath")
// A whole path is also held to what pages may reach (see reachable_by_page below); a part of a path (a
// file name, a path inside a project that the body resolves and keeps inside it) is not:
//   path_part_arg("relativePath")
template <class T = std::string>
constexpr Arg<T> path_arg(std::string_view key) {
  static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>> ||
                    std::is_same_v<T, std::vector<std::string>>,
                "a path argument is a string, an optional string or a list of strings");
  return {key, json::kMaxDepth, true, true};
}
constexpr Arg<std::string> path_part_arg(std::string_view key) { return {key, json::kMaxDepth, true, false}; }

template <class S>
struct StateArg {};
template <class S>
constexpr StateArg<S> state() {
  return {};
}

// A command's arguments and answer as the page sees them, in the page's TypeScript words: the page's
// typed client and the tests' list of commands are generated from these (quorvan-invoke --describe).
struct ArgShape {
  std::string key;
  std::string type;
  bool optional;  // may be left out or sent as null
};
struct CommandShape {
  std::vector<ArgShape> args;
  std::string answer;
};
// An event the core sends: its name and its payload's type ("null" for none).
struct EventShape {
  std::string name;
  std::string payload;
};

namespace detail {
template <class T>
void describe_arg(const Arg<T>& a, json::TypeCatalog& types, std::vector<ArgShape>& out) {
  out.push_back(ArgShape{std::string(a.key), types.name_of<T>(), json::detail::is_optional<T>::value});
}
// A state argument is not the page's.
template <class S>
void describe_arg(const StateArg<S>&, json::TypeCatalog&, std::vector<ArgShape>&) {}
}  // namespace detail

namespace detail {
// A path the page names must lie where pages may reach (the recordings folder, the program's own
// places, what the user picked in a dialog: platform/system/page_access.hpp); "Access to {path} is not
// allowed: ..." otherwise. A process that installed no places refuses nothing.
Result<void> reachable_by_page(const std::string& path);
inline Result<void> reachable_by_page(const std::optional<std::string>& path) {
  return path ? reachable_by_page(*path) : Result<void>{};
}
inline Result<void> reachable_by_page(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (auto r = reachable_by_page(p); !r) return r;
  }
  return {};
}

inline bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }
inline bool holds_nul(const std::optional<std::string>& s) { return s && holds_nul(*s); }
inline bool holds_nul(const std::vector<std::string>& v) {
  for (const auto& s : v) {
    if (holds_nul(s)) return true;
  }
  return false;
}

template <class T>
Result<T> decode(const Arg<T>& a, std::string_view command, const Payload& payload, const States&) {
  const auto* obj = std::get_if<json::Value>(&payload);
  if (!obj) {
    return fail(json::invalid_arg(
        a.key, command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, a.key)));
  }
  // The file path's nesting limit applies here too (max_depth), so that nothing a command stores fails
  // the next load.
  auto r = json::decode_arg<T>(*obj, a.key, command, a.max_depth);
  if (!r) return r;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>> ||
                std::is_same_v<T, std::vector<std::string>>) {
    if (a.path && holds_nul(*r)) return fail(json::invalid_arg(a.key, command, "a path must not contain a NUL byte"));
    if (a.reachable) {
      if (auto reachable = reachable_by_page(*r); !reachable) return fail(std::move(reachable.error()));
    }
  }
  return r;
}

template <class S>
Result<std::reference_wrapper<S>> decode(const StateArg<S>&, std::string_view, const Payload&, const States& st) {
  return std::ref(st.get<S>());
}

template <class R>
Answer write_answer(Result<R>&& r) {
  if (!r) return fail(std::move(r.error()));
  if constexpr (std::is_void_v<R>) {
    return std::string("null");
  } else if constexpr (std::is_same_v<R, json::Value>) {
    return json::write_compact(*r);
  } else {
    return json::to_compact<R>(*r);
  }
}

template <class R>
struct answer_of;
template <class R>
struct answer_of<Result<R>> {
  using type = R;
};

template <class A>
struct decoded;
template <class T>
struct decoded<Arg<T>> { using type = T; };
template <class S>
struct decoded<StateArg<S>> { using type = std::reference_wrapper<S>; };
}  // namespace detail

// A command's body bound to its argument declarations: decodes, runs, answers.
using Invoker = std::function<Answer(const Payload&, const States&)>;

struct CommandDef {
  std::string name;
  Runs runs;
  Invoker invoke;
  CommandShape shape;
};

class CommandTable;

// What `add` gives back: a body that answers a free JSON value says what that value holds for the page.
//   table.add("get_mic_level", Runs::Main, &devices::get_mic_level).answers_as<std::optional<double>>();
class Added {
 public:
  Added(json::TypeCatalog& types, CommandDef& def) : types_(types), def_(def) {}
  template <class T>
  void answers_as() {
    def_.shape.answer = types_.name_of<T>();
  }

 private:
  json::TypeCatalog& types_;
  CommandDef& def_;
};

class CommandTable {
 public:
  template <class F, class... A>
  Added add(std::string_view name, Runs runs, F body, A... args) {
    std::string command(name);
    Invoker inv = [command, body, args...](const Payload& p, const States& st) -> Answer {
      return invoke_with(command, body, p, st, args...);
    };
    CommandShape shape;
    (detail::describe_arg(args, types_, shape.args), ...);
    using R = typename detail::answer_of<std::invoke_result_t<F, typename detail::decoded<A>::type...>>::type;
    if constexpr (std::is_void_v<R>) {
      shape.answer = "null";
    } else {
      shape.answer = types_.name_of<R>();
    }
    return Added(types_, insert(CommandDef{command, runs, std::move(inv), std::move(shape)}));
  }

  // A record the page reads from a file itself rather than from an answer, described with the others
  // so that its keys reach the page's typed client too.
  template <class T>
  void describe_record() {
    (void)types_.name_of<T>();
  }

  // An event the area sends, described for the page with its payload's record.
  template <class P>
  void add_event(const Event<P>& event) {
    if constexpr (std::is_void_v<P>) {
      events_.push_back(EventShape{std::string(event.name), "null"});
    } else {
      events_.push_back(EventShape{std::string(event.name), types_.name_of<P>()});
    }
  }
  // Every event in registration order.
  const std::vector<EventShape>& events() const { return events_; }

  // nullptr for an unknown name (exact, case-sensitive match, byte for byte; no allocation).
  // The pointer stays valid for the table's life, further registrations included.
  const CommandDef* find(std::string_view name) const;
  // Every registered name, shortest first, then in registration order.
  std::vector<std::string> names() const;
  std::size_t size() const { return size_; }
  // Every command in registration order, and the records their arguments and answers name.
  const std::vector<const CommandDef*>& in_order() const { return order_; }
  const json::TypeCatalog& types() const { return types_; }

  // Names are looked up by their length first; a name outside 1..kMaxNameLength cannot be registered.
  static constexpr std::size_t kMaxNameLength = 64;

 private:
  template <class F, class... A>
  static Answer invoke_with(const std::string& command, const F& body, const Payload& p, const States& st,
                            const A&... args) {
    // Decode in declaration order; the first failure answers and the body does not run.
    std::tuple<std::optional<typename detail::decoded<A>::type>...> values;
    std::optional<std::string> error;
    auto step = [&](auto& slot, const auto& a) {
      if (error) return;
      auto r = detail::decode(a, command, p, st);
      if (!r) error = std::move(r.error());
      else slot.emplace(std::move(*r));
    };
    std::apply([&](auto&... slot) { (step(slot, args), ...); }, values);
    if (error) return fail(std::move(*error));
    auto result = std::apply([&](auto&... slot) { return std::invoke(body, std::move(*slot)...); }, values);
    return detail::write_answer(std::move(result));
  }

  // Registering a name twice, or an empty or overlong name, is a programming error: aborts.
  CommandDef& insert(CommandDef def);
  // One bucket per name length; a deque keeps found pointers valid while others are added.
  std::array<std::deque<CommandDef>, kMaxNameLength + 1> by_length_;
  std::size_t size_ = 0;
  std::vector<const CommandDef*> order_;
  std::vector<EventShape> events_;
  json::TypeCatalog types_;
};

// Filled in by the generated registry: calls every area's register_<area>_commands.
void register_all_commands(CommandTable& table);

}  // namespace quorvan::core
