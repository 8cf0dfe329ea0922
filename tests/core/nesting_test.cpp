// Command arguments nest no deeper than project.json may: whatever a command stores, the next load reads.
// The editor's autoZoomConfig is a free JSON value, so it can nest as deep as the page likes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/command_table.hpp"
#include "core/dispatcher.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "types/manifest.hpp"

namespace quorvan::core {
namespace {

namespace fs = std::filesystem;

json::Value nested_arrays(int levels) {
  json::Value v = 0;
  for (int i = 0; i < levels; ++i) v = json::Value(json::Array{v});
  return v;
}

// An edit document whose autoZoomConfig makes the whole document exactly `depth` levels deep.
json::Value editing_state_of_depth(int depth) {
  for (int levels = 0; levels < 2 * json::kMaxDepth; ++levels) {
    json::Value es = json::to_value(models::EditingState{});
    es.as_object()["autoZoomConfig"] = nested_arrays(levels);
    if (json::depth(es) == depth) return es;
  }
  ADD_FAILURE() << "no edit document of depth " << depth;
  return {};
}

json::Value manifest_of_depth(int depth) {
  json::Value m = json::to_value(models::ProjectManifest::create());
  m.as_object()["editing"] = editing_state_of_depth(depth - 1);
  EXPECT_EQ(json::depth(m), depth);
  return m;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file path of a project: parse (with its nesting limit), then read the manifest.
Result<models::ProjectManifest> load(const fs::path& file) {
  auto v = json::parse(read_text(file));
  if (!v) return fail(v.error());
  return json::from_value<models::ProjectManifest>(*v);
}

class ArgumentNesting : public ::testing::Test {
 protected:
  ArgumentNesting() {
    fs::create_directories(dir);
    // Stand-ins for the two project commands that store what they receive, writing the real file form.
    table.add("update_project_editing_state", Runs::Task,
              [this](std::string project, models::EditingState editing) -> Result<void> {
                models::ProjectManifest m = models::ProjectManifest::create();
                m.editing = std::move(editing);
                std::ofstream(fs::path(project) / "project.json") << json::to_pretty(m);
                return ok();
              },
              arg<std::string>("projectPath"), arg<models::EditingState>("editingState", stored_below_root(1)));
    table.add("update_project_manifest", Runs::Task,
              [](std::string project, models::ProjectManifest manifest) -> Result<void> {
                std::ofstream(fs::path(project) / "project.json") << json::to_pretty(manifest);
                return ok();
              },
              arg<std::string>("projectPath"), arg<models::ProjectManifest>("manifest"));
  }
  ~ArgumentNesting() override { fs::remove_all(dir); }

  // The call as a transport makes it: the argument object's text, parsed as the shell parses it.
  Answer call(std::string_view command, std::string_view key, const json::Value& value) {
    fs::remove(dir / "project.json");
    json::Object args{{"projectPath", dir.string()}, {std::string(key), value}};
    auto parsed = parse_call_args(json::write_compact(json::Value(std::move(args))));
    if (!parsed) return fail("transport: " + parsed.error());
    return table.find(command)->invoke(*parsed, States{});
  }

  fs::path dir = fs::temp_directory_path() / ("quorvan-nesting-" + std::to_string(::getpid()));
  CommandTable table;
};

TEST_F(ArgumentNesting, TheDeepestEditDocumentAcceptedLoadsAgain) {
  // project.json holds the edit document one level below its root.
  const json::Value deepest = editing_state_of_depth(json::kMaxDepth - 2);
  ASSERT_EQ(call("update_project_editing_state", "editingState", deepest), Answer("null"));
  auto loaded = load(dir / "project.json");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->editing.auto_zoom_config.has_value());
  EXPECT_EQ(json::to_value(loaded->editing), deepest);
}

TEST_F(ArgumentNesting, OneLevelMoreIsRefusedBeforeAnythingIsStored) {
  const json::Value too_deep = editing_state_of_depth(json::kMaxDepth - 1);
  EXPECT_EQ(call("update_project_editing_state", "editingState", too_deep),
            Answer(fail("invalid args `editingState` for command `update_project_editing_state`: "
                        "recursion limit exceeded")));
  EXPECT_FALSE(fs::exists(dir / "project.json"));

  // Had it been stored, the file would not have loaded.
  const fs::path unloadable = dir / "unloadable.json";
  models::ProjectManifest m = models::ProjectManifest::create();
  auto editing = json::from_value<models::EditingState>(too_deep);
  ASSERT_TRUE(editing) << editing.error();
  m.editing = *editing;
  std::ofstream(unloadable) << json::to_pretty(m);
  auto loaded = load(unloadable);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("recursion limit exceeded at line ")) << loaded.error();
}

TEST_F(ArgumentNesting, AManifestMayNestAsDeepAsTheFileAndNoDeeper) {
  const json::Value deepest = manifest_of_depth(json::kMaxDepth - 1);
  ASSERT_EQ(call("update_project_manifest", "manifest", deepest), Answer("null"));
  auto loaded = load(dir / "project.json");
  ASSERT_TRUE(loaded) << loaded.error();

  EXPECT_EQ(call("update_project_manifest", "manifest", manifest_of_depth(json::kMaxDepth)),
            Answer(fail("invalid args `manifest` for command `update_project_manifest`: recursion limit exceeded")));
  EXPECT_FALSE(fs::exists(dir / "project.json"));
}

TEST_F(ArgumentNesting, AFreshEditDocumentIsStored) {
  EXPECT_EQ(call("update_project_editing_state", "editingState", json::to_value(models::EditingState{})),
            Answer("null"));
  EXPECT_TRUE(load(dir / "project.json"));
}

}  // namespace
}  // namespace quorvan::core
