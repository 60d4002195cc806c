// The recording notice on the controlled computer: the controller says through
// "session.recording" whether it records the session; the host session hands each such message
// here (and false when it ends). One flag for the whole process; a change is logged and emitted
// as `ox:gravacao` {sessionId, ativa} to every window, a repeated value changes nothing.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "app/sessao/ui_shell.h"

namespace ondix::app::gravacao {

struct RecordingNotice {
  explicit RecordingNotice(std::shared_ptr<sessao::UiShell> shell) : shell(std::move(shell)) {}
  std::shared_ptr<sessao::UiShell> shell;  // may be empty (nothing is emitted)
  std::atomic<bool> active{false};
};

// Whether the flag changed.
bool set_recording_notice(RecordingNotice& notice, const std::string& session_id, bool active);

}  // namespace ondix::app::gravacao
