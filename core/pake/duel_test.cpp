// Both state machines against each other, in-process, through every path.
#include <gtest/gtest.h>

#include "core/pake/duel_harness.h"
#include "core/pake/test_util.h"

namespace ondix::pake {
namespace {

using testing::Duel;
using testing::kFastParams;
using testing::make_verifier;
using testing::tohex;

using testing::kPassword;

// Keeps every other option at its default, so a test changes only the field it is about. The
// verifier is made from the same password the tests type, which makes a typed kPassword the right
// one.
Duel::Options stored(std::string_view pw = kPassword) {
  Duel::Options o;
  o.choice = StoredVerifier{make_verifier(pw)};
  return o;
}

// Holds the property every successful path must reach: both ends finish in the same slot with the
// same code and session key. The ASSERT leaves only this helper when a side has not authenticated,
// so the calling test still runs its remaining lines.
void expect_same_session(const Duel& d, PakeSlot slot) {
  const auto* h = d.host_outcome().last_as<Authenticated>();
  const auto* c = d.controller_outcome().last_as<Authenticated>();
  ASSERT_TRUE(h && c);
  EXPECT_EQ(h->slot, slot);
  EXPECT_EQ(c->slot, slot);
  EXPECT_EQ(h->code, c->code);
  EXPECT_EQ(tohex(h->session_key.span()), tohex(c->session_key.span()));
}

TEST(Duel, AssistedSuccessAfterLocalAcceptance) {
  Duel d(stored());
  d.start();
  // The exchange has gone as far as it can alone: the host has checked the controller's MAC but
  // holds back its own confirmation until someone accepts.
  EXPECT_TRUE(d.host().controller_confirmed());
  EXPECT_FALSE(d.host_outcome().find<Authenticated>());
  d.accept_local(AcceptedBy::LocalUser);
  expect_same_session(d, PakeSlot::Assisted);
  // The assisted path only reads the attempt count, so the lockout record must come out untouched.
  EXPECT_EQ(d.lockout().snapshot(), Lockout{});
}

// Acceptance that arrives first is only remembered as a flag. The host reads it when the
// controller's assisted confirmation checks out and finishes in that same step, with no second
// accept_local.
TEST(Duel, AssistedSuccessWhenAcceptedBeforeTheControllerSpoke) {
  Duel d(Duel::Options{});
  d.accept_local(AcceptedBy::LocalUser);
  d.start();
  expect_same_session(d, PakeSlot::Assisted);
}

TEST(Duel, FixedSuccessWithPasswordTypedEarly) {
  Duel d(stored());
  d.type_password(kPassword);  // no round yet: kept
  d.start();
  expect_same_session(d, PakeSlot::Fixed);
  // The host queues its confirmation first and the result after it, so the result is the last
  // message the controller receives. Five attempts are left because success is registered before
  // the count is read.
  const auto* result = std::get_if<protocol::AuthResult>(&d.controller_received().back());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->attempts_left, 5u);
}

TEST(Duel, FixedSuccessWithPasswordTypedLater) {
  Duel d(stored());
  d.start();
  d.type_password(kPassword);
  expect_same_session(d, PakeSlot::Fixed);
}

TEST(Duel, WrongPasswordsCountDownToTheLock) {
  Duel d(stored());
  d.start();
  // Each wrong password costs one attempt and opens a new round: with 4 left the host is in round
  // 5 - 4 = 1, and with 1 left in round 4. The fifth failure, after the loop, locks instead of
  // opening round 5.
  for (std::uint32_t left : {4u, 3u, 2u, 1u}) {
    d.type_password("senha fixa errada!");
    const auto* h = d.host_outcome().last_as<Retry>();
    const auto* c = d.controller_outcome().find<Retry>();
    ASSERT_TRUE(h && c);
    EXPECT_EQ(h->attempts_left, left);
    EXPECT_EQ(d.host().fixed_round(), 5 - left);
  }
  d.type_password("senha fixa errada!");
  const auto* h = d.host_outcome().last_as<Refused>();
  const auto* c = d.controller_outcome().last_as<Refused>();
  ASSERT_TRUE(h && c);
  EXPECT_TRUE(h->newly_locked);
  EXPECT_EQ(h->locked_for_secs, 600u);
  EXPECT_EQ(c->locked_for_secs, 600u);
  EXPECT_EQ(c->attempts_left, 0u);
  // The first field is back at 0 after the lock, one lock is on record, and it ends 600 seconds
  // after the current clock time.
  EXPECT_EQ(d.lockout().snapshot(), (Lockout{0, 1, *d.clock().now + 600}));
  // The authentication is over on both sides: not even the assisted slot completes now.
  EXPECT_EQ(d.host().accept_local(AcceptedBy::LocalUser).error().kind,
            PakeError::Kind::AlreadyEnded);
}

TEST(Duel, LockSeriesDoublesToTheCapAndIsForgottenAfterADay) {
  // Must equal the time the duel's clock starts at, since the cases place the end of the previous
  // lock relative to it.
  const std::uint64_t now = 1'700'000'000;
  struct Case {
    Lockout before;
    std::uint64_t locked_for;
  };
  const Case cases[] = {
      {{0, 1, now - 10}, 1200},    // first lock ended 10 s ago: doubled
      {{0, 8, now - 10}, 86400},   // ninth lock: capped at one day
      {{0, 9, now - 86400}, 600},  // a day after the last lock ended: forgotten
  };
  // Every case gets a fresh duel that starts from the earlier record, so no lock carries over from
  // one case to the next.
  for (const auto& c : cases) {
    Duel::Options o = stored();
    o.lockout = c.before;
    Duel d(std::move(o));
    d.start();
    // Four failures give retries and the fifth sets the lock whose length is checked. For the
    // capped case, doubling 600 eight times would give 153600 seconds, so 86400 shows the limit at
    // work.
    for (int i = 0; i < 5; ++i) d.type_password("senha fixa errada!");
    const auto* h = d.host_outcome().last_as<Refused>();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->locked_for_secs, c.locked_for);
    EXPECT_EQ(d.controller_outcome().last_as<Refused>()->locked_for_secs, c.locked_for);
  }
}

TEST(Duel, AShortPasswordIsNeverSentAndCountsAsWrong) {
  // The verifier the host would hold if 11 characters were allowed: the controller still
  // never sends a message derived from that password.
  std::array<std::uint8_t, 16> salt{};
  // Derives the key directly from the short password, so the host's verifier really matches it. A
  // controller that used the password would therefore authenticate, and the test would notice.
  auto derived = argon2id_derive(testing::text_bytes("12345678901"), salt, kFastParams);
  Duel::Options o;
  o.choice = StoredVerifier{FixedVerifier(salt, kFastParams, std::move(std::get<Key32>(derived)))};
  Duel d(std::move(o));
  d.start();
  d.type_password("12345678901");
  const auto* h = d.host_outcome().last_as<Retry>();
  ASSERT_TRUE(h);
  // The attempt is still spent: the host got a confirmation that did not match and went from 5 to
  // 4.
  EXPECT_EQ(h->attempts_left, 4u);
}

// The host asks for the remaining lock time before it looks at the MAC, so a right password and a
// wrong one get the same answer.
TEST(Duel, LockInForceRefusesEvenTheRightPassword) {
  Duel::Options o = stored();
  o.lockout = Lockout{0, 1, 1'700'000'000 + 300};
  Duel d(std::move(o));
  d.start();
  d.type_password(kPassword);
  const auto* h = d.host_outcome().last_as<Refused>();
  ASSERT_TRUE(h);
  // This refusal reports the old lock and does not create one. The snapshot below must stay the
  // same too, or repeated tries would lengthen the lock.
  EXPECT_FALSE(h->newly_locked);
  EXPECT_EQ(h->locked_for_secs, 300u);
  EXPECT_EQ(d.lockout().snapshot(), (Lockout{0, 1, 1'700'000'000 + 300}));
  EXPECT_EQ(d.controller_outcome().last_as<Refused>()->locked_for_secs, 300u);
  // A refusal ends the whole authentication, so the assisted slot cannot be used afterwards in
  // this duel either.
  EXPECT_EQ(d.host().accept_local(AcceptedBy::LocalUser).error().kind,
            PakeError::Kind::AlreadyEnded);
}

// The remaining lock time is consulted only when a fixed confirmation arrives. Here no password is
// typed, so the exchange stays alive and local acceptance completes it.
TEST(Duel, LockDoesNotStopTheAssistedSlot) {
  Duel::Options o = stored();
  o.lockout = Lockout{0, 1, 1'700'000'000 + 300};
  Duel d(std::move(o));
  d.start();
  d.accept_local(AcceptedBy::LocalUser);
  expect_same_session(d, PakeSlot::Assisted);
}

TEST(Duel, AutomaticAdmissionNeverStandsInForTheLocalUser) {
  Duel d(stored());
  // Automatic acceptance is tried both before the exchange and after the controller has confirmed,
  // because the host handles these moments differently: the first could only set the flag, the
  // second could finish at once.
  d.accept_local(AcceptedBy::Automatic);
  d.start();
  EXPECT_FALSE(d.host().locally_accepted());
  EXPECT_FALSE(d.host_outcome().find<Authenticated>());
  d.accept_local(AcceptedBy::Automatic);
  EXPECT_FALSE(d.host_outcome().find<Authenticated>());
  EXPECT_FALSE(d.controller_outcome().find<Authenticated>());
  // The fixed password is still the way in.
  d.type_password(kPassword);
  expect_same_session(d, PakeSlot::Fixed);
}

// The host's messages as the peer sees them, with random bytes blanked.
std::vector<std::string> shape(const std::vector<ControlMessage>& msgs) {
  std::vector<std::string> out;
  // Iterates by value because the fields are overwritten below and the recorded messages must stay
  // as they were.
  for (auto m : msgs) {
    if (auto* p = std::get_if<protocol::PakeMsg>(&m)) {
      // Zeroes the content but keeps the length, so a difference in size still shows. Slot, round,
      // salt, Argon2 parameters and results are left alone and must match exactly.
      p->data.assign(p->data.size(), 0);
      if (p->nonce) p->nonce->assign(p->nonce->size(), 0);
    }
    if (auto* c = std::get_if<protocol::PakeConfirm>(&m)) c->mac.assign(c->mac.size(), 0);
    out.push_back(protocol::serialize_control_message(m));
  }
  return out;
}

TEST(Duel, DecoysLookExactlyLikeARealVerifierThatRefuses) {
  const auto real = make_verifier(kPassword);
  // Real verifier, wrong password.
  Duel::Options o1;
  o1.choice = StoredVerifier{real.clone()};
  Duel refused_by_real(std::move(o1));
  // Controller not on the list: decoy with the verifier's own salt and params, right password.
  Duel::Options o2;
  // Salt and parameters travel in clear in each fixed message, so they must equal the real ones
  // for the two transcripts to be comparable.
  o2.choice = DecoyVerifier{real.salt, real.params};
  Duel unlisted(std::move(o2));
  for (Duel* d : {&refused_by_real, &unlisted}) {
    d->start();
    // Five tries carry both duels through four retries and the final lock, so the comparison
    // covers every kind of refusal. The decoy refuses even the right password because its slot
    // password comes from random bytes.
    for (int i = 0; i < 5; ++i)
      d->type_password(d == &unlisted ? kPassword : "outra senha qualquer");
  }
  EXPECT_EQ(shape(refused_by_real.controller_received()), shape(unlisted.controller_received()));
  EXPECT_TRUE(unlisted.host_outcome().last_as<Refused>());
  // Failures against a decoy count towards the lock like real ones; otherwise the countdown would
  // tell the two apart.
  EXPECT_EQ(unlisted.lockout().snapshot().lock_count, 1u);
}

TEST(Duel, NoVerifierDecoyUsesTheFacadeSaltAndDefaultParams) {
  std::array<std::uint8_t, 16> facade{};
  facade.fill(0x5A);
  Duel::Options o;
  o.choice = DecoyVerifier{facade, kDefaultArgon2Params};
  Duel d(std::move(o));
  d.start();
  // Index 0 is the fixed message because the host's answer to the opening puts it ahead of the
  // assisted one.
  const auto* fixed = std::get_if<protocol::PakeMsg>(&d.controller_received().at(0));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->slot, PakeSlot::Fixed);
  EXPECT_EQ(*fixed->salt, protocol::Bytes(facade.begin(), facade.end()));
  EXPECT_EQ(fixed->argon2, (protocol::PakeArgon2{65536, 3, 1}));
  d.type_password("qualquer senha longa");  // one derivation at the default cost
  EXPECT_EQ(d.host_outcome().last_as<Retry>()->attempts_left, 4u);
}

TEST(Duel, MismatchedFingerprintsFailTheConfirmation) {
  // Each side sees a different peer certificate: a man in the middle terminating DTLS.
  Duel::Options o = stored();
  // The controller computes its MAC over the fingerprint it saw, while the host recomputes it with
  // its own, so the two inputs differ although the SPAKE2 keys agree.
  o.controller_sees_host_fp = testing::make_fp(9);
  Duel d(std::move(o));
  d.start();
  EXPECT_EQ(d.host_outcome().error(), PakeError{PakeError::Kind::ConfirmMismatch});

  // The opposite case: now the host holds the wrong peer fingerprint. The host reports the error
  // both times because the controller confirms first.
  Duel::Options o2 = stored();
  o2.host_sees_controller_fp = testing::make_fp(9);
  Duel d2(std::move(o2));
  d2.start();
  EXPECT_EQ(d2.host_outcome().error(), PakeError{PakeError::Kind::ConfirmMismatch});
}

TEST(Duel, DifferentDeviceIdsFailTheExchange) {
  // The host believes it is talking to device 999 while the controller uses kControllerId, so the
  // two feed different identities into SPAKE2. The messages are carried by hand here.
  LockoutGuard lockout(Lockout{});
  HostPake host(DecoyVerifier{{}, kFastParams}, testing::kHostId, 999, testing::make_fp(1),
                testing::make_fp(2), lockout);
  ControllerPake controller(testing::kControllerId, testing::kHostId, testing::make_fp(2),
                            testing::make_fp(1));
  // Without this the host would still be in New and would reject the opening as out of order.
  ASSERT_TRUE(host.mark_started());
  auto opening = controller.start_assisted();
  auto answer = host.handle(step_messages(opening.value()).at(0));
  ASSERT_TRUE(answer);
  for (const auto& m : step_messages(answer.value())) {
    auto r = controller.handle(m);
    ASSERT_TRUE(r);
    for (const auto& out : step_messages(r.value())) {
      // SPAKE2 itself finishes without complaint on differing identities and just yields different
      // keys. The mismatch first shows here, when the host checks the controller's MAC.
      EXPECT_EQ(host.handle(out).error().kind, PakeError::Kind::ConfirmMismatch);
    }
  }
}

}  // namespace
}  // namespace ondix::pake
