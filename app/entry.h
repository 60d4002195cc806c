// The program's entry: logging, the command line's mode, and the application's start.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/desktop/reinicio.h"

namespace ondix::app {

// Which mode the command line selects (the configurator's switch is in
// app/nao_assistido/configurator.h). Only the first argument after the program name is
// examined; in configurator mode the argument after the switch, if any, is the channel name.
struct CommandLine {
  bool configurator = false;
  std::optional<std::string> channel;
};
CommandLine parse_command_line(std::span<const char* const> argv);

// Runs `job` on a new thread whose stack is `stack_bytes` and waits for it. Returns false when
// the thread cannot be created.
bool run_on_thread_with_stack(std::size_t stack_bytes, void (*job)(void*), void* arg);

// The body of main(): installs logging, then runs either the configurator (returning its exit
// status) or the application until it exits. Returns the process exit status.
int run_app(int argc, const char* const* argv);

// Asks `run_app` to start the installed update with the process's own arguments once the
// application has exited with status 0 (app/desktop/reinicio.h). Safe from any thread.
void restart_after_exit(const InstalledUpdate& installed);

}  // namespace ondix::app
