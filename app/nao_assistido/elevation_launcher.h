// Starting the elevated copy of the program that writes the unattended-access settings.
//
// The program elevates through pkexec (polkit): pkexec authenticates the user and then replaces
// itself with the program running as root, so the launched process ID is the elevated copy's.
// pkexec ends with 126 when the user dismissed the prompt and 127 when the user is not
// authorised or no authorisation could be obtained; the elevated copy itself only uses 0–4.
// Tests start the copy in other ways through the same interface.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/command_error.h"

namespace ondix::app::nao_assistido {

inline constexpr int kPkexecDismissed = 126;
inline constexpr int kPkexecNotAuthorised = 127;

// A launched elevated copy. Used from one thread. Destroying it never kills the copy; a copy
// still running then is reaped in the background.
class ElevatedProcess {
 public:
  virtual ~ElevatedProcess() = default;
  virtual pid_t pid() const = 0;
  // A descriptor that polls readable once the process has ended. Owned by this object.
  virtual int exit_descriptor() const = 0;
  // Waits at most `limit` for the end; the exit status (128 + signal when killed), or none.
  virtual std::optional<int> wait_exit(std::chrono::milliseconds limit) = 0;
  // Asks the process to end. Reaches pkexec while it still waits for the user's answer (it runs
  // with the user's real uid); the root copy it becomes is out of reach, and ends by itself once
  // the channel is gone.
  virtual void terminate() = 0;
};

class ElevationLauncher {
 public:
  virtual ~ElevationLauncher() = default;
  // Starts the elevated copy with the configurator switch and `channel`. A launch that cannot
  // start is `elevacao_recusada` with the system's text; a fault before it is `interno`.
  virtual std::variant<std::unique_ptr<ElevatedProcess>, ondix::CommandError> launch(
      std::string_view channel) = 0;
};

// Spawns `prefix…` followed by "--configurar-nao-assistido" and the channel name, with an argv
// (never a shell) and the current environment, as a child of this process.
class SpawnLauncher : public ElevationLauncher {
 public:
  explicit SpawnLauncher(std::vector<std::string> prefix) : prefix_(std::move(prefix)) {}
  std::variant<std::unique_ptr<ElevatedProcess>, ondix::CommandError> launch(
      std::string_view channel) override;

 private:
  std::vector<std::string> prefix_;
};

// The program's launcher: `pkexec` (absolute path) running this very executable.
inline constexpr const char* kPkexecPath = "/usr/bin/pkexec";
class PkexecLauncher : public ElevationLauncher {
 public:
  explicit PkexecLauncher(std::string pkexec = kPkexecPath) : pkexec_(std::move(pkexec)) {}
  std::variant<std::unique_ptr<ElevatedProcess>, ondix::CommandError> launch(
      std::string_view channel) override;

 private:
  std::string pkexec_;
};

// A child process started with an argv; its pidfd serves as the exit descriptor.
std::variant<std::unique_ptr<ElevatedProcess>, ondix::CommandError> spawn_child(
    const std::vector<std::string>& argv);

}  // namespace ondix::app::nao_assistido
