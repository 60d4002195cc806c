/*
 * Answers a request for one file with either an offer or a reject. The path is first resolved
 * against the policy on the pool, then a new FileSender opens and hashes the canonical file. On
 * success that sender travels with the offer, because it holds the transfer's state. On failure it
 * is destroyed here and the error becomes one of the reason strings sent to the peer.
 */
#include "core/arquivos/file_get.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/arquivos/names.h"
#include "core/arquivos/paths.h"
#include "core/base/log.h"
#include "core/base/utf8.h"

namespace ondix::arquivos {
namespace {
auto& file_get_log() { return ondix::log::get("ondix_core::files::remetente"); }

struct Resolved {
  std::variant<std::string, PathRefusal> path;
  bool is_link = false;
};
}  // namespace

rt::Task<PreparedOffer> serve_file_get(boost::asio::thread_pool& pool, std::uint32_t id,
                                       std::string path, PathPolicy policy, FileLogHandle log) {
  // Runs on a pool thread because it touches the disk. The captured references stay valid since
  // policy and path live in the coroutine frame while it is suspended.
  auto resolve = [&policy, &path] {
    Resolved r;
    r.path = resolve_policy_path(policy, path);
    struct stat st {};
    // lstat looks at the path as requested, since the resolved one no longer shows that a link was
    // followed.
    if (std::holds_alternative<std::string>(r.path) && ::lstat(path.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode))
      r.is_link = true;
    return r;
  };
  Resolved resolved = co_await rt::run_blocking(pool, resolve);
  if (auto* refusal = std::get_if<PathRefusal>(&resolved.path)) {
    file_get_log().info("file.get recusado transfer_id={} motivo={}", id, wire_reason(*refusal));
    co_return PreparedOffer{protocol::FileReject{id, std::string(wire_reason(*refusal))}, nullptr,
                            id};
  }
  const std::string& canon = std::get<std::string>(resolved.path);
  auto sender = std::make_unique<FileSender>(log);
  // Only a starting value, since the variant needs one; the await below replaces it.
  std::variant<protocol::FileOffer, FilesError> offered =
      FilesError::refused(PathRefusal::NaoEncontrado);
  {
    auto op = sender->offer_file(pool, id, canon, std::nullopt);
    offered = co_await std::move(op);
  }
  if (auto* offer = std::get_if<protocol::FileOffer>(&offered)) {
    if (resolved.is_link) {
      // The peer clicked the link: the file arrives under the link's name.
      offer->name = utf8::lossy(last_component(path));
      // The sender's own record is renamed too, so that it agrees with the offer.
      if (auto* t = sender->find(id)) t->name = offer->name;
    }
    co_return PreparedOffer{std::move(*offer), std::move(sender), id};
  }
  const FilesError& e = std::get<FilesError>(offered);
  file_get_log().info("file.get recusado transfer_id={} erro={}", id, e.text());
  // The size is logged as 0 because a failed offer supplies none.
  log->append(new_log_entry(sanitize_file_name(std::string(last_component(canon))), id,
                            DirecaoOperacao::Enviado, 0, ResultadoOperacao::Recusado));
  std::string reason = "io_error";
  switch (e.kind) {
    case FilesError::Kind::PathRefused:
      reason = e.refusal == PathRefusal::NaoEncontrado  ? "not_a_file"
               : e.refusal == PathRefusal::AcessoNegado ? "access_denied"
                                                        : "not_allowed";
      break;
    case FilesError::Kind::InvalidState:
      reason = "duplicate_transfer_id";
      break;
    case FilesError::Kind::Io:
      // Only the two permission errors are told apart. Any other I/O error, such as ENOENT,
      // reaches the peer as not_found.
      reason = (e.err == EACCES || e.err == EPERM) ? "access_denied" : "not_found";
      break;
    default:
      break;
  }
  co_return PreparedOffer{protocol::FileReject{id, reason}, nullptr, id};
}

}  // namespace ondix::arquivos
