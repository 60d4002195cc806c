/*
 * Runs the host's side of the authentication as a state machine with two slots over one exchange:
 * an assisted one finished by local acceptance and a fixed one finished by a password.
 * mark_started must come first; the controller's opening then starts both slots, and handle passes
 * later messages to the slot they name. The fixed slot can finish only after the controller's
 * assisted confirmation, which also yields the code. Wrong passwords open new rounds until the
 * lockout refuses, and success, refusal or an error in handle ends the machine.
 */
#include "core/pake/host_pake.h"

#include <sodium.h>

#include <optional>

#include "core/base/log.h"

namespace ondix::pake {

namespace {

spdlog::logger& host_pake_log() { return log::get("ondix_core::pake"); }

using K = PakeError::Kind;

// Our half of the current round, waiting for the controller's fixed message. It is consumed by
// spake2_finish, so a round accepts one such message.
struct FixedPending {
  Spake2State state;
};
// Keys of the current round, unproven until the controller's MAC verifies with them.
struct FixedKeys {
  SlotKeys keys;
};
using FixedSub = std::variant<std::monostate, FixedPending, FixedKeys>;

// The commitment is kept from the opening until the controller reveals its nonce.
struct AwaitingControllerConfirm {
  std::array<std::uint8_t, 32> commitment{};
  SlotKeys keys;
};
// The controller has proven its keys, but nobody has been let in yet. The session key waits here
// for acceptance or a correct fixed password.
struct ControllerConfirmed {
  std::uint16_t code = 0;
  SlotKeys keys;
};
using AssistedSub = std::variant<AwaitingControllerConfirm, ControllerConfirmed>;

// Both slots live and move together, so a new fixed round keeps the assisted slot's progress.
struct HostSlots {
  FixedSub fixed;
  std::uint32_t round = 0;
  AssistedSub assisted;
};

}  // namespace

// Slots are filled exactly while the state is InProgress, apart from the moment inside handle when
// they are moved out. Code that sets InProgress has to store them as well.
struct HostPake::Impl {
  State state = State::New;
  std::optional<HostSlots> slots;
  // Kept for the machine's whole life because every new round starts SPAKE2 with it again.
  SecretBytes fixed_password;
  std::array<std::uint8_t, 16> salt{};
  Argon2Params params{};
  LockoutGuard lockout;
  DeviceId host_id = 0;
  DeviceId controller_id = 0;
  Fingerprint host_fp{};
  Fingerprint controller_fp{};
  Nonce host_nonce{};
  bool locally_accepted = false;

  explicit Impl(LockoutGuard l) : lockout(std::move(l)) {}
  ~Impl() { secure_zero(host_nonce.data(), host_nonce.size()); }

  // Starts side B of the fixed slot for `round` and builds the host's fixed "pake.msg".
  protocol::PakeMsg start_fixed(HostSlots& s, std::uint32_t round) {
    auto started = spake2_start(Side::B, fixed_password.span(), controller_id, host_id);
    // Replaces whatever the slot held, so keys of an earlier round cannot be used once a new one
    // starts.
    s.fixed = FixedPending{std::move(started.state)};
    s.round = round;
    protocol::PakeMsg m;
    m.data.assign(started.message.begin(), started.message.end());
    m.slot = PakeSlot::Fixed;
    m.round = round;
    // Sent in each round, and for a decoy as well, so the message has the same fields either way.
    m.salt = protocol::Bytes(salt.begin(), salt.end());
    m.argon2 = to_wire(params);
    return m;
  }

  // Reached from accept_local when the controller confirmed first, and from on_assisted_confirm
  // when acceptance came first. The argument refers into the slots member, so the slots may be
  // reset only after its keys and code have been taken.
  AuthStep finish_assisted(ControllerConfirmed& confirmed) {
    const Mac mac = confirm_mac(confirmed.keys.confirm_key, kRoleHost, host_fp, controller_fp);
    host_pake_log().info("pake: acesso aceito localmente");
    Authenticated out;
    protocol::PakeConfirm c;
    c.mac.assign(mac.begin(), mac.end());
    c.slot = PakeSlot::Assisted;
    out.messages.emplace_back(std::move(c));
    protocol::AuthResult r;
    r.ok = true;
    r.attempts_left = lockout.attempts_left();
    out.messages.emplace_back(r);
    out.session_key = std::move(confirmed.keys.session_key);
    out.code = confirmed.code;
    out.slot = PakeSlot::Assisted;
    // Destroys what remains of both slots, including any fixed round still open.
    slots.reset();
    state = State::Ended;
    return out;
  }

  PakeResult<AuthStep> on_opening(const ControlMessage& m) {
    const auto* msg = std::get_if<protocol::PakeMsg>(&m);
    if (msg == nullptr || msg->slot != PakeSlot::Assisted) {
      return out_of_order(auth_kind_name(m));
    }
    // The size has to be checked here because the commitment is copied into a 32-byte array
    // further down.
    if (!msg->commit || msg->commit->size() != 32) return PakeError{K::InvalidSpake2};

    SecretBytes assisted_pw = assisted_slot_password();
    auto assisted = spake2_start(Side::B, assisted_pw.span(), controller_id, host_id);
    assisted_pw.clear();
    // Only the state is moved out; the message of the same start is still needed for the reply
    // below.
    auto keys = spake2_finish(std::move(assisted.state), msg->data);
    if (!keys) return keys.error();

    HostSlots s;
    protocol::PakeMsg fixed_msg = start_fixed(s, 0);
    AwaitingControllerConfirm awaiting;
    std::copy(msg->commit->begin(), msg->commit->end(), awaiting.commitment.begin());
    awaiting.keys = std::move(keys.value());
    s.assisted = std::move(awaiting);
    // Stored only after the peer's message has been accepted. An earlier return leaves the machine
    // Ended with no slots, as handle set it.
    slots = std::move(s);
    host_pake_log().debug("pake: chave assistida derivada no host");
    state = State::InProgress;

    protocol::PakeMsg assisted_msg;
    assisted_msg.data.assign(assisted.message.begin(), assisted.message.end());
    assisted_msg.slot = PakeSlot::Assisted;
    // The host reveals its nonce only now, after the controller has committed to its own, so the
    // controller cannot pick a nonce to steer the code.
    assisted_msg.nonce = protocol::Bytes(host_nonce.begin(), host_nonce.end());
    Continue out;
    // The fixed message goes first, and tests rely on finding it at index 0.
    out.messages.emplace_back(std::move(fixed_msg));
    out.messages.emplace_back(std::move(assisted_msg));
    return AuthStep(std::move(out));
  }

  PakeResult<AuthStep> on_fixed_msg(HostSlots s, const protocol::PakeMsg& msg) {
    auto* pending = std::get_if<FixedPending>(&s.fixed);
    // A repeated message finds FixedKeys instead of FixedPending, and one from an earlier round
    // carries the wrong number. Both are out of order and end the authentication.
    if (msg.slot != PakeSlot::Fixed || msg.round != s.round || pending == nullptr) {
      return out_of_order(kMsg);
    }
    auto keys = spake2_finish(std::move(pending->state), msg.data);
    if (!keys) return keys.error();
    s.fixed = FixedKeys{std::move(keys.value())};
    slots = std::move(s);
    state = State::InProgress;
    return AuthStep(Continue{});
  }

  PakeResult<AuthStep> on_assisted_confirm(HostSlots s, const protocol::PakeConfirm& c) {
    auto* awaiting = std::get_if<AwaitingControllerConfirm>(&s.assisted);
    // A second assisted confirmation lands here, since the first one replaced the waiting state.
    if (awaiting == nullptr) return out_of_order(kConfirm);
    if (!c.nonce || c.nonce->size() != 32) return PakeError{K::InvalidSpake2};
    Nonce controller_nonce{};
    std::copy(c.nonce->begin(), c.nonce->end(), controller_nonce.begin());
    // Checked before the nonce is used for anything: a code computed from a nonce other than the
    // committed one would defeat the commitment.
    if (!equal_32_constant_time(assisted_commitment(controller_nonce), awaiting->commitment)) {
      host_pake_log().warn("pake: nonce do controlador não confere com o compromisso");
      return PakeError{K::CommitMismatch};
    }
    // Fingerprints go in as the controller wrote them, its own first and the host's second. The
    // host's own MAC uses the reverse order.
    if (!verify_confirm_mac(awaiting->keys.confirm_key, kRoleController, controller_fp, host_fp,
                            c.mac)) {
      host_pake_log().warn("pake: confirmação assistida do controlador não confere");
      return PakeError{K::ConfirmMismatch};
    }
    ControllerConfirmed confirmed;
    confirmed.code = assisted_code(host_fp, controller_fp, controller_nonce, host_nonce);
    confirmed.keys = std::move(awaiting->keys);
    s.assisted = std::move(confirmed);
    // Must happen before finish_assisted, which works on the stored copy and then resets it.
    slots = std::move(s);
    state = State::InProgress;
    if (locally_accepted) return finish_assisted(std::get<ControllerConfirmed>(slots->assisted));
    host_pake_log().debug("pake: controlador pronto; aguardando aceite ou senha fixa");
    return AuthStep(Continue{});
  }

  PakeResult<AuthStep> on_fixed_confirm(HostSlots s, const protocol::PakeConfirm& c) {
    auto* confirmed = std::get_if<ControllerConfirmed>(&s.assisted);
    auto* fixed = std::get_if<FixedKeys>(&s.fixed);
    // Needs keys for this very round and a controller already confirmed in the assisted slot,
    // because the result below carries the code computed there.
    if (c.round != s.round || confirmed == nullptr || fixed == nullptr) {
      return out_of_order(kConfirm);
    }
    if (const auto remaining = lockout.remaining()) {
      // Nothing is examined or counted while the lock is in force.
      Refused out;
      protocol::AuthResult r;
      r.attempts_left = 0;
      r.locked_for_secs = *remaining;
      out.messages.emplace_back(r);
      out.locked_for_secs = *remaining;
      return AuthStep(std::move(out));
    }
    if (verify_confirm_mac(fixed->keys.confirm_key, kRoleController, controller_fp, host_fp,
                           c.mac)) {
      // Registered before attempts_left is read, so the result reports the count after the
      // success.
      lockout.register_success();
      const Mac mac = confirm_mac(fixed->keys.confirm_key, kRoleHost, host_fp, controller_fp);
      host_pake_log().info("pake: senha fixa conferida");
      Authenticated out;
      protocol::PakeConfirm pc;
      pc.mac.assign(mac.begin(), mac.end());
      pc.slot = PakeSlot::Fixed;
      pc.round = s.round;
      out.messages.emplace_back(std::move(pc));
      protocol::AuthResult r;
      r.ok = true;
      r.attempts_left = lockout.attempts_left();
      out.messages.emplace_back(r);
      out.session_key = std::move(fixed->keys.session_key);
      out.code = confirmed->code;
      out.slot = PakeSlot::Fixed;
      // No state is written back here: handle already set Ended, and the local slots are destroyed
      // on return.
      return AuthStep(std::move(out));
    }
    // Only a wrong MAC for the current round gets this far, so messages out of order never cost an
    // attempt.
    const FailureOutcome outcome = lockout.register_failure();
    if (const auto* left = std::get_if<AttemptsLeft>(&outcome)) {
      host_pake_log().info("pake: senha fixa incorreta attempts_left={}", left->n);
      Retry out;
      protocol::AuthResult r;
      r.attempts_left = left->n;
      r.retry = true;
      out.messages.emplace_back(r);
      // A fresh SPAKE2 start gives each guess its own exchange: a failure in round 0 sends the
      // message for round 1. The result goes before it, so the controller learns of the failure
      // before the new round.
      out.messages.emplace_back(start_fixed(s, s.round + 1));
      out.attempts_left = left->n;
      // The assisted slot goes back unchanged, so the local user can still accept between password
      // attempts.
      slots = std::move(s);
      state = State::InProgress;
      return AuthStep(std::move(out));
    }
    // The other alternative of the outcome: this failure used up the last attempt. Slots and state
    // are not restored, so the authentication ends here.
    const std::uint64_t secs = std::get<Locked>(outcome).secs;
    host_pake_log().warn("pake: limite de tentativas atingido, senha fixa bloqueada secs={}", secs);
    Refused out;
    protocol::AuthResult r;
    r.attempts_left = 0;
    r.locked_for_secs = secs;
    out.messages.emplace_back(r);
    out.locked_for_secs = secs;
    out.newly_locked = true;
    return AuthStep(std::move(out));
  }
};

HostPake::HostPake(VerifierChoice choice, DeviceId host_id, DeviceId controller_id,
                   const Fingerprint& host_fp, const Fingerprint& controller_fp,
                   LockoutGuard lockout)
    : impl_(std::make_unique<Impl>(std::move(lockout))) {
  Impl& i = *impl_;
  i.host_id = host_id;
  i.controller_id = controller_id;
  i.host_fp = host_fp;
  i.controller_fp = controller_fp;
  // Drawn once per machine, because the code must use the same nonce that was sent to the
  // controller.
  i.host_nonce = random_32_bytes();
  if (auto* stored = std::get_if<StoredVerifier>(&choice)) {
    i.salt = stored->verifier.salt;
    i.params = stored->verifier.params;
    i.fixed_password = fixed_slot_password_from_verifier(stored->verifier.verifier.span());
  } else {
    const auto& decoy = std::get<DecoyVerifier>(choice);
    i.salt = decoy.salt;
    i.params = decoy.params;
    // Random bytes take the verifier's place, so the exchange runs normally but no typed password
    // can be expected to match. The rest of the machine does not know which choice it was given.
    Key32 random;
    randombytes_buf(random.data(), random.size());
    i.fixed_password = fixed_slot_password_from_verifier(random.span());
  }
}

HostPake::~HostPake() = default;
// A moved-from object has no Impl, so it may only be destroyed or assigned to.
HostPake::HostPake(HostPake&&) noexcept = default;
HostPake& HostPake::operator=(HostPake&&) noexcept = default;

PakeResult<AuthStep> HostPake::mark_started() {
  // Also refuses once the machine is running or has ended, so one object serves one
  // authentication.
  if (impl_->state != State::New) return PakeError{K::AlreadyStarted};
  impl_->state = State::Started;
  return AuthStep(Continue{});
}

PakeResult<AuthStep> HostPake::handle(const ControlMessage& m) {
  Impl& i = *impl_;
  // Every path leaves the machine Ended unless it puts a live state back explicitly.
  const State state = i.state;
  // Taken out so that an early return destroys the keys. Handlers receive the slots by value and
  // store them again only when the exchange goes on.
  std::optional<HostSlots> slots = std::move(i.slots);
  i.slots.reset();
  i.state = State::Ended;

  // Relies on the variant listing the authentication kinds before all others. A message of another
  // kind ends the authentication, even one that was merely early.
  if (m.index() >= protocol::kFirstNonAuthKind) {
    if (state == State::Ended) return PakeError{K::AlreadyEnded};
    host_pake_log().warn("pake: mensagem não-auth antes da autenticação");
    return PakeError{K::OutsideAuth};
  }
  switch (state) {
    case State::Ended:
      return PakeError{K::AlreadyEnded};
    // A message before mark_started is an error that also ends the machine, so it cannot be
    // started afterwards.
    case State::New:
      return out_of_order(auth_kind_name(m));
    case State::Started:
      return i.on_opening(m);
    case State::InProgress:
      break;
  }
  if (const auto* msg = std::get_if<protocol::PakeMsg>(&m)) {
    // Dereferencing is valid because InProgress is only ever set together with filled slots.
    return i.on_fixed_msg(std::move(*slots), *msg);
  }
  if (const auto* c = std::get_if<protocol::PakeConfirm>(&m)) {
    if (c->slot == PakeSlot::Assisted) return i.on_assisted_confirm(std::move(*slots), *c);
    return i.on_fixed_confirm(std::move(*slots), *c);
  }
  // What remains is the result message, which the host sends and does not accept.
  return out_of_order(kResult);
}

// Unlike handle, this leaves state and slots alone unless it completes the assisted slot, so it
// can be called at any moment and more than once.
PakeResult<AuthStep> HostPake::accept_local(AcceptedBy by) {
  Impl& i = *impl_;
  if (i.state == State::Ended) return PakeError{K::AlreadyEnded};
  if (by != AcceptedBy::LocalUser) return AuthStep(Continue{});
  // Remembered even when the controller is not ready yet; on_assisted_confirm reads it later.
  i.locally_accepted = true;
  if (i.state == State::InProgress && i.slots) {
    if (auto* confirmed = std::get_if<ControllerConfirmed>(&i.slots->assisted)) {
      return i.finish_assisted(*confirmed);
    }
  }
  return AuthStep(Continue{});
}

HostPake::State HostPake::state() const { return impl_->state; }
bool HostPake::locally_accepted() const { return impl_->locally_accepted; }
bool HostPake::controller_confirmed() const {
  // False again once the machine has ended, because the slots are gone by then.
  return impl_->slots && std::holds_alternative<ControllerConfirmed>(impl_->slots->assisted);
}
bool HostPake::fixed_keys_pending() const {
  return impl_->slots && std::holds_alternative<FixedKeys>(impl_->slots->fixed);
}
// Zero means either the first round or no slots at all, so it cannot tell whether an exchange is
// running.
std::uint32_t HostPake::fixed_round() const { return impl_->slots ? impl_->slots->round : 0; }

}  // namespace ondix::pake
