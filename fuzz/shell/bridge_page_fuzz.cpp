// What a page (or anything that got hold of the bridge's secret) sends: WebSocket messages, read
// as IPC calls, window operations and window messages, with the calls' arguments decoded by
// every argument reader of the commands; and whole HTTP requests, read by Beast as the bridge
// reads them, through the request gate to the arguments of a raw IPC call. In a request, "@COOKIE@"
// stands for the secret cookie, so the gate lets it through.
//
// Input: the first byte picks the WebSocket message (even) or the HTTP request (odd).
//
// Checked: every argument rejection is a JSON string; what an argument reader accepts it reads
// the same again from the form the program writes; a window operation is allowed only from the
// windows that have it; a raw call never carries the cookie on.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "app/comandos/sessao.h"
#include "core/base/log.h"
#include "shell/page_message.h"
#include "shell/permissions.h"
#include "shell/request_guard.h"

namespace http = boost::beast::http;
using namespace ondix;
using app::Json;

namespace {

constexpr std::size_t kMaxBody = 32 * 1024 * 1024;  // as the bridge reads bodies

template <class R>
void rejection_is_text(const R& r) {
  if (!r && !r.rejection().is_string()) __builtin_trap();
}

void decode_arguments(const shell::PageCall& page) {
  auto registry = std::make_shared<shell::StateRegistry>();
  shell::IpcCall ipc;
  ipc.window = "main";
  ipc.command = page.command;
  ipc.payload = page.args;
  app::Call call(std::move(ipc), registry);

  rejection_is_text(call.optional_secret_arg("senha"));
  auto id = call.arg<ondix::app::sessao::SessionId>("sessionId");
  rejection_is_text(id);
  if (id && ondix::app::sessao::SessionId::parse(id->to_string()) != *id) __builtin_trap();

  auto sdp = call.arg<ondix::app::sessao::SdpInit>("resposta");
  rejection_is_text(sdp);
  if (sdp) {
    ondix::app::sessao::SdpInit again;
    const Json written{{"type", ondix::app::sessao::to_string(sdp->type)}, {"sdp", sdp->sdp}};
    if (app::ArgDecoder<ondix::app::sessao::SdpInit>::decode(written, again) ||
        again.type != sdp->type || again.sdp != sdp->sdp)
      __builtin_trap();
  }
  auto candidate = call.optional_arg<ondix::app::sessao::IceCandidateInit>("candidato");
  rejection_is_text(candidate);
  if (candidate && *candidate) {
    ondix::app::sessao::IceCandidateInit again;
    if (app::ArgDecoder<ondix::app::sessao::IceCandidateInit>::decode(
            ondix::app::sessao::ice_candidate_init_json(**candidate), again) ||
        !(again == **candidate))
      __builtin_trap();
  }
  auto medidas = call.arg<Json>("medidas");
  rejection_is_text(medidas);
  if (medidas) (void)medidas->dump(-1, ' ', false, Json::error_handler_t::replace);

  rejection_is_text(call.arg<ondix::app::sessao::MotivoRecusa>("motivo"));
  rejection_is_text(call.arg<ondix::app::sessao::EstadoWebrtc>("estado"));
  rejection_is_text(call.optional_arg<ondix::app::sessao::TipoConexao>("conexao"));
  rejection_is_text(call.optional_arg<std::uint64_t>("seq"));
  rejection_is_text(call.arg<std::uint64_t>("alvo"));
  rejection_is_text(call.arg<std::uint32_t>("id"));
  rejection_is_text(call.arg<std::int64_t>("x"));
  rejection_is_text(call.arg<bool>("ligar"));
  rejection_is_text(call.optional_arg<std::string>("nome"));
  rejection_is_text(call.arg<std::vector<std::uint64_t>>("idsAutorizados"));
  rejection_is_text(call.raw_body());
}

void page_message(std::string_view text) {
  auto msg = shell::read_page_message(text);
  if (auto* call = std::get_if<shell::PageCall>(&msg)) {
    decode_arguments(*call);
  } else if (auto* op = std::get_if<shell::PageWindowOp>(&msg)) {
    static const std::string_view main_ops[] = {"evento.ouvir",     "evento.emitir",
                                                "app.versao",       "janela.maximizada",
                                                "janela.maximizar", "janela.restaurar"};
    static const std::string_view indicator_ops[] = {"evento.ouvir",  "evento.emitir",
                                                     "app.versao",    "janela.maximizada",
                                                     "janela.fechar", "janela.definir_titulo"};
    auto listed = [&](const auto& ops) {
      for (auto o : ops)
        if (o == op->op) return true;
      return false;
    };
    if (shell::operation_allowed("main", op->op) != listed(main_ops)) __builtin_trap();
    if (shell::operation_allowed("indicador", op->op) != listed(indicator_ops)) __builtin_trap();
    if (shell::operation_allowed("outra", op->op)) __builtin_trap();
    (void)shell::not_allowed_text(op->op);
  } else if (auto* window = std::get_if<shell::PageWindowMessage>(&msg)) {
    (void)shell::read_window_message(window->message);
  }
}

void http_request(std::string text) {
  static shell::LaunchAuth auth;
  static const std::string cookie = [] {
    const auto header = auth.set_cookie_header();
    return header.substr(0, header.find(';'));
  }();
  for (auto at = text.find("@COOKIE@"); at != std::string::npos; at = text.find("@COOKIE@"))
    text.replace(at, 8, cookie);

  http::request_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (!parser.is_done() && used < text.size()) {
    const auto n = parser.put(boost::asio::buffer(text.data() + used, text.size() - used), ec);
    if (ec) return;
    used += n;
    if (n == 0) break;
  }
  if (!parser.is_header_done()) return;
  const auto& head = parser.get();
  shell::RequestFacts facts;
  facts.method = head.method_string();
  facts.target = head.target();
  facts.host = head[http::field::host];
  if (auto it = head.find(http::field::origin); it != head.end()) facts.origin = it->value();
  facts.cookie = head[http::field::cookie];
  facts.websocket_upgrade = boost::beast::websocket::is_upgrade(head);
  const auto verdict = shell::check_request(auth, "127.0.0.1:1", "http://127.0.0.1:1", facts);
  if (verdict.kind != shell::GuardResult::Kind::allow || !parser.is_done()) return;

  auto req = parser.release();
  const std::string_view target = req.target();
  if (req.method() != http::verb::post || !target.starts_with("/ipc/")) return;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  for (const auto& f : req) headers.emplace_back(f.name_string(), f.value());
  const bool json = req[http::field::content_type].starts_with("application/json");
  auto payload =
      shell::raw_call_payload(req[http::field::content_type], std::move(req.body()), headers);
  if (!payload) {
    if (!json) __builtin_trap();
    return;
  }
  if (auto* raw = std::get_if<shell::RawBody>(&*payload)) {
    if (json) __builtin_trap();
    for (const auto& [name, value] : raw->headers) {
      if (name == "cookie") __builtin_trap();
      for (char c : name)
        if (c >= 'A' && c <= 'Z') __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    log::install(log::Filter::parse_lenient("off"), false);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0)
    page_message(text);
  else
    http_request(std::string(text));
  return 0;
}
