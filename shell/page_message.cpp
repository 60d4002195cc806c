/*
 * Turns page text into typed values in two stages: the strict reader builds a tree under limits,
 * which becomes a Json document, and the shape of that document picks the variant alternative. A
 * failed read travels on as a discarded value, which is no object, so read_page_message ends in
 * its empty alternative and raw_call_payload gives no payload. Window messages are handed over
 * whole and get their meaning later, in read_window_message.
 */
#include "shell/page_message.h"

#include <cctype>

#include "core/base/json.h"
#include "core/base/json_value.h"

namespace ondix::shell {

Json parse_json(std::string_view text, const json::Limits& limits) {
  auto tree = json::read(text, limits);
  if (!tree) return Json(Json::value_t::discarded);
  return json::to_document<Json>(tree->root());
}

Json parse_page_json(std::string_view text) {
  json::Limits limits;
  limits.max_depth = kMaxPageNesting;
  limits.max_size = text.size();  // the bridge bounds bodies and frames
  return parse_json(text, limits);
}

// The tests run from call to operation to window message, so an object with both cmd and op is a
// call. Without a usable id, {"cmd":"ox_estado","janela":"foco"} fails the first two tests and
// ends as a PageWindowMessage.
PageMessage read_page_message(std::string_view text) {
  auto msg = parse_page_json(text);
  if (!msg.is_object()) return {};
  auto id_it = msg.find("id");
  const bool has_id = id_it != msg.end() && id_it->is_number_unsigned();
  if (auto cmd = msg.find("cmd"); cmd != msg.end() && cmd->is_string() && has_id) {
    PageCall call;
    call.id = id_it->get<std::uint64_t>();
    call.command = cmd->get<std::string>();
    auto args = msg.find("args");
    call.args = args == msg.end() || args->is_null() ? Json::object() : std::move(*args);
    return call;
  }
  if (auto op = msg.find("op"); op != msg.end() && op->is_string() && has_id)
    return PageWindowOp{id_it->get<std::uint64_t>(), op->get<std::string>()};
  if (msg.contains("janela")) return PageWindowMessage{std::move(msg)};
  return {};
}

std::optional<std::variant<Json, RawBody>> raw_call_payload(
    std::string_view content_type, std::string body,
    const std::vector<std::pair<std::string_view, std::string_view>>& headers) {
  // A prefix test, so parameters may follow, as in application/json; charset=utf-8.
  if (content_type.starts_with("application/json")) {
    auto args = parse_page_json(body);
    if (args.is_discarded()) return std::nullopt;
    return std::variant<Json, RawBody>(std::move(args));
  }
  RawBody raw;
  raw.bytes = std::move(body);
  for (const auto& [field, value] : headers) {
    std::string name(field);
    // tolower is undefined for negative values, hence the cast; lowering first lets one comparison
    // catch COOKIE and Cookie.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "cookie") continue;
    raw.headers.emplace_back(std::move(name), std::string(value));
  }
  return std::variant<Json, RawBody>(std::move(raw));
}

WindowMessageMeaning read_window_message(const Json& msg) {
  auto kind_it = msg.find("janela");
  if (kind_it == msg.end() || !kind_it->is_string()) return {};
  const auto& k = kind_it->get_ref<const std::string&>();
  if (k == "fechando") return WindowLeaving{};
  if (k == "foco") return WindowEvent{WindowEvent::Kind::focused};
  if (k == "desfoco") return WindowEvent{WindowEvent::Kind::unfocused};
  if (k == "movida") {
    auto x = msg.find("x"), y = msg.find("y");
    // is_number_integer holds for signed and unsigned values, so -20 and 40 both pass and 1.5 does
    // not.
    if (x == msg.end() || y == msg.end() || !x->is_number_integer() || !y->is_number_integer())
      return {};
    return WindowEvent{WindowEvent::Kind::moved, x->get<int>(), y->get<int>()};
  }
  return {};
}

}  // namespace ondix::shell
