// The receiving half of a file session: admits offered files, prepares or resumes their partial
// files, keeps the state of every admitted receive, checks the SHA-256 and hands a verified file
// to the finishing job.
//
// A plain object owned by the transfer engine and called only on the engine's executor. The
// two long disk jobs (preparing a receive, which re-hashes a resumed prefix, and finishing,
// which flushes the file to disk) are split into begin/run/end: `run_*` is a pure blocking
// function for the blocking pool, and while it runs the receive is only reserved here, so the
// engine keeps serving other messages.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/arquivos/fd.h"
#include "core/arquivos/file_log.h"
#include "core/arquivos/files_error.h"
#include "core/arquivos/known_folders.h"
#include "core/arquivos/partial.h"
#include "core/arquivos/platform.h"
#include "core/arquivos/sha256.h"
#include "core/protocol/control_message.h"

namespace ondix::arquivos {

inline constexpr std::uint64_t kMaxFileSize = 1ull << 36;     // 64 GiB
inline constexpr std::uint64_t kMaxOutstanding = 1ull << 36;  // 64 GiB
inline constexpr std::size_t kMaxActiveReceives = 8;

struct ActiveReceive {
  std::optional<Sha256> hasher;
  Fd file;  // the ".part", positioned at `written`; empty while a block write runs
  std::string name, folder, part_path, meta_path, expected_sha256;
  std::chrono::steady_clock::time_point last_activity;
  std::uint64_t size = 0, written = 0;
  std::uint32_t next_seq = 0;
  bool done = false;
};

// Everything the preparation job needs; built on the engine, run on the blocking pool.
struct PrepareJob {
  std::uint32_t transfer_id = 0;
  std::optional<std::string> peer_dest;  // a peer-named folder still to be resolved
  PathPolicy policy;
  ReceiveTaskArgs args;
};
struct PrepareFailure {
  FilesError error;
  bool resolving_dest = false;  // the peer-named folder itself was refused
};
using PrepareOutcome = std::variant<PreparedReceive, PrepareFailure>;
PrepareOutcome run_prepare(PrepareJob job);

struct FinishJob {
  std::uint32_t transfer_id = 0;
  Fd file;
  std::string part_path, folder, name, meta_path;
  std::set<std::string> other_parts;
  Disk* disk = nullptr;
  std::shared_ptr<std::atomic<bool>> cancel;  // set by a cancel that arrives during the job
};
struct FinishCancelled {};  // the cancel came before the move: the temporaries are gone
using FinishOutcome = std::variant<std::string, FilesError, FinishCancelled>;  // the final name
FinishOutcome run_finish(FinishJob job);

class FileReceiver {
 public:
  struct Params {
    std::string default_folder;
    std::uint64_t max_file_size = kMaxFileSize;
    std::optional<ProtectedFolders> protected_lists;  // host only
    FileLogHandle file_log;
    Clock* clock = nullptr;
    Disk* disk = nullptr;
  };
  explicit FileReceiver(Params p);

  void set_protected_folders(std::optional<ProtectedFolders> lists);
  const std::string& default_folder() const { return p_.default_folder; }

  // Admission up to the disk work: a refusal ("file.reject", with its file-log entry), or the
  // job that prepares the partial files (the id is then reserved until `end_offer`).
  std::variant<protocol::FileReject, PrepareJob> begin_offer(const protocol::FileOffer& offer,
                                                             const PathPolicy& policy);
  // The job's outcome: "file.accept" or "file.reject"; none when the receive was cancelled or
  // interrupted while it was being prepared (a cancel deletes new files, an interruption keeps
  // them).
  std::optional<protocol::ControlMessage> end_offer(std::uint32_t id, PrepareOutcome outcome);

  enum class ReplyKind { Result, Cancel };
  struct FinishStart {
    std::optional<protocol::FileResult> reply;  // decided at once (digest mismatch, unknown id)
    std::optional<FinishJob> job;               // or the finishing job to run
  };
  // "file.done": none for an unknown id; otherwise notes it and finishes when every byte is in.
  std::optional<FinishStart> on_done(std::uint32_t id);
  FinishStart begin_finish(std::uint32_t id);
  // The finishing job's outcome. A failed final move keeps the verified ".part" and its sidecar
  // (a later identical offer resumes at the full length and finishes) and answers ok false.
  // `cancelled`: the job ended on a cancel (nothing was kept).
  protocol::FileResult end_finish(std::uint32_t id, FinishOutcome outcome, bool* moved,
                                  bool* cancelled = nullptr);
  // A cancel while the finishing job runs: the job decides (the cancel wins when it comes before
  // the move). False when no finishing job runs for the id.
  bool request_finish_cancel(std::uint32_t id);

  void cancel_receive(std::uint32_t id);
  // Ends a receive as failed, deleting its temporaries when `discard`; the reply is built even
  // for an unknown id.
  protocol::ControlMessage fail_receive(std::uint32_t id, ReplyKind kind, bool discard = true);
  std::vector<protocol::FileCancel> expire_idle(std::chrono::seconds limit);
  void interrupt_all();

  std::uint64_t outstanding_bytes() const;
  std::optional<std::string> partial_path_of(std::uint32_t id) const;
  ActiveReceive* find(std::uint32_t id);
  bool preparing(std::uint32_t id) const { return preparing_.count(id) != 0; }
  bool jobs_in_flight() const { return !preparing_.empty() || !finishing_.empty(); }
  Disk& disk() { return *p_.disk; }
  Clock& clock() { return *p_.clock; }

 private:
  struct Reserved {
    std::string name, sha256;
    std::uint64_t size = 0;
    bool cancelled = false, interrupted = false;
  };
  std::set<std::string> parts_in_use(std::optional<std::uint32_t> except = {}) const;
  void log_entry(std::uint32_t id, const std::string& name, std::uint64_t size,
                 ResultadoOperacao r);

  Params p_;
  std::map<std::uint32_t, ActiveReceive> active_;
  std::map<std::uint32_t, Reserved> preparing_;
  struct Finishing {
    std::string name;
    std::uint64_t size = 0;
  };
  std::map<std::uint32_t, std::string> finishing_;  // id -> ".part" path
  std::map<std::uint32_t, std::shared_ptr<std::atomic<bool>>> finish_cancel_;
  std::map<std::uint32_t, Finishing> pending_finish_;
};

}  // namespace ondix::arquivos
