/*
 * Finds a newer version over HTTP, downloads and verifies its package, and puts it in place of the
 * running program. run_update_check fills the pending slot, baixar turns that record into a
 * Package in the second slot, and instalar accepts the package only while both slots name the same
 * version. Each slot has its own coroutine lock, and code that needs both copies what it wants
 * from one before taking the other. File copies and signature checks run on the blocking pool.
 * Partly written files are removed by destructors or explicit unlinks, and what a dead process
 * left is swept by the pid in its name.
 */
#include "app/desktop/atualizacao.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "app/desktop/http_get.h"
#include "app/desktop/minisign.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/base/small_file.h"

namespace ondix::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

spdlog::logger& atualizacao_log() { return log::get("ondix_viewer::app::atualizacao"); }

// Reads errno at the moment of the call, so it has to run before any cleanup that could overwrite
// it.
std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Flushes the directory entry itself, which makes a rename inside it durable. Errors are ignored,
// since by then the program has already been replaced.
void fsync_dir(const fs::path& dir) {
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  ::fsync(d);
  ::close(d);
}

// For a program called viewer this gives ".viewer.atualizacao-". stage_beside appends the pid and
// a suffix, and remove_named later finds the files by the same prefix, so both must build it here.
std::string leftover_prefix(const fs::path& program) {
  return "." + program.filename().string() + ".atualizacao-";
}

// Copies the open file `in`, from its start, to `out` and makes the copy executable and durable;
// the reason when that fails. `dir` names the program's folder in the reasons.
std::optional<std::string> copy_into(int in, int out, const fs::path& dir) {
  std::vector<char> block(1 << 16);
  for (off_t at = 0;;) {
    // pread works from its own offset and ignores the descriptor's position, which stands at the
    // end after the download wrote through it. That also lets a second install attempt copy the
    // same descriptor from byte 0.
    const ssize_t n = ::pread(in, block.data(), block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_text("ler o pacote baixado");
    if (n == 0) break;
    at += n;
    if (!base::write_all(out, {block.data(), static_cast<std::size_t>(n)}))
      return errno_text("gravar o programa novo em " + dir.string());
  }
  // The mode given to open is narrowed by the umask (0755 under 077 becomes 0700), so the final
  // mode is set explicitly.
  if (::fchmod(out, 0755) != 0) return errno_text("tornar o programa novo executável");
  // The contents must be on disk before the caller renames the file over the program; otherwise a
  // crash could leave the new name on incomplete data.
  if (::fsync(out) != 0) return errno_text("gravar o programa novo em " + dir.string());
  return std::nullopt;
}

struct Staged {
  fs::path fresh;     // the package, ready to be renamed over the program
  fs::path anterior;  // the running program under another name
};

// Copies the checked package, open as `in`, beside `program` under a fresh name (exclusive
// create, 0755, flushed), checks the copy against the signature again, and keeps the running
// program beside it (a second name for the same file, or a copy where the folder takes no such
// link): both paths, or the reason.
std::variant<Staged, std::string> stage_beside(int in, const minisign::PublicKey& key,
                                               const minisign::Signature& sig,
                                               const fs::path& program) {
  // Staging in the program's own folder keeps the later rename within one directory, where it can
  // replace the program in one step.
  const fs::path dir = program.parent_path();
  const std::string prefix = leftover_prefix(program) + std::to_string(::getpid()) + "-";
  Staged staged;
  int out = -1;
  // Only a name already taken (EEXIST) moves on to the next number; any other error ends the loop
  // at once, with errno intact for the message below. With pid 4321 the first names tried end in
  // "4321-0" and "4321-1".
  for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
    staged.fresh = dir / (prefix + std::to_string(attempt));
    out = ::open(staged.fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) return errno_text("sem permissão de escrita na pasta do programa " + dir.string());
  std::optional<std::string> error = copy_into(in, out, dir);
  // What the copy holds is what runs: the check of the download is not taken on trust.
  if (!error) error = minisign::verify_fd(key, sig, out);
  ::close(out);
  if (!error) {
    // A name of this process left from before an exec is no longer anyone's.
    staged.anterior = dir / (prefix + "anterior");
    ::unlink(staged.anterior.c_str());
    // A hard link keeps the old file's contents reachable after the rename takes over its name,
    // without copying. When the link is refused, the fallback writes a full copy.
    if (::link(program.c_str(), staged.anterior.c_str()) != 0) {
      const int old = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
      // The second open is skipped when the first failed, so errno still describes whichever open
      // went wrong.
      const int keep =
          old < 0 ? -1
                  : ::open(staged.anterior.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
      if (keep < 0)
        error = errno_text("guardar o programa atual em " + dir.string());
      else if (auto e = copy_into(old, keep, dir))
        error = "guardar o programa atual: " + *e;
      if (keep >= 0) ::close(keep);
      if (old >= 0) ::close(old);
      if (error) ::unlink(staged.anterior.c_str());
    }
  }
  // On failure neither staged file remains: the old program's copy was removed above, and the new
  // one goes here.
  if (error) {
    ::unlink(staged.fresh.c_str());
    return *error;
  }
  return staged;
}

// The process number that `name` carries after `prefix` ("<prefix><pid>-…"), if any.
std::optional<pid_t> pid_in(std::string_view name, std::string_view prefix) {
  // substr clamps to the name's length, so a name shorter than the prefix simply compares unequal.
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  name.remove_prefix(prefix.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // With the prefix "pacote-", "pacote-812-3.part" yields 812. A number that overflows pid_t, a
  // zero or negative one, or digits not followed by a dash yield nothing, so such files are left
  // alone.
  if (ec != std::errc{} || pid <= 0 || end == name.data() + name.size() || *end != '-')
    return std::nullopt;
  return pid;
}

// Removes the files of `dir` named by `prefix` whose process is this one or gone.
std::size_t remove_named(const fs::path& dir, std::string_view prefix) {
  std::size_t n = 0;
  std::error_code ec;
  // A folder that is missing or can't be read sets ec, and the loop ends without throwing; the
  // count so far is returned.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const auto pid = pid_in(it->path().filename().string(), prefix);
    if (!pid) continue;
    // Signal 0 delivers nothing and only tests whether the process exists. EPERM also means it
    // exists, under another user, so its files are kept.
    if (*pid != ::getpid() && (::kill(*pid, 0) == 0 || errno == EPERM)) continue;
    if (::unlink(it->path().c_str()) == 0) ++n;
  }
  return n;
}

}  // namespace

// A one-permit asynchronous lock: the permit is a message in a channel of capacity one.
class Atualizacao::Lock {
 public:
  explicit Lock(asio::any_io_executor ex) : ch_(ex, 1) {}
  // The send completes while the one-slot buffer is empty and otherwise suspends the coroutine, so
  // a waiter doesn't block a runtime thread.
  asio::awaitable<void> lock() {
    co_await ch_.async_send(boost::system::error_code{}, asio::use_awaitable);
  }
  // Taking the message out frees the slot, which lets the next waiting send complete. Call it only
  // while holding the permit, or another holder's would be released.
  void unlock() {
    ch_.try_receive([](boost::system::error_code) {});
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

namespace {
// Releases the lock at the end of the scope, including on an early co_return or an exception. It
// doesn't acquire anything, so it must be created right after the awaited lock().
template <class L>
struct Held {
  L& l;
  ~Held() { l.unlock(); }
};
template <class L>
Held(L&) -> Held<L>;
}  // namespace

// Owns both the open descriptor and the file on disk: when the last shared_ptr goes, the
// descriptor is closed and the file deleted. Emptying or replacing the package slot therefore
// discards the old download.
struct Atualizacao::Package {
  std::string versao;
  fs::path file;
  int fd = -1;  // the descriptor the package was written and checked through
  minisign::PublicKey key;
  minisign::Signature sig;
  ~Package() {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove(file, ec);
  }
};

InfoAtualizacao update_info_from_update(const UpdateRecord& u, bool baixada) {
  return InfoAtualizacao{u.versao, u.versao_atual, u.notas, baixada};
}

std::string serialize_update_info(const InfoAtualizacao& i) {
  nlohmann::ordered_json o;
  o["versao"] = i.versao;
  o["versaoAtual"] = i.versao_atual;
  o["notas"] = i.notas ? nlohmann::ordered_json(*i.notas) : nlohmann::ordered_json(nullptr);
  o["baixada"] = i.baixada;
  // The replace handler substitutes invalid UTF-8 in the texts, where the default handler would
  // throw.
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// With 262144 bytes received and no announced length the result is
// {"baixado":262144,"total":null}.
std::string serialize_update_progress(std::uint64_t baixado, std::optional<std::uint64_t> total) {
  nlohmann::ordered_json o;
  o["baixado"] = baixado;
  o["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
  return o.dump();
}

Atualizacao::Atualizacao(asio::any_io_executor ex, asio::thread_pool& blocking,
                         UpdaterConfig config, UpdaterHooks hooks)
    : ex_(ex),
      blocking_(blocking),
      config_(std::move(config)),
      hooks_(std::move(hooks)),
      pendente_lock_(std::make_unique<Lock>(ex)),
      pacote_lock_(std::make_unique<Lock>(ex)) {}

// Defined here because destroying the unique_ptr members needs the complete Lock type, which the
// header only declares.
Atualizacao::~Atualizacao() = default;

// Fetches the manifest, compares versions, then updates the package slot and the pending slot in
// turn before telling the UI. An early return leaves both slots as they were.
asio::awaitable<std::optional<std::string>> Atualizacao::run_update_check(bool asked) {
  std::string body;
  unsigned status = 0;
  HttpGetOptions o;
  o.accept = "application/json";
  o.connect_timeout = config_.connect_timeout;
  o.idle_timeout = config_.idle_timeout;
  o.on_head = [&](unsigned s, std::optional<std::uint64_t> length) -> std::optional<std::string> {
    status = s;
    // 204 carries no body and means there is no update, so it passes here and is handled after the
    // request, before any parsing.
    if (s == 204) return std::nullopt;
    if (s < 200 || s > 299) return "o servidor respondeu " + std::to_string(s);
    if (length && *length > kManifestLimit) return std::string("manifesto grande demais");
    return std::nullopt;
  };
  o.on_body = [&](std::span<const char> b) -> std::optional<std::string> {
    // The announced length may be absent, so the bytes actually received are counted too, before
    // they are appended.
    if (body.size() + b.size() > kManifestLimit) return std::string("manifesto grande demais");
    body.append(b.data(), b.size());
    return std::nullopt;
  };
  if (auto e = co_await http_get(config_.manifest_url, std::move(o))) co_return e;
  if (status == 204) {
    atualizacao_log().debug("app atualizado");
    co_return std::nullopt;
  }
  auto parsed = parse_manifest(body, config_.current_version);
  if (auto* e = std::get_if<std::string>(&parsed)) co_return *e;
  auto update = std::get<UpdateRecord>(std::move(parsed));
  if (!version_above(update.versao, config_.current_version)) {
    atualizacao_log().debug("app atualizado");
    co_return std::nullopt;
  }
  // The person already went through this version once: the background check leaves it to them.
  if (!asked && config_.failure && config_.failure->versao == update.versao) {
    atualizacao_log().debug("versão que não iniciou; oferecida só a pedido versao={}",
                            update.versao);
    co_return std::nullopt;
  }
  atualizacao_log().info("atualização disponível versao={}", update.versao);
  bool baixada = false;
  {
    // A package for the version just announced stays usable and is reported as downloaded; one for
    // another version is dropped, which deletes its file.
    co_await pacote_lock_->lock();
    Held h{*pacote_lock_};
    if (pacote_ && pacote_->versao == update.versao)
      baixada = true;
    else
      pacote_.reset();
  }
  // Serialized before the record is moved into the pending slot below, because update must not be
  // read after that.
  const std::string info = serialize_update_info(update_info_from_update(update, baixada));
  {
    co_await pendente_lock_->lock();
    Held h{*pendente_lock_};
    pendente_ = std::move(update);
  }
  // The update is already stored at this point, so a failing notification is only logged and
  // pendente() can still report it.
  try {
    if (hooks_.emit) hooks_.emit("ox:atualizacao", nlohmann::json::parse(info));
  } catch (const std::exception& e) {
    atualizacao_log().warn("falha ao avisar a UI da atualização erro={}", e.what());
  }
  co_return std::nullopt;
}

asio::awaitable<std::variant<std::optional<InfoAtualizacao>, CommandError>>
Atualizacao::verificar() {
  // Passing true lifts the filter on the version that failed to start. The answer then comes from
  // the pending slot.
  if (auto e = co_await run_update_check(true)) co_return CommandError{CodigoErro::Interno, *e};
  co_return co_await pendente();
}

std::optional<UpdateFailure> Atualizacao::falha() const {
  if (config_.failure && config_.failure->avisar) return config_.failure;
  return std::nullopt;
}

// Copies the package's version under its lock and releases it before taking the other, so the two
// locks are never nested.
asio::awaitable<std::optional<InfoAtualizacao>> Atualizacao::pendente() {
  std::optional<std::string> held;
  {
    co_await pacote_lock_->lock();
    Held h{*pacote_lock_};
    if (pacote_) held = pacote_->versao;
  }
  co_await pendente_lock_->lock();
  Held h{*pendente_lock_};
  if (!pendente_) co_return std::nullopt;
  // Only the package of the pending version counts as downloaded.
  co_return update_info_from_update(*pendente_, held && *held == pendente_->versao);
}

// Streams the package to a .part file, checks it through the same descriptor, then renames it.
// `out` is set only on success; every error return leaves it untouched.
asio::awaitable<std::optional<std::string>> Atualizacao::download(const UpdateRecord& u,
                                                                  std::shared_ptr<Package>& out) {
  // Key and signature are parsed first, so an unusable one ends the attempt before any network
  // traffic or file is created.
  auto key = minisign::parse_public_key(config_.public_key);
  if (auto* e = std::get_if<std::string>(&key)) co_return "chave de atualização: " + *e;
  auto sig = minisign::parse_signature(u.assinatura);
  if (auto* e = std::get_if<std::string>(&sig)) co_return *e;
  std::error_code ec;
  fs::create_directories(config_.download_dir, ec);
  ::chmod(config_.download_dir.c_str(), 0700);
  // Gives names such as "pacote-4321-0". The counter separates downloads within one process, and
  // the pid lets remove_update_leftovers tell whether the owner still runs.
  const std::string stem =
      "pacote-" + std::to_string(::getpid()) + "-" + std::to_string(next_file_++);
  const fs::path part = config_.download_dir / (stem + ".part");
  const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) co_return errno_text("criar o arquivo do pacote");
  // Covers every early co_return: it closes the descriptor and deletes the partial file. On
  // success the descriptor is handed to the Package and keep is set, so neither happens.
  struct Cleanup {
    int fd;
    const fs::path& part;
    bool keep = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(part.c_str());
    }
  } cleanup{fd, part};

  std::uint64_t received = 0, reported = 0, limit = config_.max_package;
  std::optional<std::uint64_t> total;
  HttpGetOptions o;
  o.accept = "application/octet-stream";
  o.connect_timeout = config_.connect_timeout;
  o.idle_timeout = config_.idle_timeout;
  o.on_head = [&](unsigned s, std::optional<std::uint64_t> length) -> std::optional<std::string> {
    if (s < 200 || s > 299) return "o servidor respondeu " + std::to_string(s);
    total = length;
    if (length && *length > config_.max_package) return std::string("pacote maior que o limite");
    // An announced length tightens the limit from the configured maximum to the exact size.
    if (length) limit = *length;
    return std::nullopt;
  };
  o.on_body = [&](std::span<const char> b) -> std::optional<std::string> {
    // Subtracting avoids overflow, and can't wrap because received never passes limit. With a
    // limit of 1000 and 900 received, a chunk of 101 is refused.
    if (b.size() > limit - received) return std::string("pacote maior que o anunciado");
    if (!base::write_all(fd, {b.data(), b.size()})) return errno_text("gravar o pacote");
    received += b.size();
    // Reports after at least 256 KiB more, and at the announced end. With chunks of 100000 bytes,
    // reports come at 300000 and 600000.
    if (received - reported >= kProgressStep || (total && received == *total)) {
      reported = received;
      if (hooks_.emit)
        hooks_.emit("ox:atualizacao-progresso",
                    nlohmann::json::parse(serialize_update_progress(received, total)));
    }
    return std::nullopt;
  };
  if (auto e = co_await http_get(u.url, std::move(o))) co_return e;
  // Catches a body that ended early. Without an announced length this can't be told here, and the
  // signature check has to reject it.
  if (total && received != *total) co_return std::string("pacote incompleto");
  if (::fsync(fd) != 0) co_return errno_text("gravar o pacote");
  // Reads the whole file, so it runs on the blocking pool. Its references to this coroutine's
  // locals stay valid because the coroutine awaits the result.
  auto check = [&]() -> std::optional<std::string> {
    if (auto e = minisign::verify_fd(std::get<minisign::PublicKey>(key),
                                     std::get<minisign::Signature>(sig), fd))
      return e;
    // A valid signature alone would also accept a genuine package of another version, so the
    // signed comment must name the announced one.
    auto signed_for = minisign::signed_version(std::get<minisign::Signature>(sig).trusted_comment);
    if (!signed_for || *signed_for != u.versao)
      return std::string("a assinatura não é da versão anunciada");
    return std::nullopt;
  };
  if (auto e = co_await rt::run_blocking(blocking_, check)) co_return e;
  const fs::path file = config_.download_dir / stem;
  if (::rename(part.c_str(), file.c_str()) != 0) co_return errno_text("guardar o pacote");
  // Built in place: a temporary Package would remove the file as it goes.
  out = std::make_shared<Package>();
  out->versao = u.versao;
  out->file = file;
  // Moves ownership of the descriptor: Cleanup sees -1 and leaves it open for the Package to
  // close.
  out->fd = std::exchange(cleanup.fd, -1);
  out->key = std::get<minisign::PublicKey>(key);
  out->sig = std::get<minisign::Signature>(sig);
  cleanup.keep = true;
  co_return std::nullopt;
}

// Works on a copy of the pending record, so no lock is held during the download. If a check
// replaces the record meanwhile, instalar notices the version mismatch.
asio::awaitable<std::optional<CommandError>> Atualizacao::baixar() {
  if (hooks_.session_busy && hooks_.session_busy())
    co_return CommandError{CodigoErro::SessaoEmAndamento, std::nullopt};
  std::optional<UpdateRecord> u;
  {
    co_await pendente_lock_->lock();
    Held h{*pendente_lock_};
    u = pendente_;
  }
  if (!u) co_return CommandError{CodigoErro::SemAtualizacao, std::nullopt};
  std::shared_ptr<Package> package;
  if (auto e = co_await download(*u, package)) co_return CommandError{CodigoErro::Interno, *e};
  atualizacao_log().info(
      "atualização baixada e conferida; aguardando autorização para instalar versao={}", u->versao);
  co_await pacote_lock_->lock();
  Held h{*pacote_lock_};
  pacote_ = std::move(package);
  co_return std::nullopt;
}

// Stages both files first, then holds sessions, runs the exit steps and renames. Everything up to
// the hold can be abandoned by deleting the staged files.
asio::awaitable<std::optional<CommandError>> Atualizacao::instalar() {
  if (hooks_.session_busy && hooks_.session_busy())
    co_return CommandError{CodigoErro::SessaoEmAndamento, std::nullopt};
  std::optional<UpdateRecord> u;
  {
    co_await pendente_lock_->lock();
    Held h{*pendente_lock_};
    u = pendente_;
  }
  if (!u) co_return CommandError{CodigoErro::SemAtualizacao, std::nullopt};
  co_await pacote_lock_->lock();
  // Held until the method returns, so a check or download that reaches the package slot waits for
  // the install to end.
  Held h{*pacote_lock_};
  if (!pacote_ || pacote_->versao != u->versao)
    co_return CommandError{CodigoErro::SemAtualizacao, std::nullopt};
  atualizacao_log().info("instalando atualização versao={}", u->versao);
  const std::shared_ptr<Package> package = pacote_;
  const fs::path program = config_.program;
  auto stage = [&] { return stage_beside(package->fd, package->key, package->sig, program); };
  auto result = co_await rt::run_blocking(blocking_, stage);
  if (auto* e = std::get_if<std::string>(&result)) co_return CommandError{CodigoErro::Interno, *e};
  const Staged staged = std::get<Staged>(result);
  auto drop = [&] {
    ::unlink(staged.fresh.c_str());
    ::unlink(staged.anterior.c_str());
  };
  // A request may have arrived while the package was copied. From here on the program ends, so
  // the check is made once more and new requests are refused.
  if (hooks_.hold_sessions && !hooks_.hold_sessions()) {
    drop();
    co_return CommandError{CodigoErro::SessaoEmAndamento, std::nullopt};
  }
  if (hooks_.prepare_exit) hooks_.prepare_exit();
  // The rename replaces the name in one step, so the program's path refers to either the old file
  // or the complete new one.
  if (::rename(staged.fresh.c_str(), program.c_str()) != 0) {
    // The message is built before drop(), whose unlinks could change errno.
    auto e = errno_text("substituir o programa " + program.string());
    drop();
    if (hooks_.release_sessions) hooks_.release_sessions();
    co_return CommandError{CodigoErro::Interno, e};
  }
  fsync_dir(program.parent_path());
  // The kept program's path travels with the request, so the old version can be restored if the
  // new one doesn't start.
  if (hooks_.restart)
    hooks_.restart(InstalledUpdate{program, staged.anterior, u->versao,
                                   failure_record_path(config_.download_dir)});
  co_return std::nullopt;
}

std::size_t remove_update_leftovers(const fs::path& program, const fs::path& download_dir) {
  std::size_t n = 0;
  // An empty path means the program's location is unknown, so there is no folder to sweep. The
  // download folder is swept regardless.
  if (!program.empty()) n += remove_named(program.parent_path(), leftover_prefix(program));
  n += remove_named(download_dir, "pacote-");
  return n;
}

// Each round locks the weak pointer anew and drops it before sleeping, so the loop doesn't keep
// the updater alive between checks. A failed check is logged and the next one still follows.
asio::awaitable<void> check_for_update(std::weak_ptr<Atualizacao> weak, UpdateSleep sleep) {
  if (!co_await sleep(std::chrono::seconds(30))) co_return;
  for (;;) {
    {
      // Held only for the attempt: the state goes with the program, not with this task.
      auto at = weak.lock();
      if (!at) co_return;
      if (auto e = co_await at->run_update_check())
        atualizacao_log().warn("verificação de atualização falhou erro={}", *e);
    }
    if (!co_await sleep(std::chrono::seconds(21600))) co_return;
  }
}

}  // namespace ondix::app
