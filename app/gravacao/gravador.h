// The recorder: at most one recording at a time, on the computer that controls a session. The
// web UI records the remote picture and the microphone and streams the result here chunk by
// chunk; the recorder writes the chunks to the recording's ".part" file and finishes it (flush,
// MP4 rewrite, final name) on the blocking pool.
//
// The UI drives the operations in a fixed order (start, one chunk at a time, finish; discard when
// its media recorder fails after the start); the recorder relies on it and neither numbers nor
// reorders chunks. Nothing here ends a recording when its session ends.
//
// Concurrency: every operation may run on any runtime thread at the same time as the others.
// `active` is behind an asynchronous lock held while a chunk is written, a start creates its file
// or a discard deletes; finishing takes the recording out first and runs with the lock released,
// so a long rewrite never delays the next start or its chunks. `saved` has a mutex of its own
// held for one insertion or lookup.
//
// Failures come back as the code the UI knows ("sem_sessao", "invalido", "disco_cheio", …);
// `recording_error_code` logs them where the code alone would hide the cause.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "app/gravacao/arquivo.h"
#include "core/arquivos/async_semaphore.h"
#include "core/base/result.h"
#include "core/base/runtime.h"

namespace ondix::app::gravacao {

// The shared result type (the command layer has a Result of its own in ondix::app).
using ondix::Result;

struct ActiveRecording {
  RecordingFile recording_file;
  std::uint64_t id = 0;
  std::string session_id;
  bool disk_full = false;  // once set, every chunk is refused
};

// What the recorder needs of the rest of the program.
struct RecorderEnvironment {
  // The session ID of the controller's current file session while it is open, else none.
  std::function<std::optional<std::string>()> current_session;
  // The user's videos folder (none: "sem_pasta").
  std::function<std::optional<fs::path>()> videos_folder = user_videos_folder;
  FreeSpaceProbe free_space = free_disk_space;
  // Called after a recording became active (true) or stopped being active (false), outside the
  // lock, with its session ID; for whatever follows the recording (a notice, the UI).
  std::function<void(const std::string& session_id, bool active)> on_active_change;
};

class RecorderState {
 public:
  RecorderState(RecorderEnvironment env, boost::asio::thread_pool& pool)
      : env_(std::move(env)), pool_(pool) {}

  const RecorderEnvironment& environment() const { return env_; }
  boost::asio::thread_pool& pool() { return pool_; }

  std::atomic<std::uint64_t> next_id{0};
  ondix::arquivos::AsyncSemaphore active_lock{1};
  std::optional<ActiveRecording> active;  // under active_lock

  std::mutex saved_mutex;
  std::map<std::string, fs::path> saved;  // final file name → full path, this run only

 private:
  RecorderEnvironment env_;
  boost::asio::thread_pool& pool_;
};

using Code = std::string;

struct StartArgs {
  std::string session_id;
  std::uint64_t partner = 0;
  std::string data_hora;
  std::string extension;
};
rt::Task<Result<std::uint64_t, Code>> start_recording(RecorderState& r, StartArgs args);

// The id as the `x-ox-gravacao` header gives it: decimal, optionally after one "+", visible ASCII.
std::optional<std::uint64_t> parse_recording_id(const std::string* header);

// One chunk for recording `id` (the header's value; none: "sem_gravacao").
rt::Task<Result<void, Code>> write_chunk(RecorderState& r, std::optional<std::uint64_t> id,
                                         std::span<const std::uint8_t> bytes);
// The finished file's name.
rt::Task<Result<std::string, Code>> finish_recording_by_id(RecorderState& r, std::uint64_t id);
rt::Task<void> discard_recording(RecorderState& r, std::uint64_t id);
// The full path of a recording finished in this run, by its name ("sem_gravacao" otherwise).
Result<fs::path, Code> saved_recording(RecorderState& r, const std::string& name);

// Finishes whatever recording is active (the tray's exit); reports only through the log.
rt::Task<void> finish_active_recording(RecorderState& r);
// The save when the program exits: never waits. With the lock free, the active recording gets
// its final name as it is (a fragmented MP4 plays); with the lock held, its ".part" file is left
// for the start-up repair.
void save_recording_on_exit(RecorderState& r);

bool is_valid_recording_name(std::string_view name);
// Logs the error where its code alone would hide the cause, and returns the code.
Code recording_error_code(const RecordingError& e);

}  // namespace ondix::app::gravacao
