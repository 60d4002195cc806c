// The sending half of one upload: opens and hashes the local file before anything is sent,
// builds the "file.offer", positions the file at the offset the peer accepts, and records the
// end of every outgoing transfer in the file log. Block production (in the engine) reads from
// the same records.
//
// Sources are opened with O_NOFOLLOW | O_NONBLOCK and must be regular files: a symbolic link,
// a folder, a FIFO, a device or a socket is refused (PathRefused NaoEncontrado, which the host
// answers as "not_a_file"), so nothing can block the session or stream without end.
//
// Used by one task at a time: the preparing task for `offer_file`, then the engine's owner.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/thread_pool.hpp>

#include "core/arquivos/fd.h"
#include "core/arquivos/file_log.h"
#include "core/arquivos/files_error.h"
#include "core/base/runtime.h"
#include "core/protocol/control_message.h"

namespace ondix::arquivos {

enum class OutgoingState : std::uint8_t { Offered = 0, Sending = 1, Sent = 2 };

struct OutgoingTransfer {
  Fd file;
  std::string name;
  std::uint64_t size = 0, offset = 0;
  std::uint32_t next_seq = 0;
  OutgoingState state = OutgoingState::Offered;
};

struct HashedFile {
  Fd file;
  std::uint64_t size = 0;
  std::string sha256;
};
// Opens a regular file without following a link and hashes it (reads of 256 KiB); the offered
// size is what was read. Blocking.
std::variant<HashedFile, FilesError> hash_file_sha256(const std::string& path);

// At most 2 files hashed at a time in the whole process.
void set_hash_permits_for_tests(unsigned permits);

class FileSender {
 public:
  explicit FileSender(FileLogHandle log) : log_(std::move(log)) {}
  FileSender(FileSender&&) = default;
  FileSender& operator=(FileSender&&) = default;

  // Hashes `path` on the blocking pool (holding one of the process-wide permits) and returns
  // the offer; the transfer is then `Offered`.
  rt::Task<std::variant<protocol::FileOffer, FilesError>> offer_file(
      boost::asio::thread_pool& pool, std::uint32_t id, std::string path,
      std::optional<std::string> dest_dir);

  // "file.accept", "file.reject", "file.result", "file.cancel" for this sender's transfers;
  // a "file.cancel" to send when an accept cannot be honoured.
  std::optional<protocol::ControlMessage> handle_message(const protocol::ControlMessage& m);

  std::optional<std::uint32_t> next_sending_transfer() const;
  void finish_outgoing(std::uint32_t id, ResultadoOperacao r);
  protocol::FileCancel fail_outgoing(std::uint32_t id);
  std::optional<protocol::FileCancel> cancel_outgoing(std::uint32_t id);
  void fail_all_outgoing();

  OutgoingTransfer* find(std::uint32_t id);
  std::optional<std::uint32_t> cursor;
  bool paused = false;

 private:
  FileLogHandle log_;
  std::map<std::uint32_t, OutgoingTransfer> outgoing_;
};

}  // namespace ondix::arquivos
