/*
 * Streams test video over one WebRTC connection, driven by three command coroutines: one creates
 * the connection and returns the offer, the next applies the answer and starts the video, the last
 * ends the test. They share a single optional session behind an asynchronous lock, so an answer is
 * rejected until a start has stored its session. Two detached tasks do the rest: one turns
 * connection events into a watched boolean, the other waits for it to become true, then moves
 * frames from the video thread to the connection. Shared atomic flags tell the sender and the
 * video thread to stop.
 */
#include "app/poc/poc.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/host/video_thread.h"
#include "core/base/log.h"
#include "core/host/host_peer.h"

namespace ondix::app {

namespace asio = boost::asio;
using host::Fonte;

namespace {

spdlog::logger& logger() {
  static auto& l = log::get("ondix_viewer::poc");
  return l;
}

}  // namespace

template <>
struct ArgDecoder<Fonte> {
  // An empty result means success and a text is the error. Non-strings and names that parse_fonte
  // rejects fall through to the same message, leaving `out` untouched.
  static Decoded decode(const Json& v, Fonte& out) {
    if (v.is_string())
      if (auto f = host::parse_fonte(v.get<std::string>())) {
        out = *f;
        return std::nullopt;
      }
    return "unknown variant " + json_kind(v) + ", expected `padrao` or `tela`";
  }
};

// One live test connection.
struct PocSession {
  std::shared_ptr<ondix::host::HostSession> conexao;
  std::shared_ptr<rt::Watch<bool>> conectado;
  // Shared with the sender task, which may outlive this struct: the flag still reaches it after
  // the session is moved or destroyed.
  std::shared_ptr<std::atomic<bool>> parar = std::make_shared<std::atomic<bool>>(false);
  // The video thread's stop flag, once the video runs.
  std::shared_ptr<std::atomic<bool>> video_stop;
  Fonte fonte = Fonte::padrao;
};

struct PocState::Inner {
  explicit Inner(asio::any_io_executor ex) : lock(ex, 1) {}
  // A one-slot queue as an asynchronous mutex: holding the slot is holding the lock.
  rt::Queue<bool> lock;
  // Empty while no test is stored. The commands touch it only while holding `lock`.
  std::optional<PocSession> session;
};

namespace {

// Scope guard for the lock: take() fills the slot, suspending the coroutine instead of blocking
// its thread while the slot is occupied, and the destructor empties it. Its own share of Inner
// keeps the queue alive until the release.
class Held {
 public:
  static rt::Task<Held> take(std::shared_ptr<PocState::Inner> inner) {
    co_await inner->lock.async_send(rt::error_code{}, true, asio::as_tuple(asio::use_awaitable));
    co_return Held(std::move(inner));
  }
  // The moved-from guard is left null, so the slot is freed once, by the last owner.
  Held(Held&& o) noexcept : inner_(std::move(o.inner_)) {}
  ~Held() {
    // A destructor cannot await, so the slot is emptied with the non-suspending receive.
    if (inner_) inner_->lock.try_receive([](rt::error_code, bool) {});
  }
  PocState::Inner& operator*() { return *inner_; }
  PocState::Inner* operator->() { return inner_.get(); }

 private:
  explicit Held(std::shared_ptr<PocState::Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<PocState::Inner> inner_;
};

// Stop signal, video stop, close; a failed close is only logged.
rt::Task<void> poc_end_test(PocSession s) {
  // The flags are set before the await, so the sender and the video thread can wind down while the
  // connection closes.
  s.parar->store(true);
  if (s.video_stop) s.video_stop->store(true);
  auto r = co_await s.conexao->close();
  if (!r) logger().warn("falha ao fechar conexão error={}", r.error().text());
}

// Mirrors the connection state into `conectado` until the queue ends.
rt::Task<void> poc_events(std::shared_ptr<ondix::host::HostEventQueue> events,
                          std::shared_ptr<rt::Watch<bool>> conectado) {
  // Indexed by the state's numeric value, so the order must match HostConnectionState.
  static constexpr const char* kNames[] = {"connecting", "connected", "disconnected", "failed",
                                           "closed"};
  for (;;) {
    auto e = co_await rt::receive(*events);
    if (!e) break;
    if (auto* s = std::get_if<ondix::host::ev::ConnectionState>(&*e)) {
      logger().info("estado da conexão state={}", kNames[static_cast<int>(s->state)]);
      conectado->send(s->state == ondix::host::HostConnectionState::Connected);
      if (s->state == ondix::host::HostConnectionState::Closed) break;
    }
  }
  // Ends the wait of a sender that never saw the connection come up.
  conectado->close();
}

rt::Task<void> poc_sender_task(std::shared_ptr<ondix::host::HostSession> conexao,
                               std::shared_ptr<rt::Watch<bool>> conectado,
                               std::shared_ptr<std::atomic<bool>> parar, host::FrameReceiver frames,
                               host::VideoControl control,
                               std::shared_ptr<std::atomic<bool>> video_stop) {
  auto watch = conectado->subscribe();
  // Reads the current value first, so a connection that came up before this task began is not
  // missed.
  bool up = watch.borrow_and_mark();
  while (!up) {
    auto v = co_await watch.changed();
    if (!v) co_return;  // the connection went away before it ever connected
    up = *v;
  }
  logger().info("conectado; enviando vídeo");
  auto next_key = std::chrono::steady_clock::now();
  while (!parar->load()) {
    auto frame = co_await frames.receive();
    if (!frame) break;
    // Checked again because a stop may have arrived while the task was suspended waiting for the
    // frame.
    if (parar->load()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_key) {
      // A key frame right after the connection comes up and every 2 seconds after that.
      control->keyframe_request.store(true);
      // Counted from the frame that made the request: if that frame came at 0.1 s, the next
      // request goes with the first frame at or after 2.1 s.
      next_key = now + std::chrono::seconds(2);
    }
    const auto step = conexao->advance_video_clock(frame->captured_at);
    auto r = conexao->write_video_frame(*frame->data, step.ticks);
    // A failed write costs only this frame; the loop goes on.
    if (!r) logger().warn("falha ao enviar amostra error={}", r.error().text());
  }
  // Reached when a stop is requested or the frames run out, so the video thread does not keep
  // running without its sender.
  video_stop->store(true);
  logger().info("envio de vídeo encerrado");
}

std::string error_text(const ondix::host::HostSessionError& e) {
  // The stack's own text, without the family prefix: the page shows it as the status detail.
  return e.kind == ondix::host::HostSessionError::Kind::WebRtc ? e.detail : e.text();
}

rt::Task<Outcome> poc_iniciar(Call call, std::shared_ptr<PocState> state) {
  auto fonte = call.arg<Fonte>("fonte");
  if (!fonte) co_return fonte.outcome();
  auto inner = state->inner;
  {
    // The lock covers only the removal of the old test. It is released before the connection is
    // built, so other commands can run during that time.
    auto held = co_await Held::take(inner);
    if (held->session) {
      auto old = std::move(*held->session);
      // Moving the value out leaves the optional engaged; without the reset, later commands would
      // find an emptied session.
      held->session.reset();
      co_await poc_end_test(std::move(old));
    }
  }
  auto ex = co_await asio::this_coro::executor;
  ondix::host::HostPeerOptions options;
  options.test_page = true;
  auto created = co_await ondix::host::create_host_peer_connection(ex, std::move(options));
  if (!created) co_return reject_text(error_text(created.error()));
  auto offer = co_await created->session->create_offer();
  // The session is not stored yet, so no other command could close it.
  if (!offer) {
    (void)co_await created->session->close();
    co_return reject_text(error_text(offer.error()));
  }
  PocSession s;
  s.conexao = created->session;
  s.conectado = std::make_shared<rt::Watch<bool>>(ex, false);
  s.fonte = *fonte;
  asio::co_spawn(ex, poc_events(created->events, s.conectado), asio::detached);
  {
    auto held = co_await Held::take(inner);
    // A concurrent start that finished first is replaced.
    held->session = std::move(s);
  }
  co_return Outcome::ok(Json{{"type", "offer"}, {"sdp", *offer}});
}

rt::Task<Outcome> poc_resposta(Call call, std::shared_ptr<PocState> state) {
  auto resposta = call.arg<Json>("resposta");
  if (!resposta) co_return resposta.outcome();
  // Held until the command returns, across every await below, so a concurrent stop or start cannot
  // invalidate the reference `s`.
  auto held = co_await Held::take(state->inner);
  if (!held->session) co_return reject_text("sessão não iniciada");
  auto& s = *held->session;
  const Json* sdp =
      resposta->is_object() && resposta->contains("sdp") ? &(*resposta)["sdp"] : nullptr;
  if (!sdp || !sdp->is_string()) co_return reject_text("resposta sem SDP");
  auto applied = co_await s.conexao->set_answer(sdp->get<std::string>());
  if (!applied) co_return reject_text(error_text(applied.error()));
  // Checked only after the answer is applied, because the answer settles which codec is used.
  if (!s.conexao->video_binding()) co_return reject_text("codec não negociado");

  auto ex = co_await asio::this_coro::executor;
  auto control = host::new_video_control(ex, true, 30);
  // Named, not a default argument: g++ 12 copies a temporary of a co_await expression bitwise
  // into the coroutine, leaving the source's strings pointing into this frame.
  host::VideoSourceDeps deps;
  auto started =
      co_await host::start_video_thread(ex, s.fonte, std::nullopt, control, std::move(deps));
  if (!started.started) co_return reject_text(started.error);
  auto& video = *started.started;
  // Stored so that a stop command or the state's destructor can reach the video thread.
  s.video_stop = video.stop;
  const auto info = host::serialize_encoder_info(video.info);
  asio::co_spawn(ex,
                 poc_sender_task(s.conexao, s.conectado, s.parar, std::move(video.frames), control,
                                 video.stop),
                 asio::detached);
  co_return Outcome::ok(Json::parse(info.dump()));
}

// Succeeds even when no test is running. The lock stays held during the close, so a following
// start waits for it to finish.
rt::Task<Outcome> poc_parar(Call, std::shared_ptr<PocState> state) {
  auto held = co_await Held::take(state->inner);
  if (held->session) {
    auto s = std::move(*held->session);
    held->session.reset();
    co_await poc_end_test(std::move(s));
  }
  co_return Outcome::ok();
}

}  // namespace

PocState::PocState(asio::any_io_executor ex) : inner(std::make_shared<Inner>(ex)) {}

// Cannot await a close, so it sets the flags and drops its share of the connection. No lock is
// needed: each running command holds a share of the state, so none is active here.
PocState::~PocState() {
  if (inner->session) {
    inner->session->parar->store(true);
    if (inner->session->video_stop) inner->session->video_stop->store(true);
    // Releasing the connection tears its pipeline down.
    inner->session.reset();
  }
}

void register_poc(CommandRegistry& registry, PocDeps deps) {
  // Owned jointly by the three registered bodies and by any command still running.
  auto state = std::make_shared<PocState>(std::move(deps.executor));
  registry.add_async("poc_iniciar", [state](Call c) { return poc_iniciar(std::move(c), state); });
  registry.add_async("poc_resposta", [state](Call c) { return poc_resposta(std::move(c), state); });
  registry.add_async("poc_parar", [state](Call c) { return poc_parar(std::move(c), state); });
}

}  // namespace ondix::app
