// Test helpers: a blocking HTTP/WebSocket client for the bridge and a small asset table.
#pragma once

#include <brotli/encode.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/assets.h"

namespace ondix::shell::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using Headers = std::map<std::string, std::string>;
using Response = http::response<http::string_body>;

// Compresses in one call. The output starts at Brotli's worst-case size plus 16 spare bytes.
inline std::string brotli(std::string_view plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  // In and out: the buffer's capacity before the call, the number of bytes written after it, which
  // the resize then cuts the string to.
  std::size_t n = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()), &n,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// Pages, one module, one style sheet: what the serving rules need.
struct SmallTable {
  std::vector<std::string> compressed;
  std::vector<Asset> assets;
  std::vector<std::string_view> hashes{"'sha256-AAAA'", "'sha256-BBBB'"};
  // The constructor adds nothing here, so table() carries two hashes and no page entries unless a
  // test fills this in.
  std::vector<PageHashes> pages;
  SmallTable() {
    const std::pair<const char*, const char*> files[] = {
        {"/index.html", "<!doctype html><title>principal</title>"},
        {"/indicador.html", "<!doctype html><title>indicador</title>"},
        {"/assets/core-AbCd1234.js", "export const x = 1;"},
        {"/assets/index-ZyXw9876.css", "body{}"},
    };
    // Room for all four bodies up front: no push_back reallocates, so a reference into an earlier
    // compressed string stays valid while the assets are built.
    compressed.reserve(std::size(files));
    for (auto& [p, body] : files) {
      compressed.push_back(brotli(body));
      assets.push_back({p, compressed.back()});
    }
  }
  AssetTable table() const { return {assets, hashes, pages}; }
};

// Opens a new connection for each call and blocks until the whole response is read; connection,
// write and read errors throw. Only the caller's headers and those of prepare_payload are sent, so
// a Host header has to come from `headers`.
inline Response request(std::uint16_t port, http::verb method, const std::string& target,
                        const Headers& headers, std::string body = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{method, target, 11};
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it must follow the body's assignment.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  Response res;
  http::read(stream, buf, res);
  // Takes the shutdown's error so that a server which closed first doesn't turn a complete
  // response into an exception.
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return res;
}

inline bool has_cors_header(const Response& r) {
  // rfind from position 0 matches only a prefix: "Access-Control-Allow-Origin" counts,
  // "X-Access-Control-Test" does not.
  for (const auto& f : r)
    if (std::string(f.name_string()).rfind("Access-Control-", 0) == 0) return true;
  return false;
}

// A WebSocket page connection with the cookie and origin of the bridge; `instance` names the page
// load that holds it (none when empty).
class WsClient {
 public:
  WsClient(std::uint16_t port, const std::string& cookie, const std::string& label,
           std::optional<std::string> origin = std::nullopt, const std::string& instance = {})
      : ws_(io_) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Must be set before the handshake, which calls it on the upgrade request. Capturing by
    // reference works because that handshake ends inside the constructor.
    ws_.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(http::field::origin, origin.value_or("http://" + host));
      if (!cookie.empty()) req.set(http::field::cookie, cookie);
    }));
    // Label "a" and instance "b" give "/ipc/ws?janela=a&instancia=b". Neither is escaped, so both
    // must already be valid in a query.
    ws_.handshake(host,
                  "/ipc/ws?janela=" + label + (instance.empty() ? "" : "&instancia=" + instance));
  }
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }
  // Blocks until one complete message has arrived, however many frames it took.
  std::string receive() {
    beast::flat_buffer buf;
    ws_.read(buf);
    return beast::buffers_to_string(buf.data());
  }
  void close() {
    // Discards the error, so closing a connection the server already ended does not throw.
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  // Declared before `ws_`, which is built on it and must be destroyed first.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

}  // namespace ondix::shell::testing
