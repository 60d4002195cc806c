/*
 * Answers HTTP requests from a table of Brotli-compressed web assets. serve_asset turns the
 * request target into a path, tries a few candidates that end with the main page, and sends the
 * stored bytes as they are or decompresses them, depending on a flag of the kind accepts_brotli
 * computes from the request header. HTML pages also get a Content-Security-Policy, which
 * page_policy builds by splitting the base policy into directives, adding hashes and joining it
 * again. The functions keep no state between calls; results depend on the arguments and the table
 * alone.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

#include "core/base/log.h"

namespace ondix::shell {
namespace {

spdlog::logger& assets_log() { return log::get("ondix_viewer::shell"); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal would otherwise read past the end of a shorter
  // b. The casts matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Keeps directives and sources in their written order and drops empty parts, so a trailing ";"
// adds nothing. "a x y; b;" gives a with x and y, then b without sources.
std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    auto semi = policy.find(';');
    auto part = trim(policy.substr(0, semi));
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    if (part.empty()) continue;
    Directive d;
    bool first = true;
    while (!part.empty()) {
      auto sp = part.find(' ');
      auto tok = part.substr(0, sp);
      part = sp == std::string_view::npos ? std::string_view{} : trim(part.substr(sp + 1));
      if (tok.empty()) continue;
      if (first) {
        d.name = std::string(tok);
        first = false;
      } else {
        d.sources.emplace_back(tok);
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Without hashes the directive stays as it was and is not created either, since a new script-src
// or style-src would replace the browser's fallback to default-src. Hashes are copied verbatim, so
// they must already carry the quotes that the policy syntax needs.
void add_sources(std::vector<Directive>& dirs, std::string_view name,
                 std::span<const std::string_view> hashes) {
  if (hashes.empty()) return;
  auto it =
      std::find_if(dirs.begin(), dirs.end(), [&](const Directive& d) { return d.name == name; });
  if (it == dirs.end()) {
    dirs.push_back(Directive{std::string(name), {}});
    // push_back may have moved the vector's storage, so the iterator is taken again.
    it = std::prev(dirs.end());
  }
  // A directive created here no longer inherits from default-src, so without 'self' the page's own
  // files would stop loading.
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
    it->sources.insert(it->sources.begin(), "'self'");
  for (auto h : hashes) it->sources.emplace_back(h);
}

}  // namespace

// Matches the whole path exactly, case and leading slash included. The pointer refers to the
// table's own entry and must not outlive it.
const Asset* AssetTable::find(std::string_view path) const {
  for (const auto& a : assets)
    if (a.path == path) return &a;
  return nullptr;
}

// Returns the first match, ignoring case. The view points into the stored header, so changing the
// headers can invalidate it.
std::optional<std::string_view> HttpAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

// Decompresses in 16 KiB steps and gives nullopt unless the input is one complete stream.
// Truncated or empty input ends the loop asking for more, and bytes left over after the stream are
// refused as well.
std::optional<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 16384> buf;
  auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  BrotliDecoderResult r;
  do {
    std::uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is what the decoder left unused, so the difference is the number of bytes written
    // in this round.
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".webp", "image/webp"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".woff2", "application/font-woff"},
      {".woff", "application/font-woff"},
  };
  // The order of the entries does not matter: each extension begins with its only dot, so none is
  // the ending of another. The comparison is case-sensitive.
  for (const auto& e : kTypes)
    if (ends_with(path, e.ext)) return e.type;
  return "application/octet-stream";
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits have to exist: "%4" fails here, while "%41" passes and yields 4 * 16 + 1 = 65,
    // the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Base "default-src 'self'" with one script hash H and no style hashes becomes "default-src
// 'self'; script-src 'self' H".
std::string page_policy(std::string_view base_policy,
                        std::span<const std::string_view> script_hashes,
                        std::span<const std::string_view> style_hashes) {
  auto dirs = split_policy(base_policy);
  add_sources(dirs, "script-src", script_hashes);
  add_sources(dirs, "style-src", style_hashes);
  std::string out;
  for (const auto& d : dirs) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// The first "br" entry decides, and a "*" entry is not taken as Brotli. In "gzip, br;q=0.5", gzip
// is passed over and br accepted, because the 5 makes its weight nonzero.
bool accepts_brotli(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    auto comma = accept_encoding.find(',');
    auto item = trim(accept_encoding.substr(0, comma));
    accept_encoding =
        comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    auto semi = item.find(';');
    auto coding = trim(item.substr(0, semi));
    if (!iequals(coding, "br")) continue;
    if (semi == std::string_view::npos) return true;
    auto params = trim(item.substr(semi + 1));
    if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
      auto q = trim(params.substr(2));
      // q=0, q=0.0, q=0.000 refuse the coding.
      bool zero =
          !q.empty() && q[0] == '0' && q.find_first_not_of("0.", 0) == std::string_view::npos;
      return !zero;
    }
    return true;
  }
  return false;
}

HttpAnswer serve_asset(const AssetTable& table, std::string_view target, bool brotli_ok,
                       std::string_view base_policy) {
  auto path_part = target.substr(0, target.find_first_of("?#"));
  // A malformed escape does not fail the request; the text is then looked up undecoded.
  std::string path = percent_decode(path_part).value_or(std::string(path_part));
  // "/docs/" and "/docs" thus lead to the same candidates, and "/" becomes empty, which selects
  // index.html.
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // "/docs" tries /docs, /docs.html, /docs/index.html and then /index.html, so an unknown path
  // gets the main page instead of an error.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  const Asset* hit = nullptr;
  std::string body;
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    const Asset* a = table.find(candidates[i]);
    std::optional<std::string> plain;
    // Decompression runs only when Brotli is not accepted. An asset that fails to decompress
    // counts as absent, and the next candidate is tried.
    if (a != nullptr && (brotli_ok || (plain = brotli_decompress(a->brotli)))) {
      // With Brotli accepted the stored bytes go out as they are; they were checked at build
      // time, and the browser refuses a broken stream by itself.
      hit = a;
      if (plain) body = std::move(*plain);
      break;
    }
    if (i + 1 < std::size(candidates))
      assets_log().debug("recurso ausente caminho={} proximo={}", candidates[i], candidates[i + 1]);
  }
  HttpAnswer answer;
  // Reached only when even /index.html is absent or could not be decompressed.
  if (hit == nullptr) {
    assets_log().error("página principal ausente dos recursos embutidos");
    answer.status = 500;
    answer.headers.emplace_back("Content-Type", "text/plain");
    answer.body = "página principal ausente dos recursos embutidos";
    return answer;
  }
  answer.headers.emplace_back("Content-Type", std::string(content_type_for(hit->path)));
  if (brotli_ok) {
    answer.headers.emplace_back("Content-Encoding", "br");
    answer.body.assign(hit->brotli);
  } else {
    answer.body = std::move(body);
  }
  // The same URL has two possible bodies, so a shared cache must not hand the compressed one to a
  // client that cannot read it.
  answer.headers.emplace_back("Vary", "Accept-Encoding");
  if (ends_with(hit->path, ".html")) {
    std::span<const std::string_view> page_scripts, page_styles;
    for (const auto& ph : table.page_hashes)
      if (ph.page == hit->path) {
        page_scripts = ph.scripts;
        page_styles = ph.styles;
      }
    // Scripts combine the table-wide hashes with the page's own, while styles use the page's
    // alone.
    std::vector<std::string_view> scripts(table.script_hashes.begin(), table.script_hashes.end());
    scripts.insert(scripts.end(), page_scripts.begin(), page_scripts.end());
    answer.headers.emplace_back("Content-Security-Policy",
                                page_policy(base_policy, scripts, page_styles));
    // The browser may store the page but has to revalidate it before each use.
    answer.headers.emplace_back("Cache-Control", "no-cache");
  }
  return answer;
}

}  // namespace ondix::shell
