// The shell's pure helpers: path scopes, the schemes' types, ranges and addresses, versions.
#include <gtest/gtest.h>

#include <optional>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/shell/context.hpp"
#include "platform/shell/scope.hpp"
#include "platform/shell/web_assets.hpp"

namespace {

using namespace quorvan::platform::shell;
namespace fs = std::filesystem;

struct GlobCase {
  std::string pattern, path;
  bool matches;
};
class PathGlobs : public ::testing::TestWithParam<GlobCase> {};
TEST_P(PathGlobs, Match) {
  const auto& c = GetParam();
  EXPECT_EQ(path_glob_match(c.pattern, c.path), c.matches) << c.pattern << " vs " << c.path;
}
INSTANTIATE_TEST_SUITE_P(Globs, PathGlobs,
                         ::testing::Values(GlobCase{"**", "/any/where/at/all", true},
                                           GlobCase{"/tmp/**", "/tmp/a/b.txt", true},
                                           GlobCase{"/tmp/**", "/tmp", false},
                                           GlobCase{"/tmp/**", "/tmpx/a", false},
                                           GlobCase{"/home/u/*.txt", "/home/u/a.txt", true},
                                           GlobCase{"/home/u/*.txt", "/home/u/d/a.txt", false},
                                           GlobCase{"/home/u/?", "/home/u/a", true},
                                           GlobCase{"/home/u/?", "/home/u/ab", false},
                                           GlobCase{"/a/**/c", "/a/b/b/c", true}));

class ScopeOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quorvan-scope-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / "docs");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside" / "secret.txt") << "x";
    std::ofstream(root_ / "home" / "docs" / "a.txt") << "a";
    fs::create_directory_symlink(root_ / "outside", root_ / "home" / "link");
    bases_.home = fs::weakly_canonical(root_ / "home");
    bases_.temp = fs::weakly_canonical(root_ / "tmp");
  }
  void TearDown() override { fs::remove_all(root_); }
  bool allowed(const std::string& p) {
    auto r = scope_path(p);
    return r && path_allowed(*r, {"$HOME", "$HOME/**"}, {}, bases_);
  }
  fs::path root_;
  PathBases bases_;
};

TEST_F(ScopeOnDisk, NeitherDotsNorLinksLeaveTheGrantedFolder) {
  EXPECT_TRUE(allowed((root_ / "home" / "docs" / "a.txt").string()));
  EXPECT_TRUE(allowed((root_ / "home").string()));
  EXPECT_TRUE(allowed((root_ / "home" / "new-file.txt").string()));  // not there yet, still inside
  EXPECT_FALSE(allowed((root_ / "home" / ".." / "outside" / "secret.txt").string()));
  EXPECT_FALSE(allowed((root_ / "home" / "link" / "secret.txt").string()));
  EXPECT_FALSE(allowed("relative/path"));
  EXPECT_FALSE(allowed(""));
  // Deny wins over allow; an unknown base admits nothing.
  auto inside = scope_path((root_ / "home" / "docs" / "a.txt").string());
  ASSERT_TRUE(inside);
  EXPECT_FALSE(path_allowed(*inside, {"$HOME/**"}, {"$HOME/docs/**"}, bases_));
  EXPECT_FALSE(path_allowed(*inside, {"$DOCUMENT/**"}, {}, bases_));
}

TEST_F(ScopeOnDisk, LinksCountWhereTheyPointEvenWhenNothingIsThere) {
  const fs::path home = root_ / "home";
  fs::create_symlink(root_ / "outside" / "new.txt", home / "dangling");
  fs::create_symlink("../outside/new2.txt", home / "relative-dangling");
  fs::create_symlink("docs/later.txt", home / "inside-dangling");
  fs::create_symlink("chain-2", home / "chain-1");
  fs::create_symlink(root_ / "outside" / "deep" / "new.txt", home / "chain-2");
  fs::create_symlink("loop-2", home / "loop-1");
  fs::create_symlink("loop-1", home / "loop-2");
  struct Case {
    const char* name;
    fs::path path;
    std::optional<fs::path> resolved;  // none: refused
  };
  const Case cases[] = {
      {"a dangling link to outside", home / "dangling", root_ / "outside" / "new.txt"},
      {"a relative dangling link to outside", home / "relative-dangling", root_ / "outside" / "new2.txt"},
      {"a dangling link that stays inside", home / "inside-dangling", home / "docs" / "later.txt"},
      {"a chain of links", home / "chain-1", root_ / "outside" / "deep" / "new.txt"},
      {"a loop of links", home / "loop-1", std::nullopt},
      {"a link as a folder on the way", home / "link" / "secret.txt", root_ / "outside" / "secret.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = scope_path(c.path.string());
    ASSERT_EQ(r.has_value(), c.resolved.has_value()) << (r ? r->string() : r.error());
    if (!r) continue;
    EXPECT_EQ(*r, fs::weakly_canonical(c.resolved->parent_path()) / c.resolved->filename());
    EXPECT_EQ(allowed(c.path.string()), r->string().starts_with(bases_.home.string() + "/"));
  }
  EXPECT_FALSE(allowed((home / "dangling").string()));
  EXPECT_TRUE(allowed((home / "inside-dangling").string()));
  EXPECT_FALSE(scope_path(std::string("/tmp/a\0b", 8)).has_value());
}

struct MimeCase {
  std::string path, type;
};
class MimeTypes : public ::testing::TestWithParam<MimeCase> {};
TEST_P(MimeTypes, ByExtension) { EXPECT_EQ(mime_type_for(GetParam().path), GetParam().type); }
INSTANTIATE_TEST_SUITE_P(Types, MimeTypes,
                         ::testing::Values(MimeCase{"index.html", "text/html"}, MimeCase{"src/main.js", "text/javascript"},
                                           MimeCase{"a/b/style.CSS", "text/css"}, MimeCase{"x.svg", "image/svg+xml"},
                                           MimeCase{"preview.mp4", "video/mp4"}, MimeCase{"mic.m4a", "audio/mp4"},
                                           MimeCase{"font.woff2", "font/woff2"}, MimeCase{"noext", "application/octet-stream"},
                                           MimeCase{"dir.d/file", "application/octet-stream"},
                                           MimeCase{"seg_0.m4s", "video/iso.segment"}));

struct RangeCase {
  std::string header;
  std::uint64_t size;
  bool satisfiable;
  bool whole;
  std::uint64_t start, end;
};
class Ranges : public ::testing::TestWithParam<RangeCase> {};
TEST_P(Ranges, Parse) {
  const auto& c = GetParam();
  auto r = parse_range(c.header, c.size);
  ASSERT_EQ(r.has_value(), c.satisfiable) << c.header;
  if (!c.satisfiable) return;
  ASSERT_EQ(!r->has_value(), c.whole) << c.header;
  if (c.whole) return;
  EXPECT_EQ((*r)->start, c.start);
  EXPECT_EQ((*r)->end, c.end);
}
INSTANTIATE_TEST_SUITE_P(Headers, Ranges,
                         ::testing::Values(RangeCase{"", 100, true, true, 0, 0},
                                           RangeCase{"bytes=0-9", 100, true, false, 0, 9},
                                           RangeCase{"bytes=10-", 100, true, false, 10, 99},
                                           RangeCase{"bytes=-10", 100, true, false, 90, 99},
                                           RangeCase{"bytes=-500", 100, true, false, 0, 99},
                                           RangeCase{"bytes=90-500", 100, true, false, 90, 99},
                                           RangeCase{"bytes=100-", 100, false, false, 0, 0},
                                           RangeCase{"bytes=-0", 100, false, false, 0, 0},
                                           RangeCase{"bytes=5-2", 100, true, true, 0, 0},
                                           RangeCase{"bytes=0-1,5-6", 100, true, true, 0, 0},
                                           RangeCase{"items=0-1", 100, true, true, 0, 0}));

TEST(Addresses, AppPagesStayInsideTheEmbeddedFiles) {
  EXPECT_EQ(app_page_path("app://localhost/"), "index.html");
  EXPECT_EQ(app_page_path("app://localhost"), "index.html");
  EXPECT_EQ(app_page_path("app://localhost/index.html?displayId=2#x"), "index.html");
  EXPECT_EQ(app_page_path("app://localhost/src/main.js"), "src/main.js");
  EXPECT_FALSE(app_page_path("app://localhost/../etc/passwd"));
  EXPECT_FALSE(app_page_path("app://localhost/%2e%2e/x"));
  EXPECT_FALSE(app_page_path("app://elsewhere/index.html"));
  EXPECT_FALSE(app_page_path("https://localhost/index.html"));
}

TEST(Addresses, AssetAddressesCarryAnEncodedAbsolutePath) {
  std::string path = "/home/u/Videos/Quorvan/My Take (2)/media/screen/preview.mp4";
  EXPECT_EQ(asset_file_path("asset://localhost/" + percent_encode(path)), path);
  EXPECT_FALSE(asset_file_path("asset://localhost/relative%2Fpath"));
  EXPECT_FALSE(asset_file_path("asset://localhost/%2Fa%00b"));
  EXPECT_FALSE(asset_file_path("asset://localhost/%2"));
  EXPECT_FALSE(asset_file_path("app://localhost/%2Fetc"));
}

TEST(Versions, OrderAndParse) {
  struct C {
    std::string a, b;
    int order;
  };
  for (const auto& c : std::vector<C>{{"0.1.5", "0.1.6", -1},
                                      {"0.1.5", "0.1.5", 0},
                                      {"1.0.0", "0.9.9", 1},
                                      {"0.2.0", "0.10.0", -1},
                                      {"1.0.0-beta", "1.0.0", -1},
                                      {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
                                      {"1.0.0+build.1", "1.0.0", 0}}) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_semver(*a, *b), c.order) << c.a << " vs " << c.b;
  }
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "v1.2.3", "1.2.3.4"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
