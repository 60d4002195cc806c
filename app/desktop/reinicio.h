// Starting an installed update without losing the program it replaced.
//
// The install keeps the replaced program beside the new one (`anterior`). The restart replaces
// this process with the new program and leaves a watcher process behind, joined to the new
// program by a pipe whose writing end the new program inherits (its number in
// ONDIX_INICIO_ATUALIZACAO). The new program reports a good start by writing one byte on it
// (`report_good_start`); the watcher then removes `anterior`. When the new program ends without
// that byte, or has not sent it within `bound` (the watcher then ends it, and waits for it to be
// gone so that it holds nothing the old program needs), the watcher puts `anterior` back over the
// program, writes the failure record and starts the old program with the same arguments, without
// the profile's lock (the watcher holds none to hand over). A new program that is still not gone
// after being killed leaves the old one put back but not started. A watcher told to end (by the
// ending signals that this program does not ignore: the session is ending) before the byte puts
// `anterior` back and writes the record, but starts nothing. When `anterior` cannot be put back,
// the watcher starts nothing and the record says so; a record it cannot put in place, it says on
// its standard error (the program's log). When the exec itself fails, this process
// puts `anterior` back and starts it at once, and the watcher stands down; when no watcher is
// known to have been started, the install is undone the same way before the new program ever
// runs (and a watcher that was started all the same stands down).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace ondix::app {

inline constexpr const char* kStartReportVariable = "ONDIX_INICIO_ATUALIZACAO";

// How long a new program has to report its good start. The program reports once its setup has
// run; a cold start on a loaded machine (the program and its browser read from a cold disk, all
// cores busy) takes tens of seconds, and a program that has not reported after a minute and a
// half is taken as hung rather than slow.
inline constexpr std::chrono::milliseconds kGoodStartBound = std::chrono::seconds(90);

struct InstalledUpdate {
  std::filesystem::path program;   // now the new program
  std::filesystem::path anterior;  // the program it replaced
  std::string versao;              // the new program's version
  // Where the watcher writes the failure record (app/desktop/registro_falha.h); none: nowhere.
  std::filesystem::path failure_record;
  std::chrono::milliseconds bound = kGoodStartBound;
};

// Replaces the process with `u.program` and `argv` as above (or with the old program put back);
// returns only when neither the new program nor the restored one could be started. Call it with a
// single thread left, or at least with no lock held by another thread that the exec's preparation
// might need (it only allocates before forking). The new program starts with no signal blocked
// but `kept_blocked` (0: none), so that one sent to this process id while the new program is
// still being loaded waits for it instead of ending it.
void exec_installed(const InstalledUpdate& u, const char* const* argv, int kept_blocked = 0);

// Opens /dev/null on each standard descriptor (0, 1, 2) that is closed, as a launcher may leave
// them: otherwise the next descriptors this program opens would take those numbers, and the report
// pipe and the profile's lock handed to the program an update starts would never be taken there
// (a standard descriptor is not taken for either). Call first thing in main, before any thread.
void open_closed_standard_streams();

// Takes the report pipe named by ONDIX_INICIO_ATUALIZACAO, if any, out of the environment and
// keeps it from every process started later. Call first thing in main, before any thread.
void take_start_report();
// Tells the watcher, if any, that this program has started; later calls do nothing.
void report_good_start();

}  // namespace ondix::app
