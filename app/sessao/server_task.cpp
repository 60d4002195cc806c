/*
 * Takes the device from its stored identity to a running signaling client and keeps the server
 * status up to date. Each pass of the outer loop in `run_server_task` loads the identity,
 * registers it if it has no ID, starts a client and handles its events until a retry or the
 * client's end; a failure may wait for the user or a back-off timer before the next pass. `delay`,
 * `replace_key`, `reregister` and `generation` carry what one pass leaves for the next. Retries,
 * timers and client events arrive through one `ServerInputs`, fed by the pumps and the clock.
 */
#include "app/sessao/server_task.h"

#include "app/sessao/commands.h"
#include "app/sessao/server_inputs.h"
#include "core/base/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace ondix::app::sessao {
namespace asio = boost::asio;
namespace {

using namespace std::chrono_literals;
using Status = signaling::SignalingStatus;

spdlog::logger& server_task_log() {
  static auto& l = log::get("ondix_viewer::app::servidor");
  return l;
}

constexpr std::chrono::milliseconds kFirstDelay = 5s;
constexpr std::chrono::milliseconds kMaxDelay = 300s;

StatusServidor status(FaseServidor fase, std::optional<ErroServidor> erro = std::nullopt,
                      std::optional<std::uint64_t> next = std::nullopt) {
  return StatusServidor{fase, std::move(erro), next};
}
ErroServidor inacessivel() { return ErroServidor{}; }
ErroServidor registro(std::string code) {
  ErroServidor e;
  e.tipo = ErroServidor::Tipo::Registro;
  e.registro = std::move(code);
  return e;
}
ErroServidor autenticacao(AuthErrorCode code) {
  ErroServidor e;
  e.tipo = ErroServidor::Tipo::Autenticacao;
  e.auth = code;
  return e;
}

// Saturates instead of wrapping: with `now` 1000 below UINT64_MAX and 5 s to add, the result is
// UINT64_MAX. `d` must not be negative, since the cast would make it a huge number.
std::uint64_t ahead(AppState& app, std::chrono::milliseconds d) {
  std::uint64_t now = app.clock().now_millis();
  auto add = static_cast<std::uint64_t>(d.count());
  return now > UINT64_MAX - add ? UINT64_MAX : now + add;
}

class RealLink final : public SignalingLink {
 public:
  explicit RealLink(std::unique_ptr<signaling::SignalingHandle> h) : handle_(std::move(h)) {}
  rt::Task<std::optional<std::string>> send(ClientMessage message) override {
    if (!handle_) co_return std::string("cliente de sinalização encerrado");
    auto r = co_await handle_->send(std::move(message));
    if (r.ok()) co_return std::nullopt;
    co_return r.error().text();
  }
  rt::Task<void> shutdown() override {
    if (handle_) co_await signaling::SignalingHandle::shutdown(std::move(handle_));
  }

 private:
  std::unique_ptr<signaling::SignalingHandle> handle_;
};

class RealEvents final : public SignalingEventSource {
 public:
  explicit RealEvents(std::unique_ptr<signaling::SignalingEvents> e) : events_(std::move(e)) {}
  rt::Task<std::optional<signaling::SignalingEvent>> next() override {
    co_return co_await events_->next();
  }

 private:
  std::unique_ptr<signaling::SignalingEvents> events_;
};

// Ends the client: empties the slot, stops it when this is the last reference.
rt::Task<void> end_client(AppState& app, SignalingSession& session) {
  // Emptied first so that nobody new picks up the link and the slot's reference does not count
  // below. If a sender still holds the link, `shutdown` is skipped and the link goes with that
  // last reference.
  app.store_signaling_client(nullptr);
  auto link = std::move(session.link);
  if (link && link.use_count() == 1) co_await link->shutdown();
  link.reset();
  session.events.reset();
}

enum class Next { StartOver, Connect, Register, Stop };

using Input = ServerInput;

// Watches the signal in every phase, so a "try again" given while the task is busy registering is
// stored until the task next asks for input.
rt::Task<void> pump_retries(std::shared_ptr<AppState> app, std::shared_ptr<ServerInputs> inputs) {
  for (;;) {
    co_await app->retry_signal().notified();
    inputs->retry();
  }
}

rt::Task<void> pump_events(std::shared_ptr<SignalingEventSource> events,
                           std::shared_ptr<ServerInputs> inputs, std::uint64_t generation) {
  for (;;) {
    auto e = co_await events->next();
    Input in;
    in.kind = e ? Input::Kind::Event : Input::Kind::EventsEnded;
    in.generation = generation;
    in.event = std::move(e);
    // Read before the push, which moves `in` away. The end of the source is pushed as well, so the
    // task learns of it after the events that came before.
    const bool ended = !in.event;
    if (!co_await inputs->push_event(std::move(in)) || ended) co_return;
  }
}

}  // namespace

std::variant<SignalingSession, std::string> spawn_real_signaling(
    asio::any_io_executor executor, signaling::SignalingConfig config,
    std::shared_ptr<const identity::DeviceIdentity> id) {
  auto r = signaling::spawn_signaling_client(executor, std::move(config), std::move(id));
  if (!r.ok()) return r.error().text();
  SignalingSession s;
  s.link = std::make_shared<RealLink>(std::move(r.value().handle));
  s.events = std::make_unique<RealEvents>(std::move(r.value().events));
  return s;
}

rt::Task<void> run_server_task(std::shared_ptr<AppState> app,
                               std::shared_ptr<ServerBackend> backend) {
  // A URL that does not parse ends the task: retries are not listened for, as nothing here changes
  // the URL.
  if (auto error = backend->check_server_url()) {
    server_task_log().warn("URL do servidor inválida erro={}", *error);
    co_await set_server_status(app, status(FaseServidor::Offline, inacessivel()));
    co_return;
  }
  server_task_log().info("servidor configurado");
  auto delay = kFirstDelay;
  bool replace_key = false;
  bool reregister = false;
  auto ex = app->executor();
  auto inputs = std::make_shared<ServerInputs>(ex);
  asio::co_spawn(ex, pump_retries(app, inputs), asio::detached);
  // Numbers back-off waits and clients in one sequence; raising it makes older timers and events
  // stale. Example: a retry cuts wait 1 short and the next client becomes 2, so when timer 1 fires
  // later `next(2)` ignores it.
  std::uint64_t generation = 0;

  // The next input that matters: a retry, or the current timer or client.
  auto next_input = [&]() -> rt::Task<Input> { return inputs->next(generation); };
  auto wait_retry = [&]() -> rt::Task<void> {
    // A number no timer or client has, so what is still under way from before is dropped while the
    // task waits for the user.
    ++generation;
    for (;;) {
      auto in = co_await next_input();
      if (in.kind == Input::Kind::Retry) co_return;
    }
  };

  for (;;) {
    // Identity phase.
    std::variant<identity::DeviceIdentity, std::string> loaded = std::string();
    // Carries the failure out of the `catch`, because `co_await` is not allowed inside a handler.
    bool job_failed = false;
    try {
      // The flag is cleared as it is read: one request replaces the key at most once, and a retry
      // after a failed load starts without replacing.
      loaded = co_await backend->load_identity(std::exchange(replace_key, false));
    } catch (const std::exception& e) {
      server_task_log().warn("tarefa da identidade falhou erro={}", e.what());
      job_failed = true;
    }
    if (job_failed || std::holds_alternative<std::string>(loaded)) {
      if (!job_failed)
        server_task_log().warn("falha ao carregar a identidade do dispositivo erro={}",
                               std::get<std::string>(loaded));
      co_await set_server_status(app, status(FaseServidor::Offline));
      co_await wait_retry();
      continue;
    }
    auto id = std::move(std::get<identity::DeviceIdentity>(loaded));

    Next next = id.device_id ? Next::Connect : Next::Register;
    // Tried once per UnknownDevice refusal. If the key is already registered, a new pass makes a
    // new key; if the API client could not be built, the loaded ID stays in use; other failures
    // drop the ID and register again with the same key.
    if (std::exchange(reregister, false)) {
      auto failure = co_await backend->reregister_device(id);
      if (!failure) {
        delay = kFirstDelay;
        next = Next::Connect;
      } else if (failure->kind == RegistrationFailure::Kind::KeyAlreadyRegistered) {
        server_task_log().warn("servidor antigo: chave já registrada sem ID; gerando chave nova");
        replace_key = true;
        continue;
      } else if (failure->kind == RegistrationFailure::Kind::ClientUnavailable && id.device_id) {
        // Nothing was changed: connect with the ID as loaded.
        server_task_log().warn("cliente da API indisponível para recuperar o ID erro={}",
                               failure->text);
        next = Next::Connect;
      } else {
        server_task_log().warn("recuperação do ID falhou; registro segue com a mesma chave erro={}",
                               failure->text);
        id.device_id.reset();
        next = Next::Register;
      }
    }

    if (next == Next::Register) {
      co_await set_server_status(app, status(FaseServidor::Registrando));
      auto failure = co_await backend->register_device(id);
      if (failure) {
        if (failure->kind == RegistrationFailure::Kind::KeyAlreadyRegistered) {
          server_task_log().warn("chave já registrada sem ID local; gerando chave nova");
          replace_key = true;
          continue;
        }
        server_task_log().warn("falha no registro do dispositivo erro={}", failure->text);
        using K = RegistrationFailure::Kind;
        ErroServidor erro = inacessivel();
        bool retry_later = false;
        // Decides between the timer and the user. "rate_limited", "internal", a refusal with
        // status 500 or above, an unreadable answer and a network error are tried again
        // automatically; another refusal, say status 400 with a different code, and the kinds
        // under `default` wait for the user.
        switch (failure->kind) {
          case K::Refused:
            erro = registro(failure->code);
            retry_later = failure->code == "rate_limited" || failure->code == "internal" ||
                          failure->http_status >= 500;
            break;
          case K::UnexpectedResponse:
            // An answer whose body does not parse (a proxy's error page, whatever its status)
            // says nothing about the key: try again later, never replace the key.
            erro = registro("unknown");
            retry_later = true;
            break;
          case K::Network:
            retry_later = true;
            break;
          default:
            break;
        }
        if (retry_later) {
          co_await set_server_status(app, status(FaseServidor::Offline, erro, ahead(*app, delay)));
          std::uint64_t wait = ++generation;
          // The timer is not cancelled when a retry comes first: later waits use a new number, so
          // its late firing is ignored. The callback shares ownership of `inputs`, which keeps it
          // valid until then.
          app->clock().schedule(delay, [inputs, wait] { inputs->timer_fired(wait); });
          co_await next_input();  // the timer or a retry
          // Grows whether the timer or a retry ended the wait: 5, 10, 20, 40, 80, 160, then 300 s,
          // as 320 is capped. A successful registration sets it back to 5 s.
          delay = std::min(delay * 2, kMaxDelay);
        } else {
          co_await set_server_status(app, status(FaseServidor::Offline, erro));
          co_await wait_retry();
        }
        continue;
      }
      delay = kFirstDelay;
    }

    // Connect phase.
    co_await app->step_and_run([&](SessionState& s, StepEnv&, Outbox& out) {
      // `device_id` must be set here: it was loaded, or the backend reported success and has to
      // have filled it in. Copied now because `id` is moved into the shared identity below.
      s.identity = OwnIdentity{*id.device_id, id.name};
      emit_identity_event(out, IdentidadeUi{*id.device_id, id.name});
    });
    co_await set_server_status(app, status(FaseServidor::Conectando));
    auto shared = std::make_shared<const identity::DeviceIdentity>(std::move(id));
    app->store_device_identity(shared);
    auto spawned = backend->spawn_signaling(shared);
    if (auto* error = std::get_if<std::string>(&spawned)) {
      server_task_log().warn("falha ao iniciar a sinalização erro={}", *error);
      co_await set_server_status(app, status(FaseServidor::Offline, inacessivel()));
      co_await wait_retry();
      continue;
    }
    auto session = std::move(std::get<SignalingSession>(spawned));
    app->store_signaling_client(session.link);
    // Kept per client: before the first connection a reconnect shows as Offline, later as
    // Reconectando, and the Connecting steps in between no longer change the status.
    bool been_online = false;
    std::uint64_t client = ++generation;
    asio::co_spawn(ex, pump_events(std::move(session.events), inputs, client), asio::detached);
    bool running = true;

    for (;;) {
      auto in = co_await next_input();
      if (in.kind != Input::Kind::Event || in.generation != client) {
        // A retry (start over at once) or the end of the client's events.
        co_await end_client(*app, session);
        break;
      }
      auto event = std::move(in.event);
      if (auto* msg = std::get_if<ServerMessage>(&*event)) {
        // Awaited before the next input is taken, so messages are handled in order of arrival;
        // meanwhile the queue may fill and hold the client's events back.
        co_await deliver_server_message(app, std::move(*msg));
        continue;
      }
      // Refers to the local `event`, not to the client, so `st` stays valid after `end_client` in
      // the Stopped case.
      const auto& st = std::get<Status>(*event);
      switch (st.kind) {
        case Status::Kind::Connecting:
          if (!been_online) co_await set_server_status(app, status(FaseServidor::Conectando));
          break;
        case Status::Kind::Connected:
          been_online = true;
          co_await set_server_status(app, status(FaseServidor::Online));
          break;
        case Status::Kind::Disconnected:
          server_task_log().info("sinalização desconectada motivo={}",
                                 st.error ? st.error->debug() : "");
          break;
        case Status::Kind::Reconnecting: {
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(st.delay);
          co_await set_server_status(
              app, status(been_online ? FaseServidor::Reconectando : FaseServidor::Offline,
                          inacessivel(), ahead(*app, ms)));
          break;
        }
        case Status::Kind::Stopped: {
          co_await end_client(*app, session);
          running = false;
          if (!st.code) {
            co_await set_server_status(app, status(FaseServidor::Offline));
            co_await wait_retry();
          } else {
            server_task_log().warn("servidor recusou a autenticação do dispositivo codigo={}",
                                   signaling::to_string(*st.code));
            co_await set_server_status(app, status(FaseServidor::Offline, autenticacao(*st.code)));
            co_await wait_retry();
            // Set after the wait, so the re-registration happens in the pass the user asked for.
            // Other codes go through an ordinary pass.
            reregister = *st.code == AuthErrorCode::UnknownDevice;
          }
          break;
        }
      }
      // A `break` inside the switch leaves just the switch, hence the flag.
      if (!running) break;
    }
  }
}

}  // namespace ondix::app::sessao
