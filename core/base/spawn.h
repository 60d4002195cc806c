// Starting another program (a browser, a file manager, a dialog) without a shell.
//
// The child gets its three standard descriptors (and the extra ones named for it) and nothing else
// of ours, whatever their close-on-exec flags say: a socket it kept (the bridge's listening one,
// the signaling connection, a tunnel's) would outlive the program in a browser or file manager and
// hold its port. It also starts with no blocked signals and every signal at its default: the mask
// of the calling thread and an ignored disposition (one a launcher gave the program, which kept it
// across its own exec) would survive the exec, and a child that ignores SIGTERM cannot be asked to
// end. glibc's two internal signals, which no program names, are left as its posix_spawn has them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/base/result.h"

namespace ondix::proc {

// What each standard descriptor of the child is: ours (`kInherit`), /dev/null (`kNull`), or a
// descriptor of ours duplicated onto it (applied in the order in, out, err).
struct ChildStdio {
  static constexpr int kInherit = -1;
  static constexpr int kNull = -2;
  int in = kInherit;
  int out = kInherit;
  int err = kInherit;
  // Descriptors of ours duplicated onto 3, 4, … in this order (a browser's DevTools pipe). None
  // may itself lie among those targets.
  std::vector<int> extra{};
};

// The child's process group: ours, or a new one that the child leads (its id is the child's pid),
// so that a signal to that group reaches whatever the child starts and leaves in it.
enum class ProcessGroup { ours, own };

// Starts `argv` (argv[0] looked up on PATH when it holds no slash) and returns its pid without
// waiting; the caller reaps it. A program that cannot be started, because it is missing or not
// executable, is reported here as the error text, never as a child that ends at once. The child's
// environment is ours, with the "NAME=value" entries of `set_environment` in place of ours of the
// same names.
Result<pid_t, std::string> spawn_program(const std::vector<std::string>& argv,
                                         const ChildStdio& stdio = {},
                                         ProcessGroup group = ProcessGroup::ours,
                                         const std::vector<std::string>& set_environment = {});

}  // namespace ondix::proc
