/*
 * Checks how a request target becomes an HTTP answer, from path resolution to encoding and policy,
 * and the small parsers on that route. The answer tests build a fresh table of a few compressed
 * pages and assets, so one test may break or remove entries without touching another. The parser
 * tests call the functions directly with literal input. The same base policy is used throughout;
 * it has no script-src, so a directive has to be appended to it.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include "shell/testing/bridge_client.h"

namespace ondix::shell {
namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src http://127.0.0.1:1";

TEST(ServeAsset, PathsResolveWithTheFallbacks) {
  testing::SmallTable small;
  struct Case {
    std::string target;
    std::string body;
    std::string type;
  };
  const std::string main_page = "<!doctype html><title>principal</title>";
  // A lost asset, a path climbing out with ".." and a malformed escape all get the main page with
  // status 200; a target that matches nothing is no error while that page exists.
  const Case cases[] = {
      {"/", main_page, "text/html"},
      {"", main_page, "text/html"},
      {"/index.html?janela=main", main_page, "text/html"},
      {"/indicador", "<!doctype html><title>indicador</title>", "text/html"},
      {"/indicador/", "<!doctype html><title>indicador</title>", "text/html"},
      {"/indicador%2Ehtml", "<!doctype html><title>indicador</title>", "text/html"},
      {"/assets/core-AbCd1234.js", "export const x = 1;", "text/javascript"},
      {"/assets/core-%41bCd1234.js", "export const x = 1;", "text/javascript"},
      {"/assets/index-ZyXw9876.css", "body{}", "text/css"},
      {"/assets/sumido-12345678.js", main_page, "text/html"},
      {"/../../etc/passwd", main_page, "text/html"},
      {"/%zz", main_page, "text/html"},
  };
  for (const auto& c : cases) {
    auto a = serve_asset(small.table(), c.target, false, kPolicy);
    EXPECT_EQ(a.status, 200u) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    EXPECT_EQ(a.header("Content-Type").value_or(""), c.type) << c.target;
    EXPECT_EQ(a.header("Content-Security-Policy").has_value(), c.type == "text/html") << c.target;
    EXPECT_FALSE(a.header("Content-Encoding").has_value());
  }
}

TEST(ServeAsset, BrotliGoesOutAsStoredAndBrokenEntriesCountAsMissing) {
  testing::SmallTable small;
  auto a = serve_asset(small.table(), "/assets/core-AbCd1234.js", true, kPolicy);
  EXPECT_EQ(a.body, small.compressed[2]);
  EXPECT_EQ(a.header("Content-Encoding").value_or(""), "br");

  // These bytes do not decompress, so the entry counts as missing and the search goes on to the
  // main page.
  small.assets[1].brotli = "não é brotli";
  auto b = serve_asset(small.table(), "/indicador.html", false, kPolicy);
  EXPECT_EQ(b.body, "<!doctype html><title>principal</title>");

  // The first entry is the main page; without it no fallback is left.
  small.assets.erase(small.assets.begin());
  auto c = serve_asset(small.table(), "/nada", false, kPolicy);
  EXPECT_EQ(c.status, 500u);
}

TEST(ServeAsset, PagePolicyAddsSelfAndTheHashesToScriptSrc) {
  const std::string_view hashes[] = {"'sha256-A'", "'sha256-B'"};
  EXPECT_EQ(page_policy(kPolicy, hashes, {}),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src http://127.0.0.1:1; "
            "script-src 'self' 'sha256-A' 'sha256-B'");
  // An existing script-src keeps its place and its sources: 'self' goes in front and the hashes
  // behind.
  EXPECT_EQ(page_policy("script-src https://x; img-src 'self'", hashes, {}),
            "script-src 'self' https://x 'sha256-A' 'sha256-B'; img-src 'self'");
  EXPECT_EQ(page_policy("img-src 'self'", {}, {}), "img-src 'self'");
}

// The token must match whole and in any case; a q of zero refuses it however many decimals it has.
TEST(AcceptsBrotli, ReadsTheHeaderTokens) {
  const std::pair<const char*, bool> cases[] = {
      {"br", true},
      {"gzip, deflate, br", true},
      {"gzip, deflate, br, zstd", true},
      {"BR;q=0.5", true},
      {"br;q=0", false},
      {"br; q=0.000", false},
      {"gzip", false},
      {"", false},
      {"brotli", false},
  };
  for (auto [h, want] : cases) EXPECT_EQ(accepts_brotli(h), want) << h;
}

TEST(PercentDecode, RefusesBrokenEscapes) {
  EXPECT_EQ(percent_decode("/a%2Eb").value_or("?"), "/a.b");
  EXPECT_FALSE(percent_decode("/a%2").has_value());
  EXPECT_FALSE(percent_decode("/a%").has_value());
  EXPECT_FALSE(percent_decode("/a%g1").has_value());
}

}  // namespace
}  // namespace ondix::shell
