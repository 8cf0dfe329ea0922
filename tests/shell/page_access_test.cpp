// What the pages may reach: the program's places and the user's picks, checked on paths with every
// link resolved, on real folders and links.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/shell/web_assets.hpp"
#include "platform/system/page_access.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quorvan::platform::system::PageAccess;
using quorvan::platform::system::PagePlace;

class PageReach : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(quorvan::testing::make_temp_dir("reach"));
    for (const char* d : {"rec/take/media", "res", "home/docs", "picked-folder/inner", "outside"}) fs::create_directories(root_ / d);
    for (const char* f : {"rec/take/project.json", "res/cursor.png", "home/docs/letter.txt", "home/picked.png",
                          "picked-folder/inner/a.png", "outside/secret.txt", "home/other.png"})
      std::ofstream(root_ / f) << "x";
    // Links planted in the recordings folder: one leading out, one dangling out, one staying in.
    fs::create_symlink(root_ / "outside", root_ / "rec/take/media/out");
    fs::create_symlink(root_ / "outside/new.txt", root_ / "rec/take/dangling.txt");
    fs::create_symlink("../project.json", root_ / "rec/take/media/manifest-link.json");
    // A second name, in the recordings folder, of a file outside every place.
    fs::create_hard_link(root_ / "outside/secret.txt", root_ / "rec/take/linked.txt");
    // The recordings folder reached through a link: the place is compared in its resolved form.
    fs::create_directory_symlink(root_ / "rec", root_ / "rec-link");
    access_.set_program_places([this] {
      return std::vector<PagePlace>{{root_ / "rec-link", true}, {root_ / "res", true}, {"relative/ignored", true}};
    });
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  PageAccess access_;
};

TEST_F(PageReach, PlacesAndPicksAreReachableAndNothingElse) {
  access_.grant_picked((root_ / "home/picked.png").string(), false);
  access_.grant_picked((root_ / "picked-folder").string(), true);
  struct Case {
    const char* name;
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {"a project file", (root_ / "rec/take/project.json").string(), true},
      {"the recordings folder", (root_ / "rec").string(), true},
      {"a file not made yet in a project", (root_ / "rec/take/media/new.mp4").string(), true},
      {"a resource", (root_ / "res/cursor.png").string(), true},
      {"a picked file", (root_ / "home/picked.png").string(), true},
      {"in a picked folder", (root_ / "picked-folder/inner/a.png").string(), true},
      {"a link that stays inside", (root_ / "rec/take/media/manifest-link.json").string(), true},
      {"the system's secrets", "/etc/shadow", false},
      {"a file of the home folder", (root_ / "home/docs/letter.txt").string(), false},
      {"beside a picked file", (root_ / "home/other.png").string(), false},
      {"a name that starts like a place", (root_ / "rec-other/x").string(), false},
      {"a link out of the recordings folder", (root_ / "rec/take/media/out/secret.txt").string(), false},
      {"a dangling link out", (root_ / "rec/take/dangling.txt").string(), false},
      {"up and out", (root_ / "rec/take/../../outside/secret.txt").string(), false},
      {"up out of a picked folder", (root_ / "picked-folder/inner/../../home/docs/letter.txt").string(), false},
      {"up through a link", (root_ / "rec/take/media/out/../secret.txt").string(), false},
      {"a relative path", "rec/take/project.json", false},
      {"an empty path", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = access_.check(c.path);
    EXPECT_EQ(checked.has_value(), c.allowed) << (checked ? checked->string() : checked.error());
    if (!checked) {
      EXPECT_TRUE(checked.error().starts_with("Access to " + c.path + " is not allowed")) << checked.error();
    }
  }
  // The picks alone, as the background rule asks for them.
  EXPECT_TRUE(access_.picked(root_ / "home/picked.png"));
  EXPECT_TRUE(access_.picked(root_ / "picked-folder/inner/a.png"));
  EXPECT_FALSE(access_.picked(root_ / "rec/take/project.json"));
  EXPECT_FALSE(access_.picked(root_ / "home/other.png"));
  // What is checked is the resolved path, which the caller then uses.
  auto resolved = access_.check((root_ / "rec-link/take/media/manifest-link.json").string());
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(*resolved, root_ / "rec/take/project.json");
}

TEST_F(PageReach, AssetAddressesFollowTheSameRule) {
  access_.grant_picked((root_ / "home/picked.png").string(), false);
  auto asset = [](const fs::path& p) {
    std::string enc;
    for (unsigned char ch : p.string()) {
      if (std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_') enc += static_cast<char>(ch);
      else {
        char b[4];
        std::snprintf(b, sizeof b, "%%%02X", ch);
        enc += b;
      }
    }
    return "asset://localhost/" + enc;
  };
  const auto admitted = [this](const fs::path& p) { return access_.allows(p); };
  struct Case {
    const char* name;
    fs::path path;
    int status;
  };
  const Case cases[] = {
      {"a project file", root_ / "rec/take/project.json", 200},
      {"a picked file", root_ / "home/picked.png", 200},
      {"the system's secrets", "/etc/shadow", 403},
      {"a file of the home folder", root_ / "home/docs/letter.txt", 403},
      {"a link out", root_ / "rec/take/media/out/secret.txt", 403},
      {"up and out", root_ / "rec/take/../../outside/secret.txt", 403},
      // The path lies in a place, but the file has a second name elsewhere (this serves the media
      // channel too, which opens through the same function).
      {"a hard link in the recordings folder to a file outside", root_ / "rec/take/linked.txt", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = quorvan::platform::shell::open_asset(asset(c.path), admitted);
    EXPECT_EQ(f.status, c.status);
    if (f.fd >= 0) {
      ::close(f.fd);
    }
  }
}

TEST(PageReachUnscoped, AProcessWithoutPlacesRefusesNothing) {
  // Tools and tests that serve no page install no places.
  PageAccess access;
  EXPECT_FALSE(access.scoped());
  EXPECT_TRUE(access.check("/etc/hostname").has_value());
  // Paths are still resolved and must be absolute.
  EXPECT_FALSE(access.check("etc/hostname").has_value());
}

}  // namespace
