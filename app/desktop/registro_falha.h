// The failure record: what an update that did not start leaves in the download folder
// (`falha.json`), so that the program then in place tells the person once, and the background
// check does not offer that version again by itself. The update's watcher writes it
// (app/desktop/reinicio.h) from the text made here; the program reads it once at start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace ondix::app {

// The record of the download folder `download_dir`.
std::filesystem::path failure_record_path(const std::filesystem::path& download_dir);

// The record: {"versao": the version that did not start, "avisar": whether the person is still to
// be told, "restaurada": whether the program it replaced was put back}. A record without
// "restaurada" was; the watchers that wrote such records left one only then.
std::string failure_record_text(std::string_view versao, bool avisar, bool restaurada = true);
struct UpdateFailure {
  std::string versao;
  bool avisar = false;
  bool restaurada = true;
};
// The record at `path`, read as the program's other small files are (bounded, never through a
// link nor waiting on a FIFO): none when nothing is there; the reason when what is there cannot
// be read as a record. Blocking.
Result<std::optional<UpdateFailure>, std::string> read_failure_record(
    const std::filesystem::path& path);
// Replaces the record with `f` (`base::replace_small_file`); the error's text, or none. Blocking.
std::optional<std::string> write_failure_record(const std::filesystem::path& path,
                                                const UpdateFailure& f);

// Reads the record once at start, after removing what writes cut short left in `download_dir` (a
// folder of the profile whose lock this program holds) and an empty folder at the record's name;
// when the person is still to be told, logs the failure and marks the record told (its version
// stays remembered). A record that cannot be read is logged and removed, and counts as none; a
// folder that holds something is left there, and logged. The record as read. Blocking.
std::optional<UpdateFailure> take_update_failure(const std::filesystem::path& download_dir);

}  // namespace ondix::app
