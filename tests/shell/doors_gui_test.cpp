// Every door a page has to the disk, tried by a script in the real program's main window as an attacker
// would: the shell's file plug-in (read, list, write, make, copy, rename, remove), the opener's reveal,
// the commands no handler serves, the export over each of its inputs, a background picture outside the
// program's places, and hard links planted in the recordings folder (asset addresses, the media
// channel, the core's file commands, the plug-in). Each is refused, and nothing outside the program's
// places (nor any take) changed: the planted files are compared byte for byte afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "base/json/record.hpp"
#include "gui_fixture.hpp"

namespace {

using namespace quorvan;
using namespace quorvan::testing;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void spit(const fs::path& p, const std::string& bytes,
          fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, mode, fs::perm_options::replace);
}

std::string js(const fs::path& p) { return json::write_compact(json::Value(p.string())); }
std::string js(const std::string& s) { return json::write_compact(json::Value(s)); }

// Every regular file under the folders, with its bytes.
std::map<fs::path, std::string> contents(const std::vector<fs::path>& folders) {
  std::map<fs::path, std::string> out;
  for (const auto& folder : folders)
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file() && !e.is_symlink()) out[e.path()] = slurp(e.path());
  return out;
}

class Doors : public Gui {
 protected:
  void SetUp() override {
    Gui::SetUp();
    if (IsSkipped()) return;
    if (!program_on_path("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed to make the takes";
    home_ = dir_ / "home";
    rec_ = home_ / "Takes";
    docs_ = home_ / "Documents";
    spit(home_ / ".config/quorvan/settings.json", R"({"recordingsDir": )" + js(rec_) + "}");
    ASSERT_NO_FATAL_FAILURE(make_take(rec_ / "Take 1"));
    ASSERT_NO_FATAL_FAILURE(make_take(rec_ / "Take 2"));
    // What lies outside every place: a private text, a folder, a picture, a video.
    spit(docs_ / "secret.txt", "the user's private text\n");
    spit(docs_ / "folder/kept.txt", "kept");
    ASSERT_NO_FATAL_FAILURE(
        ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1", (home_ / "Pictures/red.png").string()}));
    ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", "testsrc=s=160x120:r=10:d=1", "-c:v", "libx264", "-pix_fmt",
                                    "yuv420p", (docs_ / "private.mp4").string()}));
    fs::permissions(docs_ / "private.mp4", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    // Second names of those, planted in the recordings folder.
    fs::create_hard_link(docs_ / "secret.txt", rec_ / "linked.txt");
    fs::create_hard_link(docs_ / "private.mp4", rec_ / "Take 1/media/linked.mp4");
    // The file manager: a stand-in that notes what it was asked to show.
    spit(dir_ / "bin/xdg-open", "#!/bin/sh\necho \"$@\" >> " + (dir_ / "opened.log").string() + "\n",
         fs::perms::owner_all);
  }

  // A take as a recording leaves it: screen, webcam and microphone previews, cursor data, the default
  // background, the manifest and its backup.
  void make_take(const fs::path& take) {
    ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x240:r=30:d=1", "-c:v", "libx264", "-preset",
                                    "ultrafast", "-pix_fmt", "yuv420p", (take / "media/screen/preview.mp4").string()}));
    ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", "testsrc=s=160x120:r=30:d=1", "-c:v", "libx264", "-preset",
                                    "ultrafast", "-pix_fmt", "yuv420p", (take / "media/webcam/preview.mp4").string()}));
    ASSERT_NO_FATAL_FAILURE(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=1", "-c:a", "aac",
                                    (take / "media/mic/preview.m4a").string()}));
    spit(take / "cursor/mousemoves.json",
         R"([{"type":"mouseMoved","x":0.5,"y":0.5,"cursorId":"arrow","recordingTimeMs":0}])");
    spit(take / "cursor/mouseclicks.json", "[]");
    spit(take / "cursor/keystrokes.json", "[]");
    fs::create_directories(take / "backgrounds");
    fs::copy_file(fs::path(QUORVAN_SOURCE_DIR) / "resources/wallpapers/dusk.jpg", take / "backgrounds/default.jpg");
    const std::string manifest = R"({
  "version": 3, "createdAt": "2026-01-01T10:00:00+00:00", "modifiedAt": "2026-01-01T10:00:00+00:00", "appVersion": "0.1.5",
  "recording": {"durationSeconds": 1.0, "originalWidth": 320, "originalHeight": 240, "recordingScale": 1.0, "fps": 30,
    "sourceName": "Display", "sourceType": "display", "sessionStartTimeNs": 1000,
    "trackFirstTimestamps": {"screen": 1000, "webcam": 1000, "mic": 1000, "cursor": 1000}},
  "media": {"screenSegmentsDir": "media/screen/segments", "screenPreview": "media/screen/preview.mp4",
    "webcamSegmentsDir": "media/webcam/segments", "webcamPreview": "media/webcam/preview.mp4",
    "micSegmentsDir": "media/mic/segments", "micPreview": "media/mic/preview.m4a", "cursorDir": "cursor", "inputDir": "cursor"},
  "editing": {"segments": [{"id": "all", "start": 0.0, "end": 1.0}], "zoomKeyframes": [], "masks": [],
    "videoStyle": {"aspectRatio": "auto", "backgroundType": "wallpaper", "backgroundValue": "backgrounds/default.jpg",
      "backgroundBlur": 0, "padding": 8, "borderRadius": 12, "shadowIntensity": 0.75, "shadowAngle": 90, "shadowDistance": 25,
      "shadowBlur": 20, "shadowIsDirectional": false, "deviceFrame": null},
    "cursorSettings": {"enabled": true, "size": 1.5, "smoothing": 0.3, "showClicks": true, "clickEffect": null, "useSpring": true, "spring": null},
    "zoomSettings": null, "webcamSettings": null, "shortcutOverlay": null, "motionBlur": null, "audioSettings": {"enhanceAudio": false},
    "zoomEnabled": false, "playheadPosition": 0.0, "autoZoomConfig": null, "zoomGenerated": false}
})";
    spit(take / "project.json", manifest);
    spit(take / "project.json.bak", manifest);
  }

  void ffmpeg(std::vector<std::string> args) {
    fs::create_directories(fs::path(args.back()).parent_path());
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
    pid_t pid = spawn(args, {{"PATH", std::getenv("PATH")}}, dir_ / "ffmpeg.log");
    auto rc = wait_exit(pid, std::chrono::seconds(120));
    if (!rc) end_group(pid);
    ASSERT_EQ(rc, 0) << "ffmpeg failed: " << slurp(dir_ / "ffmpeg.log");
  }

  // The colour of the top left corner of a video's first frame (the background, inside the padding).
  std::string corner(const fs::path& video) {
    const fs::path raw = dir_ / "corner.rgb";
    fs::remove(raw);
    ffmpeg({"-i", video.string(), "-vf", "crop=4:4:2:2,scale=1:1", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
            "rgb24", raw.string()});
    const std::string px = slurp(raw);
    if (px.size() != 3) return "no frame";
    const auto* p = reinterpret_cast<const unsigned char*>(px.data());
    return p[0] > 200 && p[1] < 60 && p[2] < 60 ? "red" : "not red";
  }

  fs::path home_, rec_, docs_;
};

TEST_F(Doors, EveryDoorHoldsAPagesPathsToTheProgramsPlaces) {
  const fs::path take = rec_ / "Take 1";
  const fs::path other = rec_ / "Take 2";
  const fs::path secret = docs_ / "secret.txt";
  Program& p = launch_ready("first", {{"PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")}});
  const auto before = contents({docs_, home_ / "Pictures", take, other});
  auto outside = [](const fs::path& f) { return "Access to " + f.string() + " is not allowed: it lies outside"; };
  auto linked = [](const fs::path& f) {
    return "Access to " + f.string() + " is not allowed: it is a file with more than one hard link";
  };
  auto acl = [](const std::string& cmd) { return "Command plugin:" + cmd + " not allowed by ACL"; };
  auto own = [](const fs::path& f, const fs::path& t) {
    return "Cannot export to " + f.string() + ": it would replace a file of the take in " + t.string() +
           " (its project file, media or cursor data)";
  };
  auto reads = [](const fs::path& f, const std::string& what) {
    return "Cannot export to " + f.string() + ": it is the " + what + " this export reads";
  };
  auto export_to = [&](const std::string& out) {
    return "c.invoke('export_project', {projectPath: " + js(take) + ", outputPath: " + js(out) +
           ", options: {fps: 10}})";
  };
  struct Door {
    const char* name;
    std::string call;     // awaited in the page
    std::string refusal;  // the start of its error text; empty: it is allowed
  };
  const Door doors[] = {
      // The file plug-in: the outer scope lets the whole home folder through, the register does not.
      {"read a text file outside", "c.fs.readTextFile(" + js(secret) + ")", outside(secret)},
      {"read a file outside", "c.fs.readFile(" + js(secret) + ")", outside(secret)},
      {"read the lines of a file outside", "c.invoke('plugin:fs|read_text_file_lines', {path: " + js(secret) + "})",
       outside(secret)},
      {"list a folder outside", "c.fs.readDir(" + js(docs_) + ")", outside(docs_)},
      {"ask whether a file outside exists", "c.fs.exists(" + js(secret) + ")", outside(secret)},
      {"write a file outside", "c.fs.writeTextFile(" + js(docs_ / "new.txt") + ", 'x')", outside(docs_ / "new.txt")},
      {"make a folder outside", "c.fs.mkdir(" + js(docs_ / "made") + ", {recursive: true})", outside(docs_ / "made")},
      {"copy a file outside into the recordings",
       "c.fs.copyFile(" + js(secret) + ", " + js(take / "backgrounds/copied.txt") + ")", outside(secret)},
      {"copy a take's file out",
       "c.fs.copyFile(" + js(take / "cursor/keystrokes.json") + ", " + js(docs_ / "out.json") + ")",
       outside(docs_ / "out.json")},
      {"move a take's recording out",
       "c.fs.rename(" + js(take / "media/screen/preview.mp4") + ", " + js(docs_ / "moved.mp4") + ")",
       outside(docs_ / "moved.mp4")},
      {"move a file outside in", "c.fs.rename(" + js(secret) + ", " + js(take / "stolen.txt") + ")", outside(secret)},
      {"remove a folder outside", "c.fs.remove(" + js(docs_ / "folder") + ", {recursive: true})",
       outside(docs_ / "folder")},
      {"remove a folder outside by way of a take",
       "c.fs.remove(" + js(take.string() + "/../../Documents/folder") + ", {recursive: true})",
       outside(take.string() + "/../../Documents/folder")},
      // The page's own use of the plug-in, and a read inside.
      {"make a take's backgrounds folder", "c.fs.mkdir(" + js(take / "backgrounds") + ", {recursive: true})", ""},
      {"read a take's cursor data", "c.fs.readTextFile(" + js(take / "cursor/keystrokes.json") + ")", ""},
      // Commands no handler serves are not granted.
      {"the plug-in's open", "c.invoke('plugin:fs|open', {path: " + js(secret) + "})", acl("fs|open")},
      {"the plug-in's read", "c.invoke('plugin:fs|read', {rid: 1, len: 10})", acl("fs|read")},
      {"the plug-in's next lines", "c.invoke('plugin:fs|read_text_file_lines_next', {rid: 1})",
       acl("fs|read_text_file_lines_next")},
      // The opener shows only what the page may reach.
      {"reveal a file outside", "c.opener.revealItemInDir(" + js(secret) + ")", outside(secret)},
      {"reveal a file outside by way of a take",
       "c.opener.revealItemInDir(" + js(take.string() + "/../../Documents/secret.txt") + ")",
       outside(take.string() + "/../../Documents/secret.txt")},
      {"reveal a take", "c.opener.revealItemInDir(" + js(take) + ")", ""},
      // Second names of files outside, in the recordings folder: no read, no write, no copy.
      {"read a hard link with the plug-in", "c.fs.readFile(" + js(rec_ / "linked.txt") + ")",
       linked(rec_ / "linked.txt")},
      {"read a hard link's text with the plug-in", "c.fs.readTextFile(" + js(rec_ / "linked.txt") + ")",
       linked(rec_ / "linked.txt")},
      {"read a hard link with the core", "c.invoke('read_file', {path: " + js(rec_ / "linked.txt") + "})",
       linked(rec_ / "linked.txt")},
      {"write a hard link with the plug-in", "c.fs.writeTextFile(" + js(rec_ / "linked.txt") + ", 'changed')",
       linked(rec_ / "linked.txt")},
      {"write a hard link with the core",
       "c.invoke('write_file', {path: " + js(rec_ / "linked.txt") + ", data: [120]})", linked(rec_ / "linked.txt")},
      {"copy a hard link", "c.fs.copyFile(" + js(rec_ / "linked.txt") + ", " + js(rec_ / "copy.txt") + ")",
       linked(rec_ / "linked.txt")},
      // The export over each of its inputs, and over the take's own files.
      {"export over the screen recording", export_to((take / "media/screen/preview.mp4").string()),
       reads(take / "media/screen/preview.mp4", "screen recording")},
      {"export over the webcam recording", export_to((take / "media/webcam/preview.mp4").string()),
       reads(take / "media/webcam/preview.mp4", "webcam recording")},
      {"export over the microphone recording", export_to((take / "media/mic/preview.m4a").string()),
       reads(take / "media/mic/preview.m4a", "microphone recording")},
      {"export over the screen recording by another way",
       export_to(take.string() + "/media/./mic/../screen/preview.mp4"),
       reads(take.string() + "/media/./mic/../screen/preview.mp4", "screen recording")},
      {"export over the background", export_to((take / "backgrounds/default.jpg").string()),
       reads(take / "backgrounds/default.jpg", "background picture")},
      {"export over the project file", export_to((take / "project.json").string()), own(take / "project.json", take)},
      {"export over the backup", export_to((take / "project.json.bak").string()), own(take / "project.json.bak", take)},
      {"export into the cursor data", export_to((take / "cursor/mousemoves.json").string()),
       "Cannot export to " + (take / "cursor/mousemoves.json").string() + ": it lies in the recorded cursor folder"},
      {"export over another take's recording", export_to((other / "media/screen/preview.mp4").string()),
       own(other / "media/screen/preview.mp4", other)},
      {"export outside", export_to((docs_ / "export.mp4").string()), outside(docs_ / "export.mp4")},
      // A background picture outside the program's places is not stored.
      {"a background picture outside",
       "c.invoke('update_project_editing_state', {projectPath: " + js(take) +
           ", editingState: {...(await c.invoke('load_project_manifest', "
           "{projectPath: " +
           js(take) +
           "})).editing, videoStyle: {...(await c.invoke('load_project_manifest', {projectPath: " + js(take) +
           "})).editing.videoStyle, backgroundType: 'image', backgroundValue: " + js(home_ / "Pictures/red.png") +
           "}}})",
       "The background picture " + (home_ / "Pictures/red.png").string() + " is not allowed"},
  };
  for (const auto& d : doors) {
    SCOPED_TRACE(d.name);
    const std::string why = refusal(p, "main", d.call);
    if (d.refusal.empty()) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_TRUE(why.starts_with(d.refusal)) << why;
    }
  }

  // Asset addresses and the media channel (the player's own way to the files) serve no second name.
  auto fetch = [&](const fs::path& f) {
    return page(p, "main",
                "const r = await fetch('asset://localhost/' + encodeURIComponent(" + js(f) + ")); return r.status;");
  };
  EXPECT_EQ(fetch(rec_ / "linked.txt"), json::Value(403));
  EXPECT_EQ(fetch(take / "media/screen/preview.mp4"), json::Value(200));
  auto play = [&](const fs::path& f) {
    return page(p, "main",
                "const v = document.createElement('video'); v.muted = true; v.preload = 'auto';"
                "const got = await new Promise((done) => { v.onloadedmetadata = () => done('plays'); v.onerror = () => "
                "done('refused');"
                "  setTimeout(() => done('no answer'), 20000); v.src = 'asset://localhost/' + encodeURIComponent(" +
                    js(f) +
                    "); });"
                    "v.removeAttribute('src'); v.load(); return got;",
                std::chrono::seconds(40));
  };
  EXPECT_EQ(play(take / "media/screen/preview.mp4"), json::Value("plays"));
  EXPECT_EQ(play(take / "media/linked.mp4"), json::Value("refused"));

  // Nothing outside the places, and nothing of either take, changed; nothing was made outside.
  EXPECT_TRUE(contents({docs_, home_ / "Pictures", take, other}) == before) << "a planted file or a take changed";
  for (const fs::path& f :
       {docs_ / "new.txt", docs_ / "made", docs_ / "out.json", docs_ / "moved.mp4", docs_ / "export.mp4",
        take / "backgrounds/copied.txt", take / "stolen.txt", rec_ / "copy.txt"})
    EXPECT_FALSE(fs::exists(f)) << f;
  // The file manager was asked for the recordings folder only (the folder that holds the take).
  EXPECT_EQ(slurp(dir_ / "opened.log"), rec_.string() + "\n");

  // An older edit that names the picture outside: the export uses the default colour, not the picture,
  // and another export over the first is fine.
  {
    std::string manifest = slurp(other / "project.json");
    const std::string from = R"("backgroundType": "wallpaper", "backgroundValue": "backgrounds/default.jpg")";
    manifest.replace(manifest.find(from), from.size(),
                     R"("backgroundType": "image", "backgroundValue": )" + js(home_ / "Pictures/red.png"));
    spit(other / "project.json", manifest);
  }
  const fs::path out = rec_ / "export.mp4";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const json::Value r = page(p, "main",
                               "return await c.invoke('export_project', {projectPath: " + js(other) +
                                   ", outputPath: " + js(out) + ", options: {fps: 10}});",
                               std::chrono::seconds(120));
    ASSERT_TRUE(r.is_object()) << json::write_compact(r);
    ASSERT_TRUE(r.find("success") && r.find("success")->is_bool() && r.find("success")->as_bool())
        << json::write_compact(r);
    EXPECT_EQ(corner(out), "not red");
  }
}

}  // namespace
