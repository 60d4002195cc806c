/*
 * Gathers the arguments, environment, descriptor actions and signal and group attributes, then
 * hands them to one posix_spawnp call. The argument and environment arrays only point into the
 * caller's strings and environ, so these must stay unchanged until that call returns. Descriptors
 * that clash are refused before anything is started.
 */
#include "core/base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

extern char** environ;

namespace ondix::proc {

namespace {

// kInherit matches neither branch: with no action the child keeps our descriptor.
void set_stdio(posix_spawn_file_actions_t& fa, int which, int source) {
  if (source == ChildStdio::kNull)
    posix_spawn_file_actions_addopen(&fa, which, "/dev/null",
                                     which == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  else if (source >= 0)
    posix_spawn_file_actions_adddup2(&fa, source, which);
}

}  // namespace

Result<pid_t, std::string> spawn_program(const std::vector<std::string>& argv,
                                         const ChildStdio& stdio, ProcessGroup group,
                                         const std::vector<std::string>& set_environment) {
  if (argv.empty()) return err(std::string(std::strerror(EINVAL)));
  // With extras {4, 3}, putting 4 onto 3 would overwrite the second source before its turn; this
  // is 5 then, so they are refused.
  const int first_free = STDERR_FILENO + 1 + static_cast<int>(stdio.extra.size());
  for (const int fd : stdio.extra)
    if (fd < first_free) return err(std::string(std::strerror(EINVAL)));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char** envp = environ;
  std::vector<char*> env;
  if (!set_environment.empty()) {
    const auto set_here = [&](std::string_view entry) {
      // The '=' stays in the name, so that setting PATH=/x drops our PATH= entry but not one that
      // begins PATHS=.
      const auto name = entry.substr(0, entry.find('=') + 1);
      return std::any_of(set_environment.begin(), set_environment.end(),
                         [&](const std::string& e) { return e.starts_with(name); });
    };
    for (char** e = environ; *e != nullptr; ++e)
      if (!set_here(*e)) env.push_back(*e);
    for (const auto& e : set_environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    envp = env.data();
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  set_stdio(fa, STDIN_FILENO, stdio.in);
  set_stdio(fa, STDOUT_FILENO, stdio.out);
  set_stdio(fa, STDERR_FILENO, stdio.err);
  // Done after the standard three, whose sources may be 3 or above and would be overwritten here.
  for (std::size_t i = 0; i < stdio.extra.size(); ++i)
    posix_spawn_file_actions_adddup2(&fa, stdio.extra[i], STDERR_FILENO + 1 + static_cast<int>(i));
  // Must come last: the extras' sources lie at or above first_free and are closed by it.
  posix_spawn_file_actions_addclosefrom_np(&fa, first_free);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group == ProcessGroup::own) {
    // Group 0 stands for the child's own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  // glibc's posix_spawnp waits until the exec has happened or failed, so a program that cannot
  // run is this call's error rather than the child's exit status.
  pid_t pid = 0;
  // The error number is the return value, not errno.
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return err(std::string(std::strerror(rc)));
  return pid;
}

}  // namespace ondix::proc
