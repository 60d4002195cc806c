#include "app/comandos/sessao.h"

#include <boost/asio/awaitable.hpp>

#include "app/comandos/estado_app.h"
#include "app/nao_assistido/commands.h"
#include "app/sessao/commands.h"

namespace ondix::app {

namespace asio = boost::asio;

namespace {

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
