// Starts a program as on a file system that keeps no locks: every flock, in it and in what it
// starts, fails with the error number given.
//   app_sem_travas <errno> <program> [arguments...]
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/base/testing/syscall_filter.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("uso: app_sem_travas <errno> <programa> [argumentos...]\n", stderr);
    return 2;
  }
  if (!ondix::base::testing::answer_syscall_with(SYS_flock,
                                                 static_cast<unsigned>(std::atoi(argv[1])))) {
    std::perror("seccomp");
    return 2;
  }
  ::execv(argv[2], argv + 2);
  std::perror(argv[2]);
  return 127;
}
