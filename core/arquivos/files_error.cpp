/*
 * Maps path refusals and operating-system errors to the forms needed elsewhere: display names,
 * protocol codes, wire strings and user text. A failed system call can become a refusal through
 * its errno, or an Io error that keeps the system's message.
 */
#include "core/arquivos/files_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace ondix::arquivos {

std::string_view to_string(PathRefusal r) {
  switch (r) {
    case PathRefusal::NaoPermitido:
      return "NaoPermitido";
    case PathRefusal::NaoEncontrado:
      return "NaoEncontrado";
    case PathRefusal::AcessoNegado:
      return "AcessoNegado";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new one is not handled.
  return "NaoEncontrado";
}

protocol::FsErrorCode fs_code(PathRefusal r) {
  switch (r) {
    case PathRefusal::NaoPermitido:
      return protocol::FsErrorCode::NotAllowed;
    case PathRefusal::NaoEncontrado:
      return protocol::FsErrorCode::NotFound;
    case PathRefusal::AcessoNegado:
      return protocol::FsErrorCode::AccessDenied;
  }
  return protocol::FsErrorCode::NotFound;
}

std::string_view wire_reason(PathRefusal r) {
  switch (r) {
    case PathRefusal::NaoPermitido:
      return "not_allowed";
    case PathRefusal::NaoEncontrado:
      return "not_found";
    case PathRefusal::AcessoNegado:
      return "access_denied";
  }
  return "not_found";
}

// Errors unrelated to a missing file, such as EIO, also come out as NaoEncontrado.
PathRefusal refusal_from_errno(int err) {
  return (err == EACCES || err == EPERM) ? PathRefusal::AcessoNegado : PathRefusal::NaoEncontrado;
}

FilesError FilesError::io(int err, std::string_view what) {
  FilesError e;
  e.kind = Kind::Io;
  e.err = err;
  // The system's text is captured now, so text() needs no errno later. With "open" and EACCES it
  // reads like "open: Permission denied".
  e.io_text = what.empty() ? std::string(std::strerror(err))
                           : fmt::format("{}: {}", what, std::strerror(err));
  return e;
}

// Each kind reads only its own fields. FilesError::of sets nothing but the kind, so transfer_id,
// offset and size must be filled in by the caller, or the text shows zeros.
std::string FilesError::text() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("E/S: {}", io_text);
    case Kind::TaskInterrupted:
      return "tarefa de disco interrompida";
    case Kind::UnknownTransfer:
      return fmt::format("transferência {} desconhecida", transfer_id);
    case Kind::InvalidState:
      return fmt::format("transferência {} em estado inválido para esta operação", transfer_id);
    case Kind::OffsetBeyondSize:
      return fmt::format("offset {} além do tamanho {}", offset, size);
    case Kind::NoFreeName:
      return "não foi possível escolher um nome livre na pasta de destino";
    case Kind::NoDownloadsFolder:
      return "pasta de Downloads do usuário não encontrada";
    case Kind::PathRefused:
      return fmt::format("caminho recusado: {}", to_string(refusal));
    case Kind::NoSpace:
      return "espaço livre insuficiente";
  }
  return "E/S";
}

}  // namespace ondix::arquivos
