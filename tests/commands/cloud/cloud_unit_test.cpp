// The pure parts of the cloud area: reading the browser's callback, the state value, the checks of
// the service's addresses, the tus offset header, the error texts of unsuccessful answers, the pages.
#include <gtest/gtest.h>

#include <set>

#include "commands/cloud.hpp"
#include "platform/net/http.hpp"
#include "platform/net/url.hpp"
#include "support/env.hpp"

namespace {

namespace cloud = quorvan::commands::cloud;
namespace net = quorvan::platform::net;
using quorvan::testing::EnvVar;

TEST(CallbackParams, AreReadAsTheBrowserSendsThem) {
  struct Case {
    std::string target;
    std::map<std::string, std::string> params;
  };
  const std::vector<Case> cases = {
      {"/callback", {}},
      {"/callback?", {}},
      {"/callback?state=s&token=t&email=a%40b.c", {{"state", "s"}, {"token", "t"}, {"email", "a@b.c"}}},
      // "+" is a space, %2B a plus sign, either case of hex digits.
      {"/callback?token=a+b%2Bc%2bd", {{"token", "a b+c+d"}}},
      // A "%" without two hex digits stays.
      {"/callback?a=50%&b=%zz&c=%4&d=%%41", {{"a", "50%"}, {"b", "%zz"}, {"c", "%4"}, {"d", "%A"}}},
      // Pieces without "=" are skipped; names are not decoded; the first "=" splits.
      {"/callback?flag&x%41=1&y==2", {{"x%41", "1"}, {"y", "=2"}}},
      // The last value wins.
      {"/callback?state=wrong&state=right", {{"state", "right"}}},
      // The query ends at the next "?".
      {"/callback?a=1?b=2", {{"a", "1"}}},
      // Bytes that are not UTF-8 become U+FFFD; a NUL byte is kept as a byte.
      {"/callback?email=%FFx&t=a%00b", {{"email", "\xEF\xBF\xBDx"}, {"t", std::string("a\0b", 3)}}},
      {"/callback?empty=&=v", {{"empty", ""}, {"", "v"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::read_callback_params(c.target), c.params) << c.target;
}

TEST(StateValue, IsAFreshVersionFourUuidInLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string s = cloud::make_state_value();
    ASSERT_EQ(s.size(), 32u);
    for (char c : s) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << s;
    EXPECT_EQ(s[12], '4') << s;
    EXPECT_NE(std::string("89ab").find(s[16]), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ServiceBase, IsTakenVerbatimAndPlainHttpOnlyForThisMachine) {
  {
    EnvVar unset("QUORVAN_API_BASE", nullptr);
    EXPECT_EQ(cloud::api_base(), cloud::DEFAULT_API_BASE);
    auto b = cloud::checked_api_base();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->scheme, "https");
  }
  {
    // Not valid UTF-8: the built-in address.
    EnvVar bad("QUORVAN_API_BASE", "http://127.0.0.1:1/\xff");
    EXPECT_EQ(cloud::api_base(), cloud::DEFAULT_API_BASE);
  }
  struct Case {
    const char* base;
    bool accepted;
  };
  const Case cases[] = {
      {"https://cloud.example.invalid", true},
      {"https://cloud.example.invalid/", true},  // kept as it is, trailing slash and all
      {"http://127.0.0.1:8080", true},
      {"http://127.45.6.7", true},
      {"http://localhost:3000", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:9000", true},
      {"HTTP://127.0.0.1", true},
      {"http://cloud.example.invalid", false},
      {"http://128.0.0.1", false},
      {"http://127.0.0.1.example.invalid", false},
      {"http://localhost.example.invalid", false},
      {"http://[::2]", false},
      {"http://user@cloud.example.invalid", false},
      {"ftp://127.0.0.1", false},
      {"file:///etc/passwd", false},
      {"127.0.0.1:8080", false},
      {"", false},
      {" https://cloud.example.invalid", false},
  };
  for (const auto& c : cases) {
    EnvVar base("QUORVAN_API_BASE", c.base);
    EXPECT_EQ(cloud::api_base(), c.base);
    auto b = cloud::checked_api_base();
    EXPECT_EQ(b.has_value(), c.accepted) << c.base;
    if (!b) {
      EXPECT_TRUE(b.error().starts_with("QUORVAN_API_BASE ")) << b.error();
    }
  }
}

TEST(ServiceBase, UploadAddressKeepsTheSchemeAndHost) {
  const cloud::ServiceBase https_base{"https://cloud.example.invalid", "https", "cloud.example.invalid"};
  const cloud::ServiceBase http_base{"http://127.0.0.1:5000", "http", "127.0.0.1"};
  struct Case {
    const cloud::ServiceBase* base;
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {&https_base, "https://cloud.example.invalid/files/1", true},
      {&https_base, "https://storage.example.invalid/files/1?sig=x", true},  // another https host
      {&https_base, "http://cloud.example.invalid/files/1", false},          // never down to plain http
      {&https_base, "http://127.0.0.1/files/1", false},
      {&http_base, "http://127.0.0.1:6000/files/1", true},  // another port of the same host
      {&http_base, "http://localhost:5000/files/1", false},
      {&http_base, "http://storage.example.invalid/files/1", false},
      {&http_base, "https://storage.example.invalid/files/1", false},
      {&http_base, "ftp://127.0.0.1/files/1", false},
      {&http_base, "/files/1", false},
      {&http_base, "", false},
  };
  for (const auto& c : cases) {
    auto r = cloud::check_upload_url(*c.base, c.url);
    EXPECT_EQ(r.has_value(), c.accepted) << c.base->base << " " << c.url;
  }
  auto refused = cloud::check_upload_url(http_base, "http://evil.example.invalid/u?token=secret");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Refusing the upload address the service gave: http://evil.example.invalid/u");
}

TEST(Urls, AreShownWithoutCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://host.invalid/files/1?sig=abc&x=y", "https://host.invalid/files/1"},
      {"https://user:pw@host.invalid/files/1", "https://host.invalid/files/1"},
      {"https://host.invalid/a@b", "https://host.invalid/a@b"},
      {"http://127.0.0.1:80/x#frag", "http://127.0.0.1:80/x"},
      {"https://u@host.invalid", "https://host.invalid"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(net::redact_url(in), out) << in;
}

TEST(UploadOffset, IsAnUnsignedDecimalHeader) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> offset;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"upload-offset", "0"}}, 0},
      {{{"upload-offset", "16777216"}}, 16777216},
      {{{"upload-offset", "18446744073709551615"}}, UINT64_MAX},
      {{{"upload-offset", "18446744073709551616"}}, std::nullopt},
      {{{"upload-offset", "-1"}}, std::nullopt},
      {{{"upload-offset", "+5"}}, std::nullopt},
      {{{"upload-offset", "5 6"}}, std::nullopt},
      {{{"upload-offset", "0x10"}}, std::nullopt},
      {{{"upload-offset", ""}}, std::nullopt},
      {{{"upload-offset", "5\xc3\xa9"}}, std::nullopt},
      {{{"upload-offset", "1"}, {"upload-offset", "2"}}, 2},
      {{{"upload-length", "9"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    net::Response r;
    r.headers = c.headers;
    EXPECT_EQ(cloud::read_upload_offset(r), c.offset) << (c.headers.empty() ? "" : c.headers.back().second);
  }
}

TEST(ErrorText, ComesFromTheAnswerBodyOrTheStatus) {
  struct Case {
    long status;
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {500, R"({"message":"Quota exceeded","error":"quota"})", "Quota exceeded"},
      {500, R"({"message":"","error":"quota"})", "quota"},
      {500, R"({"message":null,"error":"quota"})", "quota"},
      {400, R"({"error":"bad_request","other":1})", "bad_request"},
      {500, R"({"message":"","error":""})", "Request failed (HTTP 500 Internal Server Error)"},
      {503, R"({})", "Request failed (HTTP 503 Service Unavailable)"},
      {502, "<html>Bad Gateway</html>", "Request failed (HTTP 502 Bad Gateway)"},
      {500, R"({"message":5})", "Request failed (HTTP 500 Internal Server Error)"},
      {404, R"([1,2])", "Request failed (HTTP 404 Not Found)"},
      {418, "", "Request failed (HTTP 418 I'm a teapot)"},
      {599, "", "Request failed (HTTP 599)"},
      {302, "", "Request failed (HTTP 302 Found)"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::api_error_text(c.status, c.body), c.text) << c.body;
}

TEST(BrowserPage, IsOneLineOfHtmlWithTheMessage) {
  const auto page = cloud::callback_response(cloud::PAGE_SIGNED_IN);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.body,
            "<!doctype html><meta charset=\"utf-8\"><title>Quorvan</title><body style=\"font-family:-apple-system,"
            "sans-serif;text-align:center;padding:64px;color:#1a1a2e\"><h2>Signed in. You can close this tab and "
            "return to Quorvan.</h2></body>");
}

}  // namespace
