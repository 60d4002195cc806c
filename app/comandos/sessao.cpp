#include "app/comandos/sessao.h"

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include <initializer_list>
#include <limits>

#include "app/estado_app.h"
#include "app/nao_assistido/commands.h"
#include "app/sessao/commands.h"

namespace ondix::app {

namespace asio = boost::asio;

namespace {

// A variant read by its wire name; an unknown name lists the expected ones.
template <class E>
Decoded decode_variant(const Json& v, E& out, std::initializer_list<E> all) {
  if (!v.is_string()) return "invalid type: " + json_kind(v) + ", expected variant identifier";
  const auto& name = v.get_ref<const std::string&>();
  std::string expected;
  for (E e : all) {
    if (sessao::to_string(e) == name) {
      out = e;
      return std::nullopt;
    }
    expected += expected.empty() ? "" : ", ";
    expected += fmt::format("`{}`", sessao::to_string(e));
  }
  return fmt::format("unknown variant `{}`, expected one of {}", name, expected);
}

Decoded decode_text(const Json& v, std::string& out) {
  return ArgDecoder<std::string>::decode(v, out);
}

Decoded decode_optional_text(const Json* v, std::optional<std::string>& out) {
  out.reset();
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::string s;
  if (auto err = decode_text(*v, s)) return err;
  out = std::move(s);
  return std::nullopt;
}

Decoded decode_line_index(const Json* v, std::optional<std::uint16_t>& out) {
  out.reset();
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::uint64_t wide = 0;
  if (ArgDecoder<std::uint64_t>::decode(*v, wide)) {
    if (v->is_number_integer())
      return fmt::format("invalid value: integer `{}`, expected u16", v->dump());
    return "invalid type: " + json_kind(*v) + ", expected u16";
  }
  if (wide > std::numeric_limits<std::uint16_t>::max())
    return fmt::format("invalid value: integer `{}`, expected u16", wide);
  out = static_cast<std::uint16_t>(wide);
  return std::nullopt;
}

const Json* field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Outcome answer(const sessao::Answer& a) {
  if (a) return Outcome::reject(sessao::to_json(*a));
  return Outcome::ok();
}

Outcome answer(const nao_assistido::CommandOutcome& r) {
  if (const auto* e = std::get_if<unattended::CommandError>(&r))
    return Outcome::reject(sessao::to_json(to_session_error(*e)));
  return Outcome::ok_text(std::get<nlohmann::ordered_json>(r).dump());
}

}  // namespace

Decoded ArgDecoder<sessao::SessionId>::decode(const Json& v, sessao::SessionId& out) {
  if (!v.is_string()) return "invalid type: " + json_kind(v) + ", expected a UUID string";
  auto parsed = sessao::SessionId::parse(v.get_ref<const std::string&>());
  if (!parsed) return "invalid value: " + json_kind(v) + ", expected a UUID string";
  out = *parsed;
  return std::nullopt;
}

Decoded ArgDecoder<sessao::MotivoRecusa>::decode(const Json& v, sessao::MotivoRecusa& out) {
  using M = sessao::MotivoRecusa;
  return decode_variant(v, out, {M::UserRejected, M::Timeout});
}

Decoded ArgDecoder<sessao::EstadoWebrtc>::decode(const Json& v, sessao::EstadoWebrtc& out) {
  using E = sessao::EstadoWebrtc;
  return decode_variant(
      v, out, {E::New, E::Connecting, E::Connected, E::Disconnected, E::Failed, E::Closed});
}

Decoded ArgDecoder<sessao::TipoConexao>::decode(const Json& v, sessao::TipoConexao& out) {
  using T = sessao::TipoConexao;
  return decode_variant(v, out, {T::Direto, T::Relay});
}

Decoded ArgDecoder<sessao::TipoSdp>::decode(const Json& v, sessao::TipoSdp& out) {
  using T = sessao::TipoSdp;
  return decode_variant(v, out, {T::Offer, T::Answer});
}

Decoded ArgDecoder<sessao::SdpInit>::decode(const Json& v, sessao::SdpInit& out) {
  const Json* type = nullptr;
  const Json* sdp = nullptr;
  if (v.is_object()) {
    type = field(v, "type");
    if (type == nullptr) return std::string("missing field `type`");
    sdp = field(v, "sdp");
    if (sdp == nullptr) return std::string("missing field `sdp`");
  } else if (v.is_array()) {
    if (v.size() != 2)
      return fmt::format("invalid length {}, expected struct SdpInit with 2 elements", v.size());
    type = &v[0];
    sdp = &v[1];
  } else {
    return "invalid type: " + json_kind(v) + ", expected struct SdpInit";
  }
  if (auto err = ArgDecoder<sessao::TipoSdp>::decode(*type, out.type)) return err;
  return decode_text(*sdp, out.sdp);
}

Decoded ArgDecoder<sessao::IceCandidateInit>::decode(const Json& v, sessao::IceCandidateInit& out) {
  const Json* candidate = nullptr;
  const Json* mid = nullptr;
  const Json* line = nullptr;
  const Json* ufrag = nullptr;
  if (v.is_object()) {
    candidate = field(v, "candidate");
    if (candidate == nullptr) return std::string("missing field `candidate`");
    mid = field(v, "sdpMid");
    line = field(v, "sdpMLineIndex");
    ufrag = field(v, "usernameFragment");
  } else if (v.is_array()) {
    if (v.size() != 4)
      return fmt::format("invalid length {}, expected struct IceCandidateInit with 4 elements",
                         v.size());
    candidate = &v[0];
    mid = &v[1];
    line = &v[2];
    ufrag = &v[3];
  } else {
    return "invalid type: " + json_kind(v) + ", expected struct IceCandidateInit";
  }
  if (auto err = decode_text(*candidate, out.candidate)) return err;
  if (auto err = decode_optional_text(mid, out.sdp_mid)) return err;
  if (auto err = decode_line_index(line, out.sdp_mline_index)) return err;
  return decode_optional_text(ufrag, out.username_fragment);
}

sessao::CommandError to_session_error(const unattended::CommandError& e) {
  using sessao::CodigoErro;
  using unattended::ErrorCode;
  CodigoErro codigo = CodigoErro::Interno;
  switch (e.codigo) {
    case ErrorCode::IdInvalido:
      codigo = CodigoErro::IdInvalido;
      break;
    case ErrorCode::ElevacaoRecusada:
      codigo = CodigoErro::ElevacaoRecusada;
      break;
    case ErrorCode::SenhaCurta:
      codigo = CodigoErro::SenhaCurta;
      break;
    case ErrorCode::Interno:
      codigo = CodigoErro::Interno;
      break;
  }
  return sessao::CommandError{codigo, e.detalhe};
}

void register_session_commands(CommandRegistry& r) {
  r.add_async("ox_obter_estado", [](Call c) -> asio::awaitable<Outcome> {
    auto st = c.inject<ManagedAppState>("app");
    if (!st) co_return st.outcome();
    co_return Outcome::ok_text(sessao::state_snapshot_text(*(*st)->app));
  });

  r.add_async("ox_conectar", [](Call c) -> asio::awaitable<Outcome> {
    auto st = c.inject<ManagedAppState>("app");
    if (!st) co_return st.outcome();
    auto alvo = c.arg<std::uint64_t>("alvo");
    if (!alvo) co_return alvo.outcome();
    co_return answer(co_await sessao::connect((*st)->app, *alvo));
  });

  r.add_async("ox_tentar_novamente", [](Call c) -> asio::awaitable<Outcome> {
    auto st = c.inject<ManagedAppState>("app");
    if (!st) co_return st.outcome();
    sessao::retry_now(*(*st)->app);
    co_return Outcome::ok();
  });

  r.add_async("ox_cancelar_chamada", [](Call c) -> asio::awaitable<Outcome> {
    auto st = c.inject<ManagedAppState>("app");
    if (!st) co_return st.outcome();
    co_await sessao::cancel_call((*st)->app);
    co_return Outcome::ok();
  });

  r.add_async("ox_enviar_senha", [](Call c) -> asio::awaitable<Outcome> {
    auto senha = c.secret_arg("senha");
    if (!senha) co_return senha.outcome();
    auto st = c.inject<ManagedAppState>("app");
    if (!st) co_return st.outcome();
    co_return answer(co_await sessao::send_password((*st)->app, std::move(*senha)));
  });

  r.add_async("ox_aceitar_pedido", [](Call c) -> asio::awaitable<Outcome> {
    auto st = c.inject<ManagedAppState>("app");
    if (!st) co_return st.outcome();
    auto id = c.arg<sessao::SessionId>("sessionId");
    if (!id) co_return id.outcome();
    co_return answer(co_await sessao::accept_request((*st)->app, *id));
  });

  r.add_async("ox_recusar_pedido", [](Call c) -> asio::awaitable<Outcome> {
    auto st = c.inject<ManagedAppState>("app");
    if (!st) co_return st.outcome();
    auto id = c.arg<sessao::SessionId>("sessionId");
    if (!id) co_return id.outcome();
    auto motivo = c.arg<sessao::MotivoRecusa>("motivo");
    if (!motivo) co_return motivo.outcome();
    co_return answer(co_await sessao::refuse_request((*st)->app, *id, *motivo));
  });

  r.add_async("ox_encerrar_sessao", [](Call c) -> asio::awaitable<Outcome> {
    auto st = c.inject<ManagedAppState>("app");
    if (!st) co_return st.outcome();
    auto id = c.arg<sessao::SessionId>("sessionId");
    if (!id) co_return id.outcome();
    co_return answer(co_await sessao::end_session_locally((*st)->app, *id));
  });

  r.add_async("ox_webrtc_estado", [](Call c) -> asio::awaitable<Outcome> {
    auto st = c.inject<ManagedAppState>("app");
    if (!st) co_return st.outcome();
    auto id = c.arg<sessao::SessionId>("sessionId");
    if (!id) co_return id.outcome();
    auto estado = c.arg<sessao::EstadoWebrtc>("estado");
    if (!estado) co_return estado.outcome();
    auto conexao = c.optional_arg<sessao::TipoConexao>("conexao");
    if (!conexao) co_return conexao.outcome();
    co_return answer(co_await sessao::webrtc_state((*st)->app, *id, *estado, *conexao));
  });

  r.add_async("ox_webrtc_candidato", [](Call c) -> asio::awaitable<Outcome> {
    auto st = c.inject<ManagedAppState>("app");
    if (!st) co_return st.outcome();
    auto id = c.arg<sessao::SessionId>("sessionId");
    if (!id) co_return id.outcome();
    auto candidato = c.optional_arg<sessao::IceCandidateInit>("candidato");
    if (!candidato) co_return candidato.outcome();
    co_return answer(co_await sessao::webrtc_candidate((*st)->app, *id, std::move(*candidato)));
  });

  r.add_async("ox_webrtc_resposta", [](Call c) -> asio::awaitable<Outcome> {
    auto st = c.inject<ManagedAppState>("app");
    if (!st) co_return st.outcome();
    auto id = c.arg<sessao::SessionId>("sessionId");
    if (!id) co_return id.outcome();
    auto resposta = c.arg<sessao::SdpInit>("resposta");
    if (!resposta) co_return resposta.outcome();
    co_return answer(co_await sessao::webrtc_answer((*st)->app, *id, std::move(*resposta)));
  });

  r.add_async("ox_control_recebido", [](Call c) -> asio::awaitable<Outcome> {
    auto st = c.inject<ManagedAppState>("app");
    if (!st) co_return st.outcome();
    auto id = c.arg<sessao::SessionId>("sessionId");
    if (!id) co_return id.outcome();
    auto seq = c.optional_arg<std::uint64_t>("seq");
    if (!seq) co_return seq.outcome();
    auto mensagem = c.arg<std::string>("mensagem");
    if (!mensagem) co_return mensagem.outcome();
    co_return answer(
        co_await sessao::control_received((*st)->app, *id, *seq, std::move(*mensagem)));
  });

  r.add_async("ox_nao_assistido_estado", [](Call c) -> asio::awaitable<Outcome> {
    auto st = c.inject<ManagedAppState>("app");
    if (!st) co_return st.outcome();
    auto& s = **st;
    co_return answer(co_await nao_assistido::ox_nao_assistido_estado(
        s.app->blocking_pool(), s.perfil, *s.nao_assistido, s.contexto));
  });

  r.add_async("ox_nao_assistido_configurar", [](Call c) -> asio::awaitable<Outcome> {
    auto senha = c.optional_secret_arg("senha");
    if (!senha) co_return senha.outcome();
    auto st = c.inject<ManagedAppState>("app");
    if (!st) co_return st.outcome();
    auto ligar = c.arg<bool>("ligar");
    if (!ligar) co_return ligar.outcome();
    auto ids = c.arg<std::vector<std::uint64_t>>("idsAutorizados");
    if (!ids) co_return ids.outcome();
    auto& s = **st;
    co_return answer(co_await nao_assistido::ox_nao_assistido_configurar(
        s.app->blocking_pool(), s.perfil, *s.nao_assistido, s.contexto, *ligar, std::move(*senha),
        std::move(*ids)));
  });
}

}  // namespace ondix::app
