// The "file" channel side of the engine: writing received blocks and producing outgoing ones.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/arquivos/engine.h"
#include "core/arquivos/file_block.h"
#include "core/base/log.h"

namespace ondix::arquivos {
namespace {
auto& engine_blocks_mlog() { return ondix::log::get("ondix_viewer::app::arquivos::motor"); }
auto& engine_blocks_rlog() { return ondix::log::get("ondix_core::files::receptor"); }
auto& engine_blocks_slog() { return ondix::log::get("ondix_core::files::remetente"); }

// Carries the descriptor and the hash state back from the write job, which owns both while it
// runs. An `err` of 0 means the whole payload was written.
struct WriteResult {
  Fd file;
  Sha256 hasher;
  int err = 0;
};
// On success `data` holds the header space followed by the bytes read, so its size minus
// `kBlockHeader` is the payload length.
struct ReadResult {
  Fd file;
  std::vector<std::uint8_t> data;
  int err = 0;
};
}  // namespace

rt::Task<std::optional<protocol::ControlMessage>> TransferEngine::accept_blocks(
    std::span<const std::uint8_t> message) {
  auto block = read_file_block(message);
  if (!block) {
    engine_blocks_mlog().debug("bloco de arquivo malformado ignorado len={}", message.size());
    co_return std::nullopt;
  }
  const std::uint32_t id = block->transfer_id;
  ActiveReceive* a = receiver_.find(id);
  if (!a) co_return std::nullopt;
  // The length is later compared with the space left rather than added to `written`, so no sum can
  // overflow. With size 100 and written 90, a 20-byte block fails because 10 < 20; testing
  // `written > size` first keeps that subtraction from wrapping.
  const std::uint64_t len = block->payload.size();
  std::optional<protocol::ControlMessage> reply;
  // A gap, an overrun or a write failure ends the receive but keeps its partial files: the
  // bytes written so far are a correct prefix, and a new offer of the file resumes there.
  if (block->seq != a->next_seq || a->written > a->size || a->size - a->written < len) {
    engine_blocks_rlog().warn(
        "bloco fora de ordem ou além do tamanho transfer_id={} seq={} esperado={}", id, block->seq,
        a->next_seq);
    reply = receiver_.fail_receive(id, FileReceiver::ReplyKind::Cancel, false);
  } else if (!a->file || !a->hasher) {
    reply = receiver_.fail_receive(id, FileReceiver::ReplyKind::Cancel, false);
  } else {
    Disk* disk = &receiver_.disk();
    // The job takes ownership of the file and hasher, so ending the receive during the write
    // cannot close the descriptor under it. Hashing follows a successful write, keeping the hash
    // in step with the file.
    auto job = [disk, file = std::move(a->file), hasher = std::move(*a->hasher),
                payload = block->payload]() mutable {
      WriteResult r;
      r.err = disk->write_all(file.get(), payload);
      if (r.err == 0) hasher.update(payload);
      r.file = std::move(file);
      r.hasher = std::move(hasher);
      return r;
    };
    // Moving out of an optional leaves it engaged, so it is reset explicitly; otherwise the
    // `!a->hasher` test would accept a moved-from hasher.
    a->hasher.reset();
    WriteResult w = co_await rt::run_blocking(*p_.pool, job);
    // The receive may have ended during the wait, leaving the old pointer dangling, so it is
    // looked up again by id.
    a = receiver_.find(id);
    if (!a) co_return std::nullopt;  // cancelled meanwhile: `w.file` closes here
    if (w.err != 0) {
      engine_blocks_rlog().warn("falha ao gravar bloco transfer_id={} erro={}", id,
                                std::strerror(w.err));
      a->file = std::move(w.file);
      reply = receiver_.fail_receive(id, FileReceiver::ReplyKind::Cancel, false);
    } else {
      a->file = std::move(w.file);
      a->hasher = std::move(w.hasher);
      a->written += len;
      a->next_seq += 1;
      a->last_activity = receiver_.clock().steady_now();
      if (Transfer* t = find(id)) add_progress(*t, len);
      // When `done` is already set, the block that brings `written` up to `size` has to start the
      // finish itself.
      if (a->done && a->written == a->size) reply = start_finish(receiver_.begin_finish(id));
      if (!reply) {
        emit_transfer(id, false);
        co_return std::nullopt;
      }
      co_return reply;  // start_finish applied it
    }
  }
  // The failure branches meet here: the receiver has already ended its side, and this brings the
  // engine's transfer record into line.
  apply_receive_result(*reply);
  co_return reply;
}

rt::Task<OutgoingItem> TransferEngine::produce_blocks() {
  OutgoingItem item;
  if (auto m = next_to_start()) {
    item.kind = OutgoingItem::Kind::Control;
    item.control = std::move(m);
    co_return item;
  }
  std::vector<std::uint32_t> order;
  // Rotation starts after the last served key and wraps round: with sends 3, 5, 9 and cursor 5 the
  // order is 9, 3, 5. The cursor is just compared, so it works even if that send is gone.
  if (round_robin_cursor_) {
    for (auto it = active_sends_.upper_bound(*round_robin_cursor_); it != active_sends_.end(); ++it)
      order.push_back(it->first);
    for (auto it = active_sends_.begin();
         it != active_sends_.end() && it->first <= *round_robin_cursor_; ++it)
      order.push_back(it->first);
  } else {
    for (const auto& [id, s] : active_sends_) order.push_back(id);
  }
  for (std::uint32_t key : order) {
    auto s = active_sends_.find(key);
    if (s == active_sends_.end()) continue;
    FileSender& sender = *s->second;
    sender.paused = false;
    auto tid = sender.next_sending_transfer();
    if (!tid) continue;
    sender.cursor = tid;
    OutgoingTransfer* t = sender.find(*tid);
    round_robin_cursor_ = key;
    // An empty file arrives here on its first turn and sends "file.done" without any block.
    if (t->offset >= t->size) {
      t->file.reset();
      t->state = OutgoingState::Sent;
      engine_blocks_slog().info("envio concluído; aguardando file.result transfer_id={}", *tid);
      if (Transfer* tr = find(*tid)) tr->transferido = tr->tamanho;
      set_state(*tid, EstadoTransferencia::Verificando);
      item.kind = OutgoingItem::Kind::Control;
      item.control = protocol::FileDone{*tid};
      co_return item;
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kMaxBlockPayload, t->size - t->offset));
    // Copied by value because `t` may be destroyed while the job runs.
    const std::uint64_t at = t->offset;
    auto job = [file = std::move(t->file), want, at]() mutable {
      ReadResult r;
      r.data.resize(kBlockHeader + want);
      ssize_t n;
      do {
        n = file ? ::pread(file.get(), r.data.data() + kBlockHeader, want, static_cast<off_t>(at))
                 : -1;
      } while (n < 0 && errno == EINTR);
      // Zero bytes before the expected end means the file shrank, and counts as an I/O error. A
      // short read is accepted: the offset advances by what was read and the next block continues
      // there.
      if (n <= 0)
        r.err = n < 0 && file ? errno : EIO;
      else
        r.data.resize(kBlockHeader + static_cast<std::size_t>(n));
      r.file = std::move(file);
      return r;
    };
    ReadResult rd = co_await rt::run_blocking(*p_.pool, job);
    auto again = active_sends_.find(key);
    OutgoingTransfer* t2 = again == active_sends_.end() ? nullptr : again->second->find(*tid);
    if (!t2) {
      item.kind = OutgoingItem::Kind::Nothing;
      co_return item;  // cancelled while reading
    }
    if (rd.err != 0) {
      engine_blocks_slog().warn("falha ao ler arquivo em envio transfer_id={}", *tid);
      // The cancel message is obtained before the erase, which destroys the sender.
      protocol::FileCancel c = again->second->fail_outgoing(*tid);
      active_sends_.erase(again);
      fail_transfer(*tid, "io_error");
      item.kind = OutgoingItem::Kind::Control;
      item.control = c;
      co_return item;
    }
    t2->file = std::move(rd.file);
    const std::size_t n = rd.data.size() - kBlockHeader;
    // The header goes in front of the bytes read, in the same buffer.
    const std::uint32_t seq = t2->next_seq;
    // Both fields are little-endian, id in bytes 0 to 3 and sequence in 4 to 7: id 258 becomes 02
    // 01 00 00.
    for (int i = 0; i < 4; ++i) {
      rd.data[i] = static_cast<std::uint8_t>(*tid >> (8 * i));
      rd.data[4 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
    }
    t2->offset += n;
    t2->next_seq += 1;
    if (Transfer* tr = find(*tid)) add_progress(*tr, n);
    emit_transfer(*tid, false);
    item.kind = OutgoingItem::Kind::Block;
    item.block = std::move(rd.data);
    co_return item;
  }
  // No send had anything ready, so the item keeps its default kind, Nothing.
  co_return item;
}

}  // namespace ondix::arquivos
