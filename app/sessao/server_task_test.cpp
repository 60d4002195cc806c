#include "app/sessao/server_task.h"
#include "app/sessao/commands.h"
#include "app/sessao/fakes.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

namespace ondix::app::sessao {
namespace {

using namespace std::chrono_literals;
using Status = signaling::SignalingStatus;
using Kind = RegistrationFailure::Kind;

Status status(Status::Kind k) {
  Status s{};
  s.kind = k;
  return s;
}

// A client that, once armed, hands out `left` "connected" events as fast as they are taken.
struct Burst {
  std::mutex m;
  std::condition_variable cv;
  int left = 0;
  int served = 0;
  bool take() {
    {
      std::lock_guard lock(m);
      if (left == 0) return false;
      --left;
      ++served;
    }
    cv.notify_all();
    return true;
  }
  bool wait_served(int n) {
    return fake::wait_until(m, cv, [&] { return served >= n; });
  }
};

class FakeEvents final : public SignalingEventSource {
 public:
  FakeEvents(std::shared_ptr<rt::Queue<signaling::SignalingEvent>> q, std::shared_ptr<Burst> burst)
      : q_(std::move(q)), burst_(std::move(burst)) {}
  rt::Task<std::optional<signaling::SignalingEvent>> next() override {
    if (burst_ && burst_->take()) co_return status(Status::Kind::Connected);
    co_return co_await rt::receive(*q_);
  }

 private:
  std::shared_ptr<rt::Queue<signaling::SignalingEvent>> q_;
  std::shared_ptr<Burst> burst_;
};

// Records each send, then holds it until the gate is opened (closed).
class GatedLink final : public SignalingLink {
 public:
  GatedLink(std::shared_ptr<fake::RecordingLink> record, std::shared_ptr<rt::Notify> gate)
      : record_(std::move(record)), gate_(std::move(gate)) {}
  rt::Task<std::optional<std::string>> send(ClientMessage message) override {
    auto r = co_await record_->send(std::move(message));
    co_await gate_->notified();
    co_return r;
  }

 private:
  std::shared_ptr<fake::RecordingLink> record_;
  std::shared_ptr<rt::Notify> gate_;
};

class FakeBackend final : public ServerBackend {
 public:
  explicit FakeBackend(boost::asio::any_io_executor ex) : ex_(ex) {}
  std::optional<std::string> url_error;
  std::optional<identity::DeviceId> stored_id;
  std::deque<std::optional<RegistrationFailure>> registrations;  // empty: success
  std::deque<std::optional<RegistrationFailure>> reregistrations;
  std::atomic<int> loads{0}, replaced{0}, reregistered{0};
  std::shared_ptr<rt::Queue<signaling::SignalingEvent>> events;
  std::shared_ptr<fake::RecordingLink> link;
  std::shared_ptr<Burst> burst;      // the first client's burst, when set
  std::shared_ptr<rt::Notify> gate;  // holds every send of the clients until closed
  std::mutex m;
  std::condition_variable cv;
  int spawned = 0;

  std::optional<std::string> check_server_url() override { return url_error; }
  rt::Task<std::variant<identity::DeviceIdentity, std::string>> load_identity(
      bool replace) override {
    ++loads;
    replaced += replace;
    if (replace) stored_id.reset();  // a new key has no ID
    std::vector<std::uint8_t> seed(32, 7);
    co_return identity::DeviceIdentity{stored_id, "Sala",
                                       std::move(*identity::SigningKey::from_seed(seed))};
  }
  rt::Task<std::optional<RegistrationFailure>> register_device(
      identity::DeviceIdentity& id) override {
    std::optional<RegistrationFailure> r;
    if (!registrations.empty()) {
      r = registrations.front();
      registrations.pop_front();
    }
    if (!r) id.device_id = stored_id = identity::DeviceId{123456789};
    co_return r;
  }
  rt::Task<std::optional<RegistrationFailure>> reregister_device(
      identity::DeviceIdentity& id) override {
    ++reregistered;
    // As the real one: the stored ID is forgotten first, and comes back on success.
    stored_id.reset();
    id.device_id.reset();
    std::optional<RegistrationFailure> r;
    if (!reregistrations.empty()) {
      r = reregistrations.front();
      reregistrations.pop_front();
    }
    if (!r) id.device_id = stored_id = identity::DeviceId{123456789};
    co_return r;
  }
  std::variant<SignalingSession, std::string> spawn_signaling(
      std::shared_ptr<const identity::DeviceIdentity>) override {
    SignalingSession s;
    {
      std::lock_guard lock(m);
      events = std::make_shared<rt::Queue<signaling::SignalingEvent>>(ex_, 64);
      link = std::make_shared<fake::RecordingLink>();
      s.link = link;
      if (gate) s.link = std::make_shared<GatedLink>(link, gate);
      s.events = std::make_unique<FakeEvents>(events, spawned == 0 ? burst : nullptr);
      ++spawned;
    }
    cv.notify_all();
    return s;
  }
  bool wait_spawned(int n) {
    return fake::wait_until(m, cv, [&] { return spawned >= n; });
  }
  void push(signaling::SignalingEvent e) {
    std::lock_guard lock(m);
    ASSERT_TRUE(events->try_send(boost::system::error_code{}, std::move(e)));
  }

 private:
  boost::asio::any_io_executor ex_;
};

// One application with a fake backend on its own runtime.
struct Harness {
  Harness() {
    clock = std::make_shared<fake::ManualClock>(runtime.executor(), 1000);
    backend = std::make_shared<FakeBackend>(runtime.executor());
    AppDeps deps;
    deps.executor = runtime.executor();
    deps.blocking = &runtime.blocking_pool();
    deps.ui = ui;
    deps.clock = clock;
    app = AppState::create(std::move(deps));
  }
  ~Harness() {
    runtime.stop();
    runtime.join();
  }
  void start() {
    boost::asio::co_spawn(runtime.executor(), run_server_task(app, backend), boost::asio::detached);
  }
  bool wait_status(const std::string& text) {
    return ui->wait_event("ox:servidor", [&](const Json& j) { return j.dump() == text; });
  }
  // Lets the runtime's one thread run what was queued before this call (a few hops deep).
  void settle() {
    for (int i = 0; i < 4; ++i) {
      std::promise<void> ran;
      auto done = ran.get_future();
      boost::asio::post(runtime.executor(), [&ran] { ran.set_value(); });
      ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    }
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> v;
    for (const auto& j : ui->events("ox:servidor")) v.push_back(j.dump());
    return v;
  }

  rt::Runtime runtime{1, 1};
  std::shared_ptr<fake::RecordingUiShell> ui = std::make_shared<fake::RecordingUiShell>();
  std::shared_ptr<fake::ManualClock> clock;
  std::shared_ptr<FakeBackend> backend;
  std::shared_ptr<AppState> app;
};

class ServerTaskTest : public ::testing::Test, public Harness {};

TEST_F(ServerTaskTest, InvalidUrlEndsTheTask) {
  backend->url_error = "URL inválida";
  start();
  ASSERT_TRUE(wait_status(R"({"erro":{"tipo":"inacessivel"},"fase":"offline"})"));
  retry_now(*app);
  EXPECT_EQ(backend->loads, 0);
}

TEST_F(ServerTaskTest, FirstStartRegistersThenConnects) {
  start();
  ASSERT_TRUE(backend->wait_spawned(1));
  backend->push(status(Status::Kind::Connecting));
  backend->push(status(Status::Kind::Connected));
  ASSERT_TRUE(wait_status(R"({"fase":"online"})"));
  EXPECT_EQ(statuses(),
            (std::vector<std::string>{R"({"fase":"registrando"})", R"({"fase":"conectando"})",
                                      R"({"fase":"online"})"}));
  // The identity is announced before "conectando".
  auto calls = ui->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[1].event, "ox:identidade");
  EXPECT_EQ(calls[1].payload.dump(), R"({"deviceId":123456789,"nome":"Sala"})");
  EXPECT_EQ(calls[2].payload.dump(), R"({"fase":"conectando"})");
  EXPECT_EQ(own_device_id(*app), identity::DeviceId{123456789});
  EXPECT_TRUE(app->signaling_client());
  // A reconnect after having been online shows "reconectando" with the next attempt's time.
  Status r = status(Status::Kind::Reconnecting);
  r.delay = 1500ms;
  backend->push(r);
  ASSERT_TRUE(wait_status(
      R"({"erro":{"tipo":"inacessivel"},"fase":"reconectando","proximaTentativa":2500})"));
}

TEST(ServerTask, RegistrationFailuresMapToStatusAndRetry) {
  struct Row {
    RegistrationFailure failure;
    std::string status;  // proximaTentativa 6000 means an automatic retry after 5 s
  };
  const Row rows[] = {
      {{Kind::Refused, 429, "rate_limited", "x"},
       R"({"erro":{"codigo":"rate_limited","tipo":"registro"},"fase":"offline","proximaTentativa":6000})"},
      {{Kind::Refused, 503, "invalid_request", "x"},
       R"({"erro":{"codigo":"invalid_request","tipo":"registro"},"fase":"offline","proximaTentativa":6000})"},
      {{Kind::Refused, 400, "invalid_request", "x"},
       R"({"erro":{"codigo":"invalid_request","tipo":"registro"},"fase":"offline"})"},
      {{Kind::UnexpectedResponse, 503, "", "x"},
       R"({"erro":{"codigo":"unknown","tipo":"registro"},"fase":"offline","proximaTentativa":6000})"},
      // An unreadable body is retried whatever the status (a proxy's error page).
      {{Kind::UnexpectedResponse, 404, "", "x"},
       R"({"erro":{"codigo":"unknown","tipo":"registro"},"fase":"offline","proximaTentativa":6000})"},
      {{Kind::UnexpectedResponse, 409, "", "x"},
       R"({"erro":{"codigo":"unknown","tipo":"registro"},"fase":"offline","proximaTentativa":6000})"},
      {{Kind::Network, 0, "", "x"},
       R"({"erro":{"tipo":"inacessivel"},"fase":"offline","proximaTentativa":6000})"},
      {{Kind::Other, 0, "", "x"}, R"({"erro":{"tipo":"inacessivel"},"fase":"offline"})"},
  };
  for (const auto& r : rows) {
    Harness h;
    h.backend->registrations.assign({r.failure});
    h.start();
    ASSERT_TRUE(h.wait_status(r.status)) << r.status;
    // Both kinds of wait end on ox_tentar_novamente; the next attempt succeeds.
    retry_now(*h.app);
    ASSERT_TRUE(h.backend->wait_spawned(1)) << r.status;
    EXPECT_EQ(h.backend->loads, 2) << r.status;
  }
}

TEST_F(ServerTaskTest, BackOffDoublesUpToFiveMinutes) {
  RegistrationFailure net{Kind::Network, 0, "", "rede"};
  backend->registrations.assign(9, net);
  start();
  std::vector<std::int64_t> waits;
  for (std::size_t i = 1; i <= 9; ++i) {
    ASSERT_TRUE(clock->wait_timers(i)) << i << " " << ::testing::PrintToString(statuses());
    waits.push_back(clock->delays().back().count() / 1000);
    if (i == 3)
      retry_now(*app);  // ends this wait at once; the next one is still doubled
    else
      clock->advance(clock->delays().back());
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
  ASSERT_TRUE(backend->wait_spawned(1));
}

TEST_F(ServerTaskTest, AnUnreadableConflictBacksOffAndOnlyAWellFormedOneReplacesTheKey) {
  // Re-registration after unknown_device: a 409 with an unreadable body, twice (the recovery
  // and the registration that follows it), then the well-formed "already registered" answer.
  backend->stored_id = identity::DeviceId{123456789};
  RegistrationFailure unreadable{Kind::UnexpectedResponse, 409, "", "resposta inesperada"};
  backend->reregistrations.assign({unreadable});
  backend->registrations.assign(
      {unreadable, RegistrationFailure{Kind::KeyAlreadyRegistered, 409, "", ""}});
  start();
  ASSERT_TRUE(backend->wait_spawned(1));
  Status stopped = status(Status::Kind::Stopped);
  stopped.code = AuthErrorCode::UnknownDevice;
  backend->push(stopped);
  ASSERT_TRUE(wait_status(
      R"({"erro":{"codigo":"unknown_device","tipo":"autenticacao"},"fase":"offline"})"));
  retry_now(*app);
  // The unreadable answer waits out the back-off with the key kept.
  ASSERT_TRUE(wait_status(
      R"({"erro":{"codigo":"unknown","tipo":"registro"},"fase":"offline","proximaTentativa":6000})"));
  ASSERT_TRUE(clock->wait_timers(1));
  EXPECT_EQ(backend->reregistered, 1);
  EXPECT_EQ(backend->replaced, 0);
  EXPECT_EQ(clock->delays().back(), 5000ms);
  clock->advance(5000ms);
  // The well-formed answer replaces the key; the registration that follows succeeds.
  ASSERT_TRUE(backend->wait_spawned(2));
  EXPECT_EQ(backend->replaced, 1);
  EXPECT_EQ(clock->delays().size(), 1u);
}

TEST_F(ServerTaskTest, AFullInputQueueLosesNoRetry) {
  backend->stored_id = identity::DeviceId{123456789};
  backend->gate = std::make_shared<rt::Notify>(runtime.executor());
  backend->burst = std::make_shared<Burst>();
  start();
  ASSERT_TRUE(backend->wait_spawned(1));
  // The task hangs on the service's send while delivering this message ...
  SessionId sid;
  sid.bytes[0] = 1;
  backend->push(
      signaling::ServerMessage{signaling::SessionPending{sid, identity::DeviceId{987654321}}});
  ASSERT_TRUE(backend->link->wait_sent(1));
  // ... while the client bursts: 64 events fill the task's queue and one more waits for room.
  {
    std::lock_guard lock(backend->burst->m);
    backend->burst->left = 129;
  }
  backend->push(status(Status::Kind::Connected));
  ASSERT_TRUE(backend->burst->wait_served(64));
  settle();
  retry_now(*app);
  settle();
  backend->gate->close();
  // The retry arrived while the queue was full: it still starts the task over.
  ASSERT_TRUE(backend->wait_spawned(2));
  // And the next one is not swallowed either.
  backend->push(status(Status::Kind::Stopped));
  ASSERT_TRUE(wait_status(R"({"fase":"offline"})"));
  retry_now(*app);
  ASSERT_TRUE(backend->wait_spawned(3));
}

TEST_F(ServerTaskTest, LoginRefusalWaitsThenReregistersAfterUnknownDevice) {
  backend->stored_id = identity::DeviceId{123456789};
  start();
  ASSERT_TRUE(backend->wait_spawned(1));
  // No "registrando"; "conectando" is the initial status, so it is not emitted again.
  EXPECT_TRUE(statuses().empty());
  Status stopped = status(Status::Kind::Stopped);
  stopped.code = AuthErrorCode::UnknownDevice;
  backend->push(stopped);
  ASSERT_TRUE(wait_status(
      R"({"erro":{"codigo":"unknown_device","tipo":"autenticacao"},"fase":"offline"})"));
  EXPECT_FALSE(app->signaling_client());
  EXPECT_EQ(backend->reregistered, 0);
  retry_now(*app);
  ASSERT_TRUE(backend->wait_spawned(2));
  EXPECT_EQ(backend->reregistered, 1);
  // A stop without a code, then the event queue ending: offline, then a restart at once.
  backend->push(status(Status::Kind::Stopped));
  ASSERT_TRUE(wait_status(R"({"fase":"offline"})"));
  retry_now(*app);
  ASSERT_TRUE(backend->wait_spawned(3));
  EXPECT_EQ(backend->reregistered, 1);
}

TEST_F(ServerTaskTest, ServerMessagesReachTheStateMachine) {
  backend->stored_id = identity::DeviceId{123456789};
  start();
  ASSERT_TRUE(backend->wait_spawned(1));
  backend->push(status(Status::Kind::Connected));
  ASSERT_TRUE(wait_status(R"({"fase":"online"})"));
  SessionId sid;
  sid.bytes[0] = 1;
  backend->push(
      signaling::ServerMessage{signaling::SessionPending{sid, identity::DeviceId{987654321}}});
  // No call: the service is told to cancel, through the runner's send.
  ASSERT_TRUE(backend->link->wait_sent(1));
  auto sent = backend->link->sent();
  auto* end = std::get_if<signaling::SessionEnd>(&sent[0]);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->reason, EndReason::Cancelled);
}

}  // namespace
}  // namespace ondix::app::sessao
