// The session's input thread as the controller's input reaches it: from the session loop (the
// session's own commands, and input that comes as events) and, once installed as the peer
// connection's `InputTap`, straight from the channels' reader, so that a flood of input never
// waits in a queue ahead of the thread's own bounded one.
//
// Threading: any thread; nothing blocks (the input thread's queue drops what it cannot hold).
#pragma once

#include "core/host/host_session.h"
#include "input/input_thread.h"

#include <mutex>
#include <optional>

namespace ondix::app::host {

class ControllerInput final : public ondix::host::InputTap {
 public:
  // Sends to `handle` from now on (an earlier thread ends first). After `end` the handle is
  // closed at once: its thread ends.
  void start(input::InputHandle handle);
  bool running() const;
  void send(input::InputCommand command);

  void control(const protocol::ControlMessage& input) override;
  void pointer(std::uint16_t x, std::uint16_t y) override;

  // Ends the session's input: the thread drops what is queued, lets go of everything held and
  // ends; input that comes later is dropped. Only the first call acts.
  void end();

 private:
  mutable std::mutex mutex_;
  std::optional<input::InputHandle> handle_;
  bool ended_ = false;
};

// The controller's input message as the input thread's command; none for any other message.
std::optional<input::InputCommand> input_command(const protocol::ControlMessage& message);

}  // namespace ondix::app::host
