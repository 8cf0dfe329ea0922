// Crafted project folders (a take can come from someone else) given to the real commands through
// quorvan-invoke: links that leave the project, a project folder that is itself a link, files that
// are no regular files, sizes no take has. Each case asserts what the command answers, that nothing
// outside the project was read (the planted files' access times, set in the past, stay put) and that
// nothing outside was written (their contents, and the outside folder's listing, stay the same).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <map>

#include "support/media_fixture.hpp"

namespace {

using namespace quorvan::testing;
namespace models = quorvan::models;
namespace json = quorvan::json;

// Every file below `dir` with its content, and each one's access time put far in the past (with its
// change time after it, a read moves it even under relatime).
std::map<fs::path, std::string> plant(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    out[e.path()] = slurp(e.path());
    const timespec times[2] = {{1'500'000'000, 0}, {0, UTIME_OMIT}};
    ::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  return out;
}

// The files of `dir` that were read since plant(), or changed, added or removed.
std::vector<std::string> touched(const fs::path& dir, const std::map<fs::path, std::string>& planted) {
  std::vector<std::string> out;
  std::map<fs::path, bool> seen;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    seen[e.path()] = true;
    const auto it = planted.find(e.path());
    if (it == planted.end()) {
      out.push_back("written: " + e.path().string());
      continue;
    }
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    if (st.st_atim.tv_sec != 1'500'000'000) out.push_back("read: " + e.path().string());
    if (slurp(e.path()) != it->second) out.push_back("changed: " + e.path().string());
  }
  for (const auto& [p, _] : planted) {
    if (!seen.count(p)) out.push_back("removed: " + p.string());
  }
  return out;
}

class Crafted : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    env_.set("QUORVAN_LOG", "warn");
    outside_ = root_ / "outside";
    // What a crafted folder points at: a secret, another take's track, a manifest, a whole project.
    spit(outside_ / "secret.txt", "the user's secret\n");
    make_track(outside_ / "other/segments", 2.0);
    models::ProjectManifest m = models::ProjectManifest::create();
    spit(outside_ / "project.json", json::to_pretty(m));
    spit(outside_ / "take/project.json", json::to_pretty(m));
    make_track(outside_ / "take/media/screen/segments", 1.0);
  }

  Ran invoke(const std::string& command, const std::string& args = "{}") {
    auto r = run(QUORVAN_INVOKE, {command, args}, 120);
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r;
  }

  static std::string path_args(std::initializer_list<std::pair<const char*, fs::path>> paths) {
    std::string out = "{";
    for (const auto& [key, p] : paths) {
      if (out.size() > 1) out += ',';
      out += json::quote(key) + ":" + json::quote(p.string());
    }
    return out + "}";
  }

  fs::path outside_;
};

// One command given the crafted folder, and what it must answer: a refusal holding `refusal`, or
// success (an empty `refusal`) with `check` on its answer.
struct Call {
  const char* command;
  std::function<std::string(const fs::path& project, const fs::path& projects)> args;
  const char* refusal;  // nullptr: must succeed
  std::function<void(const Ran&, const fs::path& project)> check = {};
};

std::string project_arg(const fs::path& p) { return "{\"projectPath\":" + json::quote(p.string()) + "}"; }

TEST_F(Crafted, NothingOutsideTheProjectIsReadOrWritten) {
  const auto not_listed = [](const Ran& r, const fs::path& project) {
    EXPECT_EQ(r.out.find(json::quote(project.string())), std::string::npos) << r.out;
  };
  const auto recovered = [](double seconds) {
    return [seconds](const Ran& r, const fs::path& project) {
      const fs::path preview = project / "media/screen/preview.mp4";
      EXPECT_NEAR(probed_duration(preview).value_or(0), seconds, 0.15) << "only the take's own segments";
      EXPECT_TRUE(decodes_cleanly(preview));
      EXPECT_NE(r.err.find("left out"), std::string::npos) << r.err;
    };
  };
  const Call list_recent{"list_recent_projects", [](auto&, auto&) { return "{}"; }, nullptr, not_listed};
  const Call list_recoverable{"list_recoverable_projects", [](auto&, auto&) { return "{}"; }, nullptr, not_listed};
  const Call load{"load_project_manifest", [](auto& p, auto&) { return project_arg(p); }, "symbolic link"};
  const Call recover{"recover_project", [](auto& p, auto&) { return project_arg(p); }, "symbolic link"};
  const Call remux{"remux_segments_to_mp4",
                   [](auto& p, auto&) {
                     return path_args({{"segmentsDir", p / "media/screen/segments"}});
                   },
                   "symbolic link"};
  const Call mux{"mux_preview_audio_into_video",
                 [](auto& p, auto& projects) {
                   return fmt::format("{{\"videoPath\":{},\"audioPath\":{},\"audioOffsetSec\":0,\"outputPath\":{}}}",
                                      json::quote((p / "media/screen/segments/init.mp4").string()),
                                      json::quote((p / "media/screen/segments/seg_0.m4s").string()),
                                      json::quote((projects / "muxed.mp4").string()));
                 },
                 "symbolic link"};
  const Call merge{"merge_projects",
                   [](auto& p, auto& projects) {
                     return "{\"projectPaths\":[" + json::quote(p.string()) + "," +
                            json::quote((projects / "second").string()) + "]}";
                   },
                   "symbolic link"};
  const Call copy{"copy_project",
                  [](auto& p, auto& projects) {
                    return path_args({{"sourcePath", p}, {"destPath", projects / "copy"}});
                  },
                  "symbolic link"};
  const Call del{"delete_project", [](auto& p, auto&) { return project_arg(p); }, "symbolic link"};
  const Call export_{"export_project",
                     [](auto& p, auto& projects) {
                       return path_args({{"projectPath", p}, {"outputPath", projects / "export.mp4"}});
                     },
                     "symbolic link"};

  const struct {
    const char* what;
    // Makes the crafted folder in the projects folder (a real take of 2 s to start from, unless it
    // replaces it) and answers the project path to give the commands.
    std::function<fs::path(const fs::path& take, const fs::path& outside)> craft;
    std::vector<Call> calls;
  } cases[] = {
      {"a segment linked to another take's segment",
       [](const fs::path& take, const fs::path& outside) {
         fs::create_symlink(outside / "other/segments/seg_0.m4s", take / "media/screen/segments/seg_5.m4s");
         return take;
       },
       {Call{"list_recoverable_projects", [](auto&, auto&) { return "{}"; }, nullptr,
             [](const Ran& r, const fs::path& p) {
               EXPECT_NE(r.out.find(json::quote(p.string())), std::string::npos) << r.out;
             }},
        Call{"recover_project", [](auto& p, auto&) { return project_arg(p); }, nullptr, recovered(2.0)}}},
      {"a segment linked to a secret, one to nothing",
       [](const fs::path& take, const fs::path& outside) {
         fs::create_symlink(outside / "secret.txt", take / "media/screen/segments/seg_3.m4s");
         fs::create_symlink(outside / "gone", take / "media/screen/segments/seg_4.m4s");
         return take;
       },
       {Call{"remux_segments_to_mp4",
             [](auto& p, auto&) {
               return path_args({{"segmentsDir", p / "media/screen/segments"}});
             },
             nullptr,
             [](const Ran& r, const fs::path& p) {
               EXPECT_NEAR(probed_duration(p / "media/screen/preview.mp4").value_or(0), 2.0, 0.15) << r.err;
             }},
        Call{"recover_project", [](auto& p, auto&) { return project_arg(p); }, nullptr, recovered(2.0)}}},
      {"project.json linked to a manifest outside",
       [](const fs::path& take, const fs::path& outside) {
         fs::remove(take / "project.json");
         fs::create_symlink(outside / "project.json", take / "project.json");
         return take;
       },
       {Call{"list_recent_projects", [](auto&, auto&) { return "{}"; }, nullptr,
             [](const Ran& r, const fs::path&) {
               EXPECT_NE(r.out.find("the file is a symbolic link"), std::string::npos) << "shown as damaged: " << r.out;
             }},
        list_recoverable, load, recover, merge, export_}},
      {"the recorder's journals linked to a secret",
       [](const fs::path& take, const fs::path& outside) {
         fs::create_directories(take / "cursor");
         fs::create_symlink(outside / "secret.txt", take / "cursor/mousemoves.journal");
         fs::create_symlink(outside / "secret.txt", take / "take_journal.jsonl");
         return take;
       },
       {Call{"recover_project", [](auto& p, auto&) { return project_arg(p); }, nullptr,
             [](const Ran& r, const fs::path& p) {
               EXPECT_NEAR(probed_duration(p / "media/screen/preview.mp4").value_or(0), 2.0, 0.15) << r.err;
             }}}},
      {"init.mp4 linked outside",
       [](const fs::path& take, const fs::path& outside) {
         fs::remove(take / "media/screen/segments/init.mp4");
         fs::create_symlink(outside / "other/segments/init.mp4", take / "media/screen/segments/init.mp4");
         return take;
       },
       {list_recoverable, Call{"recover_project", [](auto& p, auto&) { return project_arg(p); },
                               "No screen segments to recover in this project"}}},
      {"the project folder is a link to a project outside",
       [](const fs::path& take, const fs::path& outside) {
         fs::remove_all(take);
         fs::create_symlink(outside / "take", take);
         return take;
       },
       {list_recent, list_recoverable, load, recover, remux, mux, merge, copy, del, export_}},
      {"the project folder is a link, named with a trailing slash",
       [](const fs::path& take, const fs::path& outside) {
         fs::remove_all(take);
         fs::create_symlink(outside / "take", take);
         return fs::path(take.string() + "/");
       },
       {load, recover, copy, del}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path take = make_project("crafted" + std::to_string(n++));
    make_track(take / "media/screen/segments", 2.0);
    const fs::path project = c.craft(take, outside_);
    for (const auto& call : c.calls) {
      SCOPED_TRACE(call.command);
      const auto planted = plant(outside_);
      const auto r = invoke(call.command, call.args(project, projects_));
      if (call.refusal) {
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(r.out.find(call.refusal), std::string::npos) << r.out;
      } else {
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      }
      if (call.check) call.check(r, project);
      EXPECT_EQ(touched(outside_, planted), std::vector<std::string>{});
    }
    EXPECT_TRUE(fs::exists(outside_ / "take/project.json")) << "deleted through the link";
    EXPECT_FALSE(fs::exists(projects_ / "copy"));
    EXPECT_FALSE(fs::exists(projects_ / "export.mp4"));
    EXPECT_FALSE(fs::exists(projects_ / "muxed.mp4"));
  }
}

// Sizes no take has: a sparse manifest of 3 GB is refused by its size before it is read (the
// listing shows the take as damaged and saying why), and a sparse segment of 6 GB is walked by its
// boxes and left out while the rest is recovered, under an address-space limit far below its size.
TEST_F(Crafted, SizesNoTakeHasAreRefusedWithoutReadingThem) {
  const fs::path big = make_project("big-manifest");
  fs::resize_file(big / "project.json", 3ull << 30);
  const auto listed = invoke("list_recent_projects");
  ASSERT_EQ(listed.exit_code, 0) << listed.out;
  auto list = json::parse(listed.out);
  ASSERT_TRUE(list && list->is_array() && list->as_array().size() == 1) << listed.out;
  const json::Value* damaged = list->as_array()[0].find("damaged");
  ASSERT_TRUE(damaged && damaged->is_string()) << listed.out;
  EXPECT_NE(damaged->as_string().find("larger than 4 MiB"), std::string::npos) << listed.out;
  const auto loaded = invoke("load_project_manifest", project_arg(big));
  EXPECT_EQ(loaded.exit_code, 1);
  EXPECT_NE(loaded.out.find("larger than 4 MiB"), std::string::npos) << loaded.out;
  fs::remove_all(big);

#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space limit is not tried under AddressSanitizer: its programs reserve terabytes "
                  "of address space for their shadow memory as they start, so none starts under the limit";
#endif
  const fs::path take = make_project("big-segment");
  make_track(take / "media/screen/segments", 2.0);
  const fs::path huge = take / "media/screen/segments/seg_2.m4s";
  spit(huge, "");
  fs::resize_file(huge, 6ull << 30);
  const fs::path partial = take / "media/screen/segments/.seg_3.m4s.partial";
  spit(partial, "");
  fs::resize_file(partial, 6ull << 30);
  // quorvan-invoke under a 3 GiB address-space limit: reading either file whole cannot fit.
  auto r =
      run("/usr/bin/prlimit", {"--as=3221225472", "--", QUORVAN_INVOKE, "recover_project", project_arg(take)}, 120);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NEAR(probed_duration(take / "media/screen/preview.mp4").value_or(0), 2.0, 0.15);
  EXPECT_NE(r.err.find("seg_2.m4s is damaged; left out"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(partial));
}

}  // namespace

namespace {

// A folder's entries with what each is (a file's content, a link's target, the kind of anything else).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link to " + fs::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      out[rel] = slurp(e.path());
    } else {
      out[rel] = fmt::format("mode {:o}", st.st_mode & S_IFMT);
    }
  }
  return out;
}

// The entries of a playlist: (segment name, seconds).
std::vector<std::pair<std::string, double>> playlist_entries(const fs::path& file) {
  std::vector<std::pair<std::string, double>> out;
  std::istringstream in(slurp(file));
  double seconds = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#EXTINF:")) {
      seconds = std::stod(line.substr(8));
    } else if (!line.empty() && line[0] != '#') {
      out.emplace_back(line, seconds);
    }
  }
  return out;
}

// Segments that are no regular files among good ones: recovery leaves them out like damaged
// segments (naming each in the log and in the answer's warnings, which the page shows), recovers the
// rest and writes each track's playlist of what it kept; a take with nothing usable, or whose init.mp4
// is no regular file, is refused with its folder unchanged.
TEST_F(Crafted, RecoveryChecksFirstAndLeavesOutWhatIsNoFile) {
  const auto mkfifo_at = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; };
  const auto device_at = [](const fs::path& p) {
    ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << p << ": " << std::strerror(errno);
  };
  // A take of 4 s (seg_0 … seg_3) and a microphone track, whose playlists a killed take never wrote.
  const fs::path take =
      make_project("odd-segments", [](models::ProjectManifest& m) { m.media.mic_segments_dir = "media/mic/segments"; });
  const fs::path screen = take / "media/screen/segments";
  make_track(screen, 4.0);
  make_track(take / "media/mic/segments", 4.0, true);
  const auto expected_screen = playlist_entries(screen / "playlist.m3u8");
  const auto expected_mic = playlist_entries(take / "media/mic/segments/playlist.m3u8");
  fs::remove(screen / "playlist.m3u8");
  fs::remove(take / "media/mic/segments/playlist.m3u8");
  mkfifo_at(screen / "seg_4.m4s");
  fs::create_symlink(root_ / "gone.m4s", screen / "seg_5.m4s");
  device_at(screen / "seg_6.m4s");
  mkfifo_at(screen / ".seg_7.m4s.partial");
  fs::create_symlink(root_ / "gone", take / "media/mic/segments/seg_9.m4s");
  spit(screen / "seg_8.m4s", "not a fragment");  // a regular file, but damaged beyond use

  const auto r = invoke("recover_project", project_arg(take));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NEAR(probed_duration(take / "media/screen/preview.mp4").value_or(0), 4.0, 0.15);
  EXPECT_EQ(stream_types(take / "media/screen/preview_muxed.mp4"), (std::vector<std::string>{"video", "audio"}));
  for (const char* name : {"seg_4.m4s", "seg_5.m4s", "seg_6.m4s", ".seg_7.m4s.partial", "seg_9.m4s"}) {
    EXPECT_NE(r.err.find(fmt::format("{} is not a regular file; left out", name)), std::string::npos) << name << "\n"
                                                                                                      << r.err;
  }
  EXPECT_TRUE(fs::is_fifo(screen / "seg_4.m4s")) << "left as it was";

  // The answer is the manifest as saved, with the warnings after its members: each segment left out,
  // whatever the reason, named by its path in the take, once.
  auto answer = json::parse(r.out);
  ASSERT_TRUE(answer && answer->is_object()) << r.out;
  auto as_manifest = json::from_text<models::ProjectManifest>(r.out);
  ASSERT_TRUE(as_manifest.has_value()) << as_manifest.error();
  EXPECT_EQ(json::to_pretty(*as_manifest), slurp(take / "project.json"));
  std::vector<std::string> warnings;
  if (const json::Value* w = answer->find("warnings"); w && w->is_array()) {
    for (const auto& item : w->as_array()) warnings.push_back(item.is_string() ? item.as_string() : "?");
  }
  for (const char* path : {"media/screen/segments/seg_4.m4s", "media/screen/segments/seg_5.m4s",
                           "media/screen/segments/seg_6.m4s", "media/screen/segments/.seg_7.m4s.partial",
                           "media/screen/segments/seg_8.m4s", "media/mic/segments/seg_9.m4s"}) {
    const auto named = std::count_if(warnings.begin(), warnings.end(), [&](const std::string& w) {
      return w.starts_with(std::string(path) + " ") && w.ends_with("left out");
    });
    EXPECT_EQ(named, 1) << path << "\n" << r.out;
  }
  EXPECT_EQ(warnings.size(), 6u) << r.out;

  // Each track's playlist, as the recorder writes one, of the segments kept.
  for (const auto& [dir, expected] :
       {std::pair{screen, expected_screen}, std::pair{take / "media/mic/segments", expected_mic}}) {
    SCOPED_TRACE(dir.string());
    const auto got = playlist_entries(dir / "playlist.m3u8");
    ASSERT_EQ(got.size(), expected.size()) << slurp(dir / "playlist.m3u8");
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, expected[i].first);
      // The samples' own durations; ffmpeg's playlist counts the sound's last packet whole where its
      // samples end sooner (at most one AAC frame).
      EXPECT_NEAR(got[i].second, expected[i].second, i + 1 == got.size() ? 1024.0 / 48000 : 0.0015) << i;
    }
    EXPECT_NE(slurp(dir / "playlist.m3u8").find("#EXT-X-MAP:URI=\"init.mp4\""), std::string::npos);
  }

  // Nothing usable, or an init.mp4 that is no file: refused before anything changed.
  const struct {
    const char* what;
    void (*craft)(const fs::path& screen);
  } refused[] = {
      {"only a FIFO, a dangling link and a device",
       [](const fs::path& s) {
         ::mkfifo((s / "seg_0.m4s").c_str(), 0600);
         fs::create_symlink("/nonexistent", s / "seg_1.m4s");
         ::mknod((s / "seg_2.m4s").c_str(), S_IFCHR | 0600, makedev(1, 3));
       }},
      {"init.mp4 is a FIFO",
       [](const fs::path& s) {
         fs::remove(s / "init.mp4");
         ::mkfifo((s / "init.mp4").c_str(), 0600);
       }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const fs::path dir = make_project(std::string("refused-") + (c.what[0] == 'o' ? "a" : "b"));
    fs::create_directories(dir / "media/screen/segments");
    if (c.what[0] == 'i') make_track(dir / "media/screen/segments", 1.0);
    else spit(dir / "media/screen/segments/init.mp4", "init");
    c.craft(dir / "media/screen/segments");
    spit(dir / "media/screen/segments/.seg_3.m4s.partial", "cut");
    spit(dir / ".quorvan-space-reserve", std::string(64, '\0'));
    spit(dir / "cursor/mousemoves.journal", "{\"x\":1}\n");
    const auto before = snapshot(dir);
    const auto listed = invoke("list_recoverable_projects");
    EXPECT_EQ(listed.out.find(json::quote(dir.string())), std::string::npos) << listed.out;
    const auto failed = invoke("recover_project", project_arg(dir));
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.out, "No screen segments to recover in this project");
    EXPECT_EQ(snapshot(dir), before);
  }
}

}  // namespace
