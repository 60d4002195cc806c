/*
 * Drives the host side of the authentication exchange one message at a time and checks the steps
 * and errors it returns. HostFixture pairs the host with a real controller, whose genuine messages
 * the tests pass on as they are, alter or replay. The usual path is open(), which leaves the
 * controller's assisted confirmation in to_host[0], then that confirmation, then the two messages
 * of fixed_attempt(). Since an error ends the host's machine, the tables build a new fixture for
 * each case.
 */
#include "core/pake/host_pake.h"

#include "core/pake/test_util.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/pake/duel_harness.h"

namespace ondix::pake {
namespace {

using K = PakeError::Kind;
using testing::kFastParams;
using testing::make_fp;

using testing::kPassword;

// A host driven message by message, with a real controller producing the genuine messages.
struct HostFixture {
  testing::FakeClock clock;
  // The guard is a handle on a shared record, so failures counted by the host's copy show in this
  // member's snapshot(). It must stay declared after clock and before host, because members are
  // initialised in declaration order and each initialiser uses the one before.
  LockoutGuard lockout{Lockout{}, clock.clock()};
  HostPake host{StoredVerifier{testing::make_verifier(kPassword)},
                testing::kHostId,
                testing::kControllerId,
                make_fp(1),
                make_fp(2),
                lockout};
  // Each side passes its own id and fingerprint first, so the arguments are swapped against the
  // host's; fingerprint 1 belongs to the host and 2 to the controller on both sides.
  ControllerPake controller{testing::kControllerId, testing::kHostId, make_fp(2), make_fp(1)};
  Messages to_host;  // controller's latest output
  Messages to_ctrl;  // host's latest output

  std::optional<ControlMessage> opening_;

  // The controller's assisted opening (made once).
  ControlMessage opening() {
    // start_assisted runs at most once per fixture. Later calls return the stored message, which
    // lets a test replay the very same opening.
    if (!opening_) opening_ = step_messages(controller.start_assisted().value()).at(0);
    return *opening_;
  }

  // Host started and answered the opening; the controller has read the answer.
  void open() {
    // The ASSERT macros return from the function they stand in, so this helper has to return void,
    // and a failure here does not stop the calling test.
    ASSERT_TRUE(host.mark_started());
    auto r = host.handle(opening());
    ASSERT_TRUE(r);
    to_ctrl = step_messages(r.value());
    to_host.clear();
    // Output is gathered over both host answers, and the size check below then shows that together
    // they produce just one message.
    for (const auto& m : to_ctrl) {
      auto c = controller.handle(m);
      ASSERT_TRUE(c);
      for (const auto& out : step_messages(c.value())) to_host.push_back(out);
    }
    ASSERT_EQ(to_host.size(), 1u);  // the assisted confirmation
  }

  // The controller's fixed pake.msg and pake.confirm for the current round.
  Messages fixed_attempt(std::string_view pw) {
    // Needs open() first: the salt and Argon2 parameters reach the controller in the host's fixed
    // message. The derivation runs as a separate task between taking the job and handing its
    // result back.
    controller.set_fixed_password(pw);
    auto job = controller.take_fixed_job();
    // No job, or a failed finish, gives an empty list, so callers check for two messages before
    // indexing.
    if (!job) return {};
    auto r = controller.fixed_finish(controller_fixed_derive_task(std::move(*job)));
    return r ? step_messages(r.value()) : Messages{};
  }
};

protocol::AuthResult ok_result() {
  protocol::AuthResult r;
  r.ok = true;
  r.attempts_left = 5;
  return r;
}

// Used where the host must refuse by order alone, so the all-zero MAC never has to match anything.
protocol::PakeConfirm fixed_confirm() {
  protocol::PakeConfirm c;
  c.mac.assign(32, 0);
  c.slot = PakeSlot::Fixed;
  return c;
}

// Both at() and std::get throw, so a missing message or one of another type fails the test instead
// of reading a wrong object.
template <class T>
T& as(Messages& ms, std::size_t i) {
  return std::get<T>(ms.at(i));
}

TEST(HostPake, OpeningAnswerAndAssistedSuccessMessages) {
  HostFixture f;
  f.open();
  ASSERT_EQ(f.to_ctrl.size(), 2u);
  const auto& fixed = as<protocol::PakeMsg>(f.to_ctrl, 0);
  EXPECT_EQ(fixed.slot, PakeSlot::Fixed);
  EXPECT_EQ(fixed.round, 0u);
  EXPECT_EQ(fixed.data.size(), 33u);
  // The first byte marks the sender's side; BadOpenings shows the host refusing an opening that
  // carries this same value.
  EXPECT_EQ(fixed.data[0], 0x42);
  EXPECT_EQ(fixed.salt->size(), 16u);
  EXPECT_EQ(fixed.argon2, to_wire(kFastParams));
  EXPECT_FALSE(fixed.nonce || fixed.commit);
  const auto& assisted = as<protocol::PakeMsg>(f.to_ctrl, 1);
  EXPECT_EQ(assisted.slot, PakeSlot::Assisted);
  EXPECT_EQ(assisted.nonce->size(), 32u);
  EXPECT_FALSE(assisted.salt || assisted.argon2 || assisted.commit);

  // A correct confirmation is not enough: the host answers with an empty Continue and holds its
  // own confirmation back until the local user accepts.
  auto r = f.host.handle(f.to_host[0]);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<Continue>(r.value()));
  EXPECT_TRUE(step_messages(r.value()).empty());
  auto done = f.host.accept_local(AcceptedBy::LocalUser);
  ASSERT_TRUE(done);
  auto* auth = std::get_if<Authenticated>(&done.value());
  ASSERT_TRUE(auth);
  Messages out = auth->messages;
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(as<protocol::PakeConfirm>(out, 0).slot, PakeSlot::Assisted);
  EXPECT_EQ(as<protocol::PakeConfirm>(out, 0).round, 0u);
  EXPECT_FALSE(as<protocol::PakeConfirm>(out, 0).nonce);
  // Five attempts left means that the assisted path has counted no failure in the lockout.
  EXPECT_EQ(as<protocol::AuthResult>(out, 1), (protocol::AuthResult{true, 5, std::nullopt, false}));
  EXPECT_EQ(f.host.state(), HostPake::State::Ended);
  EXPECT_EQ(f.host.accept_local(AcceptedBy::LocalUser).error().kind, K::AlreadyEnded);
}

TEST(HostPake, LifecycleErrors) {
  HostFixture f;
  // New: any authentication message is out of order, anything else outside authentication.
  EXPECT_EQ(f.host.handle(protocol::AuthResult{}).error(),
            (PakeError{K::OutOfOrder, "auth.result"}));
  // An error ends the machine, as the second call on g shows, so each scenario takes its own
  // fixture.
  HostFixture g;
  EXPECT_EQ(g.host.handle(protocol::DisplaySelect{1}).error().kind, K::OutsideAuth);
  EXPECT_EQ(g.host.handle(protocol::DisplaySelect{1}).error().kind, K::AlreadyEnded);
  HostFixture h;
  ASSERT_TRUE(h.host.mark_started());
  EXPECT_EQ(h.host.mark_started().error().kind, K::AlreadyStarted);
}

// Every opening that the host must refuse, with the error it gives.
TEST(HostPake, BadOpenings) {
  // `change` gets the genuine opening and returns what is sent instead; cases that replace the
  // message ignore the argument. `error` is compared whole, including the message name where one
  // is given.
  struct Case {
    std::string name;
    std::function<ControlMessage(ControlMessage)> change;
    PakeError error;
  };
  const std::vector<Case> cases = {
      {"fixed slot",
       [](ControlMessage m) {
         std::get<protocol::PakeMsg>(m).slot = PakeSlot::Fixed;
         return m;
       },
       {K::OutOfOrder, "pake.msg"}},
      {"no commit",
       [](ControlMessage m) {
         std::get<protocol::PakeMsg>(m).commit.reset();
         return m;
       },
       {K::InvalidSpake2}},
      {"31-byte commit",
       [](ControlMessage m) {
         std::get<protocol::PakeMsg>(m).commit->pop_back();
         return m;
       },
       {K::InvalidSpake2}},
      {"3-byte data",
       [](ControlMessage m) {
         std::get<protocol::PakeMsg>(m).data.resize(3);
         return m;
       },
       {K::InvalidSpake2}},
      {"host side byte",
       [](ControlMessage m) {
         std::get<protocol::PakeMsg>(m).data[0] = 0x42;
         return m;
       },
       {K::InvalidSpake2}},
      {"confirm first",
       [](ControlMessage) -> ControlMessage { return fixed_confirm(); },
       {K::OutOfOrder, "pake.confirm"}},
      {"result first",
       [](ControlMessage) -> ControlMessage { return ok_result(); },
       {K::OutOfOrder, "auth.result"}},
      {"non-auth",
       [](ControlMessage) -> ControlMessage {
         return protocol::Key{4, true};
       },
       {K::OutsideAuth}},
  };
  for (const auto& c : cases) {
    HostFixture f;
    // Starting first matters: a New host answers any authentication message with OutOfOrder, which
    // would hide the specific errors expected here.
    ASSERT_TRUE(f.host.mark_started());
    EXPECT_EQ(f.host.handle(c.change(f.opening())).error(), c.error) << c.name;
    EXPECT_EQ(f.host.state(), HostPake::State::Ended) << c.name;
    // Even the genuine opening is refused now, so a bad message cannot be followed by a second try
    // on the same host.
    EXPECT_EQ(f.host.handle(f.opening()).error().kind, K::AlreadyEnded) << c.name;
  }
}

// Messages out of order or malformed once the exchange is in progress.
TEST(HostPake, BadMessagesInProgress) {
  struct Case {
    std::string name;
    // Builds the offending message from the fixture (after `open`).
    std::function<ControlMessage(HostFixture&)> make;
    PakeError error;
  };
  const std::vector<Case> cases = {
      {"fixed confirm before the assisted one",
       [](HostFixture&) -> ControlMessage { return fixed_confirm(); },
       {K::OutOfOrder, "pake.confirm"}},
      {"second assisted opening",
       [](HostFixture& f) { return f.opening(); },
       {K::OutOfOrder, "pake.msg"}},
      {"fixed msg for round 1",
       [](HostFixture&) -> ControlMessage {
         protocol::PakeMsg m;
         m.slot = PakeSlot::Fixed;
         // The current round is 0. The data is the same as in the next case, which fails as
         // InvalidSpake2, so OutOfOrder here shows that the round is checked before the data is
         // decoded.
         m.round = 1;
         m.data.assign(33, 0x41);
         return m;
       },
       {K::OutOfOrder, "pake.msg"}},
      {"fixed msg not a point",
       [](HostFixture&) -> ControlMessage {
         protocol::PakeMsg m;
         m.slot = PakeSlot::Fixed;
         m.data.assign(33, 0x41);
         return m;
       },
       {K::InvalidSpake2}},
      {"assisted confirm without nonce",
       [](HostFixture& f) {
         auto m = f.to_host[0];
         std::get<protocol::PakeConfirm>(m).nonce.reset();
         return m;
       },
       {K::InvalidSpake2}},
      {"nonce not matching the commitment",
       [](HostFixture& f) {
         auto m = f.to_host[0];
         // The commitment sent in the opening binds the controller to its nonce, so flipping a
         // single bit is enough to be caught.
         std::get<protocol::PakeConfirm>(m).nonce->at(0) ^= 1;
         return m;
       },
       {K::CommitMismatch}},
      {"assisted mac of 31 bytes",
       [](HostFixture& f) {
         auto m = f.to_host[0];
         // A MAC of the wrong length ends the session in the assisted slot, whereas in the fixed
         // slot it costs one attempt and allows a retry.
         std::get<protocol::PakeConfirm>(m).mac.pop_back();
         return m;
       },
       {K::ConfirmMismatch}},
      {"auth.result from the controller",
       [](HostFixture&) -> ControlMessage { return ok_result(); },
       {K::OutOfOrder, "auth.result"}},
      {"display.select",
       [](HostFixture&) -> ControlMessage { return protocol::DisplaySelect{2}; },
       {K::OutsideAuth}},
  };
  for (const auto& c : cases) {
    HostFixture f;
    f.open();
    const ControlMessage m = c.make(f);
    EXPECT_EQ(f.host.handle(m).error(), c.error) << c.name;
    // After the error, the local user's acceptance can no longer complete the assisted slot.
    EXPECT_EQ(f.host.accept_local(AcceptedBy::LocalUser).error().kind, K::AlreadyEnded) << c.name;
  }
}

TEST(HostPake, DuplicateMessagesAreOutOfOrder) {
  {
    HostFixture f;
    f.open();
    ASSERT_TRUE(f.host.handle(f.to_host[0]));
    EXPECT_EQ(f.host.handle(f.to_host[0]).error(), (PakeError{K::OutOfOrder, "pake.confirm"}));
  }
  {
    HostFixture f;
    f.open();
    auto attempt = f.fixed_attempt(kPassword);
    ASSERT_EQ(attempt.size(), 2u);
    ASSERT_TRUE(f.host.handle(attempt[0]));
    // The flag shows that round 0 already has its fixed message, which is why the same one is
    // refused next.
    EXPECT_TRUE(f.host.fixed_keys_pending());
    EXPECT_EQ(f.host.handle(attempt[0]).error(), (PakeError{K::OutOfOrder, "pake.msg"}));
  }
}

TEST(HostPake, FixedConfirmationNeedsTheAssistedOneFirst) {
  HostFixture f;
  f.open();
  auto attempt = f.fixed_attempt(kPassword);
  ASSERT_EQ(attempt.size(), 2u);
  // The fixed message may come before the assisted confirmation; only the fixed confirmation has
  // to wait for it.
  ASSERT_TRUE(f.host.handle(attempt[0]));
  EXPECT_EQ(f.host.handle(attempt[1]).error(), (PakeError{K::OutOfOrder, "pake.confirm"}));
}

TEST(HostPake, WrongMacLengthCountsAsAWrongPassword) {
  for (std::size_t len : {0u, 31u, 33u}) {
    HostFixture f;
    f.open();
    ASSERT_TRUE(f.host.handle(f.to_host[0]));
    auto attempt = f.fixed_attempt(kPassword);
    ASSERT_EQ(attempt.size(), 2u);
    ASSERT_TRUE(f.host.handle(attempt[0]));
    // The password is right and only the length is wrong: 31 cuts the genuine MAC and 33 appends a
    // zero byte to it, so a comparison of the common prefix alone would wrongly pass.
    std::get<protocol::PakeConfirm>(attempt[1]).mac.resize(len, 0);
    auto r = f.host.handle(attempt[1]);
    ASSERT_TRUE(r) << len;
    auto* retry = std::get_if<Retry>(&r.value());
    ASSERT_TRUE(retry) << len;
    EXPECT_EQ(retry->attempts_left, 4u);
    ASSERT_EQ(retry->messages.size(), 2u);
    // One failure leaves 5 - 1 = 4 attempts. The result comes first, followed by a fresh host
    // message for round 1 that the controller needs for its next try.
    EXPECT_EQ(std::get<protocol::AuthResult>(retry->messages[0]),
              (protocol::AuthResult{false, 4, std::nullopt, true}));
    EXPECT_EQ(std::get<protocol::PakeMsg>(retry->messages[1]).round, 1u);
    EXPECT_EQ(f.lockout.snapshot().consecutive_failures, 1u);
  }
}

TEST(HostPake, AcceptanceBeforeTheConfirmationIsKept) {
  HostFixture f;
  // The host is still New here. The acceptance is remembered through mark_started, so the
  // confirmation itself later returns Authenticated, the reverse order of the first test.
  ASSERT_TRUE(f.host.accept_local(AcceptedBy::LocalUser));
  f.open();
  EXPECT_TRUE(f.host.locally_accepted());
  auto r = f.host.handle(f.to_host[0]);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<Authenticated>(r.value()));
}

}  // namespace
}  // namespace ondix::pake
