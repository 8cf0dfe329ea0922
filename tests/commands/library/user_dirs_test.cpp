// The user's folders: user-dirs.dirs entries and the HOME / XDG_CONFIG_HOME rules.
#include "platform/system/user_dirs.hpp"

#include "support/library_fixture.hpp"

namespace {

using namespace quorvan::testing;
namespace sys = quorvan::platform::system;

struct EntryCase {
  const char* name;
  std::string text;
  std::optional<std::string> home;
  std::optional<std::string> expected;
};

TEST(UserDirs, ParsesTheVideosEntryOfUserDirsDirs) {
  const EntryCase cases[] = {
      {"home relative", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n", "/home/u", "/home/u/Filme"},
      {"absolute", "XDG_VIDEOS_DIR=\"/srv/videos\"\n", "/home/u", "/srv/videos"},
      {"absolute without HOME", "XDG_VIDEOS_DIR=\"/srv/videos\"\n", std::nullopt, "/srv/videos"},
      {"home relative without HOME", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", std::nullopt, std::nullopt},
      {"empty HOME keeps it relative", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", "", "Videos"},
      {"comments, blanks and other keys", "# comment\n\n  XDG_MUSIC_DIR=\"$HOME/Music\"\n  XDG_VIDEOS_DIR = \"$HOME/V\"\n",
       "/h", "/h/V"},
      {"escaped characters", "XDG_VIDEOS_DIR=\"$HOME/My \\\"Clips\\\"\"\n", "/h", "/h/My \"Clips\""},
      {"the last entry wins", "XDG_VIDEOS_DIR=\"$HOME/A\"\nXDG_VIDEOS_DIR=\"$HOME/B\"\n", "/h", "/h/B"},
      {"$HOME alone switches it off", "XDG_VIDEOS_DIR=\"$HOME/\"\n", "/h", std::nullopt},
      {"relative values are ignored", "XDG_VIDEOS_DIR=\"Videos\"\n", "/h", std::nullopt},
      {"unquoted values are ignored", "XDG_VIDEOS_DIR=$HOME/Videos\n", "/h", std::nullopt},
      {"a longer key is another key", "XDG_VIDEOS_DIRX=\"/x\"\n", "/h", std::nullopt},
      {"$HOMEX is not HOME", "XDG_VIDEOS_DIR=\"$HOMEX/v\"\n", "/h", std::nullopt},
      {"no closing quote", "XDG_VIDEOS_DIR=\"/x\n", "/h", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = sys::parse_user_dirs_entry(c.text, "XDG_VIDEOS_DIR", c.home);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->string(), *c.expected) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got->string();
    }
  }
}

class UserDirsEnv : public TempHomeTest {};

TEST_F(UserDirsEnv, ConfigFolderFollowsXdgConfigHomeOnlyWhenAbsolute) {
  EXPECT_EQ(sys::config_dir()->string(), (home_ / ".config").string());
  env_.set("XDG_CONFIG_HOME", (root_ / "cfg").string());
  EXPECT_EQ(sys::config_dir()->string(), (root_ / "cfg").string());
  env_.set("XDG_CONFIG_HOME", "relative/cfg");
  EXPECT_EQ(sys::config_dir()->string(), (home_ / ".config").string());
  env_.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(sys::config_dir()->string(), (home_ / ".config").string());
  env_.unset("HOME");
  EXPECT_FALSE(sys::config_dir().has_value());
  env_.set("HOME", "");
  EXPECT_EQ(sys::config_dir()->string(), ".config");
}

TEST_F(UserDirsEnv, VideosFolderComesFromUserDirsElseHomeVideos) {
  EXPECT_EQ(sys::videos_dir()->string(), (home_ / "Videos").string());
  write_file(home_ / ".config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Movies and more\"\n");
  EXPECT_EQ(sys::videos_dir()->string(), (home_ / "Movies and more").string());
  // The file is looked up in XDG_CONFIG_HOME when that is set.
  env_.set("XDG_CONFIG_HOME", (root_ / "cfg").string());
  EXPECT_EQ(sys::videos_dir()->string(), (home_ / "Videos").string());
  write_file(root_ / "cfg" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"/elsewhere\"\n");
  EXPECT_EQ(sys::videos_dir()->string(), "/elsewhere");
}

TEST_F(UserDirsEnv, TemporaryDirectoryIsTmpdirOrSlashTmp) {
  EXPECT_EQ(sys::temp_dir().string(), tmp_.string());
  env_.set("TMPDIR", "");
  EXPECT_EQ(sys::temp_dir().string(), "/tmp");
  env_.unset("TMPDIR");
  EXPECT_EQ(sys::temp_dir().string(), "/tmp");
}

TEST_F(UserDirsEnv, UnsetAndEmptyHomeDiffer) {
  env_.unset("HOME");
  EXPECT_FALSE(sys::home_dir().has_value());
  EXPECT_FALSE(sys::videos_dir().has_value());
  env_.set("HOME", "");
  EXPECT_EQ(*sys::home_dir(), "");
  EXPECT_EQ(sys::videos_dir()->string(), "Videos");
}

}  // namespace
