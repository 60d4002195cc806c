/*
 * Runs the controller's side of the SPAKE2 login with a host as two linked state machines, one for
 * the assisted slot and overall outcome, one for the fixed password. start_assisted opens the
 * exchange and handle consumes each host message. Once a typed password and a host offer are both
 * present, take_fixed_job packs them for controller_fixed_derive_task, which does the slow work
 * without touching this object, and fixed_finish brings the result back. A session key is released
 * only after the host's confirmation has been verified and its success result follows.
 */
#include "core/pake/controller_pake.h"

#include <sodium.h>

#include "core/base/log.h"

namespace ondix::pake {

namespace {

spdlog::logger& controller_pake_log() { return log::get("ondix_core::pake"); }

using K = PakeError::Kind;

// Fixed slot.
struct Idle {};
// A job has been handed out. The round lets fixed_finish tell its result from one that is no
// longer wanted.
struct Deriving {
  std::uint32_t round = 0;
};
// Derivation is done but the assisted confirmation has not gone out, so the fixed message waits
// here to be sent with it.
struct Ready {
  Spake2Message message{};
  SlotKeys keys;
  std::uint32_t round = 0;
};
// The fixed message and its confirmation are sent; the keys stay to check the host's answer for
// the same round.
struct AwaitingHostConfirm {
  SlotKeys keys;
  std::uint32_t round = 0;
};
using FixedState = std::variant<Idle, Deriving, Ready, AwaitingHostConfirm>;

// Assisted slot and overall outcome.
struct NotStarted {};
struct AwaitingHostMessage {
  Spake2State state;
};
// The assisted keys exist, but their confirmation is held back while a fixed derivation runs, so
// that both can leave in one batch.
struct ConfirmDeferred {
  std::uint16_t code = 0;
  SlotKeys keys;
};
struct ConfirmSent {
  std::uint16_t code = 0;
  SlotKeys keys;
};
// The host proved it holds the keys of this slot. The session key still waits for the host's
// success result.
struct HostConfirmed {
  PakeSlot slot = PakeSlot::Assisted;
  std::uint16_t code = 0;
  SlotKeys keys;
};
// Final state, after success as well as after failure.
struct Ended {};
using AssistedState = std::variant<NotStarted, AwaitingHostMessage, ConfirmDeferred, ConfirmSent,
                                   HostConfirmed, Ended>;

// The host's fixed offer, kept until a password is typed.
struct PendingRound {
  protocol::Bytes data;
  protocol::Bytes salt;
  Argon2Params params{};
  std::uint32_t round = 0;
};

// True between the first message sent and the host's confirmation, the span in which the fixed
// slot may still make progress.
bool assisted_open(const AssistedState& a) {
  return std::holds_alternative<AwaitingHostMessage>(a) ||
         std::holds_alternative<ConfirmDeferred>(a) || std::holds_alternative<ConfirmSent>(a);
}

// Leaves the nonce unset; only the assisted confirmation carries one, and its caller adds it.
protocol::PakeConfirm make_confirm(const Mac& mac, PakeSlot slot, std::uint32_t round) {
  protocol::PakeConfirm c;
  c.mac.assign(mac.begin(), mac.end());
  c.slot = slot;
  c.round = round;
  return c;
}

protocol::PakeMsg fixed_msg(const Spake2Message& m, std::uint32_t round) {
  protocol::PakeMsg msg;
  msg.data.assign(m.begin(), m.end());
  msg.slot = PakeSlot::Fixed;
  msg.round = round;
  return msg;
}

}  // namespace

struct ControllerPake::Impl {
  DeviceId own_id = 0;
  DeviceId host_id = 0;
  Fingerprint controller_fp{};
  Fingerprint host_fp{};
  Nonce controller_nonce{};
  std::optional<SecretString> typed_password;
  std::optional<PendingRound> pending;
  // Survives a failed attempt, so a later offer needs a higher round: after round 1, another 1 is
  // refused and 2 is taken.
  std::optional<std::uint32_t> last_fixed_round;
  FixedState fixed = Idle{};
  AssistedState assisted = NotStarted{};

  ~Impl() { secure_zero(controller_nonce.data(), controller_nonce.size()); }

  // Builds the assisted confirmation plus any fixed messages already prepared.
  AuthStep send_assisted_confirm(std::uint16_t code, SlotKeys keys) {
    const Mac mac_a = confirm_mac(keys.confirm_key, kRoleController, controller_fp, host_fp);
    protocol::PakeConfirm assisted_confirm = make_confirm(mac_a, PakeSlot::Assisted, 0);
    // Reveals the nonce that start_assisted committed to, which lets the host compare the two and
    // compute the same code.
    assisted_confirm.nonce = protocol::Bytes(controller_nonce.begin(), controller_nonce.end());
    Continue out;
    if (auto* ready = std::get_if<Ready>(&fixed)) {
      const Mac mac_f =
          confirm_mac(ready->keys.confirm_key, kRoleController, controller_fp, host_fp);
      // With a fixed result ready, three messages go out, and the fixed message precedes the
      // confirmation that depends on it.
      out.messages.emplace_back(fixed_msg(ready->message, ready->round));
      out.messages.emplace_back(std::move(assisted_confirm));
      out.messages.emplace_back(make_confirm(mac_f, PakeSlot::Fixed, ready->round));
      // The new state is built from ready before the assignment destroys what ready points to.
      fixed = AwaitingHostConfirm{std::move(ready->keys), ready->round};
    } else {
      out.messages.emplace_back(std::move(assisted_confirm));
    }
    assisted = ConfirmSent{code, std::move(keys)};
    controller_pake_log().debug("pake: confirmação assistida enviada n={}", out.messages.size());
    return out;
  }

  PakeResult<AuthStep> on_fixed_offer(AssistedState a, const protocol::PakeMsg& msg) {
    if (!assisted_open(a) || !std::holds_alternative<Idle>(fixed) ||
        (last_fixed_round && msg.round <= *last_fixed_round)) {
      return out_of_order(kMsg);
    }
    // Returning without restoring the assisted state leaves it Ended, so an incomplete offer ends
    // the session.
    if (!msg.salt || !msg.argon2) return PakeError{K::InvalidFixedParams};
    pending = PendingRound{msg.data, *msg.salt, from_wire(*msg.argon2), msg.round};
    last_fixed_round = msg.round;
    // Puts back the state that handle took out; the offer does not advance the assisted slot.
    assisted = std::move(a);
    return AuthStep(Continue{});
  }

  PakeResult<AuthStep> on_host_assisted(AssistedState a, const protocol::PakeMsg& msg) {
    auto* awaiting = std::get_if<AwaitingHostMessage>(&a);
    if (awaiting == nullptr) return out_of_order(kMsg);
    // The exact length also bounds the copy into the fixed-size nonce below.
    if (!msg.nonce || msg.nonce->size() != 32) return PakeError{K::InvalidSpake2};
    auto keys = spake2_finish(std::move(awaiting->state), msg.data);
    if (!keys) return keys.error();
    Nonce host_nonce{};
    std::copy(msg.nonce->begin(), msg.nonce->end(), host_nonce.begin());
    // The host sent its nonce while it had seen only the commitment to ours, so neither nonce was
    // picked knowing the other.
    const std::uint16_t code = assisted_code(host_fp, controller_fp, controller_nonce, host_nonce);
    controller_pake_log().debug("pake: chave assistida derivada no controlador");
    // Only a running job defers the confirmation. If no password was typed yet, it goes out now
    // and the fixed messages can follow later.
    if (std::holds_alternative<Deriving>(fixed)) {
      assisted = ConfirmDeferred{code, std::move(keys.value())};
      return AuthStep(Continue{});
    }
    return send_assisted_confirm(code, std::move(keys.value()));
  }

  PakeResult<AuthStep> on_confirm(AssistedState a, const protocol::PakeConfirm& c) {
    auto* sent = std::get_if<ConfirmSent>(&a);
    if (sent == nullptr) return out_of_order(kConfirm);
    if (c.slot == PakeSlot::Assisted) {
      // Checked with the host's role and the fingerprints swapped, the mirror of the MAC the
      // controller sends.
      if (!verify_confirm_mac(sent->keys.confirm_key, kRoleHost, host_fp, controller_fp, c.mac)) {
        controller_pake_log().warn("pake: confirmação do host não confere");
        return PakeError{K::ConfirmMismatch};
      }
      // The assisted slot won, so the fixed one is dropped; a job still running will find Idle and
      // its result will be ignored.
      fixed = Idle{};
      assisted = HostConfirmed{PakeSlot::Assisted, sent->code, std::move(sent->keys)};
      return AuthStep(Continue{});
    }
    auto* awaiting = std::get_if<AwaitingHostConfirm>(&fixed);
    if (awaiting == nullptr || awaiting->round != c.round) {
      fixed = Idle{};
      return out_of_order(kConfirm);
    }
    if (!verify_confirm_mac(awaiting->keys.confirm_key, kRoleHost, host_fp, controller_fp, c.mac)) {
      controller_pake_log().warn("pake: confirmação do host não confere");
      return PakeError{K::ConfirmMismatch};
    }
    // awaiting points into fixed, so the keys must be moved out before the reset destroys them.
    SlotKeys keys = std::move(awaiting->keys);
    fixed = Idle{};
    // The code always comes from the assisted exchange, even when the fixed password is what
    // authenticated.
    assisted = HostConfirmed{PakeSlot::Fixed, sent->code, std::move(keys)};
    return AuthStep(Continue{});
  }

  PakeResult<AuthStep> on_result(AssistedState a, const protocol::AuthResult& r) {
    if (r.ok) {
      auto* confirmed = std::get_if<HostConfirmed>(&a);
      // The host's word alone is not enough: success without a verified confirmation is an error.
      if (confirmed == nullptr) {
        controller_pake_log().warn("pake: host declarou sucesso sem confirmação");
        return PakeError{K::SuccessWithoutConfirm};
      }
      controller_pake_log().info("pake: autenticado no host kind={}",
                                 slot_debug_name(confirmed->slot));
      Authenticated out;
      out.session_key = std::move(confirmed->keys.session_key);
      out.code = confirmed->code;
      out.slot = confirmed->slot;
      return AuthStep(std::move(out));
    }
    if (r.retry) {
      // A retry makes sense only while a fixed confirmation is unanswered.
      if (!std::holds_alternative<ConfirmSent>(a) ||
          !std::holds_alternative<AwaitingHostConfirm>(fixed)) {
        return out_of_order(kResult);
      }
      controller_pake_log().info("pake: senha fixa recusada attempts_left={}", r.attempts_left);
      // The fixed slot can take another round, but take_fixed_job used up the password, so a new
      // one must be set first.
      fixed = Idle{};
      assisted = std::move(a);
      Retry out;
      out.attempts_left = r.attempts_left;
      return AuthStep(std::move(out));
    }
    // A final refusal is accepted in any started, unfinished state, and the session stays Ended.
    controller_pake_log().info("pake: host recusou attempts_left={}", r.attempts_left);
    Refused out;
    out.locked_for_secs = r.locked_for_secs;
    out.attempts_left = r.attempts_left;
    return AuthStep(std::move(out));
  }
};

ControllerPake::ControllerPake(DeviceId own_id, DeviceId host_id, const Fingerprint& controller_fp,
                               const Fingerprint& host_fp)
    : impl_(std::make_unique<Impl>()) {
  impl_->own_id = own_id;
  impl_->host_id = host_id;
  impl_->controller_fp = controller_fp;
  impl_->host_fp = host_fp;
  // One nonce serves the whole session, since the commitment and the code must both use the same
  // value.
  impl_->controller_nonce = random_32_bytes();
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
ControllerPake::~ControllerPake() = default;
ControllerPake::ControllerPake(ControllerPake&&) noexcept = default;
ControllerPake& ControllerPake::operator=(ControllerPake&&) noexcept = default;

PakeResult<AuthStep> ControllerPake::start_assisted() {
  Impl& i = *impl_;
  if (!std::holds_alternative<NotStarted>(i.assisted)) return PakeError{K::AlreadyStarted};
  SecretBytes pw = assisted_slot_password();
  auto started = spake2_start(Side::A, pw.span(), i.own_id, i.host_id);
  pw.clear();
  // Only the commitment travels now; the nonce itself follows in the assisted confirmation.
  const auto commitment = assisted_commitment(i.controller_nonce);
  protocol::PakeMsg msg;
  msg.data.assign(started.message.begin(), started.message.end());
  msg.slot = PakeSlot::Assisted;
  msg.commit = protocol::Bytes(commitment.begin(), commitment.end());
  i.assisted = AwaitingHostMessage{std::move(started.state)};
  Continue out;
  out.messages.emplace_back(std::move(msg));
  return AuthStep(std::move(out));
}

PakeResult<AuthStep> ControllerPake::handle(const ControlMessage& m) {
  Impl& i = *impl_;
  AssistedState a = std::move(i.assisted);
  // Ended is the default outcome: a handler must store a state to keep the session alive, so every
  // error path closes it. Even an authentication message that comes before start_assisted does
  // this, and a later start then gets AlreadyStarted.
  i.assisted = Ended{};

  // Relies on the authentication kinds coming first in the variant, which also leaves AuthResult
  // as the only kind for the last line.
  if (m.index() >= protocol::kFirstNonAuthKind) {
    if (std::holds_alternative<Ended>(a)) return PakeError{K::AlreadyEnded};
    controller_pake_log().warn("pake: mensagem não-auth antes da autenticação");
    return PakeError{K::OutsideAuth};
  }
  if (std::holds_alternative<NotStarted>(a)) return out_of_order(auth_kind_name(m));
  if (std::holds_alternative<Ended>(a)) return PakeError{K::AlreadyEnded};

  if (const auto* msg = std::get_if<protocol::PakeMsg>(&m)) {
    if (msg->slot == PakeSlot::Fixed) return i.on_fixed_offer(std::move(a), *msg);
    return i.on_host_assisted(std::move(a), *msg);
  }
  if (const auto* c = std::get_if<protocol::PakeConfirm>(&m)) return i.on_confirm(std::move(a), *c);
  return i.on_result(std::move(a), std::get<protocol::AuthResult>(m));
}

// May be called before or after the host's offer, and a second call replaces the first password.
// It is refused while an attempt is under way or the outcome is settled. Length is not judged
// here; fixed_slot_password deals with short input.
bool ControllerPake::set_fixed_password(std::string_view password) {
  Impl& i = *impl_;
  if (!std::holds_alternative<Idle>(i.fixed) || std::holds_alternative<HostConfirmed>(i.assisted) ||
      std::holds_alternative<Ended>(i.assisted)) {
    return false;
  }
  i.typed_password = SecretString(password);
  return true;
}

std::optional<FixedJob> ControllerPake::take_fixed_job() {
  Impl& i = *impl_;
  // Both the password and the offer are needed, in either order of arrival, so callers can try
  // this after each of them.
  if (!assisted_open(i.assisted) || !std::holds_alternative<Idle>(i.fixed) || !i.typed_password ||
      !i.pending) {
    return std::nullopt;
  }
  FixedJob job;
  job.password = std::move(*i.typed_password);
  // A moved-from optional still counts as holding a value, so without the reset the next call
  // would pass the check above with an emptied password.
  i.typed_password.reset();
  job.host_message = std::move(i.pending->data);
  job.salt = std::move(i.pending->salt);
  job.round = i.pending->round;
  job.params = i.pending->params;
  job.own_id = i.own_id;
  job.host_id = i.host_id;
  i.pending.reset();
  // Blocks a second job, a new offer and a new password until fixed_finish is called.
  i.fixed = Deriving{job.round};
  return job;
}

PakeResult<AuthStep> ControllerPake::fixed_finish(FixedDerivation result) {
  Impl& i = *impl_;
  const std::uint32_t round = std::visit([](const auto& r) { return r.round; }, result);
  const auto* deriving = std::get_if<Deriving>(&i.fixed);
  if (deriving == nullptr || deriving->round != round) {
    // The session moved on; the result's keys are wiped as it goes out of scope.
    return AuthStep(Continue{});
  }
  if (auto* failed = std::get_if<FixedFailed>(&result)) {
    // A failed derivation ends the whole session, not just the fixed attempt.
    i.fixed = Idle{};
    i.assisted = Ended{};
    return failed->error;
  }
  auto& derived = std::get<FixedDerived>(result);
  // The host's assisted message has not come yet; on_host_assisted will send everything together.
  if (std::holds_alternative<AwaitingHostMessage>(i.assisted)) {
    i.fixed = Ready{derived.message, std::move(derived.keys), derived.round};
    return AuthStep(Continue{});
  }
  if (auto* deferred = std::get_if<ConfirmDeferred>(&i.assisted)) {
    // Ready must be set before the call below, which looks there for the fixed messages to
    // include.
    i.fixed = Ready{derived.message, std::move(derived.keys), derived.round};
    const std::uint16_t code = deferred->code;
    SlotKeys keys = std::move(deferred->keys);
    return i.send_assisted_confirm(code, std::move(keys));
  }
  if (std::holds_alternative<ConfirmSent>(i.assisted)) {
    // The assisted confirmation has already left, so the fixed pair goes out alone. The MAC is
    // computed before the keys are moved into the new state.
    const Mac mac =
        confirm_mac(derived.keys.confirm_key, kRoleController, i.controller_fp, i.host_fp);
    Continue out;
    out.messages.emplace_back(fixed_msg(derived.message, derived.round));
    out.messages.emplace_back(make_confirm(mac, PakeSlot::Fixed, derived.round));
    i.fixed = AwaitingHostConfirm{std::move(derived.keys), derived.round};
    return AuthStep(std::move(out));
  }
  // The session ended while the job ran, so the derived keys are dropped and nothing is sent.
  i.fixed = Idle{};
  return AuthStep(Continue{});
}

std::string_view ControllerPake::assisted_state_name() const {
  // Names follow the order of the variant's alternatives and must change with it; the same holds
  // for the fixed names.
  static constexpr std::string_view kNames[] = {"NotStarted",      "AwaitingHostMessage",
                                                "ConfirmDeferred", "ConfirmSent",
                                                "HostConfirmed",   "Ended"};
  return kNames[impl_->assisted.index()];
}

std::string_view ControllerPake::fixed_state_name() const {
  static constexpr std::string_view kNames[] = {"Idle", "Deriving", "Ready", "AwaitingHostConfirm"};
  return kNames[impl_->fixed.index()];
}

PakeResult<SecretBytes> fixed_slot_password(std::string_view typed,
                                            std::span<const std::uint8_t> salt,
                                            const Argon2Params& params) {
  // No verifier can be created from so short a password, so it cannot match. The function still
  // runs Argon2id at full cost, on random bytes, and continues with a random verifier, so the
  // attempt fails at the host's check like any wrong password.
  const bool too_short = utf8_char_count(typed) < kMinFixedPasswordChars;
  Key32 random_password;
  if (too_short) randombytes_buf(random_password.data(), random_password.size());
  const auto password =
      too_short ? std::span<const std::uint8_t>(random_password.span())
                : std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(typed.data()),
                                                typed.size());
  auto derived = argon2id_derive(password, salt, params);
  // Derivation is done for short passwords too, so a bad salt or bad costs give the same error
  // whatever was typed.
  if (std::holds_alternative<Argon2Error>(derived)) return PakeError{K::InvalidFixedParams};
  if (too_short) {
    Key32 random_verifier;
    randombytes_buf(random_verifier.data(), random_verifier.size());
    return fixed_slot_password_from_verifier(random_verifier.span());
  }
  return fixed_slot_password_from_verifier(std::get<Key32>(derived).span());
}

// Works only on the job it owns, so it can run on a blocking thread while the session goes on
// handling messages. Its return value belongs in fixed_finish.
FixedDerivation controller_fixed_derive_task(FixedJob job) {
  const std::uint32_t round = job.round;
  auto fixed_password = fixed_slot_password(job.password.view(), job.salt, job.params);
  // Wiped as soon as it has been stretched, before either outcome is looked at.
  job.password.clear();
  if (!fixed_password) return FixedFailed{fixed_password.error(), round};
  auto started = spake2_start(Side::A, fixed_password->span(), job.own_id, job.host_id);
  fixed_password->clear();
  // The host's message came with its offer, so both halves of the exchange finish here and only
  // our message and confirmation remain to be sent.
  auto keys = spake2_finish(std::move(started.state), job.host_message);
  if (!keys) return FixedFailed{keys.error(), round};
  return FixedDerived{std::move(keys.value()), started.message, round};
}

}  // namespace ondix::pake
