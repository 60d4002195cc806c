/*
 * Takes each incoming file through three stages keyed by transfer id: reserved while its partial
 * file is prepared, active while bytes arrive, and finishing while the verified file is put in
 * place. begin_offer and begin_finish build jobs that carry their own data, run_prepare and
 * run_finish execute them without touching the receiver, and end_offer and end_finish take the
 * outcomes back. The maps have no lock, so calls must not overlap. A job whose end call never
 * comes leaves its id reserved and counted against the admission limit.
 */
#include "core/arquivos/receiver.h"

#include <limits>
#include "core/base/saturating.h"

#include "core/arquivos/names.h"
#include "core/arquivos/paths.h"
#include "core/base/log.h"

namespace ondix::arquivos {
namespace {
auto& receiver_log() { return ondix::log::get("ondix_core::files::receptor"); }

using base::sat_add;

protocol::FileReject reject(std::uint32_t id, std::string_view reason) {
  return {id, std::string(reason)};
}

// When the peer-named folder itself was refused, every refusal but NaoPermitido becomes
// "bad_destination". Kinds without a case of their own, such as TaskInterrupted, go out as
// "io_error".
std::string_view reason_of(const PrepareFailure& f) {
  const FilesError& e = f.error;
  if (f.resolving_dest && e.kind == FilesError::Kind::PathRefused)
    return e.refusal == PathRefusal::NaoPermitido ? "not_allowed" : "bad_destination";
  switch (e.kind) {
    case FilesError::Kind::NoSpace:
      return "no_space";
    case FilesError::Kind::NoFreeName:
      return "bad_destination";
    case FilesError::Kind::PathRefused:
      return wire_reason(e.refusal);
    default:
      break;
  }
  return "io_error";
}
}  // namespace

// A std::exception is turned into a failure outcome, so the caller still has something to pass to
// end_offer and the reservation can be released.
PrepareOutcome run_prepare(PrepareJob job) {
  try {
    if (job.peer_dest) {
      auto r = resolve_policy_path(job.policy, *job.peer_dest);
      if (auto* refusal = std::get_if<PathRefusal>(&r))
        return PrepareFailure{FilesError::refused(*refusal), true};
      job.args.destination = std::get<std::string>(r);
    }
    auto out = receive_task(std::move(job.args));
    if (auto* e = std::get_if<FilesError>(&out)) return PrepareFailure{std::move(*e), false};
    return std::get<PreparedReceive>(std::move(out));
  } catch (const std::exception&) {
    return PrepareFailure{FilesError::of(FilesError::Kind::TaskInterrupted), false};
  }
}

FinishOutcome run_finish(FinishJob job) {
  try {
    bool cancelled = false;
    auto r = finish_partial(std::move(job.file), job.part_path, job.folder, job.name, job.meta_path,
                            job.other_parts, job.disk ? *job.disk : real_disk(), job.cancel.get(),
                            &cancelled);
    // The cancel flag is tested before the result, because finish_partial reports a cancel through
    // this separate output and the returned variant alone would not show it.
    if (cancelled) return FinishCancelled{};
    if (auto* name = std::get_if<std::string>(&r)) return std::move(*name);
    return std::get<FilesError>(std::move(r));
  } catch (const std::exception&) {
    return FilesError::of(FilesError::Kind::TaskInterrupted);
  }
}

// Fills in what the caller left out, so later code can dereference the clock, disk and log without
// checks. An injected clock or disk is held as a raw pointer and must outlive the receiver.
FileReceiver::FileReceiver(Params p) : p_(std::move(p)) {
  if (!p_.clock) p_.clock = &system_clock_source();
  if (!p_.disk) p_.disk = &real_disk();
  if (!p_.file_log) p_.file_log = std::make_shared<FileLog>();
}

void FileReceiver::set_protected_folders(std::optional<ProtectedFolders> lists) {
  p_.protected_lists = std::move(lists);
}

void FileReceiver::log_entry(std::uint32_t id, const std::string& name, std::uint64_t size,
                             ResultadoOperacao r) {
  p_.file_log->append(new_log_entry(name, id, DirecaoOperacao::Recebido, size, r));
}

// Receives still being prepared are not listed, since their ".part" path is known only from the
// job's outcome. A receive that is finishing passes its own id as `except`, so its own file is not
// counted among the others.
std::set<std::string> FileReceiver::parts_in_use(std::optional<std::uint32_t> except) const {
  std::set<std::string> out;
  for (const auto& [id, a] : active_)
    if (!except || id != *except) out.insert(a.part_path);
  for (const auto& [id, part] : finishing_)
    if (!except || id != *except) out.insert(part);
  return out;
}

// Bytes still expected on disk. An offer in preparation counts in full because its resume offset
// is not known yet; a finishing one adds nothing, as its bytes are already written. An active
// receive of 100 bytes with 40 written plus a reserved one of 50 gives 60 + 50 = 110.
std::uint64_t FileReceiver::outstanding_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [id, a] : active_)
    total = sat_add(total, a.size > a.written ? a.size - a.written : 0);
  for (const auto& [id, r] : preparing_) total = sat_add(total, r.size);
  return total;
}

std::variant<protocol::FileReject, PrepareJob> FileReceiver::begin_offer(
    const protocol::FileOffer& offer, const PathPolicy& policy) {
  const std::uint32_t id = offer.transfer_id;
  const std::string name = sanitize_file_name(offer.name);
  const auto refuse = [&](std::string_view reason) {
    log_entry(id, name, offer.size, ResultadoOperacao::Recusado);
    return reject(id, reason);
  };
  // This refusal skips the log entry: the id belongs to a live receive, which gets its own entry
  // when it ends.
  if (active_.count(id) || preparing_.count(id) || finishing_.count(id))
    return reject(id, "duplicate_transfer_id");
  if (!is_sha256_hex(offer.sha256)) return refuse("invalid_offer");
  if (offer.size > p_.max_file_size) return refuse("too_large");
  if (p_.protected_lists && is_forbidden_received_name(name)) {
    receiver_log().warn("nome de arquivo proibido recusado transfer_id={}", id);
    return refuse("not_allowed");
  }
  // An id sits in just one of the three maps at a time, so the sum is the number of receives: with
  // 7 the offer passes, with 8 it is refused.
  if (active_.size() + preparing_.size() + finishing_.size() >= kMaxActiveReceives)
    return refuse("too_many_transfers");
  const std::uint64_t outstanding = outstanding_bytes();
  // Reaching the limit exactly is allowed: 60 GiB outstanding plus a 4 GiB offer passes, one byte
  // more does not. The saturating sum keeps a huge total from wrapping below the limit.
  if (sat_add(outstanding, offer.size) > kMaxOutstanding) return refuse("no_space");

  PrepareJob job;
  job.transfer_id = id;
  job.policy = policy;
  job.args.name = name;
  job.args.expected_sha256 = offer.sha256;
  job.args.size = offer.size;
  job.args.parts_in_use = parts_in_use();
  job.args.outstanding = outstanding;
  job.args.reserve = kFreeReserve;
  job.args.disk = p_.disk;
  // A destination named by the peer is ignored, not refused, when the policy does not allow peer
  // paths: the file then goes to the default folder.
  if (offer.dest_dir && policy.allows_peer_paths()) {
    job.peer_dest = *offer.dest_dir;
    job.args.protected_lists = p_.protected_lists;
    job.args.is_default = false;
  } else {
    job.args.destination = p_.default_folder;
    job.args.is_default = true;
  }
  // Reserved only after `outstanding` was taken, so the job's figure excludes this offer's own
  // size.
  preparing_[id] = Reserved{name, offer.sha256, offer.size};
  return job;
}

std::optional<protocol::ControlMessage> FileReceiver::end_offer(std::uint32_t id,
                                                                PrepareOutcome outcome) {
  auto it = preparing_.find(id);
  if (it == preparing_.end()) return std::nullopt;
  // Copied because the erase below destroys the entry.
  const Reserved r = it->second;
  preparing_.erase(it);
  // The flags win over the outcome, even a failed one: nothing is answered, and a cancel was
  // already logged by cancel_receive.
  if (r.cancelled || r.interrupted) {
    if (auto* p = std::get_if<PreparedReceive>(&outcome)) {
      p->file.reset();
      // A user's cancel removes what this preparation made; an interruption keeps it.
      if (r.cancelled && p->created) delete_partial_pair(p->part_path, p->meta_path);
    }
    return std::nullopt;
  }
  if (auto* f = std::get_if<PrepareFailure>(&outcome)) {
    receiver_log().warn("não foi possível preparar o recebimento transfer_id={} erro={}", id,
                        f->error.text());
    log_entry(id, r.name, r.size, ResultadoOperacao::Recusado);
    return reject(id, reason_of(*f));
  }
  auto& p = std::get<PreparedReceive>(outcome);
  ActiveReceive a;
  a.hasher = std::move(p.hasher);
  a.file = std::move(p.file);
  a.name = std::move(p.name);
  a.folder = std::move(p.folder);
  a.part_path = std::move(p.part_path);
  a.meta_path = std::move(p.meta_path);
  // Idle time is measured from here, so a long preparation does not count against the peer.
  a.last_activity = p_.clock->steady_now();
  a.size = r.size;
  // A resumed receive starts at its offset: with size 1000 and offset 400 the peer is told 400,
  // and 600 bytes remain outstanding.
  a.written = p.offset;
  a.expected_sha256 = r.sha256;
  active_.emplace(id, std::move(a));
  receiver_log().info("recebimento aceito transfer_id={} size={} offset={}", id, r.size, p.offset);
  return protocol::FileAccept{id, p.offset};
}

std::optional<FileReceiver::FinishStart> FileReceiver::on_done(std::uint32_t id) {
  auto it = active_.find(id);
  if (it == active_.end()) return std::nullopt;
  it->second.done = true;
  // An empty FinishStart, with neither reply nor job, means bytes are still missing. The record
  // stays active with `done` set.
  if (it->second.written != it->second.size) return FinishStart{};
  return begin_finish(id);
}

// Does not check that every byte is in; on_done does so before calling. Any other caller must do
// the same, since the digest of an incomplete file does not match and the mismatch deletes the
// temporaries.
FileReceiver::FinishStart FileReceiver::begin_finish(std::uint32_t id) {
  auto it = active_.find(id);
  if (it == active_.end()) return {protocol::FileResult{id, false}, std::nullopt};
  ActiveReceive& a = it->second;
  std::string digest;
  if (a.hasher) digest = a.hasher->final_hex();
  a.hasher.reset();
  // A missing hasher leaves the digest empty, which counts as a mismatch.
  if (digest.empty() || digest != a.expected_sha256) {
    receiver_log().warn("SHA-256 não confere; temporários apagados transfer_id={}", id);
    // This erases the record, so `a` and `it` must not be used afterwards. ReplyKind::Result
    // guarantees the alternative that the std::get below expects.
    auto reply = fail_receive(id, ReplyKind::Result);
    return {std::get<protocol::FileResult>(reply), std::nullopt};
  }
  FinishJob job;
  job.transfer_id = id;
  job.file = std::move(a.file);
  job.part_path = a.part_path;
  job.folder = a.folder;
  job.name = a.name;
  job.meta_path = a.meta_path;
  // The id is still in active_ here, so it has to be excluded by hand.
  job.other_parts = parts_in_use(id);
  job.disk = p_.disk;
  // Shared by the job and finish_cancel_: request_finish_cancel can set it while the job runs on
  // another thread, hence the atomic and the shared ownership.
  job.cancel = std::make_shared<std::atomic<bool>>(false);
  finish_cancel_[id] = job.cancel;
  finishing_[id] = a.part_path;
  pending_finish_[id] = Finishing{a.name, a.size};
  // Erased last because `a` refers into this entry. From here cancel_receive and expire_idle no
  // longer see the receive; only request_finish_cancel reaches it.
  active_.erase(it);
  return {std::nullopt, std::move(job)};
}

// Releases the id first, whatever the outcome, so it can be offered again. `moved` is written on
// every path, but `cancelled` is only ever set to true, so the caller must initialise it to false.
protocol::FileResult FileReceiver::end_finish(std::uint32_t id, FinishOutcome outcome, bool* moved,
                                              bool* cancelled) {
  finishing_.erase(id);
  finish_cancel_.erase(id);
  Finishing f;
  if (auto it = pending_finish_.find(id); it != pending_finish_.end()) {
    f = it->second;
    pending_finish_.erase(it);
  }
  if (moved) *moved = false;
  if (std::holds_alternative<FinishCancelled>(outcome)) {
    receiver_log().info(
        "recebimento cancelado antes de mover o arquivo; temporários apagados "
        "transfer_id={}",
        id);
    log_entry(id, f.name, f.size, ResultadoOperacao::Cancelado);
    if (cancelled) *cancelled = true;
    return {id, false};
  }
  if (auto* e = std::get_if<FilesError>(&outcome)) {
    receiver_log().warn("falha ao finalizar o arquivo recebido transfer_id={} erro={}", id,
                        e->text());
    // The verified bytes stay as ".part" + sidecar: an identical offer finishes them.
    log_entry(id, f.name, f.size, ResultadoOperacao::Falhou);
    return {id, false};
  }
  const std::string& final_name = std::get<std::string>(outcome);
  receiver_log().info("arquivo recebido transfer_id={} tamanho={}", id, f.size);
  log_entry(id, final_name, f.size, ResultadoOperacao::Concluido);
  if (moved) *moved = true;
  return {id, true};
}

bool FileReceiver::request_finish_cancel(std::uint32_t id) {
  auto it = finish_cancel_.find(id);
  if (it == finish_cancel_.end()) return false;
  it->second->store(true);
  return true;
}

// A receive in preparation is only marked, because its job may be working on the files; end_offer
// does the deletion. Repeated cancels log once. An id already finishing is left alone here and
// needs request_finish_cancel.
void FileReceiver::cancel_receive(std::uint32_t id) {
  if (auto p = preparing_.find(id); p != preparing_.end()) {
    if (!p->second.cancelled && !p->second.interrupted)
      log_entry(id, p->second.name, p->second.size, ResultadoOperacao::Cancelado);
    // Set even after an interruption, so a later cancel still gets newly made files deleted.
    p->second.cancelled = true;
    return;
  }
  auto it = active_.find(id);
  if (it == active_.end()) return;
  ActiveReceive a = std::move(it->second);
  active_.erase(it);
  log_entry(id, a.name, a.size, ResultadoOperacao::Cancelado);
  a.file.reset();
  delete_partial_pair(a.part_path, a.meta_path);
}

// Acts only on active receives: for an id that is preparing or finishing it builds the reply and
// changes nothing else.
protocol::ControlMessage FileReceiver::fail_receive(std::uint32_t id, ReplyKind kind,
                                                    bool discard) {
  if (auto it = active_.find(id); it != active_.end()) {
    ActiveReceive a = std::move(it->second);
    active_.erase(it);
    log_entry(id, a.name, a.size, ResultadoOperacao::Falhou);
    a.file.reset();
    if (discard) delete_partial_pair(a.part_path, a.meta_path);
  }
  if (kind == ReplyKind::Result) return protocol::FileResult{id, false};
  return protocol::FileCancel{id};
}

std::vector<protocol::FileCancel> FileReceiver::expire_idle(std::chrono::seconds limit) {
  const auto now = p_.clock->steady_now();
  std::vector<protocol::FileCancel> out;
  for (auto it = active_.begin(); it != active_.end();) {
    // A timestamp at or after `now` counts as zero idle time instead of a negative duration.
    // Reaching the limit is enough to expire: with 60 s, 59 s stays and 60 s ends.
    const auto idle = now > it->second.last_activity ? now - it->second.last_activity
                                                     : std::chrono::steady_clock::duration::zero();
    // A receive whose block write is in flight has no file in its record: not idle.
    if (idle < limit || !it->second.file) {
      ++it;
      continue;
    }
    const std::uint32_t id = it->first;
    receiver_log().info("recebimento ocioso encerrado transfer_id={} escrito={}", id,
                        it->second.written);
    log_entry(id, it->second.name, it->second.size, ResultadoOperacao::Falhou);
    it = active_.erase(it);  // closes the file; the pair stays for a resume
    out.push_back({id});
  }
  return out;
}

// Clearing the map closes the files but leaves the partial pairs on disk. Finishing jobs are not
// touched and still report through end_finish.
void FileReceiver::interrupt_all() {
  for (auto& [id, a] : active_) {
    receiver_log().info("recebimento interrompido transfer_id={} escrito={}", id, a.written);
    log_entry(id, a.name, a.size, ResultadoOperacao::Falhou);
  }
  active_.clear();
  for (auto& [id, r] : preparing_) r.interrupted = true;
}

std::optional<std::string> FileReceiver::partial_path_of(std::uint32_t id) const {
  auto it = active_.find(id);
  if (it == active_.end()) return std::nullopt;
  return it->second.part_path;
}

// The pointer leads into the map: it survives changes to other ids but dangles once this receive
// ends, so look it up again after any call that may end it.
ActiveReceive* FileReceiver::find(std::uint32_t id) {
  auto it = active_.find(id);
  return it == active_.end() ? nullptr : &it->second;
}

}  // namespace ondix::arquivos
