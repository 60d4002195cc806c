/*
 * Translates key, button and wheel messages from the protocol into input commands and forwards
 * them, with pointer positions, to the current input handle. One mutex guards the handle and the
 * ended flag, so input arriving before start() or after end() is dropped.
 */
#include "app/host/controller_input.h"

namespace ondix::app::host {

namespace {

input::MouseButtonKind to_input(protocol::MouseButtonKind b) {
  switch (b) {
    case protocol::MouseButtonKind::Right:
      return input::MouseButtonKind::Right;
    case protocol::MouseButtonKind::Middle:
      return input::MouseButtonKind::Middle;
    case protocol::MouseButtonKind::Left:
      break;
  }
  // Left is also the fallback for a value outside the enumerators.
  return input::MouseButtonKind::Left;
}

}  // namespace

std::optional<input::InputCommand> input_command(const protocol::ControlMessage& message) {
  if (auto* m = std::get_if<protocol::Key>(&message)) return input::cmd::Key{m->code, m->down};
  if (auto* m = std::get_if<protocol::MouseButton>(&message))
    return input::cmd::Button{to_input(m->button), m->down, m->x, m->y};
  if (auto* m = std::get_if<protocol::MouseWheel>(&message)) return input::cmd::Wheel{m->dx, m->dy};
  return std::nullopt;
}

void ControllerInput::start(input::InputHandle handle) {
  std::lock_guard lock(mutex_);
  // The old handle is destroyed before its successor is stored, even when ended_ then keeps the
  // new one from being stored.
  handle_.reset();
  if (!ended_) handle_.emplace(std::move(handle));
}

bool ControllerInput::running() const {
  std::lock_guard lock(mutex_);
  return handle_.has_value();
}

void ControllerInput::send(input::InputCommand command) {
  std::lock_guard lock(mutex_);
  // Sending under the lock keeps end() from destroying the handle mid-call.
  if (handle_) input::send_input_command(*handle_, std::move(command));
}

void ControllerInput::control(const protocol::ControlMessage& message) {
  if (auto command = input_command(message)) send(std::move(*command));
}

void ControllerInput::pointer(std::uint16_t x, std::uint16_t y) {
  std::lock_guard lock(mutex_);
  if (handle_) input::send_pointer_position(*handle_, x, y);
}

void ControllerInput::end() {
  std::lock_guard lock(mutex_);
  // Stays set, so a start() that arrives late cannot bring input back.
  ended_ = true;
  handle_.reset();  // posts End, which overtakes whatever is queued
}

}  // namespace ondix::app::host
