/*
 * Registers by name the commands the page can call on the session, on unattended access and for
 * reports. A typical body reads its arguments and the application state from the call, returns the
 * refusal at once if either fails, then awaits the session core and turns its answer into an
 * Outcome through one of the `answer` overloads. The unattended commands go through a slot that
 * forwards settings to the same application state, so there is no second copy to keep in step.
 */
#include "app/comandos/comandos.h"

#include <boost/asio/awaitable.hpp>

#include "app/comandos/sessao.h"
#include "app/nao_assistido/commands.h"
#include "app/sessao/commands.h"
#include "core/base/log.h"

namespace ondix::app {

namespace asio = boost::asio;

namespace {

// A filled answer carries the error, so a true test here means rejection; an empty one becomes an
// ok whose value is null.
Outcome answer(const sessao::Answer& a) {
  if (a) return Outcome::reject(sessao::to_json(*a));
  return Outcome::ok();
}

// The error alternative is rejected as its JSON body. The other is dumped here and sent as text,
// because putting the ordered object into a plain Json would sort its keys.
Outcome answer(const nao_assistido::CommandOutcome& r) {
  if (const auto* e = std::get_if<CommandError>(&r)) return Outcome::reject(e->to_json());
  return Outcome::ok_text(std::get<nlohmann::ordered_json>(r).dump());
}

// The unattended commands' settings slot is the session core's own: what they install is in
// force for the next incoming session at once, and what they read back is what the core holds.
class SessionSettingsSlot final : public nao_assistido::UnattendedSettingsSlot {
 public:
  explicit SessionSettingsSlot(sessao::AppState& app) : app_(app) {}
  void apply(ondix::nao_assistido::UnattendedConfig config) override {
    app_.apply_unattended_config(std::move(config));
  }
  std::shared_ptr<const ondix::nao_assistido::UnattendedConfig> current() const override {
    return app_.current_unattended_config();
  }

 private:
  // Borrowed, not owned: both coroutines below declare `st` before their slot, so the slot is
  // destroyed first.
  sessao::AppState& app_;
};

// The bodies of the unattended commands; each call keeps the registration's `deps` alive while
// its blocking work may still read them.
asio::awaitable<Outcome> unattended_status(Call c, std::shared_ptr<const ComandosDeps> deps) {
  auto st = c.inject<sessao::AppState>("app");
  if (!st) co_return st.outcome();
  // The slot is a local of the coroutine, so the reference handed to the command stays valid while
  // the call is suspended on the blocking pool.
  SessionSettingsSlot slot(**st);
  co_return answer(co_await nao_assistido::ox_nao_assistido_estado(
      (*st)->blocking_pool(), deps->perfil, slot, deps->contexto));
}

asio::awaitable<Outcome> unattended_configure(Call c, std::shared_ptr<const ComandosDeps> deps) {
  // Read ahead of the other arguments, so a bad `senha` is reported before a bad `ligar`. A null
  // one is accepted and goes on as an empty optional, for the command to judge.
  auto senha = c.optional_secret_arg("senha");
  if (!senha) co_return senha.outcome();
  bool ligar = false;
  std::vector<std::uint64_t> ids;
  auto st = read_call<sessao::AppState>(c, "app", arg("ligar", ligar), arg("idsAutorizados", ids));
  if (!st) co_return st.outcome();
  SessionSettingsSlot slot(**st);
  co_return answer(co_await nao_assistido::ox_nao_assistido_configurar(
      (*st)->blocking_pool(), deps->perfil, slot, deps->contexto, ligar, std::move(*senha),
      std::move(ids)));
}

void register_report_commands(CommandRegistry& r) {
  r.add_sync("ox_teste_relatorio", [](Call& c) {
    // The report has to decode although its content is not used: a failed read is returned before
    // anything is logged.
    auto medidas = c.arg<Json>("medidas");
    if (!medidas) return medidas.outcome();
    log::get("ondix_viewer::app::teste")
        .warn("ox_teste_relatorio ignorado: build sem modo de teste");
    return Outcome::ok();
  });

  r.add_sync("poc_relatorio", [](Call& c) {
    auto medidas = c.arg<Json>("medidas");
    if (!medidas) return medidas.outcome();
    // The default dump throws on invalid UTF-8; with `replace` such bytes become the replacement
    // character, so a damaged report is still logged. The -1 keeps it on one line.
    log::get("ondix_viewer")
        .info("relatório do PoC 1 medidas={}",
              medidas->dump(-1, ' ', false, Json::error_handler_t::replace));
    return Outcome::ok();
  });

  // Reads no argument and answers null, so the page's call succeeds whatever it sends.
  r.add_sync("poc_auto", [](Call&) { return Outcome::ok(); });
}

}  // namespace

void register_comandos(CommandRegistry& r, ComandosDeps deps) {
  register_report_commands(r);

  r.add_async("ox_obter_estado", [](Call c) -> asio::awaitable<Outcome> {
    auto st = c.inject<sessao::AppState>("app");
    if (!st) co_return st.outcome();
    co_return Outcome::ok_text(sessao::state_snapshot_text(**st));
  });

  r.add_async("ox_conectar", [](Call c) -> asio::awaitable<Outcome> {
    std::uint64_t alvo = 0;
    // read_call fills the arguments and yields the state in one step, so the single check below
    // covers both a state that is not registered and an argument that does not decode. The bodies
    // that follow use the same pattern.
    auto st = read_call<sessao::AppState>(c, "app", arg("alvo", alvo));
    if (!st) co_return st.outcome();
    co_return answer(co_await sessao::connect(*st, alvo));
  });

  r.add_async("ox_tentar_novamente", [](Call c) -> asio::awaitable<Outcome> {
    auto st = c.inject<sessao::AppState>("app");
    if (!st) co_return st.outcome();
    // No result is read from this call, so the ok does not say that the connection came back.
    sessao::retry_now(**st);
    co_return Outcome::ok();
  });

  r.add_async("ox_cancelar_chamada", [](Call c) -> asio::awaitable<Outcome> {
    auto st = c.inject<sessao::AppState>("app");
    if (!st) co_return st.outcome();
    // Awaited so that the ok leaves after the cancelling has finished; no error code goes back
    // from here.
    co_await sessao::cancel_call(*st);
    co_return Outcome::ok();
  });

  r.add_async("ox_enviar_senha", [](Call c) -> asio::awaitable<Outcome> {
    // Taking the secret removes its text from the call's arguments. Doing it before the state
    // lookup means this holds even when the state turns out not to be registered.
    auto senha = c.secret_arg("senha");
    if (!senha) co_return senha.outcome();
    auto st = c.inject<sessao::AppState>("app");
    if (!st) co_return st.outcome();
    co_return answer(co_await sessao::send_password(*st, std::move(*senha)));
  });

  r.add_async("ox_aceitar_pedido", [](Call c) -> asio::awaitable<Outcome> {
    sessao::SessionId id{};
    auto st = read_call<sessao::AppState>(c, "app", arg("sessionId", id));
    if (!st) co_return st.outcome();
    co_return answer(co_await sessao::accept_request(*st, id));
  });

  r.add_async("ox_recusar_pedido", [](Call c) -> asio::awaitable<Outcome> {
    sessao::SessionId id{};
    sessao::MotivoRecusa motivo{};
    auto st = read_call<sessao::AppState>(c, "app", arg("sessionId", id), arg("motivo", motivo));
    if (!st) co_return st.outcome();
    co_return answer(co_await sessao::refuse_request(*st, id, motivo));
  });

  r.add_async("ox_encerrar_sessao", [](Call c) -> asio::awaitable<Outcome> {
    sessao::SessionId id{};
    auto st = read_call<sessao::AppState>(c, "app", arg("sessionId", id));
    if (!st) co_return st.outcome();
    co_return answer(co_await sessao::end_session_locally(*st, id));
  });

  r.add_async("ox_webrtc_estado", [](Call c) -> asio::awaitable<Outcome> {
    sessao::SessionId id{};
    sessao::EstadoWebrtc estado{};
    // Optional on the wire: a null `conexao` still reaches the core, while an unknown name such as
    // `p2p` is refused before the body goes on.
    std::optional<sessao::TipoConexao> conexao;
    auto st = read_call<sessao::AppState>(c, "app", arg("sessionId", id), arg("estado", estado),
                                          arg("conexao", conexao));
    if (!st) co_return st.outcome();
    co_return answer(co_await sessao::webrtc_state(*st, id, estado, conexao));
  });

  r.add_async("ox_webrtc_candidato", [](Call c) -> asio::awaitable<Outcome> {
    sessao::SessionId id{};
    // In the browser API a null candidate marks the end of gathering, so null is let through to
    // the core as an empty optional.
    std::optional<sessao::IceCandidateInit> candidato;
    auto st =
        read_call<sessao::AppState>(c, "app", arg("sessionId", id), arg("candidato", candidato));
    if (!st) co_return st.outcome();
    co_return answer(co_await sessao::webrtc_candidate(*st, id, std::move(candidato)));
  });

  r.add_async("ox_webrtc_resposta", [](Call c) -> asio::awaitable<Outcome> {
    sessao::SessionId id{};
    sessao::SdpInit resposta{};
    auto st =
        read_call<sessao::AppState>(c, "app", arg("sessionId", id), arg("resposta", resposta));
    if (!st) co_return st.outcome();
    co_return answer(co_await sessao::webrtc_answer(*st, id, std::move(resposta)));
  });

  r.add_async("ox_control_recebido", [](Call c) -> asio::awaitable<Outcome> {
    sessao::SessionId id{};
    std::optional<std::uint64_t> seq;
    std::string mensagem;
    auto st = read_call<sessao::AppState>(c, "app", arg("sessionId", id), arg("seq", seq),
                                          arg("mensagem", mensagem));
    if (!st) co_return st.outcome();
    co_return answer(co_await sessao::control_received(*st, id, seq, std::move(mensagem)));
  });

  // Shared by the two bodies; each call only reads it.
  auto shared = std::make_shared<const ComandosDeps>(std::move(deps));
  // These two lambdas are plain functions that return the coroutine's awaitable. Passing `shared`
  // by value copies it into the coroutine's frame; if the lambda were itself a coroutine, it would
  // read the capture through the closure, which would then have to outlive the call.
  r.add_async("ox_nao_assistido_estado",
              [shared](Call c) { return unattended_status(std::move(c), shared); });
  r.add_async("ox_nao_assistido_configurar",
              [shared](Call c) { return unattended_configure(std::move(c), shared); });
}

}  // namespace ondix::app
