// The error type of the files library, the reasons a peer-named path is refused and the access
// policy handed with every peer file request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/protocol/control_records.h"

namespace ondix::arquivos {

// Why a path was refused; the names are also the display form.
enum class PathRefusal : std::uint8_t { NaoPermitido, NaoEncontrado, AcessoNegado };
std::string_view to_string(PathRefusal r);
protocol::FsErrorCode fs_code(PathRefusal r);
// The refusal as a peer reads it in a transfer's refusal or error: "not_allowed", "not_found",
// "access_denied".
std::string_view wire_reason(PathRefusal r);
// The refusal used for an operating-system error: AcessoNegado for EACCES/EPERM, else
// NaoEncontrado.
PathRefusal refusal_from_errno(int err);

// Browsing and peer-named paths are allowed only while `peer_paths` is 1 and `restricted` is 0.
// An empty `roots` list allows every local path. `refused`: canonical folders whose trees the
// peer never reaches (the program's own folders, which hold this device's key).
struct PathPolicy {
  std::vector<std::string> roots;
  std::uint8_t peer_paths = 1;
  std::uint8_t restricted = 0;
  std::vector<std::string> refused{};
  bool allows_peer_paths() const { return peer_paths == 1 && restricted == 0; }
};

struct FilesError {
  enum class Kind : std::uint8_t {
    Io,
    TaskInterrupted,
    UnknownTransfer,
    InvalidState,
    OffsetBeyondSize,
    NoFreeName,
    NoDownloadsFolder,
    PathRefused,
    NoSpace,
  };
  Kind kind = Kind::Io;
  int err = 0;          // Io: the errno value
  std::string io_text;  // Io: the system's text (with the operation that failed)
  std::uint32_t transfer_id = 0;
  std::uint64_t offset = 0, size = 0;
  PathRefusal refusal = PathRefusal::NaoEncontrado;

  static FilesError io(int err, std::string_view what = {});
  static FilesError refused(PathRefusal r) {
    FilesError e;
    e.kind = Kind::PathRefused;
    e.refusal = r;
    return e;
  }
  static FilesError of(Kind k) {
    FilesError e;
    e.kind = k;
    return e;
  }
  // The display text ("E/S: ...", "caminho recusado: NaoEncontrado", ...).
  std::string text() const;
};

}  // namespace ondix::arquivos
