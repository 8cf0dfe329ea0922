// Project naming, unique folders, the folder tree, the default background and create_project.
#include "commands/project.hpp"

#include <set>
#include <thread>

#include <turbojpeg.h>

#include "support/library_fixture.hpp"
#include "commands/settings.hpp"
#include "base/json/record.hpp"

namespace {

using namespace quorvan::testing;
using namespace quorvan::commands::project;
namespace models = quorvan::models;
namespace json = quorvan::json;

std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(ProjectName, SanitisesTheSourceNameAndAddsTheLocalTime) {
  const LocalDateTime t{2025, 3, 7, 9, 5, 41};
  std::string e75;
  for (int i = 0; i < 75; ++i) e75 += "\xc3\xa9";  // é
  std::string e63;
  for (int i = 0; i < 63; ++i) e63 += "\xc3\xa9";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "Recording 2025-03-07 09.05"},
      {"Mail: Inbox/Work", "Mail Inbox Work 2025-03-07 09.05"},
      {"  Report final...  ", "Report final 2025-03-07 09.05"},
      {"...", "Recording 2025-03-07 09.05"},
      {" * / : ", "Recording 2025-03-07 09.05"},
      {"", "Recording 2025-03-07 09.05"},
      {"a\tb\nc\r\nd", "a b c d 2025-03-07 09.05"},
      {"Window \"Quoted\" <x>|y?z\\w", "Window Quoted x y z w 2025-03-07 09.05"},
      {"Tab\xc2\xa0Name\xe3\x80\x80X", "Tab Name X 2025-03-07 09.05"},  // no-break and ideographic space
      {"\x7f\xc2\x85\xc2\x9f", "Recording 2025-03-07 09.05"},           // DEL, NEL, APC
      {"a . .", "a . 2025-03-07 09.05"},                                // only the final full stops go
      {"Caf\xc3\xa9 \xf0\x9f\x8e\xac", "Caf\xc3\xa9 \xf0\x9f\x8e\xac 2025-03-07 09.05"},
      // A long source keeps the time: its part ends at a word boundary, or inside one long word.
      {e75, e63 + " 2025-03-07 09.05"},
      {std::string(100, 'x'), std::string(63, 'x') + " 2025-03-07 09.05"},
      {"XClock - Quarterly report draft - very long window title that will not fit in the name",
       "XClock - Quarterly report draft - very long window title that 2025-03-07 09.05"},
      {"XClock - Quarterly report draft - very long window title that - will not fit",
       "XClock - Quarterly report draft - very long window title that 2025-03-07 09.05"},
      {std::string(61, 'y') + " z", std::string(61, 'y') + " z 2025-03-07 09.05"},
      {std::string(62, 'y') + " zz", std::string(62, 'y') + " 2025-03-07 09.05"},
      {"bad\xff", "bad\xef\xbf\xbd 2025-03-07 09.05"},
  };
  for (const auto& [source, name] : cases) {
    const std::string got = source ? generate_project_name(std::string_view(*source), t)
                                   : generate_project_name(std::nullopt, t);
    EXPECT_EQ(got, name) << (source ? *source : "(none)");
    EXPECT_LE(chars(got), 80u);
  }
  EXPECT_EQ(generate_project_name(std::nullopt, {2025, 12, 31, 23, 59, 0}), "Recording 2025-12-31 23.59");
  EXPECT_EQ(generate_project_name(std::nullopt, {987, 1, 2, 3, 4, 0}), "Recording 0987-01-02 03.04");
}

TEST(ProjectName, LocalTimeFollowsTheTimeZone) {
  EnvGuard env;
  const auto t = instant(kMarch7th0805Utc);  // 08:05:30 UTC
  const std::pair<const char*, std::string> cases[] = {
      {"UTC0", "Recording 2025-03-07 08.05"},
      {"QRV-1", "Recording 2025-03-07 09.05"},
      {"QRV+9:30", "Recording 2025-03-06 22.35"},
      {"QRV-15:55", "Recording 2025-03-08 00.00"},
  };
  for (const auto& [tz, name] : cases) {
    env.set("TZ", tz);
    EXPECT_EQ(generate_project_name(std::nullopt, to_local(t)), name) << tz;
  }
}

class ProjectFolders : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    env_.set("TZ", "QRV-1");
    projects_ = root_ / "projects";
    fs::create_directories(projects_);
  }
  fs::path projects_;
};

TEST_F(ProjectFolders, UniqueDirCountsUpThenFallsBackToAUuid) {
  const std::string name = "Recording 2025-03-07 09.05";
  EXPECT_EQ(unique_project_dir(projects_, name), projects_ / name);
  fs::create_directories(projects_ / name);
  write_file(projects_ / (name + " (2)"), "a file counts as taken too");
  EXPECT_EQ(unique_project_dir(projects_, name), projects_ / (name + " (3)"));
  EXPECT_TRUE(entries(projects_).size() == 2) << "nothing is created";

  for (int n = 3; n <= 999; ++n) fs::create_directories(projects_ / fmt::format("{} ({})", name, n));
  const fs::path last = unique_project_dir(projects_, name);
  const std::string leaf = last.filename().string();
  ASSERT_EQ(leaf.size(), name.size() + 1 + 36) << leaf;
  EXPECT_TRUE(leaf.starts_with(name + " "));
  EXPECT_EQ(leaf[name.size() + 1 + 14], '4');
  EXPECT_EQ(last.parent_path(), projects_);

  // Creating does the same, and makes the folder.
  const fs::path made = create_unique_project_dir(projects_, name);
  EXPECT_TRUE(made.filename().string().starts_with(name + " "));
  EXPECT_EQ(made.filename().string().size(), name.size() + 37);
  EXPECT_TRUE(fs::is_directory(made));
}

TEST_F(ProjectFolders, ADanglingLinkIsFreeForTheLookupButNotForCreation) {
  fs::create_symlink(root_ / "nowhere", projects_ / "Rec");
  EXPECT_EQ(unique_project_dir(projects_, "Rec"), projects_ / "Rec");
  EXPECT_EQ(create_unique_project_dir(projects_, "Rec"), projects_ / "Rec (2)");
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

// Two projects started in the same minute never share a folder.
TEST_F(ProjectFolders, ConcurrentCreationsGetFoldersOfTheirOwn) {
  constexpr int kThreads = 8;
  std::vector<fs::path> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { got[i] = create_unique_project_dir(projects_, "Rec"); });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  for (const auto& p : got) EXPECT_TRUE(fs::is_directory(p)) << p;
  EXPECT_TRUE(distinct.count(projects_ / "Rec"));
  EXPECT_TRUE(distinct.count(projects_ / "Rec (8)"));
}

TEST_F(ProjectFolders, ProjectIdsAreProjAndAUuid) {
  const std::string a = generate_project_id(), b = generate_project_id();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 41u);
  EXPECT_TRUE(a.starts_with("proj_"));
}

const char* const kTree[] = {"media/screen/segments", "media/webcam/segments", "media/mic/segments",
                             "cursor/cursors", "input", "backgrounds"};

TEST_F(ProjectFolders, StructureCreatesTheTreeAndTheDefaultBackground) {
  const fs::path dir = projects_ / "P";
  ASSERT_TRUE(create_project_structure(dir).has_value());
  for (const char* d : kTree) EXPECT_TRUE(fs::is_directory(dir / d)) << d;
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"backgrounds", "cursor", "input", "media"}));
  EXPECT_EQ(read_file(dir / "backgrounds" / "default.jpg"), std::string(default_background_jpeg()));

  // On a complete tree it succeeds again and rewrites the image.
  write_file(dir / "backgrounds" / "default.jpg", "scribbled over");
  ASSERT_TRUE(create_project_structure(dir).has_value());
  EXPECT_EQ(fs::file_size(dir / "backgrounds" / "default.jpg"), DEFAULT_BACKGROUND_SIZE);
}

TEST_F(ProjectFolders, StructureStopsAtTheFirstFailure) {
  struct Case {
    const char* blocker;  // made a regular file so that the step fails
    std::string error;
    std::vector<const char*> made_before;
  };
  const Case cases[] = {
      {"media", "Failed to create screen segments dir: Not a directory (os error 20)", {}},
      {"media/webcam", "Failed to create webcam segments dir: Not a directory (os error 20)",
       {"media/screen/segments"}},
      {"media/mic/segments", "Failed to create mic segments dir: File exists (os error 17)",
       {"media/screen/segments", "media/webcam/segments"}},
      {"cursor", "Failed to create cursor dir: Not a directory (os error 20)", {"media/mic/segments"}},
      {"input", "Failed to create input dir: File exists (os error 17)", {"cursor/cursors"}},
      {"backgrounds", "Failed to create backgrounds dir: File exists (os error 17)", {"input"}},
  };
  int k = 0;
  for (const auto& c : cases) {
    const fs::path dir = projects_ / fmt::format("case{}", k++);
    write_file(dir / c.blocker, "");
    auto r = create_project_structure(dir);
    ASSERT_FALSE(r.has_value()) << c.blocker;
    EXPECT_EQ(r.error(), c.error);
    for (const char* d : c.made_before) EXPECT_TRUE(fs::is_directory(dir / d)) << c.blocker << ": " << d;
  }
  const fs::path dir = projects_ / "image";
  fs::create_directories(dir / "backgrounds" / "default.jpg");
  auto r = create_project_structure(dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to create default-bg.jpg: Is a directory (os error 21)");
}

TEST(DefaultBackground, IsABaselineJpegOfTheExpectedSize) {
  const std::string_view jpg = default_background_jpeg();
  ASSERT_EQ(jpg.size(), DEFAULT_BACKGROUND_SIZE);
  ASSERT_EQ(jpg.size(), 3'268'347u);
  EXPECT_EQ(jpg.substr(0, 2), "\xff\xd8");
  EXPECT_EQ(jpg.substr(jpg.size() - 2), "\xff\xd9");

  // Walk the segments up to the scan: one baseline frame header (SOF0), no progressive one.
  std::size_t pos = 2;
  int baseline = 0, others = 0, components = 0;
  while (pos + 4 <= jpg.size() && static_cast<unsigned char>(jpg[pos]) == 0xFF) {
    const auto marker = static_cast<unsigned char>(jpg[pos + 1]);
    if (marker == 0xDA) break;
    const std::size_t len = (static_cast<unsigned char>(jpg[pos + 2]) << 8) | static_cast<unsigned char>(jpg[pos + 3]);
    if (marker == 0xC0) {
      ++baseline;
      components = static_cast<unsigned char>(jpg[pos + 9]);
    } else if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      ++others;
    }
    pos += 2 + len;
  }
  EXPECT_EQ(baseline, 1);
  EXPECT_EQ(others, 0);
  EXPECT_EQ(components, 3);

  tjhandle tj = tjInitDecompress();
  ASSERT_NE(tj, nullptr);
  int w = 0, h = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpg.data()),
                                static_cast<unsigned long>(jpg.size()), &w, &h, &sub, &cs),
            0);
  EXPECT_EQ(w, 4096);
  EXPECT_EQ(h, 2304);
  EXPECT_EQ(cs, TJCS_YCbCr);
  // It decodes whole.
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 3);
  EXPECT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpg.data()), static_cast<unsigned long>(jpg.size()),
                          px.data(), w, 0, h, TJPF_RGB, 0),
            0)
      << tjGetErrorStr2(tj);
  tjDestroy(tj);
}

TEST_F(ProjectFolders, CreateProjectMakesANamedProjectWithItsFirstManifest) {
  const auto now = instant(kMarch7th0805Utc, 123'000'000);
  auto made = create_project(fixed_clock(now));
  ASSERT_TRUE(made.has_value()) << made.error();
  const fs::path videos_projects = home_ / "Videos" / "Quorvan";
  EXPECT_EQ(*made, (videos_projects / "Recording 2025-03-07 09.05").string());
  const fs::path dir = *made;
  for (const char* d : kTree) EXPECT_TRUE(fs::is_directory(dir / d)) << d;
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"backgrounds", "cursor", "input", "media", "project.json"}));
  const std::string text = read_file(dir / "project.json");
  EXPECT_EQ(text, json::to_pretty(models::ProjectManifest::create(fixed_clock(now))));
  auto m = load_manifest(dir);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->version, 3u);
  EXPECT_EQ(m->created_at, "2025-03-07T08:05:30.123+00:00");
  EXPECT_EQ(m->modified_at, m->created_at);

  // The same minute again: the next free name.
  auto again = create_project(fixed_clock(now));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, (videos_projects / "Recording 2025-03-07 09.05 (2)").string());
}

TEST_F(ProjectFolders, ProjectsCreatedAtOnceKeepTheirOwnManifests) {
  constexpr int kThreads = 6;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each has its own creation time, so each manifest can be told apart.
      auto r = create_project(fixed_clock(instant(kMarch7th0805Utc, (i + 1) * 1'000'000)));
      got[i] = r ? *r : r.error();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), static_cast<std::size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) {
    auto m = load_manifest(got[i]);
    ASSERT_TRUE(m.has_value()) << got[i];
    EXPECT_EQ(m->created_at, fmt::format("2025-03-07T08:05:30.{:03}+00:00", i + 1)) << got[i];
  }
}

TEST_F(ProjectFolders, CreateProjectReportsTheFailingStep) {
  // The projects directory is a regular file: no folder can be made inside it.
  write_file(root_ / "file", "");
  write_file(home_ / ".config" / "quorvan" / "settings.json",
             "{\"recordingsDir\": " + json::quote((root_ / "file").string()) + "}");
  auto made = create_project(fixed_clock(instant(kMarch7th0805Utc)));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "Failed to create screen segments dir: Not a directory (os error 20)");
}

}  // namespace
