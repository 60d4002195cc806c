/*
 * Decides when the transfers of one session may start and keeps their records in step with the
 * senders and the receiver that handle the files. Peer messages enter through handle_message,
 * which returns the immediate replies; answers that depend on disk work run on the pool and leave
 * later through the outlet. Work beyond the limits waits in two queues, and dispatch_pending_
 * tells the caller to drain them with next_to_start. A transfer ends through set_state, which
 * ignores records already final, so late messages cannot revive or end one twice.
 */
#include "core/arquivos/engine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/arquivos/names.h"
#include "core/arquivos/paths.h"
#include "core/base/log.h"

namespace ondix::arquivos {
namespace {
auto& engine_log() { return ondix::log::get("ondix_viewer::app::arquivos::motor"); }

// Messages without a transfer_id yield 0, a value next_transfer_id never hands out.
std::uint32_t id_of(const protocol::ControlMessage& m) {
  return std::visit(
      [](const auto& x) -> std::uint32_t {
        if constexpr (requires { x.transfer_id; })
          return x.transfer_id;
        else
          return 0;
      },
      m);
}
}  // namespace

// One counter serves the whole process. After 4294967295 it wraps to 0, which the loop skips, so 1
// comes next.
std::uint32_t next_transfer_id() {
  static std::atomic<std::uint32_t> counter{1};
  std::uint32_t id = counter.fetch_add(1);
  while (id == 0) id = counter.fetch_add(1);
  return id;
}

TransferEngine::TransferEngine(EngineParams params, FileReceiver receiver)
    : p_(std::move(params)),
      receiver_(std::move(receiver)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
  // Clock, registry and file log get defaults and are used unchecked from here on; outlet and ui
  // stay optional and are tested at each use.
  if (!p_.clock) p_.clock = &system_clock_source();
  if (!p_.registry) p_.registry = std::make_shared<TransferRegistry>();
  if (!p_.file_log) p_.file_log = std::make_shared<FileLog>();
}

TransferEngine::~TransferEngine() {
  // The coroutines share this flag, so it outlives the engine and tells a suspended disk job not
  // to touch it on resuming.
  alive_->store(false);
  p_.registry->forget_session(p_.session_id);
}

TransferEngine::Transfer* TransferEngine::find(std::uint32_t id) {
  auto it = transfers_.find(id);
  return it == transfers_.end() ? nullptr : &it->second;
}
const TransferEngine::Transfer* TransferEngine::find(std::uint32_t id) const {
  auto it = transfers_.find(id);
  return it == transfers_.end() ? nullptr : &it->second;
}

void TransferEngine::create_transfer(std::uint32_t id, std::string name,
                                     DirecaoTransferencia direcao, std::uint64_t size,
                                     std::optional<std::string> pasta) {
  // Assigning below replaces any record under the same id, which is why register_offer and
  // admit_offer look the id up first.
  Transfer t;
  t.id = id;
  t.nome = std::move(name);
  t.direcao = direcao;
  t.tamanho = size;
  t.pasta = std::move(pasta);
  t.criada_em = epoch_millis(p_.clock->wall_now());
  transfers_[id] = std::move(t);
  emit_transfer(id, true);
}

void TransferEngine::create_download(std::uint32_t id, std::string name, std::string local_folder,
                                     std::optional<std::uint64_t> expected_size) {
  // The size starts at 0 because the peer's offer brings it. The folder is copied here and moved
  // into destination_folder below, which later marks the download as one we asked for.
  create_transfer(id, std::move(name), DirecaoTransferencia::Recebimento, 0, local_folder);
  Transfer& t = transfers_[id];
  t.destination_folder = std::move(local_folder);
  t.expected_size = expected_size;
}

std::optional<protocol::ControlMessage> TransferEngine::register_offer(
    std::uint32_t id, std::unique_ptr<FileSender> sender, protocol::FileOffer offer,
    std::optional<AcaoAtividade> activity) {
  Transfer* t = find(id);
  // The nullopt drops the sender along with the offer, so a cancelled transfer never reaches the
  // peer.
  if (t && is_final(t->estado)) return std::nullopt;  // cancelled while it was prepared
  if (t) {
    t->nome = offer.name;
    t->tamanho = offer.size;
  } else {
    create_transfer(id, offer.name, DirecaoTransferencia::Envio, offer.size, std::nullopt);
    t = find(id);
  }
  if (activity) t->activity = activity;
  // A non-empty queue also makes the newcomer wait, even with a free slot, so earlier offers keep
  // their turn.
  if (active_sends_.size() >= kMaxActiveSends || !send_queue_.empty() || peer_busy_) {
    send_queue_.push_back({id, std::move(sender), std::move(offer)});
    // With a slot free and the peer not busy, only the order held this offer back, so the caller
    // is told to dispatch.
    if (!peer_busy_ && active_sends_.size() < kMaxActiveSends) dispatch_pending_ = true;
    emit_transfer(id, true);
    return std::nullopt;
  }
  active_sends_[id] = std::move(sender);
  // Keeps a copy of the offer for requeue_busy and the time for expire_idle; the entry goes when
  // the peer answers.
  offered_[id] = {offer, p_.clock->steady_now()};
  emit_transfer(id, true);
  return protocol::ControlMessage(std::move(offer));
}

std::optional<protocol::ControlMessage> TransferEngine::register_download_request(
    protocol::ControlMessage get) {
  // Only a FileGet can be queued or sent here; another message type is dropped with nullopt.
  auto* g = std::get_if<protocol::FileGet>(&get);
  if (!g) return std::nullopt;
  if (!download_queue_.empty() || peer_busy_ || requested_.size() >= kMaxRequested) {
    download_queue_.push_back(std::move(get));
    return std::nullopt;
  }
  requested_[g->transfer_id] = {get, p_.clock->steady_now()};
  return get;
}

// Starts at most one transfer per call, sends before downloads, so the caller repeats it until it
// returns nullopt.
std::optional<protocol::ControlMessage> TransferEngine::next_to_start() {
  if (peer_busy_) return std::nullopt;
  while (active_sends_.size() < kMaxActiveSends && !send_queue_.empty()) {
    QueuedSend q = std::move(send_queue_.front());
    send_queue_.pop_front();
    const Transfer* t = find(q.id);
    if (t && is_final(t->estado)) continue;  // the sender (and its file) goes here
    active_sends_[q.id] = std::move(q.sender);
    offered_[q.id] = {q.offer, p_.clock->steady_now()};
    return protocol::ControlMessage(std::move(q.offer));
  }
  while (requested_.size() < kMaxRequested && !download_queue_.empty()) {
    protocol::ControlMessage m = std::move(download_queue_.front());
    download_queue_.pop_front();
    const std::uint32_t id = id_of(m);
    const Transfer* t = find(id);
    // A request whose transfer ended while it waited is skipped without using a slot.
    if (t && is_final(t->estado)) continue;
    requested_[id] = {m, p_.clock->steady_now()};
    return m;
  }
  return std::nullopt;
}

bool TransferEngine::has_outgoing_work() const {
  // Running sends count even while the peer is busy; queued work does not, as next_to_start would
  // return nothing for it.
  return !active_sends_.empty() ||
         (!peer_busy_ && (!send_queue_.empty() || !download_queue_.empty()));
}

// Reading clears the flag, so each signal is taken once.
bool TransferEngine::take_dispatch_pending() { return std::exchange(dispatch_pending_, false); }

void TransferEngine::set_state(std::uint32_t id, EstadoTransferencia e) {
  Transfer* t = find(id);
  // Final states are never left: a FileResult that comes after a cancel changes nothing.
  if (!t || is_final(t->estado)) return;
  t->estado = e;
  if (is_final(e)) {
    emit_activity(id, std::nullopt, true);
    offered_.erase(id);
    requested_.erase(id);
    // The end of a transfer may have freed room on the peer, so the queues may be tried again.
    peer_busy_ = false;
    if (!send_queue_.empty() || !download_queue_.empty()) dispatch_pending_ = true;
  }
  emit_transfer(id, true);
  if (is_final(e)) {
    // Bounds memory by forgetting the oldest finished records once the limit is passed. An id here
    // may already have been removed by forget_transfer, hence the lookup before each removal.
    finished_.push_back(id);
    while (finished_.size() > kMaxFinishedRecords) {
      const std::uint32_t old = finished_.front();
      finished_.pop_front();
      if (const Transfer* o = find(old); o && is_final(o->estado)) forget_transfer(old);
    }
  }
}

void TransferEngine::fail_transfer(std::uint32_t id, std::string_view reason) {
  Transfer* t = find(id);
  if (!t || is_final(t->estado)) return;
  // The reason is written first because set_state publishes the record.
  t->motivo = std::string(reason);
  set_state(id, EstadoTransferencia::Falhou);
}

void TransferEngine::add_progress(Transfer& t, std::uint64_t n) {
  // Compares the remainder instead of the sum, so the addition cannot overflow. With size 100 and
  // 90 done, n = 20 gives 100 and n = 5 gives 95. Needs transferido to be no larger than tamanho.
  t.transferido = t.tamanho - t.transferido < n ? t.tamanho : t.transferido + n;
}

// Takes back an offer or request the peer was too busy for and puts it at the front of its queue,
// so it is the next one tried. Returns false when the id is in neither table, for example after
// its accept, and the caller then treats the refusal as a failure.
bool TransferEngine::requeue_busy(std::uint32_t id) {
  bool requeued = false;
  if (auto o = offered_.find(id); o != offered_.end()) {
    protocol::FileOffer offer = std::move(o->second.message);
    offered_.erase(o);
    if (auto s = active_sends_.find(id); s != active_sends_.end()) {
      send_queue_.push_front({id, std::move(s->second), std::move(offer)});
      active_sends_.erase(s);
      requeued = true;
    }
  }
  if (!requeued) {
    auto r = requested_.find(id);
    if (r == requested_.end()) return false;
    download_queue_.push_front(std::move(r->second.message));
    requested_.erase(r);
  }
  engine_log().info("outro lado ocupado; transferência volta para a fila transfer_id={}", id);
  // Holds back new starts until a transfer ends, a requested download is offered or expire_idle
  // runs; without it the same message would go out again at once.
  peer_busy_ = true;
  emit_transfer(id, true);
  return true;
}

// Either refuses at once or starts the disk preparation and returns nothing; in the second case
// the answer leaves later from on_prepared.
std::vector<protocol::ControlMessage> TransferEngine::admit_offer(const protocol::FileOffer& offer,
                                                                  const PathPolicy& policy) {
  const std::uint32_t id = offer.transfer_id;
  auto begun = receiver_.begin_offer(offer, policy);
  if (auto* r = std::get_if<protocol::FileReject>(&begun)) {
    // Fails the controller's download record; on the host an offer refused at once has none and
    // leaves none (the file log keeps the refusal), or the peer could grow the list without bound.
    fail_transfer(id, r->reason);
    return {protocol::ControlMessage(*r)};
  }
  if (!find(id))
    create_transfer(id, sanitize_file_name(offer.name), DirecaoTransferencia::Recebimento,
                    offer.size, std::nullopt);
  // Tells an owner that was never set from one that has expired: only an empty weak_ptr is
  // equivalent to a default one in both directions. Without an owner, the alive flag alone
  // decides.
  const bool owned =
      owner_.owner_before(std::weak_ptr<void>{}) || std::weak_ptr<void>{}.owner_before(owner_);
  auto task = prepare_task(alive_, owner_, owned, id, std::get<PrepareJob>(std::move(begun)));
  boost::asio::co_spawn(p_.executor, std::move(task), boost::asio::detached);
  return {};
}

rt::Task<void> TransferEngine::prepare_task(std::shared_ptr<std::atomic<bool>> alive,
                                            std::weak_ptr<void> owner, bool owned, std::uint32_t id,
                                            PrepareJob job) {
  auto run = [j = std::move(job)]() mutable { return run_prepare(std::move(j)); };
  // The job works on its own data in the pool; the engine's state is touched again only after the
  // checks below.
  PrepareOutcome out = co_await rt::run_blocking(*p_.pool, run);
  // Holding the owner keeps it from being destroyed while on_prepared runs.
  std::shared_ptr<void> keep = owner.lock();
  if ((owned && !keep) || !alive->load()) co_return;  // the engine is gone; the files stay
  on_prepared(id, std::move(out));
}

void TransferEngine::on_prepared(std::uint32_t id, PrepareOutcome outcome) {
  auto reply = receiver_.end_offer(id, std::move(outcome));
  if (!reply) return;
  // Applied before sending, since the send moves the reply away.
  apply_offer_reply(*reply);
  send_later(std::move(*reply));
}

void TransferEngine::apply_offer_reply(const protocol::ControlMessage& reply) {
  if (auto* a = std::get_if<protocol::FileAccept>(&reply)) {
    Transfer* t = find(a->transfer_id);
    if (!t) return;
    // The receiver's name, size and folder replace those of the record, as preparation may have
    // settled on others.
    if (const ActiveReceive* r = receiver_.find(a->transfer_id)) {
      t->tamanho = r->size;
      t->nome = r->name;
      t->receive_folder = r->folder;
      t->pasta = r->folder;
    }
    // Set before the state so that the published record carries it: offset 4096 shows Retomando
    // with 4096 done, offset 0 shows Transferindo.
    t->transferido = a->offset;
    emit_activity(a->transfer_id, AcaoAtividade::Enviando, false);
    set_state(a->transfer_id,
              a->offset > 0 ? EstadoTransferencia::Retomando : EstadoTransferencia::Transferindo);
  } else if (auto* r = std::get_if<protocol::FileReject>(&reply)) {
    fail_transfer(r->transfer_id, r->reason);
    // A peer's offer refused after its preparation: the pages saw it fail, nothing keeps it.
    if (is_host()) forget_transfer(r->transfer_id);
  }
}

void TransferEngine::forget_transfer(std::uint32_t id) {
  // The registry is told only when a record was really removed.
  if (transfers_.erase(id)) p_.registry->forget(p_.session_id, id);
}

void TransferEngine::send_later(protocol::ControlMessage m) {
  if (p_.outlet) p_.outlet->send_control(std::move(m));
}

std::optional<protocol::ControlMessage> TransferEngine::start_finish(
    FileReceiver::FinishStart start) {
  // A start carries either a ready answer, returned to the caller, or a job whose outcome
  // on_finished reports later. With neither, nothing happens.
  if (start.reply) {
    protocol::ControlMessage reply = *start.reply;
    apply_receive_result(reply);
    return reply;
  }
  if (start.job) {
    // Read before the job is moved into the task.
    const std::uint32_t id = start.job->transfer_id;
    const bool owned =
        owner_.owner_before(std::weak_ptr<void>{}) || std::weak_ptr<void>{}.owner_before(owner_);
    auto task = finish_task(alive_, owner_, owned, id, std::move(*start.job));
    boost::asio::co_spawn(p_.executor, std::move(task), boost::asio::detached);
  }
  return std::nullopt;
}

rt::Task<void> TransferEngine::finish_task(std::shared_ptr<std::atomic<bool>> alive,
                                           std::weak_ptr<void> owner, bool owned, std::uint32_t id,
                                           FinishJob job) {
  auto run = [j = std::move(job)]() mutable { return run_finish(std::move(j)); };
  FinishOutcome out = co_await rt::run_blocking(*p_.pool, run);
  std::shared_ptr<void> keep = owner.lock();
  // If the engine has gone, the finished job's outcome is dropped and no message is sent.
  if ((owned && !keep) || !alive->load()) co_return;
  on_finished(id, std::move(out));
}

void TransferEngine::on_finished(std::uint32_t id, FinishOutcome outcome) {
  bool moved = false, cancelled = false;
  protocol::FileResult result = receiver_.end_finish(id, std::move(outcome), &moved, &cancelled);
  if (cancelled) {
    // The cancel came before the move: nothing was kept, and the sender learns it (or has its
    // own cancel confirmed) by a "file.cancel".
    if (Transfer* t = find(id); t && !is_final(t->estado)) {
      // cancel_asked names the side that asked while the file was being moved.
      t->cancelada_por = t->cancel_asked.value_or(Origem::Local);
      set_state(id, EstadoTransferencia::Cancelada);
    }
    send_later(protocol::FileCancel{id});
    return;
  }
  if (moved) {
    apply_receive_result(result);
  } else {
    // The bytes are verified but could not be moved to their final name: they stay as a
    // ".part" for a retry, and the transfer fails as a disk error here.
    fail_transfer(id, "io_error");
  }
  // The sender gets the same result whether or not the move worked.
  send_later(result);
}

void TransferEngine::apply_receive_result(const protocol::ControlMessage& reply) {
  if (auto* r = std::get_if<protocol::FileResult>(&reply)) {
    // A failed check ends the transfer before the log is searched for a final name.
    if (!r->ok) {
      fail_transfer(r->transfer_id, "checksum_mismatch");
      return;
    }
    Transfer* t = find(r->transfer_id);
    if (!t) return;
    const auto entries = p_.file_log->snapshot();
    // Searched from the newest entry back, so an older one with the same id does not win. The
    // logged name is used for the path because it can differ from the offered one.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->transfer_id == r->transfer_id && it->direcao == DirecaoOperacao::Recebido &&
          it->resultado == ResultadoOperacao::Concluido) {
        if (t->receive_folder) {
          t->final_path = join_path(*t->receive_folder, it->nome);
          t->nome = it->nome;
        }
        break;
      }
    }
    t->transferido = t->tamanho;
    set_state(r->transfer_id, EstadoTransferencia::Concluida);
  } else if (auto* c = std::get_if<protocol::FileCancel>(&reply)) {
    // A cancel produced by our own receiver counts as a disk failure, not as a cancellation.
    fail_transfer(c->transfer_id, "io_error");
  }
}

rt::Task<std::vector<protocol::ControlMessage>> TransferEngine::handle_message(
    protocol::ControlMessage m, PathPolicy policy) {
  std::vector<protocol::ControlMessage> out;
  if (auto* offer = std::get_if<protocol::FileOffer>(&m)) {
    const std::uint32_t id = offer->transfer_id;
    // On this side an offer is valid only as the answer to a request made earlier, so it is
    // matched against the download's record.
    if (!is_host()) {
      // The answer frees the request slot and shows that the peer is taking work again.
      if (requested_.erase(id)) {
        peer_busy_ = false;
        if (!send_queue_.empty() || !download_queue_.empty()) dispatch_pending_ = true;
      }
      const Transfer* t = find(id);
      // Needs a record that still waits and has a local folder, so a second offer for a download
      // already under way is refused too.
      const bool asked =
          t && t->estado == EstadoTransferencia::Aguardando && t->destination_folder.has_value();
      if (!asked) {
        engine_log().info("file.offer não pedido recusado transfer_id={}", id);
        fail_transfer(id, "not_allowed");
        out.push_back(protocol::FileReject{id, "not_allowed"});
        co_return out;
      }
      // An offer of 1200 bytes for a file listed with 1000 is refused before anything is prepared.
      if (t->expected_size && *t->expected_size != offer->size) {
        engine_log().info(
            "file.offer com tamanho diferente do fs.list; recusado transfer_id={} "
            "esperado={} size={}",
            id, *t->expected_size, offer->size);
        fail_transfer(id, "invalid_offer");
        out.push_back(protocol::FileReject{id, "invalid_offer"});
        co_return out;
      }
      protocol::FileOffer local = *offer;
      // The locally chosen folder overwrites whatever the peer put in dest_dir; the caller's
      // policy is not used on this path.
      local.dest_dir = t->destination_folder;
      co_return admit_offer(local, PathPolicy{{}, 1, 0});
    }
    if (find(id)) {
      // The id already names a transfer of this session (the peer's earlier one, or a download
      // it asked for): refused without touching that record.
      engine_log().info("file.offer com id já em uso; recusado transfer_id={}", id);
      out.push_back(protocol::FileReject{id, "duplicate_transfer_id"});
      co_return out;
    }
    co_return admit_offer(*offer, policy);
  }
  if (auto* a = std::get_if<protocol::FileAccept>(&m)) {
    const std::uint32_t id = a->transfer_id;
    // The offer is answered, so it can no longer expire or be requeued as busy.
    offered_.erase(id);
    auto s = active_sends_.find(id);
    if (s == active_sends_.end()) co_return out;
    auto reply = s->second->handle_message(m);
    // A reply from the sender means that it cannot go on, so the slot is freed and the record
    // fails.
    if (reply) {
      active_sends_.erase(id);
      fail_transfer(id, "io_error");
      out.push_back(std::move(*reply));
      co_return out;
    }
    if (Transfer* t = find(id)) {
      t->transferido = a->offset;
      if (t->activity) emit_activity(id, t->activity, false);
    }
    set_state(id,
              a->offset > 0 ? EstadoTransferencia::Retomando : EstadoTransferencia::Transferindo);
    dispatch_pending_ = true;
    co_return out;
  }
  if (auto* r = std::get_if<protocol::FileReject>(&m)) {
    const std::uint32_t id = r->transfer_id;
    // A full peer is not a failure as long as the offer or request is still ours to repeat;
    // otherwise the refusal is handled like the others.
    if (r->reason == "too_many_transfers" && requeue_busy(id)) co_return out;
    if (auto s = active_sends_.find(id); s != active_sends_.end()) {
      s->second->handle_message(m);
      active_sends_.erase(s);
    }
    fail_transfer(id, r->reason);
    co_return out;
  }
  if (auto* d = std::get_if<protocol::FileDone>(&m)) {
    const std::uint32_t id = d->transfer_id;
    // Set before on_done, because start_finish may end the transfer at once and the state could
    // not change after that.
    if (receiver_.partial_path_of(id)) set_state(id, EstadoTransferencia::Verificando);
    auto start = receiver_.on_done(id);
    if (!start) co_return out;
    if (auto reply = start_finish(std::move(*start))) out.push_back(std::move(*reply));
    co_return out;
  }
  if (auto* r = std::get_if<protocol::FileResult>(&m)) {
    const std::uint32_t id = r->transfer_id;
    auto s = active_sends_.find(id);
    // Results matter only for our sends; one for an id that is not being sent is ignored.
    if (s == active_sends_.end()) co_return out;
    s->second->handle_message(m);
    active_sends_.erase(s);
    if (r->ok) {
      // A success completes the record even after a local cancel was sent, since the receiver
      // already has the file.
      if (Transfer* t = find(id)) t->transferido = t->tamanho;
      set_state(id, EstadoTransferencia::Concluida);
    } else {
      fail_transfer(id, "checksum_mismatch");
    }
    co_return out;
  }
  if (auto* c = std::get_if<protocol::FileCancel>(&m)) {
    const std::uint32_t id = c->transfer_id;
    Transfer* t = find(id);
    // Asked first: once the finishing job has the file, ending the record here could contradict
    // its outcome.
    if (receiver_.request_finish_cancel(id)) {
      // The file is being moved to its name: the finishing job decides, and both sides learn
      // its outcome ("file.result" or "file.cancel").
      if (t) t->cancel_asked = Origem::Remoto;
      co_return out;
    }
    bool confirm = false;
    if (auto s = active_sends_.find(id); s != active_sends_.end()) {
      s->second->handle_message(m);
      active_sends_.erase(s);
    } else {
      // A sender that cancelled after its last block waits for this answer.
      confirm = receiver_.find(id) || receiver_.preparing(id);
      receiver_.cancel_receive(id);
    }
    if (t && !is_final(t->estado)) {
      // If this side had asked first, the peer's message is the confirmation and the cancel stays
      // Local.
      t->cancelada_por = t->cancel_asked.value_or(Origem::Remoto);
      set_state(id, EstadoTransferencia::Cancelada);
    }
    if (confirm) out.push_back(protocol::FileCancel{id});
    co_return out;
  }
  co_return out;
}

std::vector<protocol::ControlMessage> TransferEngine::expire_idle() {
  std::vector<protocol::ControlMessage> out;
  if (peer_busy_) {
    // Each run lifts the busy mark, so requeued work gets another try even when no transfer ends
    // in between.
    peer_busy_ = false;
    if (!send_queue_.empty() || !download_queue_.empty()) dispatch_pending_ = true;
  }
  for (const auto& c : receiver_.expire_idle(kIdleReceiveLimit)) {
    engine_log().info("recebimento parado; encerrado (o .part fica) transfer_id={}", c.transfer_id);
    fail_transfer(c.transfer_id, "connection_lost");
    out.push_back(c);
  }
  // Offers and requests the peer never answered would hold their slot for ever.
  const auto now = p_.clock->steady_now();
  // Ids are collected first because the loop that ends them erases from the maps being walked
  // here.
  std::vector<std::uint32_t> stale;
  for (const auto& [id, o] : offered_)
    if (now - o.since >= kUnansweredLimit) stale.push_back(id);
  for (const auto& [id, r] : requested_)
    if (now - r.since >= kUnansweredLimit) stale.push_back(id);
  // A cancel after the last block that the receiver never answered.
  for (auto& [id, t] : transfers_)
    if (t.cancel_asked_at && !is_final(t.estado) && now - *t.cancel_asked_at >= kUnansweredLimit)
      stale.push_back(id);
  for (std::uint32_t id : stale) {
    engine_log().info("sem resposta do outro lado; transferência encerrada transfer_id={}", id);
    if (auto s = active_sends_.find(id); s != active_sends_.end()) {
      // The sender is closed before its slot goes. The record then ends as connection_lost, even
      // when a local cancel was the message left unanswered.
      s->second->fail_outgoing(id);
      active_sends_.erase(s);
    }
    offered_.erase(id);
    requested_.erase(id);
    fail_transfer(id, "connection_lost");
    out.push_back(protocol::FileCancel{id});
  }
  return out;
}

void TransferEngine::connection_lost() {
  receiver_.interrupt_all();
  for (auto& [id, s] : active_sends_) s->fail_all_outgoing();
  // Emptied before the records fail, so that set_state finds no queued work and does not ask for a
  // dispatch.
  active_sends_.clear();
  send_queue_.clear();
  download_queue_.clear();
  // The ids are copied because failing a transfer can make set_state erase old records from the
  // map.
  std::vector<std::uint32_t> ids;
  for (const auto& [id, t] : transfers_) ids.push_back(id);
  for (auto id : ids) fail_transfer(id, "connection_lost");
}

// Returns the message to send, or nullopt when the peer needs none: the id is unknown or ended,
// the file is being moved, or the peer never heard of the transfer.
std::optional<protocol::ControlMessage> TransferEngine::cancel_local(std::uint32_t id) {
  Transfer* t = find(id);
  if (!t || is_final(t->estado)) return std::nullopt;
  if (receiver_.request_finish_cancel(id)) {
    // Being moved to its name: the finishing job decides whether the cancel came in time.
    t->cancel_asked = Origem::Local;
    return std::nullopt;
  }
  if (auto s = active_sends_.find(id); s != active_sends_.end()) {
    if (const OutgoingTransfer* o = s->second->find(id); o && o->state == OutgoingState::Sent) {
      // Every byte is out and the receiver may be moving the file: its answer decides
      // ("file.result": too late, done; "file.cancel": cancelled).
      if (!t->cancel_asked) {
        t->cancel_asked = Origem::Local;
        t->cancel_asked_at = p_.clock->steady_now();
      }
      return protocol::FileCancel{id};
    }
  }
  t->cancelada_por = Origem::Local;
  // Worked out before set_state, which erases the id from both tables.
  bool peer_knows =
      offered_.count(id) || requested_.count(id) || receiver_.find(id) || receiver_.preparing(id);
  std::optional<protocol::ControlMessage> msg;
  if (auto s = active_sends_.find(id); s != active_sends_.end()) {
    peer_knows = true;
    if (auto c = s->second->cancel_outgoing(id)) msg = *c;
    active_sends_.erase(s);
  } else {
    receiver_.cancel_receive(id);
  }
  // A transfer may still be queued; removing the entry also releases its sender.
  std::erase_if(send_queue_, [id](const QueuedSend& q) { return q.id == id; });
  std::erase_if(download_queue_,
                [id](const protocol::ControlMessage& g) { return id_of(g) == id; });
  set_state(id, EstadoTransferencia::Cancelada);
  if (!peer_knows) return std::nullopt;
  // Used when no active sender supplied a message, as for a download already requested.
  if (!msg) msg = protocol::FileCancel{id};
  return msg;
}

std::optional<std::string> TransferEngine::finished_path(std::uint32_t id) const {
  const Transfer* t = find(id);
  // Empty for an unknown id as well as for a transfer without a final path.
  return t ? t->final_path : std::nullopt;
}

TransferRecord TransferEngine::to_record(const Transfer& t) const {
  TransferRecord r;
  r.id = t.id;
  r.session_id = p_.session_id;
  r.nome = t.nome;
  r.direcao = t.direcao;
  r.tamanho = t.tamanho;
  r.transferido = t.transferido;
  r.estado = t.estado;
  r.motivo = t.motivo;
  r.cancelada_por = t.cancelada_por;
  r.pasta = t.pasta;
  r.criada_em = t.criada_em;
  // Judged from the current name at each call, so a rename on arrival counts; our own sends are
  // never marked.
  r.perigoso = t.direcao == DirecaoTransferencia::Recebimento && is_dangerous_extension(t.nome);
  return r;
}

std::vector<TransferRecord> TransferEngine::list() const {
  std::vector<TransferRecord> out;
  for (const auto& [id, t] : transfers_) out.push_back(to_record(t));
  sort_records(out);
  return out;
}

std::optional<TransferRecord> TransferEngine::record_of(std::uint32_t id) const {
  const Transfer* t = find(id);
  if (!t) return std::nullopt;
  return to_record(*t);
}

void TransferEngine::emit_transfer(std::uint32_t id, bool force) {
  Transfer* t = find(id);
  if (!t) return;
  const auto now = p_.clock->steady_now();
  // Unforced updates inside the interval are dropped, registry included, not postponed; the next
  // one through carries the current totals. Forced ones also restart the interval.
  if (!force && t->last_emitted && now - *t->last_emitted < kProgressInterval) return;
  t->last_emitted = now;
  const TransferRecord r = to_record(*t);
  p_.registry->store(r);
  if (p_.ui) p_.ui->emit_to_main("ox:transferencia", transfer_record_event_json(r));
}

void TransferEngine::emit_activity(std::uint32_t id, std::optional<AcaoAtividade> action,
                                   bool end) {
  if (!is_host()) return;
  Transfer* t = find(id);
  if (!t) return;
  AcaoAtividade acao;
  // An end repeats the stored action and clears it, so a transfer that never announced a start
  // reports no end, and no end is reported twice.
  if (end) {
    if (!t->activity) return;
    acao = *t->activity;
    t->activity.reset();
  } else {
    if (!action) return;
    t->activity = action;
    acao = *action;
  }
  if (p_.ui)
    p_.ui->notify_session_ui(
        "ox:atividade-arquivos",
        file_activity_event_json({p_.session_id, id, *p_.partner_name, t->nome, acao, end}));
}

}  // namespace ondix::arquivos
