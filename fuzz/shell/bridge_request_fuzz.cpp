// What a page or any local process can put in front of the bridge: request targets, Host,
// Origin, Cookie and Accept-Encoding values, and the paths the asset table is asked for.
// Where the target holds "@CODE@", a freshly issued launch code stands in for it, so redemption
// and the redirect check run; the clock moves past a code's lifetime between inputs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/log.h"
#include "shell/assets.h"
#include "shell/launch_auth.h"
#include "shell/request_guard.h"

namespace {

using namespace ondix::shell;

const std::string kIndex = [] {
  // A tiny valid Brotli stream of "x" (quality 0), so pages can be served decompressed.
  const unsigned char b[] = {0x0f, 0x00, 0x80, 0x78, 0x03};
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    ondix::log::install(ondix::log::Filter::parse_lenient("off"), false);
    return true;
  }();
  (void)quiet;
  static std::chrono::steady_clock::time_point now{};
  now += LaunchAuth::kCodeLifetime + std::chrono::seconds(1);  // codes of earlier inputs expire
  static LaunchAuth auth([] { return now; });
  static const Asset assets[] = {{"/index.html", kIndex}, {"/assets/a-12345678.js", "não brotli"}};
  static const std::string_view hashes[] = {"'sha256-A'"};
  static const AssetTable table{assets, hashes, {}};

  // Fields separated by NUL bytes: target, host, origin, cookie, accept-encoding, method.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view f[6];
  for (auto& field : f) {
    auto nul = in.find('\0');
    field = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);
  }
  std::string target(f[0]);
  bool presented = false;
  if (auto at = target.find("@CODE@"); at != std::string::npos) {
    target.replace(at, 6, auth.issue_code());
    presented = true;
  }
  RequestFacts facts;
  facts.target = target;
  facts.host = f[1];
  if (!f[2].empty()) facts.origin = f[2];
  facts.cookie = f[3];
  facts.method = f[5].empty() ? std::string_view("GET") : f[5];
  facts.websocket_upgrade = !f[5].empty() && f[5][0] == 'W';
  auto verdict = check_request(auth, "127.0.0.1:1", "http://127.0.0.1:1", facts);
  // Only a presented code can launch.
  if (verdict.kind == GuardResult::Kind::launch && !presented) __builtin_trap();
  if (verdict.kind == GuardResult::Kind::launch) {
    // Only a plain page and label may reach the Location header.
    for (char c : verdict.location)
      if (c == '\r' || c == '\n' || c == ' ') __builtin_trap();
  }
  if (verdict.kind == GuardResult::Kind::allow)
    __builtin_trap();  // no fuzzed cookie holds the secret
  auto answer = serve_asset(table, f[0], accepts_brotli(f[4]), "default-src 'self'");
  if (answer.status != 200) __builtin_trap();
  (void)percent_decode(f[0]);
  (void)query_param(f[0], "codigo");
  return 0;
}
