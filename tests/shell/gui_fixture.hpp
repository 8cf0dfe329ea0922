#pragma once
// The fixture of the tests that run the quorvan program: an X server and a session bus of each test's
// own, a temporary home and runtime folder, programs started on them, scripts run in their pages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>

#include "base/json/record.hpp"
#include "program.hpp"

namespace quorvan::testing {

class Gui : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_test_folder("quorvan-gui-");
    if (!fs::exists(fs::path(QUORVAN_BINARY_DIR) / "quorvan")) GTEST_SKIP() << "the quorvan program is not built";
    std::string why = desktop_.start(dir_);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    programs_.clear();
    if (HasFailure()) {
      for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().extension() == ".log") {
          std::ifstream f(e.path());
          std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
          std::cerr << "---- " << e.path().filename().string() << "\n" << all.substr(all.size() > 6000 ? all.size() - 6000 : 0) << "\n";
        }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Program& launch(const std::string& name = "first", std::map<std::string, std::string> extra = {}, bool control = true) {
    programs_.push_back(std::make_unique<Program>(desktop_, dir_ / "home", dir_ / "run",
                                                  control ? dir_ / (name + ".sock") : fs::path(), dir_ / (name + ".log"),
                                                  std::move(extra)));
    return *programs_.back();
  }

  // A program whose four pages have loaded and reached the core.
  Program& launch_ready(const std::string& name = "first", std::map<std::string, std::string> extra = {}) {
    Program& p = launch(name, std::move(extra));
    EXPECT_TRUE(p.wait_ready()) << "the program did not get ready";
    for (const char* label : {"main", "countdown", "webcam-preview", "recording-controls"})
      EXPECT_TRUE(p.wait_page(label, "return document.body.dataset.ready === 'true'")) << label;
    return p;
  }

  // Runs `js` (with the page's client as `c`) in a page; its result.
  json::Value page(Program& p, const std::string& label, const std::string& js,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string error;
    auto v = p.eval(label, kClient + js, &error, limit);
    EXPECT_TRUE(v.has_value()) << error << " in " << label << ": " << js;
    return v.value_or(json::Value());
  }
  // The error text a call from the page is rejected with ("" when it was answered).
  std::string refusal(Program& p, const std::string& label, const std::string& call) {
    auto v = page(p, label, "try { await " + call + "; return ''; } catch (e) { return String(e); }");
    return v.is_string() ? v.as_string() : "?";
  }

  fs::path dir_;
  Desktop desktop_;
  std::vector<std::unique_ptr<Program>> programs_;
};

}  // namespace quorvan::testing
