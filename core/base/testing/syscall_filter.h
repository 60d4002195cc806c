// Test helper: seccomp filters that make system calls fail as an older kernel or a sandbox does,
// for the calling process and every process it starts from then on.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>

namespace ondix::base::testing {

// Installs `rules`, run with the call's number loaded (a call of another architecture is let
// through); they must end in a return. Allocates nothing: fit for a child between fork and exec.
template <std::size_t N>
bool install_syscall_filter(const sock_filter (&rules)[N]) {
  sock_filter code[4 + N] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (std::size_t i = 0; i < N; ++i) code[4 + i] = rules[i];
  sock_fprog program{static_cast<unsigned short>(4 + N), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The call `nr` fails with `error` instead of running.
inline bool answer_syscall_with(unsigned nr, unsigned error) {
  return install_syscall_filter({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
}

}  // namespace ondix::base::testing
