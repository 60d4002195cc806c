/*
 * Runs the client task and the two ends through which a program talks to it. A sender puts a
 * command with a reply slot in the queue and raises `wake`; the task takes it, writes the frame or
 * refuses it, and fills the slot. Server messages and status changes travel the other way through
 * the event queue. ClientCore holds the state they share, with one mutex for each queue and
 * atomics for `stop` and `done`. When the task ends, its completion handler closes both queues
 * before it sets `done`, which shutdown waits for.
 */
#include "core/signaling/client.h"

#include "core/base/log.h"
#include "core/signaling/login.h"
#include "core/signaling/wake.h"
#include "core/signaling/ws_connection.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>

namespace ondix::signaling {
namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using SendResult = Result<void, SignalingSendError>;

namespace {
spdlog::logger& client_log() { return log::get("ondix_core::signaling"); }
SignalingStatus status(SignalingStatus::Kind kind) {
  SignalingStatus s{};
  s.kind = kind;
  return s;
}
SendResult send_error(SignalingSendError::Kind k, std::string detail = {}) {
  return err(SignalingSendError{k, std::move(detail)});
}
}  // namespace

std::string SignalingStartError::text() const {
  switch (kind) {
    case Kind::NotRegistered:
      return "dispositivo ainda não registrado";
    case Kind::Url:
      return url ? url->text() : detail;
    case Kind::Tls:
      return fmt::format("falha ao configurar TLS: {}", detail);
  }
  return {};
}

// -- back-off
// --------------------------------------------------------------------------------------

std::optional<std::uint64_t> system_random53() {
  std::uint64_t v = 0;
  // A short read counts as a failure too, so a partly filled value is not used.
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) return std::nullopt;
  // Dropping 11 of the 64 bits leaves 53, which a double holds exactly.
  return v >> 11;
}

Duration next_backoff_delay(Backoff& b,
                            const std::function<std::optional<std::uint64_t>()>& random53) {
  // Bounds the shift below, which would be undefined for counts of 64 or more.
  const unsigned exponent = std::min<std::uint32_t>(b.attempt, 20);
  // Stands for a product that would overflow: the test below multiplies only when the base fits
  // under the maximum shifted right by the exponent. With base 1 s and attempt 6 the product is 64
  // s, which a maximum of 60 s cuts to 60 s.
  Duration scaled = Duration::max();
  if (b.base.count() <= (Duration::max().count() >> exponent))
    scaled = b.base * (std::int64_t{1} << exponent);
  const Duration capped = std::min(scaled, b.max);
  // Saturates, since wrapping to 0 would bring the shortest delay back after a long outage.
  if (b.attempt != UINT32_MAX) ++b.attempt;
  // Stays at one half when the generator fails, so a delay still results: 60 s capped gives 30 s.
  double factor = 0.5;
  if (auto r = random53())
    factor =
        0.5 + 0.5 * (static_cast<double>(*r & ((std::uint64_t{1} << 53) - 1)) / 9007199254740992.0);
  const double secs = std::chrono::duration<double>(capped).count() * factor;
  auto delay = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
  // 0.5 + 0.5 u rounds to 1.0 for u close to 1; the delay stays below the capped value.
  if (factor > 0.5 && delay >= capped) delay = capped - Duration(1);
  return delay;
}

// -- shared state
// ----------------------------------------------------------------------------------

// The reply to one command, given exactly once: by the client, or as ClientClosed when the
// task ends with the command still queued.
struct ReplySlot {
  explicit ReplySlot(asio::any_io_executor ex) : wake(ex) {}
  std::mutex mutex;
  std::optional<SendResult> value;
  WakeSignal wake;
  // Stores the first answer and drops later ones. The value is set under the mutex before the
  // wake, so a sender that wakes and looks again finds it.
  void answer(SendResult r) {
    {
      std::lock_guard lock(mutex);
      if (value) return;
      value.emplace(std::move(r));
    }
    wake.wake();
  }
};

struct Command {
  Command(ClientMessage m, std::shared_ptr<ReplySlot> r)
      : message(std::move(m)), reply(std::move(r)) {}
  // Moving empties `reply` in the source, so the destructor of a moved-from command answers
  // nothing and the sender's slot stays open for the real reply.
  Command(Command&&) noexcept = default;
  Command& operator=(Command&&) noexcept = default;
  // A command dropped unanswered answers ClientClosed (a second answer is ignored).
  ~Command() {
    if (reply) reply->answer(err(SignalingSendError{SignalingSendError::Kind::ClientClosed, {}}));
  }
  ClientMessage message;
  std::shared_ptr<ReplySlot> reply;
};

// State shared by the task, the handle and the event reader, each holding it through a shared_ptr,
// so it outlives whichever of them ends first.
class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  ClientCore(asio::any_io_executor s, SignalingConfig c, ServerUrl ws, TlsConfigPtr t,
             std::shared_ptr<const identity::DeviceIdentity> id, DeviceId own)
      : strand(s),
        cfg(std::move(c)),
        ws_url(std::move(ws)),
        tls(std::move(t)),
        identity(std::move(id)),
        own_id(own),
        wake(std::make_shared<WakeSignal>(s)),
        room(s),
        events_wake(s),
        done_wake(s) {}

  asio::any_io_executor strand;
  SignalingConfig cfg;
  ServerUrl ws_url;
  TlsConfigPtr tls;
  std::shared_ptr<const identity::DeviceIdentity> identity;
  DeviceId own_id;
  // Set by the handle's destructor, which then raises `wake`; without that the task would notice
  // it only when its current wait ends.
  std::atomic<bool> stop{false};
  // The one signal the task sleeps on: new commands, a finished login and the stop request raise
  // it. The connection is given a share of it as its listener.
  std::shared_ptr<WakeSignal> wake;

  // The command queue: at most 64 commands wait; senders beyond that wait for room.
  static constexpr std::size_t kCommandCapacity = 64;
  // Guards the queue, `commands_closed` and `room_waiters` together, so that a sender's checks and
  // its entry in the queue or the waiter count are one step.
  std::mutex commands_mutex;
  std::deque<Command> commands;
  bool commands_closed = false;
  // Senders suspended because the queue was full; close_commands() uses the count to decide how
  // often to wake them.
  std::size_t room_waiters = 0;
  WakeSignal room;

  // Guards `events`, `events_closed` and `events_reader`.
  std::mutex events_mutex;
  std::deque<SignalingEvent> events;
  bool events_closed = false;
  bool events_reader = true;
  WakeSignal events_wake;

  std::atomic<bool> done{false};
  std::string abnormal_end;  // written before `done`
  WakeSignal done_wake;

  void emit(SignalingEvent e) {
    {
      std::lock_guard lock(events_mutex);
      if (!events_reader) return;  // nobody listens: discarded
      events.push_back(std::move(e));
    }
    events_wake.wake();
  }
  void emit_status(SignalingStatus s) { emit(SignalingEvent(std::move(s))); }

  // Takes the oldest command, or nothing when the queue is empty. The place it frees is announced
  // after the mutex is released, so a woken sender does not run into the lock.
  std::optional<Command> take_command() {
    std::optional<Command> out;
    {
      std::lock_guard lock(commands_mutex);
      if (commands.empty()) return out;
      out.emplace(std::move(commands.front()));
      commands.pop_front();
    }
    room.wake();
    return out;
  }
  // After the task: no command is taken any more; queued ones and waiting senders learn it.
  void close_commands() {
    // The commands are moved out under the lock and answered outside it, so no slot's mutex is
    // taken while the queue's is held.
    std::deque<Command> left;
    std::size_t waiters = 0;
    {
      std::lock_guard lock(commands_mutex);
      commands_closed = true;
      left.swap(commands);
      waiters = room_waiters;
    }
    for (auto& c : left) c.reply->answer(send_error(SignalingSendError::Kind::ClientClosed));
    // One wake more than the waiters counted, so at least one is raised even when the count is
    // zero.
    for (std::size_t i = 0; i <= waiters; ++i) room.wake();
  }
  // While not connected every command is answered at once.
  void refuse_commands() {
    // The explicit answer comes before the command is destroyed, so the ClientClosed from its
    // destructor finds the slot filled and is ignored.
    while (auto c = take_command())
      c->reply->answer(send_error(SignalingSendError::Kind::NotConnected));
  }

  asio::awaitable<void> run();

 private:
  struct ConnectionEnd {
    std::optional<SignalingError> error;  // none: stop requested
  };
  asio::awaitable<ConnectionEnd> connected(std::shared_ptr<WsConnection> conn);
  std::optional<SignalingError> dispatch_server_frame(const std::string& text);
};

// Returns an error only for an AuthError, which ends the connection. Messages that cannot be
// parsed or come at the wrong time are logged and skipped, so they do not cost the session; the
// rest become events.
std::optional<SignalingError> ClientCore::dispatch_server_frame(const std::string& text) {
  auto env = parse_envelope(text);
  if (!env) {
    client_log().warn("mensagem do servidor ignorada erro={} bytes={}", env.error(), text.size());
    return std::nullopt;
  }
  auto& m = env->message;
  if (std::holds_alternative<AuthChallenge>(m) || std::holds_alternative<AuthOk>(m)) {
    client_log().warn("mensagem de autenticação fora de hora ignorada");
    return std::nullopt;
  }
  if (auto* e = std::get_if<AuthError>(&m)) return SignalingError::rejected(e->code);
  // Logs the size of the session description and not its text. Both log calls must precede the
  // move of the message into the event.
  if (auto* sdp = std::get_if<SignalSdp>(&m))
    client_log().debug("recebido id={} tipo={} sdp_type={} bytes={}", env->id.to_string(),
                       tag_of(m), debug_name(sdp->sdp_type), sdp->sdp.size());
  else
    client_log().debug("recebido id={} tipo={}", env->id.to_string(), tag_of(m));
  emit(SignalingEvent(std::move(m)));
  return std::nullopt;
}

// Serves one logged-in connection until it fails or a stop is requested. Each round takes frames
// and commands, checks the idle limit, pings when due and then sleeps until a wake or the nearer
// of the two timers.
asio::awaitable<ClientCore::ConnectionEnd> ClientCore::connected(
    std::shared_ptr<WsConnection> conn) {
  conn->set_listener(wake);
  auto now = Clock::now();
  auto next_ping = now + cfg.ping_interval;
  // The idle time counts from the start of this loop, so a server that sends nothing after the
  // login is noticed as well.
  auto last_rx = now;
  bool frames_first = true;
  for (;;) {
    // An empty ConnectionEnd tells run() to finish instead of reconnecting; the close is bounded
    // so that a silent peer cannot hold up the shutdown for long.
    if (stop) {
      co_await conn->close(cfg.close_bound);
      co_return ConnectionEnd{};
    }
    // No priority between the sources: take a few of each, starting with a different one
    // every round.
    frames_first = !frames_first;
    for (int pass = 0; pass < 2; ++pass) {
      // Picks the source for this pass. The flag is flipped before the first round, so that round
      // has it false: pass 0 takes commands and pass 1 frames; the next round does the reverse.
      if ((pass == 0) == frames_first) {
        // At most 16 per pass, so a flood from one source cannot keep the other, the stop check or
        // the timers waiting.
        for (int i = 0; i < 16; ++i) {
          auto f = conn->try_take();
          if (!f) break;
          // Set before the kind is examined: ignored binary frames and messages that fail to parse
          // also prove that the peer is alive.
          last_rx = Clock::now();
          switch (f->kind) {
            case WsFrame::Kind::Text:
              if (auto e = dispatch_server_frame(f->data)) co_return ConnectionEnd{std::move(e)};
              break;
            case WsFrame::Kind::Binary:
              client_log().debug("mensagem binária ignorada bytes={}", f->data.size());
              break;
            case WsFrame::Kind::Close:
              co_return ConnectionEnd{SignalingError::closed(f->close_code, std::move(f->data))};
            case WsFrame::Kind::End:
              co_return ConnectionEnd{SignalingError::closed(std::nullopt, {})};
            case WsFrame::Kind::Error:
              co_return ConnectionEnd{SignalingError::lost(std::move(f->data))};
            default:
              break;  // Ping (answered by the layer) and Pong: only the time counts
          }
        }
      } else {
        for (int i = 0; i < 16; ++i) {
          auto c = take_command();
          if (!c) break;
          const Uuid id = Uuid::random_v4();
          std::string text;
          // A message that cannot be serialised fails alone; its sender gets the reason and the
          // connection carries on.
          try {
            text = serialize_client_envelope(id, c->message);
          } catch (const std::exception& e) {
            c->reply->answer(send_error(SignalingSendError::Kind::SerializeFailed, e.what()));
            continue;
          }
          log_sent_message(id, c->message);
          // A failed write answers this command with the reason and ends the connection. Commands
          // still queued stay there until run() refuses them as NotConnected.
          if (auto e = co_await conn->send_text(std::move(text))) {
            c->reply->answer(send_error(SignalingSendError::Kind::SendFailed, *e));
            co_return ConnectionEnd{SignalingError::lost(*e)};
          }
          c->reply->answer(SendResult{});
        }
      }
    }
    now = Clock::now();
    // Tested before the ping. With the default 20 s and 60 s and a silent peer, pings go out at
    // about 20 s and 40 s, and at 60 s the connection ends without a third.
    if (now >= last_rx + cfg.idle_timeout)
      co_return ConnectionEnd{SignalingError{SignalingError::Kind::IdleTimeout, {}, {}, {}}};
    if (now >= next_ping) {
      if (auto e = co_await conn->send_ping()) co_return ConnectionEnd{SignalingError::lost(*e)};
      // Counted from the end of the write, so a slow ping is not followed at once by another.
      next_ping = Clock::now() + cfg.ping_interval;
    }
    co_await wake->wait_until(std::min(next_ping, last_rx + cfg.idle_timeout));
  }
}

// Each round makes a new connection, logs in, serves it, reports the failure and waits out the
// back-off. It ends on a stop request or on a login refusal with a known code, with Stopped as the
// last event in both cases.
asio::awaitable<void> ClientCore::run() {
  Backoff backoff{cfg.backoff_base, cfg.backoff_max, 0};
  for (;;) {
    emit_status(status(SignalingStatus::Kind::Connecting));
    auto conn = WsConnection::create(strand, tls);
    // Written by the login coroutine through a raw pointer into this frame, so the loop below must
    // not be left before it is filled, not even when stopping.
    std::optional<Result<void, SignalingError>> login;
    // The login runs beside this loop, which keeps answering commands and watching the stop
    // signal; stopping aborts the connection and waits for the login to give up.
    asio::co_spawn(
        strand,
        [](std::shared_ptr<ClientCore> self, std::shared_ptr<WsConnection> c,
           std::optional<Result<void, SignalingError>>* out) -> asio::awaitable<void> {
          auto r =
              co_await connect_and_authenticate(*c, self->ws_url, *self->identity, self->own_id,
                                                self->cfg.connect_timeout, self->cfg.auth_timeout);
          out->emplace(std::move(r));
          self->wake->wake();
        }(shared_from_this(), conn, &login),
        asio::detached);
    bool stopping = false;
    while (!login) {
      // `stopping` makes the abort happen once, though the loop may wake several times before the
      // login returns.
      if (stop && !stopping) {
        stopping = true;
        conn->abort();
      }
      refuse_commands();
      // No time limit is needed: the login sets its result and then raises this signal, and
      // commands and the stop request raise it too.
      co_await wake->wait_until(Clock::time_point::max());
    }
    // Leaves whatever the login returned, since its connection has been aborted.
    if (stopping) break;

    std::optional<SignalingError> failure;
    if (*login) {
      // Reset only after a successful login, so repeated login failures keep lengthening the delay
      // while a lost session starts again from the base.
      backoff.attempt = 0;
      client_log().info("sinalização conectada device_id={}", own_id.value);
      SignalingStatus up = status(SignalingStatus::Kind::Connected);
      up.device_id = own_id;
      emit_status(std::move(up));
      auto end = co_await connected(conn);
      conn->abort();
      if (!end.error) break;
      failure = std::move(end.error);
    } else {
      conn->abort();
      failure = std::move(login->error());
    }
    // Gives up this loop's share before the back-off, so it does not hold the dead connection
    // through the wait.
    conn.reset();

    client_log().warn("sinalização desconectada motivo={}", failure->debug());
    SignalingStatus disconnected = status(SignalingStatus::Kind::Disconnected);
    // Copied, not moved, because the refusal check below still reads `failure`.
    disconnected.error = *failure;
    emit_status(std::move(disconnected));
    // A refusal with the Unknown code falls through to the back-off and is tried again; other
    // codes end the task.
    if (failure->kind == SignalingError::Kind::AuthRejected &&
        failure->auth != AuthErrorCode::Unknown) {
      SignalingStatus stopped = status(SignalingStatus::Kind::Stopped);
      stopped.code = failure->auth;
      emit_status(std::move(stopped));
      // Returns directly, since leaving by `break` would emit a second Stopped without the code.
      co_return;
    }
    const Duration delay = next_backoff_delay(backoff);
    SignalingStatus reconnecting = status(SignalingStatus::Kind::Reconnecting);
    reconnecting.delay = delay;
    emit_status(std::move(reconnecting));
    const auto deadline = Clock::now() + delay;
    // Commands raise the same signal, so a wake need not mean the delay is over. Each is refused
    // and the wait resumes towards the same deadline, which keeps busy senders from shortening or
    // extending it.
    while (!stop && Clock::now() < deadline) {
      refuse_commands();
      co_await wake->wait_until(deadline);
    }
    if (stop) break;
  }
  client_log().info("cliente de sinalização encerrado");
  emit_status(status(SignalingStatus::Kind::Stopped));
}

// -- handle and events
// -----------------------------------------------------------------------------

SignalingEvents::~SignalingEvents() {
  std::lock_guard lock(core_->events_mutex);
  core_->events_reader = false;
  core_->events.clear();
}

// Looks at the queue before the closed flag, so events left when the task ended, such as the last
// Stopped, are still delivered. The mutex is released before each suspension.
asio::awaitable<std::optional<SignalingEvent>> SignalingEvents::next() {
  for (;;) {
    {
      std::lock_guard lock(core_->events_mutex);
      if (!core_->events.empty()) {
        SignalingEvent e = std::move(core_->events.front());
        core_->events.pop_front();
        co_return e;
      }
      if (core_->events_closed) co_return std::nullopt;
    }
    co_await core_->events_wake.wait_until(Clock::time_point::max());
  }
}

// Only signals; the task may still run for a while afterwards. Use shutdown() to wait for its end.
SignalingHandle::~SignalingHandle() {
  if (core_) {
    core_->stop = true;
    core_->wake->wake();
  }
}

// Queues the message, waiting for room if needed, then suspends until the slot is filled.
// AuthResponse is refused because the login sends it itself.
asio::awaitable<SendResult> SignalingHandle::send(ClientMessage message) {
  if (std::holds_alternative<AuthResponse>(message))
    co_return send_error(SignalingSendError::Kind::ReservedMessage);
  // Local copy, so nothing after a suspension reads the handle, which may be gone by then.
  auto core = core_;
  auto slot = std::make_shared<ReplySlot>(core->strand);
  for (;;) {
    {
      std::lock_guard lock(core->commands_mutex);
      if (core->commands_closed) co_return send_error(SignalingSendError::Kind::ClientClosed);
      if (core->commands.size() < ClientCore::kCommandCapacity) {
        // The message is moved only once there is room, so a retry after waiting still has it
        // intact.
        core->commands.push_back(Command{std::move(message), slot});
        break;
      }
      // Raised under the lock that saw the queue full: close_commands() either finds this sender
      // counted or has already set the flag it tests.
      ++core->room_waiters;
    }
    co_await core->room.wait_until(Clock::time_point::max());
    // Held to the end of the iteration. Room is not reserved for a woken sender, so the loop
    // checks the closed flag and the size again.
    std::lock_guard lock(core->commands_mutex);
    --core->room_waiters;
  }
  core->wake->wake();
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->value) co_return std::move(*slot->value);
    }
    co_await slot->wake.wait_until(Clock::time_point::max());
  }
}

asio::awaitable<void> SignalingHandle::shutdown(std::unique_ptr<SignalingHandle> handle) {
  // Taken before the handle is destroyed, because the wait below needs the shared state.
  auto core = handle->core_;
  handle.reset();  // raises the stop signal
  while (!core->done) co_await core->done_wake.wait_until(Clock::time_point::max());
  // Read after `done` was seen set, which orders it after the completion handler's write.
  if (!core->abnormal_end.empty())
    client_log().warn("tarefa de sinalização terminou com erro: {}", core->abnormal_end);
}

// Checks the identity and the address and builds the TLS configuration before anything is started,
// so an error leaves no task behind.
Result<SignalingClient, SignalingStartError> spawn_signaling_client(
    asio::any_io_executor executor, SignalingConfig config,
    std::shared_ptr<const identity::DeviceIdentity> identity) {
  if (!identity || !identity->device_id)
    return err(SignalingStartError{SignalingStartError::Kind::NotRegistered, {}, {}});
  // Copied out first, because `identity` is moved into the core below.
  const DeviceId own = *identity->device_id;
  auto ws = websocket_url(config.server_url);
  if (!ws) return err(SignalingStartError{SignalingStartError::Kind::Url, ws.error(), {}});
  TlsConfigPtr tls;
  if (config.server_url.scheme == "https") {
    auto t = build_tls_client_config();
    if (!t) return err(SignalingStartError{SignalingStartError::Kind::Tls, {}, t.error()});
    tls = std::move(*t);
  } else {
    client_log().warn("sinalização sem TLS (somente desenvolvimento)");
  }
  auto strand = asio::make_strand(executor);
  auto core = std::make_shared<ClientCore>(strand, std::move(config), std::move(*ws),
                                           std::move(tls), std::move(identity), own);
  // The captured pointer keeps the core alive for run(), which is a member coroutine holding only
  // `this`, even if handle and events are both gone.
  asio::co_spawn(strand, core->run(), [core](std::exception_ptr ep) {
    // Keeps an exception's text for shutdown() to log; the steps below run in either case, so
    // waiting senders and the reader are released.
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        core->abnormal_end = e.what();
      } catch (...) {
        core->abnormal_end = "exceção desconhecida";
      }
    }
    // Commands still queued, and senders waiting for room, learn that the client is gone.
    core->close_commands();
    {
      std::lock_guard lock(core->events_mutex);
      core->events_closed = true;
    }
    core->events_wake.wake();
    // Set last, after both queues are closed, so a caller returning from shutdown() finds nothing
    // still open.
    core->done = true;
    core->done_wake.wake();
  });
  SignalingClient out;
  out.handle = std::make_unique<SignalingHandle>(core);
  out.events = std::make_unique<SignalingEvents>(core);
  return out;
}

}  // namespace ondix::signaling
