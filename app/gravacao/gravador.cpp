/*
 * Keeps at most one active recording and takes it from start through its chunks to a saved or
 * deleted file. The recording sits in shared state under active_lock. Finishing moves it out under
 * that lock and then does the slow file work without it, so later commands find no recording
 * instead of waiting. Finished files enter `saved` under its own mutex, and saved_recording
 * answers from that map alone. Where a change is announced, the lock has been released first.
 */
#include "app/gravacao/gravador.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <exception>

#include "core/base/log.h"
#include "core/base/utf8.h"

namespace ondix::app::gravacao {

namespace {

spdlog::logger& clog() { return log::get("ondix_viewer::app::gravacao::comandos"); }

// Holds `active_lock` until destroyed (or released early).
class ActiveGuard {
 public:
  // Takes over a lock that is already held: build it only after acquire or a successful
  // try_acquire.
  explicit ActiveGuard(RecorderState& r) : r_(&r) {}
  ActiveGuard(const ActiveGuard&) = delete;
  ~ActiveGuard() { release(); }
  // Clearing the pointer makes a second call do nothing, so the destructor does not release twice
  // after an early release.
  void release() {
    if (r_) r_->active_lock.release();
    r_ = nullptr;
  }

 private:
  RecorderState* r_;
};

// The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

void notify(RecorderState& r, const std::string& session_id, bool active) {
  if (r.environment().on_active_change) r.environment().on_active_change(session_id, active);
}

// Finishes a recording taken out of `active`, on the blocking pool; a finished file is entered in
// `saved` under its name.
rt::Task<Result<fs::path, RecordingError>> finish_recording(RecorderState& r, ActiveRecording rec) {
  // The job owns the file, and `mutable` lets it be moved on into the finishing call. An exception
  // becomes an `io` error with its text, so callers handle a single kind of failure.
  auto job = [file = std::move(rec.recording_file)]() mutable -> Result<fs::path, RecordingError> {
    try {
      return finalize_recording_file(std::move(file));
    } catch (const std::exception& e) {
      return err(RecordingError::io_text(e.what()));
    }
  };
  auto done = co_await rt::run_blocking(r.pool(), job);
  if (done) {
    const std::string name = done->filename().string();
    // A name that is not valid UTF-8 is not entered. The file still counts as finished, but
    // saved_recording will not find it.
    if (utf8::valid(name)) {
      std::lock_guard lock(r.saved_mutex);
      r.saved[name] = *done;
    }
  }
  co_return done;
}

// Takes the active recording out (waiting for the lock); none when there is none.
rt::Task<std::optional<ActiveRecording>> take_active(RecorderState& r,
                                                     std::optional<std::uint64_t> id = {}) {
  co_await r.active_lock.acquire();
  ActiveGuard guard(r);
  std::optional<ActiveRecording> out;
  // Without an id, whatever is active is taken. With one, a mismatch leaves the recording running:
  // asking for 4 while 5 is active returns none.
  if (r.active && (!id || r.active->id == *id)) {
    out = std::move(r.active);
    // Moving from an optional leaves it engaged with a moved-from value, so the reset is what
    // marks the slot as empty.
    r.active.reset();
  }
  guard.release();
  if (out) notify(r, out->session_id, false);
  co_return out;
}

}  // namespace

Code recording_error_code(const RecordingError& e) {
  using K = RecordingError::Kind;
  // A full disk and an empty recording are expected outcomes: they return their code without a
  // warning in the log.
  if (e.kind != K::disco_cheio && e.kind != K::vazia)
    clog().warn("gravação codigo={} erro={}", e.code(), e.message());
  return Code(e.code());
}

// The request is checked before the running recording is touched, so a bad session, extension,
// name or folder leaves that one going. Failing to create the new file comes later, when the
// previous recording has already been ended.
rt::Task<Result<std::uint64_t, Code>> start_recording(RecorderState& r, StartArgs a) {
  const auto& env = r.environment();
  auto current = env.current_session ? env.current_session() : std::nullopt;
  // Session ids are compared without regard to letter case. An environment with no session
  // callback counts as having no session.
  if (!current || lower(*current) != lower(a.session_id)) co_return err(Code("sem_sessao"));
  std::optional<Extension> ext;
  if (a.extension == "mp4") ext = Extension::mp4;
  if (a.extension == "webm") ext = Extension::webm;
  if (!ext) co_return err(recording_error_code(RecordingError::invalido("extensão")));
  auto base = recording_base_name(a.partner, a.data_hora);
  if (!base) co_return err(recording_error_code(base.error()));
  auto folder = recordings_folder(env.videos_folder ? env.videos_folder() : std::nullopt);
  if (!folder) co_return err(recording_error_code(folder.error()));

  if (auto previous = co_await take_active(r)) {
    // Copied first, because finishing consumes the recording. Its result is only logged: a failure
    // here does not stop the new start.
    const std::string sid = previous->session_id;
    const std::uint64_t bytes = previous->recording_file.written;
    auto done = co_await finish_recording(r, std::move(*previous));
    if (done)
      clog().info("gravação anterior finalizada session_id={} bytes={}", sid, bytes);
    else
      clog().warn("falha ao finalizar a gravação anterior erro={}", done.error().message());
  }

  co_await r.active_lock.acquire();
  ActiveGuard guard(r);
  // The lock was free while the previous file was being finished, so another start may have filled
  // the slot meanwhile.
  if (r.active) co_return err(recording_error_code(RecordingError::invalido("já gravando")));
  auto file = create_recording_file(*folder, *base, *ext, env.free_space);
  if (!file) co_return err(recording_error_code(file.error()));
  // Numbered under the lock and only once the file exists, so a failed creation uses up no id.
  const std::uint64_t id = ++r.next_id;
  clog().info("gravação iniciada session_id={}", a.session_id);
  r.active = ActiveRecording{std::move(*file), id, a.session_id, false};
  guard.release();
  notify(r, a.session_id, true);
  co_return id;
}

// Accepts decimal digits with at most one leading '+'. A missing header, an empty value, a lone
// '+' or a number beyond 64 bits gives none, which write_chunk answers as `sem_gravacao`.
std::optional<std::uint64_t> parse_recording_id(const std::string* header) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header)
    if (!(c == '\t' || (c >= 0x21 && c <= 0x7E))) return std::nullopt;
  std::string_view v = *header;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With n at
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 is
    // refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

rt::Task<Result<void, Code>> write_chunk(RecorderState& r, std::optional<std::uint64_t> id,
                                         std::span<const std::uint8_t> bytes) {
  if (!id)
    co_return err(recording_error_code(RecordingError::of(RecordingError::Kind::sem_gravacao)));
  // Held through the append and the space check, so chunks do not interleave and a finish cannot
  // take the file in the middle of a write.
  co_await r.active_lock.acquire();
  ActiveGuard guard(r);
  if (!r.active || r.active->id != *id)
    co_return err(recording_error_code(RecordingError::of(RecordingError::Kind::sem_gravacao)));
  ActiveRecording& a = *r.active;
  // Once set, the flag refuses later chunks without touching the disk. The recording stays active
  // and can still be finished or discarded.
  if (a.disk_full) co_return err(Code("disco_cheio"));
  if (auto e = append_chunk(a.recording_file, bytes)) {
    if (e->kind == RecordingError::Kind::disco_cheio) a.disk_full = true;
    co_return err(recording_error_code(*e));
  }
  RecordingFile& f = a.recording_file;
  if (f.since_check >= kFreeSpaceCheckInterval) {
    f.since_check = 0;
    // An unknown amount of free space lets the recording go on. When the reserve is reached, the
    // chunk just appended stays in the file although the answer is an error.
    if (auto free = f.free_space(f.folder); free && *free < kFreeSpaceReserve) {
      a.disk_full = true;
      co_return err(Code("disco_cheio"));
    }
  }
  co_return Result<void, Code>();
}

rt::Task<Result<std::string, Code>> finish_recording_by_id(RecorderState& r, std::uint64_t id) {
  // Taking the recording out first means a repeated finish with the same id gets `sem_gravacao`
  // and not a second save.
  auto rec = co_await take_active(r, id);
  if (!rec)
    co_return err(recording_error_code(RecordingError::of(RecordingError::Kind::sem_gravacao)));
  const std::string sid = rec->session_id;
  const std::uint64_t bytes = rec->recording_file.written;
  auto done = co_await finish_recording(r, std::move(*rec));
  if (!done) co_return err(recording_error_code(done.error()));
  clog().info("gravação salva session_id={} bytes={}", sid, bytes);
  co_return utf8::lossy(done->filename().string());
}

rt::Task<void> discard_recording(RecorderState& r, std::uint64_t id) {
  co_await r.active_lock.acquire();
  ActiveGuard guard(r);
  // An unknown or already ended id is ignored silently, so discarding twice does no harm.
  if (!r.active || r.active->id != id) co_return;
  ActiveRecording rec = std::move(*r.active);
  r.active.reset();
  // Deleted while the lock is still held, so a start waiting for it finds the ".part" name free
  // again.
  delete_recording_file(std::move(rec.recording_file));
  guard.release();
  notify(r, rec.session_id, false);
}

bool is_valid_recording_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // The explicit length of 4 keeps the NUL in the set; built from the literal alone, the view
  // would stop before it.
  if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  return fs::path(name).filename() == fs::path(name);
}

// The name serves only as a key and never becomes part of a path, so a file not entered by this
// run cannot be reached. Each failure gives the same code.
Result<fs::path, Code> saved_recording(RecorderState& r, const std::string& name) {
  const RecordingError none = RecordingError::of(RecordingError::Kind::sem_gravacao);
  if (!is_valid_recording_name(name)) return err(recording_error_code(none));
  fs::path path;
  {
    std::lock_guard lock(r.saved_mutex);
    auto it = r.saved.find(name);
    if (it == r.saved.end()) return err(recording_error_code(none));
    path = it->second;
  }
  // The file may have been moved or deleted since it was saved. The check runs after the mutex is
  // released, so disk access does not hold up other users of the map.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return err(recording_error_code(none));
  return path;
}

// Ends whichever recording is active, with no id and no reply: success or failure goes to the log.
rt::Task<void> finish_active_recording(RecorderState& r) {
  auto rec = co_await take_active(r);
  if (!rec) co_return;
  const std::string sid = rec->session_id;
  const std::uint64_t bytes = rec->recording_file.written;
  auto done = co_await finish_recording(r, std::move(*rec));
  if (done)
    clog().info("gravação salva ao sair session_id={} bytes={}", sid, bytes);
  else
    clog().warn("falha ao salvar a gravação ao sair codigo={} erro={}", done.error().code(),
                done.error().message());
}

void save_recording_on_exit(RecorderState& r) {
  // This function is synchronous and cannot await the lock, so it tries once. If the lock is busy,
  // the ".part" file is left for the start-up repair.
  if (!r.active_lock.try_acquire()) {
    clog().warn("gravação ocupada ao sair; fica para a próxima abertura");
    return;
  }
  ActiveGuard guard(r);
  std::optional<ActiveRecording> rec = std::move(r.active);
  r.active.reset();
  guard.release();
  if (!rec) return;
  // The fragmented file gets its final name as it is: it plays, and the exit never waits for a
  // rewrite of the whole recording.
  auto done = finalize_recording_file(std::move(rec->recording_file), Rewrite::no);
  if (done)
    clog().info("gravação salva ao sair session_id={}", rec->session_id);
  else
    clog().warn("falha ao salvar a gravação ao sair codigo={} erro={}", done.error().code(),
                done.error().message());
}

}  // namespace ondix::app::gravacao
