#include "tools/invoke_session.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <utility>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/app_handle.hpp"
#include "core/dispatcher.hpp"
#include "core/main_loop.hpp"
#include "core/state.hpp"
#include "base/json/value.hpp"
#include "commands/window.hpp"
#include "platform/shell/plugin_commands.hpp"
#include "platform/system/end_signals.hpp"

namespace quorvan::tools {
namespace {

void write_line(std::FILE* f, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// Events go to stderr as whole lines, from whichever thread emits them.
class StderrEvents final : public core::EventSink {
 public:
  void emit(std::string_view event, std::string_view payload_json) override { print(event, payload_json); }
  void emit_to(std::string_view, std::string_view event, std::string_view payload_json) override {
    print(event, payload_json);
  }

 private:
  void print(std::string_view event, std::string_view payload_json) {
    std::string line = fmt::format("event {} {}", event, payload_json);
    std::lock_guard<std::mutex> g(lock_);
    write_line(stderr, line);
  }
  std::mutex lock_;
};

struct Session {
  std::shared_ptr<core::LoopExecutor> loop = std::make_shared<core::LoopExecutor>();
  core::CommandTable table;
  core::States states;
  std::optional<core::CommandDispatcher> dispatcher;
  std::atomic<bool> failed{false};  // a line answered an error

  explicit Session(RegisterCommands register_commands) {
    register_commands(table);
    core::register_app_state(states, core::AppHandle{std::make_shared<StderrEvents>(), loop,
                                                   core::resource_dir_for(core::current_executable())});
    // No windows here: the window commands answer as without a main window, the tray items only
    // remember their state.
    commands::window::register_headless_window_state(states);
    dispatcher.emplace(table, states);
  }

  // One call, the main loop turning until it is answered.
  core::Answer run(std::string name, std::string_view args_text) {
    auto args = core::parse_call_args(args_text);
    if (!args) return fail(args.error());
    // The answer is handed over on the main thread, after whatever the body posted before it.
    auto answer = std::make_shared<std::optional<core::Answer>>();
    std::weak_ptr<core::LoopExecutor> weak_loop = loop;
    core::CommandCall call{std::move(name), std::move(*args), core::CallOrigin{"main", ""},
                          [answer, weak_loop](core::Answer a) {
                            if (auto l = weak_loop.lock()) {
                              l->post([answer, a = std::move(a)]() mutable { *answer = std::move(a); });
                            }
                          }};
    dispatcher->handle(std::move(call));
    loop->run_until([&] { return answer->has_value(); });
    return std::move(**answer);
  }
};

// One line of a session never spans two: line breaks inside an error text are written as \n, \r.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<double> parse_seconds(std::string_view text) {
  std::string s(text);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

int run_lines(Session& session, std::istream& in) {
  std::atomic<bool>& failed = session.failed;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    const auto space = l.find_first_of(" \t");
    std::string_view word = l.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? std::string_view{} : trim(l.substr(space));
    if (word == "sleep") {
      auto seconds = parse_seconds(rest);
      if (!seconds) {
        write_line(stdout, fmt::format("error invalid sleep duration `{}`", one_line(rest)));
        failed = true;
        continue;
      }
      session.loop->run_for(std::chrono::duration_cast<core::LoopExecutor::Clock::duration>(
          std::chrono::duration<double>(*seconds)));
      continue;
    }
    core::Answer a = session.run(std::string(word), rest);
    if (a) {
      write_line(stdout, "ok " + *a);
    } else {
      write_line(stdout, "error " + one_line(a.error()));
      failed = true;
    }
  }
  return failed ? 1 : 0;
}

// SIGTERM, SIGINT or SIGHUP: `before_end` runs (the take that runs stops as a stop does), then the
// process ends with the code of what it answered so far; in lines mode the line under way counts for
// nothing, a single command that got no answer fails.
void end_in_order_on_signals(Session& session, bool lines, BeforeEnd before_end) {
  platform::system::EndSignals end;
  end.orderly_end = [&session, lines, before_end](int) {
    before_end();
    std::fflush(nullptr);
    std::_Exit(lines && !session.failed ? 0 : 1);
  };
  end.bound = platform::system::orderly_end_bound();
  auto watched = platform::system::watch_end_signals(std::move(end));
  if (!watched) write_line(stderr, "the end signals are not watched: " + watched.error());
}

// The table as the page sees it: every command in registration order with where it runs, its arguments
// and its answer, the events the core sends with their payloads, the records they name, in TypeScript
// words, and the shell's plug-in commands. The page's typed client and the
// tests' list of commands are generated from this at build time.
std::string describe(const core::CommandTable& table) {
  json::Array commands;
  for (const core::CommandDef* def : table.in_order()) {
    json::Array args;
    for (const core::ArgShape& a : def->shape.args) {
      json::Object arg;
      arg["key"] = json::Value(a.key);
      arg["type"] = json::Value(a.type);
      arg["optional"] = json::Value(a.optional);
      args.emplace_back(std::move(arg));
    }
    json::Object command;
    command["name"] = json::Value(def->name);
    command["runs"] = json::Value(def->runs == core::Runs::Main ? "main" : "task");
    command["args"] = json::Value(std::move(args));
    command["answer"] = json::Value(def->shape.answer);
    commands.emplace_back(std::move(command));
  }
  json::Array events;
  for (const core::EventShape& e : table.events()) {
    json::Object event;
    event["name"] = json::Value(e.name);
    event["payload"] = json::Value(e.payload);
    events.emplace_back(std::move(event));
  }
  json::Array plugins;
  for (const auto& p : platform::shell::plugin_commands()) {
    json::Array names;
    for (std::string_view c : p.commands) names.emplace_back(std::string(c));
    json::Object plugin;
    plugin["plugin"] = json::Value(std::string(p.plugin));
    plugin["commands"] = json::Value(std::move(names));
    plugins.emplace_back(std::move(plugin));
  }
  json::Object types;
  for (const auto& [name, body] : table.types().interfaces()) types[name] = json::Value(body);
  json::Object all;
  all["commands"] = json::Value(std::move(commands));
  all["events"] = json::Value(std::move(events));
  all["plugins"] = json::Value(std::move(plugins));
  all["types"] = json::Value(std::move(types));
  return json::write_pretty(json::Value(std::move(all)));
}

// The build keeps a file it made from the description: an unchanged text keeps the file (and its
// time), so nothing after it is made again for nothing.
bool write_if_changed(const std::string& path, const std::string& text) {
  std::string old;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) old.append(buf, n);
    std::fclose(f);
    if (old == text) return true;
  }
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int invoke_main(int argc, char** argv, RegisterCommands register_commands, BeforeEnd before_end) {
  if (argc > 3) {
    std::fprintf(stderr, "usage: %s [--describe | COMMAND [JSON-ARGS]]\n", argc > 0 ? argv[0] : "quorvan-invoke");
    return 2;
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--describe") {
    core::CommandTable table;
    register_commands(table);
    const std::string text = describe(table);
    if (argc == 2) {
      write_line(stdout, text);
      return 0;
    }
    return write_if_changed(argv[2], text + "\n") ? 0 : 1;
  }
  // Kept for the rest of the process: a detached task may still use the table, state or loop.
  Session* session = new Session(register_commands);
  if (before_end) end_in_order_on_signals(*session, argc == 1, before_end);
  if (argc == 1) return run_lines(*session, std::cin);
  core::Answer a = session->run(argv[1], argc == 3 ? std::string_view(argv[2]) : std::string_view{});
  write_line(stdout, a ? *a : a.error());
  return a ? 0 : 1;
}

}  // namespace quorvan::tools
