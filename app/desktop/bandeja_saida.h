// The tray's two tasks: ending the controlled session from the menu, and the exit sequence of
// its "Sair" item (finish a recording, end the session of either role, cancel a call, give their
// messages 400 ms to leave, end the program with status 0). Each step's failure is logged and the
// next step still runs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/comandos/handle.h"

namespace ondix::app {

struct TrayExitSteps {
  // Finishes the active recording (its rewrite on the blocking pool) and returns once it is
  // saved; none: no recorder.
  std::function<boost::asio::awaitable<void>()> finish_recording;
  // An error's text, or none. Absent when the application state is not registered.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> end_session;
  std::function<boost::asio::awaitable<std::optional<std::string>>()> cancel_call;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait;
  std::function<void(int code)> exit;
};

TrayExitSteps tray_exit_steps(const AppHandle& app);
boost::asio::awaitable<void> run_tray_exit(TrayExitSteps steps);
boost::asio::awaitable<void> tray_end_session(AppHandle app, std::string session_id);

}  // namespace ondix::app
