/*
 * Implements the file commands that the pages call: transfers, local and remote browsing, the
 * block channel, dropped files, and the folder, clipboard and log calls. The handlers begin with
 * files_call, session_call or transfer_call, which turn bad arguments or a missing session into
 * the reply. Transfer state is touched inside with_engine, and steps that change it finish with
 * after_engine, passing on the messages they produced. Remote browsing registers a slot, queues
 * its request and then waits for the answer, a deadline or the session's end. register_arquivos
 * binds the handlers to their command names.
 */
#include "app/arquivos/comandos.h"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "app/arquivos/area_de_trabalho.h"
#include "app/arquivos/arquivos_app.h"
#include "app/arquivos/lotes.h"
#include "app/comandos/sessao.h"
#include "core/arquivos/file_log.h"
#include "core/arquivos/known_folders.h"
#include "core/arquivos/listing.h"
#include "core/arquivos/paths.h"
#include "core/arquivos/records.h"
#include "core/base/log.h"
#include "core/base/utf8.h"

namespace ondix::app {

namespace asio = boost::asio;
using ondix::arquivos::CodigoFs;
using ondix::arquivos::TransferEngine;
using protocol::ControlMessage;

namespace {

auto& comandos_log() { return ondix::log::get("ondix_viewer::app::arquivos::controlador"); }

// The reply carries the code's text, which the page can act on, and optionally a detail for the
// reader.
Outcome fail(CodigoFs c, std::optional<std::string> detalhe = std::nullopt) {
  return reject_files(CodedError{std::string(ondix::arquivos::to_string(c)), std::move(detalhe)});
}
Outcome sem_sessao() { return fail(CodigoFs::SemSessao); }

// A transfer is named by its session and its id: ids are only unique within one session, and the
// pages also hold records of earlier sessions and of this computer's host side. A call naming
// another session than the current one must not reach the current session's transfer of the
// same number. Without `sessionId` the current session is meant.
bool names_other_session(const std::optional<sessao::SessionId>& sid, const std::string& current) {
  return sid && sid->to_string() != current;
}

// Json::parse throws on malformed text, so this is meant for the output of the record serializers,
// not for input from a page.
Outcome from_text(const std::string& json_text) { return Outcome::ok(Json::parse(json_text)); }

Outcome from_fs_error(const protocol::FsError& e) {
  return fail(ondix::arquivos::codigo_from_fs_error(e.code));
}

// The name of a remote path: its last component after trailing separators are removed.
std::string remote_name(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // Both separators count, whatever system the partner runs. "C:\Docs\a.txt" gives "a.txt",
  // "/srv/data/" gives "data", and "/" gives an empty name.
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string local_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above keeps a lone "/", which has no last component and so gets an empty name.
  if (path == "/") return {};
  // A Linux file name may hold bytes that are not UTF-8, while the name ends up in JSON, so bad
  // bytes are replaced.
  return utf8::lossy(ondix::arquivos::last_component(path));
}

// Why an upload could not be offered, in the record's reason vocabulary: a refused or unreadable
// source keeps its reason instead of becoming a plain I/O error.
std::string offer_failure_reason(const ondix::arquivos::FilesError& e) {
  using K = ondix::arquivos::FilesError::Kind;
  // `refusal` is consulted only for a refused path and `err` only for an I/O failure. A refusal
  // other than the two named ones becomes "not_allowed", and a remaining error of whatever kind
  // becomes "io_error".
  if (e.kind == K::PathRefused) {
    if (e.refusal == ondix::arquivos::PathRefusal::AcessoNegado) return "access_denied";
    if (e.refusal == ondix::arquivos::PathRefusal::NaoEncontrado) return "not_a_file";
    return "not_allowed";
  }
  if (e.kind == K::Io && (e.err == EACCES || e.err == EPERM)) return "access_denied";
  return "io_error";
}

// Hashes one local file and offers it; the transfer fails when it cannot be offered.
rt::Task<void> offer_file_task(std::shared_ptr<ondix::arquivos::FileSession> s,
                               ondix::arquivos::FileLogHandle log, asio::thread_pool* pool,
                               std::uint32_t id, std::string path,
                               std::optional<std::string> dest) {
  // The parameters are taken by value because the task is detached and outlives the command that
  // started it; the shared session pointer keeps the session object alive meanwhile.
  auto sender = std::make_unique<ondix::arquivos::FileSender>(log);
  auto op = sender->offer_file(*pool, id, path, dest);
  // The file is read and hashed before with_engine is entered, so a large file does not hold up
  // other engine work.
  auto offered = co_await std::move(op);
  auto apply = s->with_engine([&](TransferEngine& e) -> rt::Task<void> {
    std::vector<ControlMessage> out;
    if (auto* offer = std::get_if<protocol::FileOffer>(&offered)) {
      if (auto m = e.register_offer(id, std::move(sender), std::move(*offer), std::nullopt))
        out.push_back(std::move(*m));
    } else {
      const auto& err = std::get<ondix::arquivos::FilesError>(offered);
      comandos_log().warn("arquivo não pôde ser oferecido transfer_id={} erro={}", id, err.text());
      // The record was created by send_files, so the failure is shown on that transfer with its
      // reason.
      e.fail_transfer(id, offer_failure_reason(err));
    }
    // Reached from both branches, since a failed offer also changes the engine's state.
    s->after_engine(e, out);
    co_return;
  });
  co_await std::move(apply);
}

// Awaits a browsing reply until the deadline; `on_timeout` runs when the deadline passes first
// (it drops the slot, which ends the wait). Nullopt + `timed_out` false: the session ended.
rt::Task<std::optional<ControlMessage>> await_reply(FsReply reply, std::chrono::milliseconds limit,
                                                    std::function<void()> on_timeout,
                                                    bool& timed_out) {
  // Shared with the timer handler, which still runs after a cancel and may do so when this
  // coroutine's frame is already gone; a plain local would dangle.
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  timer.async_wait([fired, on_timeout](const boost::system::error_code& ec) {
    // A cancelled timer arrives here with an error code and must not count as a timeout.
    if (ec) return;
    *fired = true;
    on_timeout();
  });
  // No second wait is needed for the deadline: on_timeout drops the sender, and that makes this
  // receive return empty.
  auto answer = co_await reply.receive();
  timer.cancel();
  // An answer that got in just as the timer fired wins over the timeout.
  timed_out = !answer && *fired;
  co_return answer;
}

// The limit is picked when a wait starts: 40000 ms by default while the partner has not answered
// anything, 15000 ms after. A first answer does not shorten waits already running.
std::chrono::milliseconds browse_limit(const AppFiles& f, const BrowseWaiters& b) {
  return b.peer_answered() ? f.timeouts.answered : f.timeouts.first;
}

// ---- what the commands start with ----------------------------------------------------------

// The files state, then the arguments in order; the first that fails is the call's reply.
template <class... T>
Result<std::shared_ptr<AppFiles>> files_call(const Call& c, ArgInto<T>... args) {
  return read_call<AppFiles>(c, "app", args...);
}

// A command on the current session: as `files_call`, then the session, whose absence is
// answered only once the arguments were read.
struct SessionCall {
  // These shared pointers keep the objects alive across co_await, but the session can still close
  // meanwhile. A handler that depends on it being open must ask closed() again.
  std::shared_ptr<AppFiles> f;
  AppFiles::Current cur;
};
template <class... T>
Result<SessionCall> session_call(const Call& c, ArgInto<T>... args) {
  auto f = files_call(c, args...);
  if (!f) return Result<SessionCall>::fail(f.rejection());
  auto cur = (*f)->current();
  if (!cur) return Result<SessionCall>::fail(sem_sessao().value);
  return SessionCall{std::move(*f), std::move(*cur)};
}

// A command on one transfer: its `id` under the current session, which must be the session the
// page names where it names one (the same id may be another session's transfer).
struct TransferCall {
  std::shared_ptr<AppFiles> f;
  std::shared_ptr<ondix::arquivos::FileSession> session;
  std::uint32_t id = 0;
};
Result<TransferCall> transfer_call(const Call& c) {
  std::uint32_t id = 0;
  std::optional<sessao::SessionId> sid;
  auto in = session_call(c, arg("id", id), arg("sessionId", sid));
  if (!in) return Result<TransferCall>::fail(in.rejection());
  // Compared before the id is used, since the number alone could match a transfer of the current
  // session.
  if (names_other_session(sid, in->cur.session->session_id()))
    return Result<TransferCall>::fail(sem_sessao().value);
  return TransferCall{std::move(in->f), std::move(in->cur.session), id};
}

// ---- transfers ------------------------------------------------------------------------------

asio::awaitable<Outcome> send_files(Call c) {
  std::vector<std::string> caminhos;
  std::optional<std::string> destino;
  auto in = session_call(c, arg("caminhos", caminhos), arg("destinoRemoto", destino));
  if (!in) co_return in.outcome();
  auto f = in->f;
  auto s = in->cur.session;
  std::vector<std::uint32_t> ids;
  std::vector<ondix::arquivos::IgnoredPath> ignorados;
  for (const auto& path : caminhos) {
    struct stat st {};
    // stat follows links, so a link to a regular file passes this test and a dangling link is
    // reported as "not_found".
    if (::stat(path.c_str(), &st) != 0) {
      // Saved at once, because building the entry below may allocate and overwrite errno.
      const int err = errno;
      ignorados.push_back({path, err == EACCES || err == EPERM ? "access_denied" : "not_found"});
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      ignorados.push_back({path, "pasta"});
      continue;
    }
    // A link to a file sends that file: the sender opens sources without following links.
    std::string source = path;
    // realpath allocates the result with malloc, hence the free. If it fails, the path is used as
    // given.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      source = real;
      std::free(real);
    }
    const std::uint32_t id = next_transfer_id();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto add = s->with_engine([&](TransferEngine& e) -> rt::Task<void> {
      // The record takes its name from the path the user chose, not from the link's target: a link
      // "foto" to "/d/img1.jpg" is listed as "foto". It must exist before the offer task starts,
      // because that task registers or fails the transfer by this id.
      e.create_transfer(id, local_name(path), ondix::arquivos::DirecaoTransferencia::Envio, size,
                        destino);
      co_return;
    });
    co_await std::move(add);
    ids.push_back(id);
    auto task = offer_file_task(s, f->context().file_log, &f->pool(), id, source, destino);
    // Detached, so the reply with the ids does not wait for hashing. An offer that fails later
    // appears on its transfer and not in this reply.
    asio::co_spawn(f->executor(), std::move(task), asio::detached);
  }
  co_return from_text(ondix::arquivos::serialize_send_result(ids, ignorados));
}

asio::awaitable<Outcome> download_files(Call c) {
  std::vector<std::string> remotos;
  std::string destino;
  auto in = session_call(c, arg("caminhosRemotos", remotos), arg("destinoLocal", destino));
  if (!in) co_return in.outcome();
  struct stat st {};
  // Checked before an id is taken or a request made, so a bad destination creates no transfers at
  // all.
  if (::stat(destino.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) co_return fail(CodigoFs::NotFound);
  auto s = in->cur.session;
  std::vector<std::uint32_t> ids;
  for (const auto& path : remotos) {
    const std::uint32_t id = next_transfer_id();
    // remote_page hands the entry sizes to the session when it lists a folder; this looks the path
    // up there.
    const auto expected = s->listed_size(path);
    auto add = s->with_engine([&](TransferEngine& e) -> rt::Task<void> {
      // The record is created first and the request registered under the same id, both within one
      // with_engine call.
      e.create_download(id, remote_name(path), destino, expected);
      std::vector<ControlMessage> out;
      if (auto m = e.register_download_request(protocol::FileGet{id, path}))
        out.push_back(std::move(*m));
      s->after_engine(e, out);
      co_return;
    });
    co_await std::move(add);
    ids.push_back(id);
  }
  // The list of ignored paths is empty here because each requested path gets an id.
  co_return from_text(ondix::arquivos::serialize_send_result(ids, {}));
}

asio::awaitable<Outcome> cancel_transfer(Call c) {
  auto t = transfer_call(c);
  if (!t) co_return t.outcome();
  auto s = t->session;
  const std::uint32_t id = t->id;
  auto op = s->with_engine([&](TransferEngine& e) -> rt::Task<void> {
    std::vector<ControlMessage> out;
    // Whatever message this yields for the partner goes out through after_engine. The command
    // answers ok even when there was none.
    if (auto m = e.cancel_local(id)) out.push_back(std::move(*m));
    s->after_engine(e, out);
    co_return;
  });
  co_await std::move(op);
  co_return Outcome::ok();
}

asio::awaitable<Outcome> list_transfers(Call c) {
  auto f = files_call(c);
  if (!f) co_return f.outcome();
  std::vector<ondix::arquivos::TransferRecord> list;
  // An open session's engine holds the live list; without a session the context supplies the
  // records. Both are sorted below, so the page sees one order.
  if (auto cur = (*f)->current()) {
    auto op = cur->session->with_engine(
        [](TransferEngine& e) -> rt::Task<std::vector<ondix::arquivos::TransferRecord>> {
          co_return e.list();
        });
    list = co_await std::move(op);
  } else {
    list = (*f)->context().list_transfers();
  }
  ondix::arquivos::sort_records(list);
  co_return from_text(ondix::arquivos::transfer_list_text(list));
}

asio::awaitable<Outcome> choose_files(Call c) {
  auto f = files_call(c);
  if (!f) co_return f.outcome();
  auto op = choose_local_files((*f)->executor(), (*f)->pool());
  auto paths = co_await std::move(op);
  Json out = Json::array();
  // Dumping a JSON string that is not valid UTF-8 throws by default, and file names are plain
  // bytes. A cancelled dialog gives an empty array, not an error.
  for (auto& p : paths) out.push_back(utf8::lossy(p));
  co_return Outcome::ok(std::move(out));
}

// ---- browsing -------------------------------------------------------------------------------

asio::awaitable<Outcome> local_roots(Call c) {
  auto f = files_call(c);
  if (!f) co_return f.outcome();
  ControlMessage reply;
  // A std::exception from the pool job is turned into an error reply with its text, so the page
  // still gets an answer.
  try {
    auto job = [] {
      return ondix::arquivos::list_fs_roots(ondix::arquivos::PathPolicy{},
                                            ondix::arquivos::known_folders_from_env());
    };
    reply = co_await rt::run_blocking((*f)->pool(), job);
  } catch (const std::exception& e) {
    co_return fail(CodigoFs::Interno, std::string(e.what()));
  }
  auto converted = ondix::arquivos::convert_fs_reply(reply);
  if (auto* err = std::get_if<ondix::arquivos::FsCommandError>(&converted))
    co_return fail(err->codigo, err->detalhe);
  co_return from_text(
      ondix::arquivos::fs_roots_text(std::get<std::vector<protocol::FsRoot>>(converted)));
}

asio::awaitable<Outcome> local_page(Call c) {
  std::string caminho;
  std::optional<std::string> cursor;
  // Local browsing needs only the files state, so it works without a session.
  auto f = files_call(c, arg("caminho", caminho), arg("cursor", cursor));
  if (!f) co_return f.outcome();
  auto op = ondix::arquivos::list_directory_page((*f)->pool(), ondix::arquivos::PathPolicy{},
                                                 caminho, cursor, 0);
  auto reply = co_await std::move(op);
  if (auto* page = std::get_if<protocol::FsListResult>(&reply))
    co_return from_text(ondix::arquivos::serialize_listing_page(*page));
  if (auto* err = std::get_if<protocol::FsError>(&reply)) co_return from_fs_error(*err);
  co_return fail(CodigoFs::Interno);
}

asio::awaitable<Outcome> remote_roots(Call c) {
  auto in = session_call(c);
  if (!in) co_return in.outcome();
  auto browse = in->cur.browse;
  bool first = false;
  // The slot is registered before the request is queued; in the other order a quick answer could
  // find nobody waiting and be lost.
  auto slot = browse->add_roots(in->f->executor(), first);
  if (!slot) co_return sem_sessao();
  // Later callers only join the list: one request on the wire serves everyone waiting.
  if (first) in->cur.session->queue_ui_control(protocol::FsRoots{});
  bool timed_out = false;
  // The timeout drops all the roots slots, not just this one. The next caller then finds the list
  // empty, counts as first and sends a new request.
  auto wait = await_reply(
      std::move(*slot), browse_limit(*in->f, *browse), [browse] { browse->drop_roots(); },
      timed_out);
  auto answer = co_await std::move(wait);
  // Tested before the empty answer, because a timeout leaves the answer empty as well; what
  // remains after it is a session that ended.
  if (timed_out) co_return fail(CodigoFs::TempoEsgotado);
  if (!answer) co_return sem_sessao();
  if (auto* r = std::get_if<protocol::FsRootsResult>(&*answer))
    co_return from_text(ondix::arquivos::fs_roots_text(r->roots));
  if (auto* e = std::get_if<protocol::FsError>(&*answer)) co_return from_fs_error(*e);
  co_return fail(CodigoFs::Interno);
}

asio::awaitable<Outcome> remote_page(Call c) {
  std::string caminho;
  std::optional<std::string> cursor;
  auto in = session_call(c, arg("caminho", caminho), arg("cursor", cursor));
  if (!in) co_return in.outcome();
  auto session = in->cur.session;
  auto browse = in->cur.browse;
  const std::uint32_t request_id = browse->take_request_id();
  // The id ties the answer to this slot, so several listings can wait at once and be answered in
  // whatever order. As with the roots, the slot comes before the request.
  auto slot = browse->add_listing(in->f->executor(), request_id);
  if (!slot) co_return sem_sessao();
  session->queue_ui_control(protocol::FsList{request_id, caminho, cursor});
  bool timed_out = false;
  auto wait = await_reply(
      std::move(*slot), browse_limit(*in->f, *browse),
      [browse, request_id] { browse->remove_listing(request_id); }, timed_out);
  auto answer = co_await std::move(wait);
  // Does nothing when the slot is already gone, so it can run on each outcome without checking
  // which one it was.
  browse->remove_listing(request_id);
  if (timed_out) co_return fail(CodigoFs::TempoEsgotado);
  if (!answer) co_return sem_sessao();
  if (auto* page = std::get_if<protocol::FsListResult>(&*answer)) {
    // Kept under the path the partner reported, for download_files to look up the expected size.
    session->remember_listed_sizes(page->path, page->entries);
    co_return from_text(ondix::arquivos::serialize_listing_page(*page));
  }
  if (auto* e = std::get_if<protocol::FsError>(&*answer)) co_return from_fs_error(*e);
  co_return fail(CodigoFs::Interno);
}

// ---- the "file" channel through the page ----------------------------------------------------

bool header_text_ok(std::string_view v) {
  // Accepts a tab and the printable ASCII range 32 to 126. Reading the text as unsigned char makes
  // a byte such as 0xC3 compare as 195 and not as a negative number.
  for (unsigned char ch : v)
    if (ch != '\t' && (ch < 32 || ch > 126)) return false;
  return true;
}

asio::awaitable<Outcome> accept_block_batch(Call c) {
  auto in = session_call(c);
  if (!in) co_return in.outcome();
  // A JSON call carries no headers: it can only be the wrong kind of body.
  auto body = c.raw_body();
  if (!body) co_return fail(CodigoFs::Interno, std::string("corpo binário esperado"));
  const std::string* header = (*body)->header("x-ox-sessao");
  if (!header || !header_text_ok(*header)) co_return sem_sessao();
  auto sid = sessao::SessionId::parse(*header);
  auto s = in->cur.session;
  // The blocks must belong to the session that is current now; a batch sent for an earlier one is
  // refused and never reaches the engine.
  if (!sid || sid->to_string() != s->session_id()) co_return sem_sessao();
  // Blocks still under way when the session closes are dropped with an ok, so a normal end does
  // not look like an error to the page.
  if (s->closed()) co_return Outcome::ok();
  const auto& bytes = (*body)->bytes;
  // A view and not a copy: the records below point into the body, which has to stay in this frame
  // until the engine call has finished.
  const std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          bytes.size());
  auto op = s->with_engine([&](TransferEngine& e) -> rt::Task<void> {
    std::vector<std::span<const std::uint8_t>> records;
    // The records are collected first because the walk takes a plain callback, while accept_blocks
    // has to be awaited. They are then accepted one at a time in batch order.
    const BatchEnd end = walk_block_batch(all, [&](auto m) { records.push_back(m); });
    std::vector<ControlMessage> out;
    for (auto record : records) {
      auto accept = e.accept_blocks(record);
      if (auto m = co_await std::move(accept)) out.push_back(std::move(*m));
    }
    // A truncated batch is only logged; the records gathered from it have been accepted by then.
    if (end == BatchEnd::Truncated)
      comandos_log().warn("lote de blocos truncado len={}", all.size());
    s->after_engine(e, out);
  });
  co_await std::move(op);
  co_return Outcome::ok();
}

asio::awaitable<Outcome> pull_output(Call c) {
  sessao::SessionId sid;
  std::uint64_t max = 0;
  auto in = session_call(c, arg("sessionId", sid), arg("max", max));
  if (!in) co_return in.outcome();
  auto s = in->cur.session;
  if (sid.to_string() != s->session_id()) co_return sem_sessao();
  // The minimum is taken in 64 bits before the cast, so a huge `max` from the page cannot be cut
  // to a smaller number first.
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(max, kMaxPullBytes));
  std::string reply;
  // A closed session and a `max` of 0 both give an empty body, the same reply as when the engine
  // has nothing to send.
  if (s->closed() || limit == 0) co_return Outcome::raw(std::move(reply));
  auto op = s->with_engine([&](TransferEngine& e) -> rt::Task<void> {
    // The size is checked before a record is added, so the limit can be passed by the last one:
    // with a limit of 1000 and 999 bytes gathered, one more whole record is still appended.
    // Stopping in the middle of a record would lose data already taken from the engine.
    while (reply.size() < limit) {
      auto produce = e.produce_blocks();
      auto item = co_await std::move(produce);
      if (item.kind == ondix::arquivos::OutgoingItem::Kind::Nothing) break;
      // Blocks and control messages share one reply in the order the engine produced them; the
      // record kind lets the reader tell them apart.
      if (item.kind == ondix::arquivos::OutgoingItem::Kind::Block) {
        append_pull_record(reply, kPullBlock, std::span<const std::uint8_t>(item.block));
      } else if (item.control) {
        append_pull_record(reply, kPullControl, protocol::serialize_control_message(*item.control));
      }
    }
    // Work that a block freed (queued offers and requests) must leave without another trigger.
    s->after_engine(e, {});
  });
  co_await std::move(op);
  co_return Outcome::raw(std::move(reply));
}

// ---- files dropped on the page --------------------------------------------------------------

std::optional<std::uint64_t> header_number(const shell::RawBody& body, std::string_view name) {
  const std::string* v = body.header(name);
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole text must be a number: "12x", "-1", " 5" and a value beyond 64 bits all give none,
  // while "0" is a valid 0.
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

std::optional<std::string> percent_decoded(std::string_view v) {
  std::string out;
  // "a%20b" gives "a b", and a plus sign stays a plus sign. The result is raw bytes, so the caller
  // still has to deal with invalid UTF-8.
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // Both hex digits must be present: for "%2" at index 0, 0 + 2 reaches the length 2 and
    // decoding fails, while "%20" has length 3 and passes.
    if (i + 2 >= v.size()) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(v.data() + i + 1, v.data() + i + 3, value, 16);
    // from_chars stops at the first character that is not a digit, so "%2g" parses as 2 but ends
    // one character early and is refused.
    if (ec != std::errc() || end != v.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

// One piece of a dropped file into the staging folder. Headers: x-ox-sessao, x-ox-nome
// (percent-encoded UTF-8), x-ox-tamanho, x-ox-deslocamento, x-ox-deposito (after the first
// piece). Answers {deposito, caminho?}: the path once the last byte is in.
asio::awaitable<Outcome> stage_dropped(Call c) {
  auto f = files_call(c);
  if (!f) co_return f.outcome();
  auto body = c.raw_body();
  if (!body) co_return fail(CodigoFs::Interno, std::string("corpo binário esperado"));
  // The session is checked before the piece is parsed or written, so a drop meant for an ended
  // session leaves nothing on disk.
  auto cur = (*f)->current();
  const std::string* header = (*body)->header("x-ox-sessao");
  if (!cur || !header || !header_text_ok(*header)) co_return sem_sessao();
  auto sid = sessao::SessionId::parse(*header);
  if (!sid || sid->to_string() != cur->session->session_id()) co_return sem_sessao();
  auto staging = (*f)->staging;
  if (!staging) co_return fail(CodigoFs::NotAllowed);
  const std::string* nome = (*body)->header("x-ox-nome");
  const std::string* token = (*body)->header("x-ox-deposito");
  auto total = header_number(**body, "x-ox-tamanho");
  auto offset = header_number(**body, "x-ox-deslocamento");
  std::optional<std::string> name = nome ? percent_decoded(*nome) : std::nullopt;
  // Name, total and offset are required with each piece; the token may be absent, and is then
  // passed on as empty.
  if (!name || !total || !offset || (token && !header_text_ok(*token)))
    co_return fail(CodigoFs::Interno, std::string("cabeçalhos do depósito"));
  DropStaging::Piece piece{
      sid->to_string(), utf8::lossy(*name), *total, *offset, token ? *token : std::string(),
      (*body)->bytes};
  // Capturing the piece by reference works because this coroutine stays suspended, with its frame
  // intact, until the job is done. The staging object is held by shared pointer.
  auto job = [staging, &piece] { return staging->write(piece); };
  auto r = co_await rt::run_blocking((*f)->pool(), job);
  // The write gives either an error code as text or the staged result. A code without a mapping
  // here is reported as Interno.
  if (auto* code = std::get_if<std::string>(&r)) {
    if (*code == "not_allowed") co_return fail(CodigoFs::NotAllowed);
    if (*code == "not_found") co_return fail(CodigoFs::NotFound);
    if (*code == "access_denied") co_return fail(CodigoFs::AccessDenied);
    co_return fail(CodigoFs::Interno);
  }
  const auto& staged = std::get<DropStaging::Staged>(r);
  // The token goes back with every successful piece, for the page to send in x-ox-deposito with
  // the next one.
  Json out{{"deposito", staged.token}};
  if (staged.path) out["caminho"] = *staged.path;
  co_return Outcome::ok(std::move(out));
}

// ---- folder, clipboard, log -----------------------------------------------------------------

asio::awaitable<Outcome> open_folder(Call c) {
  auto t = transfer_call(c);
  if (!t) co_return t.outcome();
  const std::uint32_t id = t->id;
  auto op = t->session->with_engine([&](TransferEngine& e) -> rt::Task<std::optional<std::string>> {
    // Only a path the engine reports as finished is opened; an unknown or unfinished transfer
    // leads to NotFound below.
    co_return e.finished_path(id);
  });
  auto path = co_await std::move(op);
  if (!path) co_return fail(CodigoFs::NotFound);
  auto show = show_in_folder(t->f->executor(), t->f->pool(), *path);
  // A value here is the error text from the last attempt, after the file manager and xdg-open have
  // both been tried.
  if (auto err = co_await std::move(show)) co_return fail(CodigoFs::Interno, *err);
  co_return Outcome::ok();
}

Outcome allow_clipboard(Call& c) {
  sessao::SessionId sid;
  bool permitir = false;
  auto f = files_call(c, arg("sessionId", sid), arg("permitir", permitir));
  if (!f) return f.outcome();
  // The page names the session, and the context decides whether the permission applies to it; a
  // refusal is answered as a missing session.
  if (!(*f)->context().set_clipboard_permission(sid.to_string(), permitir)) return sem_sessao();
  return Outcome::ok();
}

}  // namespace

// The asynchronous handlers take the Call by value, so it lives in their coroutine frame across
// suspensions. The synchronous ones take a reference and must be done with it when they return.
void register_arquivos(CommandRegistry& r, ArquivosDeps) {
  r.add_async("ox_arquivo_escolher", choose_files);
  r.add_async("ox_arquivo_enviar", send_files);
  r.add_async("ox_arquivo_baixar", download_files);
  r.add_async("ox_transferencia_cancelar", cancel_transfer);
  r.add_async("ox_transferencias_listar", list_transfers);
  r.add_async("ox_fs_raizes_locais", local_roots);
  r.add_async("ox_fs_listar_local", local_page);
  r.add_async("ox_fs_raizes_remotas", remote_roots);
  r.add_async("ox_fs_listar_remoto", remote_page);
  r.add_async("ox_arquivo_blocos", accept_block_batch);
  r.add_async("ox_arquivo_puxar", pull_output);
  r.add_async("ox_arquivo_depositar", stage_dropped);
  r.add_async("ox_abrir_pasta", open_folder);
  r.add_sync("ox_prancheta_permitir", allow_clipboard);
  r.add_sync("ox_prancheta_estado", [](Call& c) -> Outcome {
    auto f = files_call(c);
    if (!f) return f.outcome();
    // Reads only the shared flag, so it answers without a session too.
    return Outcome::ok((*f)->context().clipboard_permission->load());
  });
  r.add_sync("ox_arquivos_registro", [](Call& c) -> Outcome {
    auto f = files_call(c);
    if (!f) return f.outcome();
    return from_text(ondix::arquivos::file_log_for_ui((*f)->context().file_log->snapshot()));
  });
}

}  // namespace ondix::app
