// The file side of a recording on the controller: where it lives ("Ondix Viewer" in the user's
// videos folder), what it is called, how its ".part" file is created and grows, how it is
// finished (the MP4 rewrite included) and named, when it is thrown away as empty, and how
// recordings an earlier run left unfinished are repaired at start-up.
//
// Every file a recording writes (the ".part" file and the rewrite's ".remux.part") is created
// 0600 and held under an exclusive, non-blocking flock for its whole life. The start-up repair
// takes the same lock first and leaves a locked file alone: another instance (another profile)
// is still writing it. Every operation is synchronous blocking file I/O; one RecordingFile is used
// by one caller at a time (the recorder's lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/arquivos/fd.h"
#include "core/base/result.h"

namespace ondix::app::gravacao {

// The shared result type (the command layer has a Result of its own in ondix::app).
using ondix::Result;

namespace fs = std::filesystem;

inline constexpr std::uint64_t kFreeSpaceReserve = 524'288'000;       // 500 MiB
inline constexpr std::uint64_t kFreeSpaceCheckInterval = 67'108'864;  // 64 MiB
inline constexpr unsigned kNameAttempts = 1000;
inline constexpr std::string_view kRecordingsFolderName = "Ondix Viewer";

struct RecordingError {
  enum class Kind { sem_pasta, disco_cheio, invalido, sem_gravacao, vazia, io };
  Kind kind = Kind::io;
  std::string detail;  // invalido: the fixed detail; io: the system's text
  int os_error = 0;

  static RecordingError of(Kind k) { return {k, {}, 0}; }
  static RecordingError invalido(std::string detail) {
    return {Kind::invalido, std::move(detail), 0};
  }
  static RecordingError io(int err);
  static RecordingError io_text(std::string text) { return {Kind::io, std::move(text), 0}; }
  std::string_view code() const;
  std::string message() const;  // "pasta de vídeos não encontrada", "erro de disco: …", …
};

enum class Extension { mp4, webm };
std::string_view extension_text(Extension e);

// Bytes free to this user on the volume of a folder, or none when that cannot be told.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const fs::path&)>;
std::optional<std::uint64_t> free_disk_space(const fs::path& folder);

struct RecordingFile {
  fs::path folder;
  std::string base_name;
  fs::path part_path;
  FreeSpaceProbe free_space;
  ondix::arquivos::Fd handle;  // write handle of the ".part" file, holding its lock
  std::uint64_t written = 0;
  std::uint64_t since_check = 0;
  Extension extension = Extension::mp4;
};

// The user's videos folder: the XDG user dirs' entry, or ~/Videos without one; none without a
// home folder.
std::optional<fs::path> user_videos_folder();
// "<videos>/Ondix Viewer", created with its missing parents (0700 for folders it creates).
Result<fs::path, RecordingError> recordings_folder(const std::optional<fs::path>& videos);

// "Sessão 012 345 678 - 2025-01-31 14h05"; `invalido` "parceiro" or "data_hora".
Result<std::string, RecordingError> recording_base_name(std::uint64_t partner,
                                                        std::string_view data_hora);

Result<RecordingFile, RecordingError> create_recording_file(const fs::path& folder,
                                                            const std::string& base_name,
                                                            Extension extension,
                                                            FreeSpaceProbe free_space);

RecordingError recording_error_from_io(int err);

// Appends the whole chunk; the error is already converted (`disco_cheio` or `io`).
std::optional<RecordingError> append_chunk(RecordingFile& file,
                                           std::span<const std::uint8_t> bytes);

// What finishing does with an MP4: rewrite it as a progressive MP4, or commit the fragmented
// file as it is (it plays; the save at exit never waits for a rewrite).
enum class Rewrite { yes, no };

// Consumes the recording; the full path of the finished file, or the error. A failed flush
// leaves the ".part" file for the start-up repair; `vazia` leaves no file.
Result<fs::path, RecordingError> finalize_recording_file(RecordingFile file,
                                                         Rewrite rewrite = Rewrite::yes);

// Moves `source` to the first free final name of base + "." + ext (never replacing a file).
Result<fs::path, RecordingError> commit_recording_name(const fs::path& source,
                                                       const fs::path& folder,
                                                       const std::string& base_name,
                                                       Extension extension);

void discard_empty_recording(const fs::path& path);
void delete_recording_file(RecordingFile file);

// The start-up repair: "x.mp4.part" becomes "x (incompleta).mp4" (and webm alike), rewrites
// left behind ("x.mp4.remux.part") are deleted, locked files are left alone. A missing folder is
// 0. How many recordings were renamed, or the listing's error.
Result<std::size_t, RecordingError> mark_incomplete_recordings(const fs::path& folder);

}  // namespace ondix::app::gravacao
