/*
 * Offers local files for upload and takes each transfer from its offer to its logged end.
 * offer_file hashes the file on a pool thread and keeps the open descriptor in outgoing_, so later
 * reads use the file that was hashed even if its path is renamed. handle_message moves an entry
 * from Offered to Sending on an accept and ends it on a reject, result or cancel. Endings go
 * through finish_outgoing, which removes the entry and appends one log record.
 */
#include "core/arquivos/sender.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/arquivos/async_semaphore.h"
#include "core/arquivos/paths.h"
#include "core/arquivos/sha256.h"
#include "core/base/log.h"
#include "core/base/utf8.h"

namespace ondix::arquivos {
namespace {
auto& sender_log() { return ondix::log::get("ondix_core::files::remetente"); }

std::unique_ptr<AsyncSemaphore>& hash_permits() {
  // Built on first use and handed out as a reference to the pointer, so that
  // set_hash_permits_for_tests can replace the semaphore itself.
  static std::unique_ptr<AsyncSemaphore> s = std::make_unique<AsyncSemaphore>(2);
  return s;
}

// The last component as text, invalid UTF-8 replaced by U+FFFD.
std::string display_name(std::string_view path) { return utf8::lossy(last_component(path)); }
}  // namespace

// Call only while no offer_file holds or awaits a permit: it keeps a raw pointer to the semaphore
// that this destroys.
void set_hash_permits_for_tests(unsigned permits) {
  hash_permits() = std::make_unique<AsyncSemaphore>(permits);
}

std::variant<HashedFile, FilesError> hash_file_sha256(const std::string& path) {
  // O_NONBLOCK matters for the open itself: without it, opening a FIFO would wait for a writer
  // before the type check below could refuse it. O_NOFOLLOW makes a link in the last component
  // fail with ELOOP.
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!f) {
    if (errno == ELOOP) return FilesError::refused(PathRefusal::NaoEncontrado);
    return FilesError::io(errno, "abrir");
  }
  struct stat st {};
  // The type is read from the descriptor, not the path, so the check and the reads concern the
  // same file even if the path is replaced meanwhile.
  if (::fstat(f.get(), &st) != 0) return FilesError::io(errno, "fstat");
  if (!S_ISREG(st.st_mode)) return FilesError::refused(PathRefusal::NaoEncontrado);
  // Files of the kernel's pseudo file systems look regular but are generated on reading (and
  // may never end, or carry the process's secrets): not files to send.
  struct statfs fs {};
  if (::fstatfs(f.get(), &fs) == 0) {
    // The cast gives both sides one unsigned type; some magic numbers exceed a signed 32-bit long.
    switch (static_cast<unsigned long>(fs.f_type)) {
      case PROC_SUPER_MAGIC:
      case SYSFS_MAGIC:
      case DEBUGFS_MAGIC:
      case TRACEFS_MAGIC:
      case SECURITYFS_MAGIC:
      case CGROUP_SUPER_MAGIC:
      case CGROUP2_SUPER_MAGIC:
      case EFIVARFS_MAGIC:
      case BPF_FS_MAGIC:
        return FilesError::refused(PathRefusal::NaoEncontrado);
      default:
        break;
    }
  }
  const int flags = ::fcntl(f.get(), F_GETFL);
  if (flags >= 0) ::fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::vector<std::uint8_t> buf(262144);
  Sha256 h;
  // Counted from the reads rather than taken from st_size, so size and digest describe the same
  // bytes even if the file changes length during hashing.
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FilesError::io(errno, "ler");
    }
    if (n == 0) break;
    h.update({buf.data(), static_cast<std::size_t>(n)});
    size += static_cast<std::uint64_t>(n);
  }
  if (::lseek(f.get(), 0, SEEK_SET) < 0) return FilesError::io(errno, "posicionar");
  return HashedFile{std::move(f), size, h.final_hex()};
}

rt::Task<std::variant<protocol::FileOffer, FilesError>> FileSender::offer_file(
    boost::asio::thread_pool& pool, std::uint32_t id, std::string path,
    std::optional<std::string> dest_dir) {
  // An id already in the map is refused before any hashing, leaving the existing transfer
  // untouched.
  if (outgoing_.count(id)) {
    FilesError e = FilesError::of(FilesError::Kind::InvalidState);
    e.transfer_id = id;
    co_return e;
  }
  std::string name = display_name(path);
  AsyncSemaphore* permits = hash_permits().get();
  co_await permits->acquire();
  // This initial value is the result if the pool job throws: the catch block is empty, so control
  // still reaches the release and the permit is not lost.
  std::variant<HashedFile, FilesError> hashed = FilesError::of(FilesError::Kind::TaskInterrupted);
  try {
    auto job = [p = std::move(path)] { return hash_file_sha256(p); };
    hashed = co_await rt::run_blocking(pool, job);
  } catch (const std::exception&) {
  }
  permits->release();
  if (auto* e = std::get_if<FilesError>(&hashed)) co_return *e;
  auto& h = std::get<HashedFile>(hashed);
  sender_log().info("arquivo oferecido transfer_id={} tamanho={}", id, h.size);
  // The offer copies the name before the transfer takes it by move. The new entry keeps the
  // default state Offered and offset 0 until an accept arrives.
  protocol::FileOffer offer{id, name, h.size, h.sha256, std::move(dest_dir)};
  OutgoingTransfer t;
  t.file = std::move(h.file);
  t.name = std::move(name);
  t.size = h.size;
  outgoing_.emplace(id, std::move(t));
  co_return offer;
}

std::optional<protocol::ControlMessage> FileSender::handle_message(
    const protocol::ControlMessage& m) {
  if (auto* a = std::get_if<protocol::FileAccept>(&m)) {
    auto it = outgoing_.find(a->transfer_id);
    if (it == outgoing_.end()) return std::nullopt;
    OutgoingTransfer& t = it->second;
    // An offset equal to the size is allowed: for 100 bytes, 100 passes and 101 fails the
    // transfer. A second accept also fails it, since the state is no longer Offered.
    if (t.state != OutgoingState::Offered || a->offset > t.size) {
      sender_log().warn("file.accept inválido transfer_id={} offset={}", a->transfer_id, a->offset);
      return fail_outgoing(a->transfer_id);
    }
    if (!t.file) return fail_outgoing(a->transfer_id);
    // Blocks are read with pread from `offset`: positioning is bookkeeping only.
    t.offset = a->offset;
    t.next_seq = 0;
    t.state = OutgoingState::Sending;
    sender_log().info("envio iniciado transfer_id={} offset={}", a->transfer_id, a->offset);
    return std::nullopt;
  }
  if (auto* r = std::get_if<protocol::FileReject>(&m)) {
    finish_outgoing(r->transfer_id, ResultadoOperacao::Recusado);
  } else if (auto* r = std::get_if<protocol::FileResult>(&m)) {
    finish_outgoing(r->transfer_id,
                    r->ok ? ResultadoOperacao::Concluido : ResultadoOperacao::Falhou);
  } else if (auto* c = std::get_if<protocol::FileCancel>(&m)) {
    finish_outgoing(c->transfer_id, ResultadoOperacao::Cancelado);
  }
  return std::nullopt;
}

// Takes turns by id: first the ids above cursor, then from the start, which includes cursor
// itself. With 2, 5 and 9 sending, cursor 5 gives 9 and cursor 9 gives 2. It does not move cursor;
// the caller must.
std::optional<std::uint32_t> FileSender::next_sending_transfer() const {
  if (cursor) {
    for (auto it = outgoing_.upper_bound(*cursor); it != outgoing_.end(); ++it)
      if (it->second.state == OutgoingState::Sending) return it->first;
  }
  for (const auto& [id, t] : outgoing_)
    if (t.state == OutgoingState::Sending) return id;
  return std::nullopt;
}

void FileSender::finish_outgoing(std::uint32_t id, ResultadoOperacao r) {
  auto it = outgoing_.find(id);
  if (it == outgoing_.end()) return;
  // Moved out before the erase because the log entry still needs the name and size. An id already
  // finished returns above, so it is not logged twice.
  OutgoingTransfer t = std::move(it->second);
  outgoing_.erase(it);
  log_->append(new_log_entry(t.name, id, DirecaoOperacao::Enviado, t.size, r));
}

protocol::FileCancel FileSender::fail_outgoing(std::uint32_t id) {
  finish_outgoing(id, ResultadoOperacao::Falhou);
  return {id};
}

std::optional<protocol::FileCancel> FileSender::cancel_outgoing(std::uint32_t id) {
  if (!outgoing_.count(id)) return std::nullopt;
  finish_outgoing(id, ResultadoOperacao::Cancelado);
  return protocol::FileCancel{id};
}

void FileSender::fail_all_outgoing() {
  // The ids are copied first because finish_outgoing erases from the map, which would invalidate
  // the iterator of a loop over it.
  std::vector<std::uint32_t> ids;
  for (const auto& [id, t] : outgoing_) ids.push_back(id);
  for (auto id : ids) finish_outgoing(id, ResultadoOperacao::Falhou);
}

OutgoingTransfer* FileSender::find(std::uint32_t id) {
  auto it = outgoing_.find(id);
  return it == outgoing_.end() ? nullptr : &it->second;
}

}  // namespace ondix::arquivos
