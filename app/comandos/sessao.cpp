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
  if (const auto* e = std::get_if<CommandError>(&r)) return Outcome::reject(e->to_json());
  return Outcome::ok_text(std::get<nlohmann::ordered_json>(r).dump());
}

}  // namespace

void register_session_commands(CommandRegistry& r) {
  r.add_async("ox_obter_estado", [](Call c) -> asio::awaitable<Outcome> {
    auto st = c.inject<ManagedAppState>("app");
    if (!st) co_return st.outcome();
    co_return Outcome::ok_text(sessao::state_snapshot_text(*(*st)->app));
  });

  r.add_async("ox_conectar", [](Call c) -> asio::awaitable<Outcome> {
    std::uint64_t alvo = 0;
    auto st = read_call<ManagedAppState>(c, "app", arg("alvo", alvo));
    if (!st) co_return st.outcome();
    co_return answer(co_await sessao::connect((*st)->app, alvo));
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
    sessao::SessionId id{};
    auto st = read_call<ManagedAppState>(c, "app", arg("sessionId", id));
    if (!st) co_return st.outcome();
    co_return answer(co_await sessao::accept_request((*st)->app, id));
  });

  r.add_async("ox_recusar_pedido", [](Call c) -> asio::awaitable<Outcome> {
    sessao::SessionId id{};
    sessao::MotivoRecusa motivo{};
    auto st = read_call<ManagedAppState>(c, "app", arg("sessionId", id), arg("motivo", motivo));
    if (!st) co_return st.outcome();
    co_return answer(co_await sessao::refuse_request((*st)->app, id, motivo));
  });

  r.add_async("ox_encerrar_sessao", [](Call c) -> asio::awaitable<Outcome> {
    sessao::SessionId id{};
    auto st = read_call<ManagedAppState>(c, "app", arg("sessionId", id));
    if (!st) co_return st.outcome();
    co_return answer(co_await sessao::end_session_locally((*st)->app, id));
  });

  r.add_async("ox_webrtc_estado", [](Call c) -> asio::awaitable<Outcome> {
    sessao::SessionId id{};
    sessao::EstadoWebrtc estado{};
    std::optional<sessao::TipoConexao> conexao;
    auto st = read_call<ManagedAppState>(c, "app", arg("sessionId", id), arg("estado", estado),
                                         arg("conexao", conexao));
    if (!st) co_return st.outcome();
    co_return answer(co_await sessao::webrtc_state((*st)->app, id, estado, conexao));
  });

  r.add_async("ox_webrtc_candidato", [](Call c) -> asio::awaitable<Outcome> {
    sessao::SessionId id{};
    std::optional<sessao::IceCandidateInit> candidato;
    auto st =
        read_call<ManagedAppState>(c, "app", arg("sessionId", id), arg("candidato", candidato));
    if (!st) co_return st.outcome();
    co_return answer(co_await sessao::webrtc_candidate((*st)->app, id, std::move(candidato)));
  });

  r.add_async("ox_webrtc_resposta", [](Call c) -> asio::awaitable<Outcome> {
    sessao::SessionId id{};
    sessao::SdpInit resposta{};
    auto st = read_call<ManagedAppState>(c, "app", arg("sessionId", id), arg("resposta", resposta));
    if (!st) co_return st.outcome();
    co_return answer(co_await sessao::webrtc_answer((*st)->app, id, std::move(resposta)));
  });

  r.add_async("ox_control_recebido", [](Call c) -> asio::awaitable<Outcome> {
    sessao::SessionId id{};
    std::optional<std::uint64_t> seq;
    std::string mensagem;
    auto st = read_call<ManagedAppState>(c, "app", arg("sessionId", id), arg("seq", seq),
                                         arg("mensagem", mensagem));
    if (!st) co_return st.outcome();
    co_return answer(co_await sessao::control_received((*st)->app, id, seq, std::move(mensagem)));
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
    bool ligar = false;
    std::vector<std::uint64_t> ids;
    auto st = read_call<ManagedAppState>(c, "app", arg("ligar", ligar), arg("idsAutorizados", ids));
    if (!st) co_return st.outcome();
    auto& s = **st;
    co_return answer(co_await nao_assistido::ox_nao_assistido_configurar(
        s.app->blocking_pool(), s.perfil, *s.nao_assistido, s.contexto, ligar, std::move(*senha),
        std::move(ids)));
  });
}

}  // namespace ondix::app
