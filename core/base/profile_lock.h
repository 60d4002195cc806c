// One program per profile. The program holds an exclusive lock on a file in the profile's own
// folder for its whole life, as Chromium does with its profile, and one on the folder itself: a
// second program started on the same profile finds it taken and stops, instead of sharing the
// device identity and the state files, also when the lock file was renamed or removed meanwhile.
// The folder's lock counts only where its holder is such a program (see profile_holder): anything
// else that locks the folder, another user's process included, holds no start-up. The kernel
// drops the locks with the last descriptor of the process that held them, so a program that died
// never keeps its profile locked. The locks are not inherited by the processes the program starts,
// except by the program that replaces it through an exec after an update, to which they are
// handed over without being released in between.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ondix::base {

// The lock file, in the profile's data folder.
inline constexpr const char* kProfileLockFileName = "em-uso.lock";
// Names the descriptors of the locks handed over across an exec: "<file>,<folder>" (an earlier
// program named the file's alone).
inline constexpr const char* kProfileLockVariable = "ONDIX_PERFIL_TRAVA";

struct ProfileLock {
  enum class Outcome {
    held,     // this process holds the profile (see `unlocked`)
    in_use,   // another process holds it
    failed,   // no lock could be taken here (the error says why)
    stopped,  // given up at the caller's word while waiting for the profile folder's turn
  };
  Outcome outcome = Outcome::failed;
  std::string error;
  // Something other than a regular file stood at the lock file's name and was removed.
  bool replaced = false;
  // Held without a lock: the file system keeps none (an NFS home without its lock service, some
  // FUSE file systems), so a second program on the profile would not be seen. `error` says why.
  bool unlocked = false;
};

// How long a program waits for its turn on the profile folder, needed only to replace what
// stands at the lock file's name: the turn is held for a few calls, so a longer wait means that
// something else keeps the folder locked.
inline constexpr std::chrono::milliseconds kProfileFolderTurnBound{3000};

// Takes the lock of the profile whose files are in `folder` (an existing folder of this user's
// own) and keeps it until the process ends; a lock handed over by the program this process was
// before its exec is taken as it is. Never waits for the profile. Anything but a regular file at
// the lock file's name is replaced by one; only then does it take the profile folder's turn,
// so that another program starting on the same profile never takes the lock just made there for
// something to replace. That wait is bounded (kProfileFolderTurnBound, then `failed`) and ends
// at once, `stopped`, when `give_up` says so (checked every few milliseconds). Where the file
// system keeps no locks the profile is `held` and `unlocked`. A program that fails to hold its
// profile must not run on it. Call once, from one thread.
ProfileLock hold_profile_lock(const std::filesystem::path& folder,
                              const std::function<bool()>& give_up = {});

// The process that holds the profile whose files are in `folder`, so that a second program started
// on it can ask that one to show itself: the holder writes its process id into the lock file, and
// it counts only while the profile is locked and that process has the lock file open. A lock file
// no longer at its name is found through the folder's lock: a process of this user that holds it,
// has the folder open and holds locked a file that names it. None when no such process can be
// told (the profile is free, the holder wrote no id, or its open files cannot be seen).
std::optional<pid_t> profile_holder(const std::filesystem::path& folder);

// Takes the descriptor named by kProfileLockVariable, if any, out of the environment, and keeps
// it from every process started later. Call first thing in main, before any thread starts.
void take_handed_over_profile_lock();

// Lets the lock this process holds, if any, pass to the program that the next exec starts, and
// names it for that program in the environment. Call right before that exec, with no other
// thread starting processes.
void hand_over_profile_lock();

}  // namespace ondix::base
