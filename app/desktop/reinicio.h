// Starting an installed update without losing the program it replaced.
//
// The install keeps the replaced program beside the new one (`anterior`). The restart replaces
// this process with the new program and leaves a watcher process behind, joined to the new
// program by a pipe whose writing end the new program inherits (its number in
// ONDIX_INICIO_ATUALIZACAO). The new program reports a good start by writing one byte on it
// (`report_good_start`); the watcher then removes `anterior`. When the pipe closes without that
// byte (the new program ended, or was ended, before it started), the watcher puts `anterior`
// back over the program and starts it with the same arguments. When the exec itself fails, this
// process does the same at once and the watcher stands down.
#pragma once

#include <filesystem>

namespace ondix::app {

inline constexpr const char* kStartReportVariable = "ONDIX_INICIO_ATUALIZACAO";

// Replaces the process with `program` and `argv` as above; returns only when neither the new
// program nor the restored one could be started. Call it with a single thread left, or at least
// with no lock held by another thread that the exec's preparation might need (it only allocates
// before forking).
void exec_installed(const std::filesystem::path& program, const std::filesystem::path& anterior,
                    const char* const* argv);

// Takes the report pipe named by ONDIX_INICIO_ATUALIZACAO, if any, out of the environment and
// keeps it from every process started later. Call first thing in main, before any thread.
void take_start_report();
// Tells the watcher, if any, that this program has started; later calls do nothing.
void report_good_start();

}  // namespace ondix::app
