// The embedded web UI: a constant table of Brotli-compressed files and the answers built from it.
//
// The table is generated at build time from the bundled UI (every file compressed, script
// hashes computed then); nothing here reads the disk. Answering is a pure function of the table,
// the request path and whether the client takes Brotli, so both windows may be served at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondix::shell {

struct Asset {
  std::string_view path;    // "/index.html", "/assets/index-C-uctywr.js"
  std::string_view brotli;  // the file's bytes, Brotli-compressed
};

// Hashes of a page's inline scripts and styles ("'sha256-…'"); none of our pages has any.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> scripts;
  std::span<const std::string_view> styles;
};

struct AssetTable {
  std::span<const Asset> assets;
  // One "'sha256-<base64>'" per script module, in ascending text order.
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> page_hashes;

  const Asset* find(std::string_view path) const;
};

// A complete HTTP answer, independent of the server library.
struct HttpAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const;
};

// Decompresses one Brotli stream; nullopt when the data is not a complete valid stream.
std::optional<std::string> brotli_decompress(std::string_view compressed);

// The Content-Type for a table path, by its extension.
std::string_view content_type_for(std::string_view path);

// Percent-decodes a URL path; nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

// The policy of a page: `base_policy` with a "script-src" (and "style-src") directive that holds
// "'self'" followed by the given hashes, when there is any hash. Directives keep their order;
// a directive that was missing is appended.
std::string page_policy(std::string_view base_policy,
                        std::span<const std::string_view> script_hashes,
                        std::span<const std::string_view> style_hashes);

// True when an Accept-Encoding header value accepts "br" (token present with a non-zero q).
bool accepts_brotli(std::string_view accept_encoding);

// Answers a GET for `target` (path with an optional query) from the table: the path is decoded,
// one trailing "/" removed, and missing paths fall back to ".html", "/index.html" and finally the
// main page. Pages carry `Content-Security-Policy`. The body is the stored Brotli bytes with
// `Content-Encoding: br` when `brotli_ok`, else the decompressed bytes. Only a table without
// "/index.html" yields an error answer (500).
HttpAnswer serve_asset(const AssetTable& table, std::string_view target, bool brotli_ok,
                       std::string_view base_policy);

}  // namespace ondix::shell
