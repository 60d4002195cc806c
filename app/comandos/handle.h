// The application handle: what command bodies, window handlers and tasks use to reach the shell
// (windows, events, managed state) and the asynchronous runtime.
#pragma once

#include "core/base/runtime.h"
#include "shell/shell.h"

namespace ondix::app {

class CommandRegistry;

struct AppHandle {
  shell::Shell& shell;
  rt::Runtime& runtime;
  CommandRegistry& commands;

  shell::StateRegistry& state() const { return shell.state(); }
  void exit(int code) const { shell.exit(code); }
};

}  // namespace ondix::app
