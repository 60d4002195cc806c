/*
 * Drives the controller state machine one message at a time against a real host, so a test can
 * stop, alter or repeat any single message. The fixture opens the exchange, hands messages to
 * either side and keeps the host's first answer for tests to feed in the order they need. Password
 * derivation is stepped by hand: take the job, run the derive task, give the result back through
 * `fixed_finish`. Most tests run it inline, and the last one runs it on the blocking pool.
 */
#include "core/pake/controller_pake.h"

#include "core/pake/test_util.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/pake/duel_harness.h"

namespace ondix::pake {
namespace {

using K = PakeError::Kind;
using testing::kFastParams;
using testing::make_fp;

using testing::kPassword;

// A controller driven message by message against a real host.
struct ControllerFixture {
  // Members initialise in declaration order: `lockout` is built from `clock`, and `host` from
  // `lockout`, so these three must keep this order.
  testing::FakeClock clock;
  LockoutGuard lockout{Lockout{}, clock.clock()};
  HostPake host{StoredVerifier{testing::make_verifier(kPassword)},
                testing::kHostId,
                testing::kControllerId,
                make_fp(1),
                make_fp(2),
                lockout};
  // Each side takes its own fingerprint first, then the peer's. The host gets (1, 2) and the
  // controller (2, 1), so both agree on who holds which.
  ControllerPake controller{testing::kControllerId, testing::kHostId, make_fp(2), make_fp(1)};
  // Index 0 is the fixed-slot offer with salt and Argon2 parameters; index 1 is the assisted
  // message with the host's nonce.
  Messages host_fixed_and_assisted;  // the host's answer to the opening

  // A failed ASSERT here leaves only this helper; the calling test goes on with
  // `host_fixed_and_assisted` still empty.
  void open() {
    auto opening = controller.start_assisted();
    ASSERT_TRUE(opening);
    ASSERT_TRUE(host.mark_started());
    auto answer = host.handle(step_messages(opening.value()).at(0));
    ASSERT_TRUE(answer);
    host_fixed_and_assisted = step_messages(answer.value());
  }
  Messages feed(const ControlMessage& m) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
    // yields a value. A refused message is reported and gives an empty list.
    auto r = controller.handle(m);
    EXPECT_TRUE(r) << (r ? "" : pake_error_fmt(r.error()));
    return r ? step_messages(r.value()) : Messages{};
  }
  Messages to_host(const Messages& ms) {
    Messages out;
    // A message the host refuses adds nothing to the output and raises no failure, so callers
    // check the number of replies.
    for (const auto& m : ms) {
      auto r = host.handle(m);
      if (r)
        out.insert(out.end(), step_messages(r.value()).begin(), step_messages(r.value()).end());
    }
    return out;
  }
};

protocol::AuthResult result(bool ok, std::uint32_t left, bool retry = false,
                            std::optional<std::uint64_t> locked = std::nullopt) {
  protocol::AuthResult r;
  r.ok = ok;
  r.attempts_left = left;
  r.retry = retry;
  r.locked_for_secs = locked;
  return r;
}

TEST(ControllerPake, StartAndLifecycleErrors) {
  ControllerFixture f;
  EXPECT_EQ(f.controller.handle(result(true, 5)).error(),
            (PakeError{K::OutOfOrder, "auth.result"}));
  ControllerFixture g;
  auto opening = g.controller.start_assisted();
  ASSERT_TRUE(opening);
  const auto& msg = std::get<protocol::PakeMsg>(step_messages(opening.value()).at(0));
  EXPECT_EQ(msg.slot, PakeSlot::Assisted);
  EXPECT_EQ(msg.data.size(), 33u);
  EXPECT_EQ(msg.data[0], 0x41);
  EXPECT_EQ(msg.commit->size(), 32u);
  EXPECT_FALSE(msg.nonce || msg.salt || msg.argon2);
  // A second start is refused without ending the session: the next call reports OutsideAuth, not
  // AlreadyEnded.
  EXPECT_EQ(g.controller.start_assisted().error().kind, K::AlreadyStarted);
  // A message foreign to authentication is fatal. Afterwards even a valid verdict gets
  // AlreadyEnded and a password is no longer stored.
  EXPECT_EQ(g.controller.handle(protocol::Key{4, true}).error().kind, K::OutsideAuth);
  EXPECT_EQ(g.controller.handle(result(true, 5)).error().kind, K::AlreadyEnded);
  EXPECT_FALSE(g.controller.set_fixed_password(kPassword));
}

TEST(ControllerPake, SuccessOnlyAfterTheHostConfirmed) {
  ControllerFixture f;
  f.open();
  f.feed(f.host_fixed_and_assisted[0]);
  f.feed(f.host_fixed_and_assisted[1]);
  EXPECT_EQ(f.controller.assisted_state_name(), "ConfirmSent");
  // The controller has sent its own confirmation but holds none from the host, so an ok verdict
  // proves nothing yet.
  EXPECT_EQ(f.controller.handle(result(true, 5)).error().kind, K::SuccessWithoutConfirm);
}

TEST(ControllerPake, RefusesATamperedHostConfirmation) {
  for (PakeSlot slot : {PakeSlot::Assisted, PakeSlot::Fixed}) {
    ControllerFixture f;
    f.open();
    f.feed(f.host_fixed_and_assisted[0]);
    auto confirm = f.feed(f.host_fixed_and_assisted[1]);
    auto host_out = f.to_host(confirm);
    if (slot == PakeSlot::Assisted) {
      // The assisted slot needs a local acceptance before the host confirms; the fixed slot needs
      // only the right password.
      host_out = step_messages(f.host.accept_local(AcceptedBy::LocalUser).value());
    } else {
      ASSERT_TRUE(f.controller.set_fixed_password(kPassword));
      auto job = f.controller.take_fixed_job();
      ASSERT_TRUE(job);
      auto sent = f.controller.fixed_finish(controller_fixed_derive_task(std::move(*job)));
      host_out = f.to_host(step_messages(sent.value()));
    }
    // The host replies with its confirmation at index 0 and its verdict at index 1.
    ASSERT_EQ(host_out.size(), 2u);
    auto& mac = std::get<protocol::PakeConfirm>(host_out[0]).mac;
    // Flipping one bit keeps the MAC's length, so the refusal comes from comparing its value.
    mac.back() ^= 1;
    EXPECT_EQ(f.controller.handle(host_out[0]).error().kind, K::ConfirmMismatch);
  }
}

TEST(ControllerPake, HostFixedOffers) {
  {  // missing salt or params
    ControllerFixture f;
    f.open();
    auto m = f.host_fixed_and_assisted[0];
    std::get<protocol::PakeMsg>(m).argon2.reset();
    EXPECT_EQ(f.controller.handle(m).error().kind, K::InvalidFixedParams);
  }
  {  // a round not above the last one taken
    ControllerFixture f;
    f.open();
    f.feed(f.host_fixed_and_assisted[0]);
    EXPECT_EQ(f.controller.handle(f.host_fixed_and_assisted[0]).error(),
              (PakeError{K::OutOfOrder, "pake.msg"}));
  }
  {  // the first offer is taken whatever its round
    ControllerFixture f;
    f.open();
    auto m = f.host_fixed_and_assisted[0];
    // With no earlier round to compare against, 3 is accepted. The assisted slot keeps waiting,
    // since a fixed offer does not advance it.
    std::get<protocol::PakeMsg>(m).round = 3;
    f.feed(m);
    EXPECT_EQ(f.controller.assisted_state_name(), "AwaitingHostMessage");
  }
  {  // parameters Argon2id refuses end with InvalidFixedParams, like a bad salt
    for (bool bad_salt : {false, true}) {
      ControllerFixture f;
      f.open();
      auto m = f.host_fixed_and_assisted[0];
      if (bad_salt) {
        std::get<protocol::PakeMsg>(m).salt->pop_back();
      } else {
        std::get<protocol::PakeMsg>(m).argon2 = protocol::PakeArgon2{4, 0, 9};
      }
      // The offer itself is accepted: bad values surface only when the derivation fails and
      // `fixed_finish` reports it, which ends the assisted slot too.
      f.feed(m);
      ASSERT_TRUE(f.controller.set_fixed_password(kPassword));
      auto job = f.controller.take_fixed_job();
      ASSERT_TRUE(job);
      auto r = f.controller.fixed_finish(controller_fixed_derive_task(std::move(*job)));
      EXPECT_EQ(r.error().kind, K::InvalidFixedParams);
      EXPECT_EQ(f.controller.assisted_state_name(), "Ended");
    }
  }
}

TEST(ControllerPake, HostAssistedMessageNeedsItsNonce) {
  ControllerFixture f;
  f.open();
  auto m = f.host_fixed_and_assisted[1];
  std::get<protocol::PakeMsg>(m).nonce->pop_back();
  EXPECT_EQ(f.controller.handle(m).error().kind, K::InvalidSpake2);
}

TEST(ControllerPake, DeferredConfirmationLeavesWithTheFixedMessagesInOrder) {
  ControllerFixture f;
  f.open();
  ASSERT_TRUE(f.controller.set_fixed_password(kPassword));
  // The password was stored before any round existed. This offer completes the pair, but nothing
  // can be sent until the derivation finishes.
  EXPECT_TRUE(f.feed(f.host_fixed_and_assisted[0]).empty());
  auto job = f.controller.take_fixed_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(f.controller.fixed_state_name(), "Deriving");
  EXPECT_FALSE(f.controller.set_fixed_password("outra senha longa"));  // not queued
  // While a derivation runs, the assisted confirmation is held back instead of sent, and
  // `fixed_finish` releases it between the two fixed messages.
  EXPECT_TRUE(f.feed(f.host_fixed_and_assisted[1]).empty());
  EXPECT_EQ(f.controller.assisted_state_name(), "ConfirmDeferred");

  auto r = f.controller.fixed_finish(controller_fixed_derive_task(std::move(*job)));
  ASSERT_TRUE(r);
  Messages out = step_messages(r.value());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::get<protocol::PakeMsg>(out[0]).slot, PakeSlot::Fixed);
  EXPECT_EQ(std::get<protocol::PakeConfirm>(out[1]).slot, PakeSlot::Assisted);
  EXPECT_EQ(std::get<protocol::PakeConfirm>(out[1]).nonce->size(), 32u);
  EXPECT_EQ(std::get<protocol::PakeConfirm>(out[2]).slot, PakeSlot::Fixed);
  // The host accepts them in that order and confirms the fixed slot.
  auto host_out = f.to_host(out);
  ASSERT_EQ(host_out.size(), 2u);
  // The confirmation must go in before the verdict; in the reverse order the ok would be refused
  // with SuccessWithoutConfirm.
  f.feed(host_out[0]);
  auto done = f.controller.handle(host_out[1]);
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<Authenticated>(done.value()).slot, PakeSlot::Fixed);
}

TEST(ControllerPake, StaleDerivationResultsAreDropped) {
  ControllerFixture f;
  f.open();
  f.feed(f.host_fixed_and_assisted[0]);
  ASSERT_TRUE(f.controller.set_fixed_password(kPassword));
  auto job = f.controller.take_fixed_job();
  ASSERT_TRUE(job);
  auto result = controller_fixed_derive_task(std::move(*job));
  std::get<FixedDerived>(result).round = 1;  // for a round the controller is not deriving
  auto r = f.controller.fixed_finish(std::move(result));
  ASSERT_TRUE(r);
  // A stale result is not an error: it gives an empty step, and the running attempt keeps waiting
  // for its own result.
  EXPECT_TRUE(step_messages(r.value()).empty());
  EXPECT_EQ(f.controller.fixed_state_name(), "Deriving");
}

TEST(ControllerPake, HostVerdicts) {
  {  // refusal with the lock time as received
    ControllerFixture f;
    f.open();
    // A refusal needs no host confirmation, unlike an ok: it is accepted here straight after the
    // opening.
    auto r = f.controller.handle(result(false, 0, false, 1234));
    ASSERT_TRUE(r);
    const auto& refused = std::get<Refused>(r.value());
    EXPECT_EQ(refused.locked_for_secs, 1234u);
    EXPECT_FALSE(refused.newly_locked);
  }
  {  // a retry without an attempt in flight
    ControllerFixture f;
    f.open();
    f.feed(f.host_fixed_and_assisted[0]);
    f.feed(f.host_fixed_and_assisted[1]);
    // An offer is waiting but no password was typed, so there is no fixed attempt for the host to
    // ask to repeat.
    EXPECT_EQ(f.controller.handle(result(false, 3, true)).error(),
              (PakeError{K::OutOfOrder, "auth.result"}));
  }
}

TEST(ControllerPake, DerivationRunsOnTheBlockingPool) {
  ControllerFixture f;
  f.open();
  f.feed(f.host_fixed_and_assisted[0]);
  ASSERT_TRUE(f.controller.set_fixed_password(kPassword));
  auto job = f.controller.take_fixed_job();
  ASSERT_TRUE(job);
  rt::Runtime runtime(1, 1);
  // The coroutine touches only the job. The test thread waits on the future and calls
  // `fixed_finish` itself, so the controller is never used from two threads.
  auto fut = boost::asio::co_spawn(runtime.executor(),
                                   run_fixed_derive(runtime.blocking_pool(), std::move(*job)),
                                   boost::asio::use_future);
  // The time limit turns a coroutine that never resumes into a test failure, where `get()` alone
  // would block forever.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = f.controller.fixed_finish(fut.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(f.controller.fixed_state_name(), "Ready");
}

}  // namespace
}  // namespace ondix::pake
