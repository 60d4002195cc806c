/*
 * Runs AppState with its real runtime and recording fakes, to check what happens to effects once a
 * step has queued them. Steps change the state and fill an Outbox on the calling thread, and the
 * effects then run on the runtime, so tests wait for the runner to be idle or for a fake to record
 * enough before they look. Order is the main concern: effects must follow the order of the steps,
 * one that cannot be delivered must not stop the next, and lockout saves must not overlap. The
 * choice of the fixed password verifier is tested on the same fixture.
 */
#include "app/sessao/commands.h"
#include "app/sessao/fakes.h"
#include "app/sessao/step_test_util.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <thread>

namespace ondix::app::sessao {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The members are declared so that the runtime is built first and destroyed last, after the
// application and fakes that its threads use. The manual clock starts at 5000, a value tests can
// look for in recorded times.
struct Runner {
  Runner() {
    AppDeps deps;
    deps.executor = runtime.executor();
    deps.blocking = &runtime.blocking_pool();
    deps.ui = ui;
    deps.files = files;
    deps.recents = recents;
    deps.clock = std::make_shared<fake::ManualClock>(runtime.executor(), 5000);
    app = AppState::create(std::move(deps));
  }
  // The threads are stopped and joined before any member is destroyed, so no effect is still
  // running on a fake that is going away.
  ~Runner() {
    runtime.stop();
    runtime.join();
  }
  // Starts the task on the runtime and blocks the test thread for its result. An exception thrown
  // by the task comes out of get() in the test.
  template <class T>
  T wait(rt::Task<T> t) {
    auto f = boost::asio::co_spawn(runtime.executor(), std::move(t), boost::asio::use_future);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
  // Needed before reading what a fake recorded, since step() may return while its effects are
  // still waiting to run. The assertion leaves only this function, so the calling test goes on
  // after a timeout.
  void idle() {
    auto f =
        boost::asio::co_spawn(runtime.executor(), app->effects_idle(), boost::asio::use_future);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  }
  rt::Runtime runtime{2, 1};
  std::shared_ptr<fake::RecordingUiShell> ui = std::make_shared<fake::RecordingUiShell>();
  std::shared_ptr<fake::RecordingFiles> files = std::make_shared<fake::RecordingFiles>();
  std::shared_ptr<fake::RecordingRecents> recents = std::make_shared<fake::RecordingRecents>();
  std::shared_ptr<AppState> app;
};

TEST(SessaoEffectRunner, MessagesWithoutAClientAreLostButTheRunnerGoesOn) {
  Runner r;
  // The two session ends have no client to carry them and are dropped; the lockout event queued
  // behind them must still reach the UI, which is why exactly one call is expected.
  r.app->step([](SessionState&, StepEnv&, Outbox& out) {
    queue_session_end(out, S, EndReason::Cancelled);
    queue_session_end(out, S2, EndReason::Cancelled);
    emit_lockout_event(out, AvisoBloqueio{600});
  });
  r.idle();
  auto calls = r.ui->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].event, "ox:bloqueio");
  // With a client held, the messages leave in order.
  auto link = std::make_shared<fake::RecordingLink>();
  r.app->store_signaling_client(link);
  r.app->step([](SessionState&, StepEnv&, Outbox& out) {
    queue_session_end(out, S, EndReason::Cancelled);
    queue_session_end(out, S2, EndReason::Timeout);
  });
  ASSERT_TRUE(link->wait_sent(2));
  // The lost messages are not sent again when a client appears. The second message here has the
  // reason Timeout, while the lost one for S2 had Cancelled, so this is the new pair.
  auto sent = link->sent();
  EXPECT_EQ(std::get<signaling::SessionEnd>(sent[0]).session_id, S);
  EXPECT_EQ(std::get<signaling::SessionEnd>(sent[1]).reason, EndReason::Timeout);
}

TEST(SessaoEffectRunner, StepsEffectsRunInLockOrderAndSessionEventsOpenFileSessions) {
  Runner r;
  // Many steps from several threads: each one's events stay together and in step order.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        r.app->step([&](SessionState& s, StepEnv&, Outbox& out) {
          // Changed inside the step, so the counter numbers the steps in the order they ran,
          // whichever thread they came from.
          s.status.proxima_tentativa = s.status.proxima_tentativa.value_or(0) + 1;
          emit_server_event(out, s.status);
          SessionEvent e;
          e.tipo = SessionEvent::Tipo::Conexao;
          e.sessao.session_id = sid(static_cast<std::uint8_t>(t));
          emit_session_event(out, e);
        });
    });
  for (auto& th : threads) th.join();
  r.idle();
  auto calls = r.ui->calls();
  // Four threads with 50 steps each make 200 steps, and each step queues two UI events.
  ASSERT_EQ(calls.size(), 400u);
  // Each pair must come from a single step. The counter at index i is i / 2 + 1, so index 0
  // carries 1 and index 398 carries 200; events mixed between steps, or steps out of order, would
  // break this.
  for (std::size_t i = 0; i < calls.size(); i += 2) {
    EXPECT_EQ(calls[i].event, "ox:servidor");
    EXPECT_EQ(calls[i].payload["proximaTentativa"], i / 2 + 1);
    EXPECT_EQ(calls[i + 1].event, "ox:sessao");
  }
  // Every session event also goes to the file sessions and to the recent list, once per step, and
  // the recent entries carry the clock's fixed time.
  EXPECT_EQ(r.files->opened_events().size(), 200u);
  EXPECT_EQ(r.recents->all().size(), 200u);
  EXPECT_EQ(r.recents->all()[0].second, 5000u);
}

TEST(SessaoEffectRunner, IndicatorAndHostSignals) {
  Runner r;
  auto sink = std::make_shared<fake::RecordingHostSink>();
  auto closed = std::make_shared<fake::RecordingHostSink>();
  // A signal for a sink that is already closed must be passed over without holding up the effects
  // queued after it.
  closed->closed = true;
  r.app->step([&](SessionState&, StepEnv&, Outbox& out) {
    out.push_back(SetIndicator{true});
    out.push_back(HostSignalEffect{closed, {HostSignal::Kind::Stop, {}, {}}});
    out.push_back(HostSignalEffect{sink, {HostSignal::Kind::Answer, "a", {}}});
    out.push_back(ReleaseIndicator{});
    out.push_back(SetIndicator{false});
  });
  r.idle();
  std::vector<std::string> ops;
  for (const auto& c : r.ui->calls()) ops.push_back(c.op);
  // Host signals go to their sink and not to the UI, so only the three indicator effects appear
  // here, in the order they were queued.
  EXPECT_EQ(ops, (std::vector<std::string>{"indicator_on", "release", "indicator_off"}));
  ASSERT_EQ(sink->received().size(), 1u);
  EXPECT_EQ(sink->received()[0].sdp, "a");
}

TEST(SessaoEffectRunner, CommandsAnswerAfterTheirEffects) {
  Runner r;
  // Offline: ox_conectar refuses without queuing anything.
  EXPECT_EQ(r.wait(connect(r.app, 123456789)), (CommandError{CodigoErro::ServidorOffline, {}}));
  auto link = std::make_shared<fake::RecordingLink>();
  r.app->store_signaling_client(link);
  // Connecting needs both an online status and a stored client, so the client alone would not be
  // enough.
  r.wait(set_server_status(r.app, StatusServidor{FaseServidor::Online, {}, {}}));
  // A failed send of "session.request" discards the call and answers with the error text.
  link->fail_with = "sinalização desconectada";
  EXPECT_EQ(r.wait(connect(r.app, 123456789)),
            (CommandError{CodigoErro::ServidorOffline, std::string("sinalização desconectada")}));
  // The call was stored before the send was tried. Had it not been discarded after the failure,
  // the next connect would be refused as a call in progress.
  EXPECT_FALSE(session_busy(*r.app));
  link->fail_with.reset();
  EXPECT_EQ(r.wait(connect(r.app, 123456789)), std::nullopt);
  EXPECT_TRUE(session_busy(*r.app));
  // The first call has no session id yet, but it already blocks a second one to another target.
  EXPECT_EQ(r.wait(connect(r.app, 987654321))->codigo, CodigoErro::ChamadaEmAndamento);
  // The host's signals with no client are only logged.
  r.app->store_signaling_client(nullptr);
  r.wait(send_host_signal_task(r.app, S, std::nullopt));
  r.app->store_signaling_client(link);
  r.wait(send_host_signal_task(r.app, S, std::nullopt));
  auto sent = link->sent();
  auto ice = std::get<signaling::SignalIce>(sent.back());
  // A signal without a candidate is sent as an empty candidate and not left out.
  EXPECT_EQ(ice.candidate, IceCandidate{});
}

}  // namespace
}  // namespace ondix::app::sessao

namespace ondix::app::sessao {
namespace {

TEST(SessaoAppState, ChooseFixedVerifier) {
  Runner r;
  std::array<std::uint8_t, 16> salt{};
  salt.fill(9);
  r.app->set_facade_salt(salt);
  // With no configuration applied there is no stored verifier, so the answer is a decoy built from
  // the facade salt and the default parameters.
  auto decoy = std::get<pake::DecoyVerifier>(r.app->choose_fixed_verifier(T));
  EXPECT_EQ(decoy.salt, salt);
  EXPECT_EQ(decoy.params, (pake::Argon2Params{65536, 3, 1}));

  // The parameters are small and differ from the default ones, so the checks below can tell which
  // set a decoy was given.
  auto made = pake::create_fixed_verifier("senha fixa correta", pake::Argon2Params{8, 1, 1});
  ASSERT_TRUE(std::holds_alternative<pake::FixedVerifier>(made));
  const auto& v = std::get<pake::FixedVerifier>(made);
  ondix::nao_assistido::UnattendedConfig open;
  open.verifier = v.clone();
  r.app->apply_unattended_config(std::move(open));
  // Taken before the second configuration is applied, to show at the end that replacing the
  // settings does not alter what a reader already holds.
  auto held = r.app->current_unattended_config();
  // An empty list of authorised ids lets every caller use the stored verifier; T is not named
  // anywhere.
  EXPECT_TRUE(std::holds_alternative<pake::StoredVerifier>(r.app->choose_fixed_verifier(T)));

  ondix::nao_assistido::UnattendedConfig listed;
  listed.verifier = v.clone();
  listed.authorised_ids = {PEER.value};
  r.app->apply_unattended_config(std::move(listed));
  EXPECT_TRUE(std::holds_alternative<pake::StoredVerifier>(r.app->choose_fixed_verifier(PEER)));
  // T is missing from the list and gets a decoy, but with the salt and parameters of the real
  // verifier, so both answers carry the same values.
  auto other = std::get<pake::DecoyVerifier>(r.app->choose_fixed_verifier(T));
  EXPECT_EQ(other.salt, v.salt);
  EXPECT_EQ(other.params, v.params);
  // A reader that copied the old settings keeps them.
  EXPECT_TRUE(held->authorised_ids.empty());
}

}  // namespace
}  // namespace ondix::app::sessao

namespace ondix::app::sessao {
namespace {

using namespace std::chrono_literals;

// A lockout store whose saves wait for the test to open it; records what each save wrote and
// how many ran at once.
struct GatedLockoutStore final : LockoutStore {
  // Waiting on the condition variable releases the mutex, so a second save running at the same
  // time could enter and would raise most_at_once to 2. The record is added only after the gate
  // opens, which puts saved in the order the saves finished. The wait gives up after 10 seconds so
  // that a failing test cannot block for good.
  void save(const pake::Lockout& record) override {
    std::unique_lock lock(m);
    most_at_once = std::max(most_at_once, ++running);
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return open; });
    saved.push_back(record);
    --running;
    cv.notify_all();
  }
  // Guards all the fields below; the test takes it too when it opens the gate or reads the
  // results.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most_at_once = 0;
  std::vector<pake::Lockout> saved;
};

TEST(SessaoLockoutSaves, EveryAttemptIsSavedOneSaveAtATimeEndingWithTheNewest) {
  rt::Runtime runtime{1, 3};
  auto store = std::make_shared<GatedLockoutStore>();
  AppDeps deps;
  deps.executor = runtime.executor();
  deps.blocking = &runtime.blocking_pool();
  deps.ui = std::make_shared<fake::RecordingUiShell>();
  deps.lockout_store = store;
  auto app = AppState::create(std::move(deps));
  // The host session counts on a copy of the guard, as the authentication does.
  pake::LockoutGuard guard = app->lockout_guard();
  guard.register_failure();
  // Waits until the first save is inside the store, so the attempts that follow are certain to
  // arrive while it is still writing.
  ASSERT_TRUE(fake::wait_until(store->m, store->cv, [&] { return store->running == 1; }));
  // Three more attempts while the first save is still writing.
  std::vector<std::thread> attempts;
  // Each thread works on its own copy of the guard, yet all copies count together: one failure
  // before and three here give 4.
  for (int i = 0; i < 3; ++i)
    attempts.emplace_back([guard]() mutable { guard.register_failure(); });
  for (auto& t : attempts) t.join();
  {
    std::lock_guard lock(store->m);
    store->open = true;
  }
  store->cv.notify_all();
  // Waits for the newest record and for no save in progress, since the last record is added just
  // before its save returns.
  ASSERT_TRUE(fake::wait_until(store->m, store->cv, [&] {
    return !store->saved.empty() && store->saved.back() == guard.snapshot() && store->running == 0;
  }));
  std::lock_guard lock(store->m);
  EXPECT_EQ(store->most_at_once, 1);
  // The three attempts made during the first save share one later save with the final count, so
  // the records hold 1 and then 4, without 2 or 3.
  EXPECT_EQ(store->saved.size(), 2u);  // the first record, then the newest once
  EXPECT_EQ(store->saved.front(), (pake::Lockout{1, 0, std::nullopt}));
  EXPECT_EQ(store->saved.back(), (pake::Lockout{4, 0, std::nullopt}));
  runtime.stop();
  runtime.join();
}

}  // namespace
}  // namespace ondix::app::sessao
