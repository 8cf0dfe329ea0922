#include "platform/system/log.hpp"

#include <gtest/gtest.h>

namespace sys = quorvan::platform::system;
using spdlog::level::level_enum;
namespace level = spdlog::level;

TEST(ModuleLoggerLevel, DirectivesFromTheEnvironmentText) {
  struct Case {
    const char* text;
    level_enum expected;
  };
  const Case cases[] = {
      {nullptr, level::err},
      {"", level::err},
      {"nonsense", level::err},
      {"debug", level::debug},
      {"warn", level::warn},
      {"warning", level::warn},
      {"error", level::err},
      {"err", level::err},
      {"off", level::off},
      {"a.b=trace", level::trace},
      {"other=trace", level::err},
      {"info,a.b=debug", level::debug},
      {"a.b=debug,info", level::debug},
      {"other=trace,warn", level::warn},
      {"a.b=bogus,info", level::info},
      {"a.b=info,a.b=critical", level::critical},
      {",,debug,", level::debug},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sys::log_level_for("a.b", c.text), c.expected) << (c.text ? c.text : "(unset)");
  }
}

TEST(ModuleLogger, ReturnsTheRegisteredLogger) {
  auto first = sys::module_logger("quorvan::testing::system::log");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name(), "quorvan::testing::system::log");
  EXPECT_EQ(sys::module_logger("quorvan::testing::system::log"), first);
  // A logger put in place later under the same name is the one handed out from then on.
  spdlog::drop("quorvan::testing::system::log");
  auto replacement = std::make_shared<spdlog::logger>("quorvan::testing::system::log");
  spdlog::register_logger(replacement);
  EXPECT_EQ(sys::module_logger("quorvan::testing::system::log"), replacement);
  spdlog::drop("quorvan::testing::system::log");
}

// What the end of the process does to loggers: the registry is emptied and the callers' copies go.
// A thread that still runs then (a track that was never stopped) logs through the logger it holds by
// reference; the address sanitizer's tree sees a freed one.
TEST(ModuleLogger, OutlivesTheRegistryAndTheCallersCopies) {
  spdlog::logger* raw = sys::module_logger("quorvan::testing::system::log.exit").get();
  spdlog::drop("quorvan::testing::system::log.exit");
  raw->set_level(spdlog::level::off);
  raw->info("after the registry let go of it");
  EXPECT_EQ(raw->name(), "quorvan::testing::system::log.exit");
}
