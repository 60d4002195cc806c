// The service's answer to a device registration, as bytes off the connection: read by Beast's
// response parser as the client reads it (the head first; a body announced or found longer than
// the limit, or that cannot be read, is no body), then classified.
//
// Checked against a second JSON reader: an ID is taken only from a 2xx answer whose body holds
// it, or from a 409 whose body says the key is already registered and holds it; "key already
// registered" only from a body that says so; an answer without a readable body is unexpected.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/signaling/registration.h"

namespace http = boost::beast::http;
using namespace ondix::signaling;

namespace {

constexpr std::size_t kBodyLimit = 1 << 20;  // as the client reads its answers

struct Answer {
  unsigned status = 0;
  std::optional<std::string> body;
};

std::optional<Answer> read_answer(const std::uint8_t* data, std::size_t size) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);  // as the client: the head whatever length it announces
  boost::system::error_code ec;
  std::size_t used = 0;
  // The head, as async_read_header stops after it.
  while (!parser.is_header_done() && used < size) {
    const auto n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (ec == http::error::need_more) break;
    if (ec) return std::nullopt;
    used += n;
    if (n == 0) break;
  }
  if (!parser.is_header_done()) return std::nullopt;
  Answer a;
  a.status = parser.get().result_int();
  if (const auto length = parser.content_length(); length && *length > kBodyLimit) return a;
  parser.body_limit(kBodyLimit);
  ec = {};
  while (!parser.is_done() && used < size) {
    const auto n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec) break;
    used += n;
    if (n == 0) break;
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);  // the connection ends after the bytes
  if (!ec && parser.is_done()) a.body = parser.get().body();
  return a;
}

nlohmann::json other_reading(const std::optional<std::string>& body) {
  if (!body) return nlohmann::json();
  return nlohmann::json::parse(*body, nullptr, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    ondix::log::install(ondix::log::Filter::parse_lenient("off"), false);
    return true;
  }();
  (void)quiet;
  const auto answer = read_answer(data, size);
  if (!answer) return 0;
  const auto r = classify_registration_answer(answer->status, answer->body);
  const auto j = other_reading(answer->body);
  const bool success = answer->status >= 200 && answer->status <= 299;
  const bool says_known = j.is_object() && j.contains("code") && j["code"] == "already_registered";
  if (r) {
    if (r->value < 100000000u || r->value > 999999999u) __builtin_trap();
    if (!j.is_object() || !j.contains("device_id") || j["device_id"] != r->value) __builtin_trap();
    if (!success && !(answer->status == 409 && says_known)) __builtin_trap();
    return 0;
  }
  using K = RegistrationError::Kind;
  if (!answer->body && r.error().kind != K::UnexpectedResponse) __builtin_trap();
  if (r.error().kind == K::KeyAlreadyRegistered && (success || !says_known)) __builtin_trap();
  if (r.error().kind == K::Refused && (success || !j.is_object() || !j.contains("code")))
    __builtin_trap();
  (void)r.error().text();
  return 0;
}
