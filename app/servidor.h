// The server task: connects this installation to the service and reports the connection's
// status to the UI ("ox:servidor"). Started once by setup, never awaited.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"

namespace ondix::app {

struct ServerTaskInputs {
  std::string credential_user;
  std::filesystem::path record_path;
  std::string server_url;
  std::shared_ptr<AppState> app;
  std::shared_ptr<rt::Notify> retry_signal;
};

// Until the signaling client is part of the program, every connection attempt fails to start it:
// the status goes to "conectando", then to "offline" with "inacessivel", and the task waits for
// the retry signal before trying again.
boost::asio::awaitable<void> run_server_task(ServerTaskInputs inputs);

}  // namespace ondix::app
