// The updater: the background check for a newer version, the pending update and the downloaded
// package, and the three commands of the update dialog (read, download, install).
//
// The manifest is one small JSON object {versao, notas?, url, assinatura}: the announced version,
// the release notes, the package's address and its minisign signature file. A package is the
// program itself; it is kept only once its signature holds under the built-in public key and its
// trusted comment names the announced version ("versao:X"). It is streamed to a private file and
// checked there; from then on it is reached only through the descriptor that wrote it, never by
// its name again. Installing copies it from that descriptor beside the running program and checks
// the copy, the very bytes that become the program, once more; keeps the running program beside
// it under another name, runs the exit steps, renames the new one over the program and starts it
// with the same arguments; the kept program goes back in its place when the new one does not
// start (app/desktop/reinicio.h), and the failure record in the download folder
// (app/desktop/registro_falha.h) then names the version that did not start: the background check no
// longer offers it, a check the person asks for does, and a higher version is offered as usual.
//
// `pendente` and `pacote` are two slots, each behind an asynchronous lock of its own; no path
// holds both at once, and no lock is held while the network is waited for. All members are used
// from tasks of the runtime given at construction.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/comandos/resultado.h"
#include "app/desktop/registro_falha.h"
#include "app/desktop/reinicio.h"

namespace ondix::app {

struct UpdateRecord {
  std::string versao;
  std::string versao_atual;
  std::optional<std::string> notas;
  std::string url;
  std::string assinatura;
};

struct InfoAtualizacao {
  std::string versao;
  std::string versao_atual;
  std::optional<std::string> notas;
  bool baixada = false;
};
InfoAtualizacao update_info_from_update(const UpdateRecord& u, bool baixada);
// {versao, versaoAtual, notas, baixada} in that order; `notas` always present.
std::string serialize_update_info(const InfoAtualizacao& i);
// {baixado, total}; `total` null when unknown.
std::string serialize_update_progress(std::uint64_t baixado, std::optional<std::uint64_t> total);

// Semantic-version precedence: true when `a` is above `b`. Texts that are not versions are
// never above anything.
bool version_above(std::string_view a, std::string_view b);

// Reads a manifest (at most 64 KiB) into an update record with `versao_atual` filled in.
std::variant<UpdateRecord, std::string> parse_manifest(std::string_view text,
                                                       std::string_view versao_atual);

struct UpdaterConfig {
  std::string manifest_url;
  std::string public_key;  // minisign, one line
  std::string current_version;
  std::filesystem::path download_dir;  // private (0700); created when missing
  std::filesystem::path program;       // the running program, replaced by an install
  std::uint64_t max_package = std::uint64_t{512} << 20;
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
  // The failure record found at start (`take_update_failure`); `avisar`: this run tells the
  // person.
  std::optional<UpdateFailure> failure;
};

struct UpdaterHooks {
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  std::function<bool()> session_busy;
  // Right before the exit steps: false when a call, a request or a session is under way;
  // otherwise every access request from now on is refused as busy, until `release_sessions`.
  std::function<bool()> hold_sessions;
  // The install failed after `hold_sessions`: requests are taken again.
  std::function<void()> release_sessions;
  // The exit steps: input threads released, shortcut hook removed, recording saved.
  std::function<void()> prepare_exit;
  // Ends the program and starts the installed one with the same arguments (`exec_installed`).
  std::function<void(const InstalledUpdate& installed)> restart;
};

inline constexpr std::size_t kManifestLimit = 64 * 1024;
inline constexpr std::uint64_t kProgressStep = 262144;

class Atualizacao {
 public:
  Atualizacao(boost::asio::any_io_executor ex, boost::asio::thread_pool& blocking,
              UpdaterConfig config, UpdaterHooks hooks);
  ~Atualizacao();

  // One check; the error's text, or none (also when no newer version was announced). The version
  // of the failure record is offered only when the person `asked` for the check.
  boost::asio::awaitable<std::optional<std::string>> run_update_check(bool asked = false);
  // The answer of `ox_atualizacao_verificar`: a check the person asked for, then the notice.
  boost::asio::awaitable<std::variant<std::optional<InfoAtualizacao>, CommandError>> verificar();
  // The install that did not start, when this run is the one to tell the person.
  std::optional<UpdateFailure> falha() const;
  // The answer of `ox_atualizacao_pendente`: the notice, or none.
  boost::asio::awaitable<std::optional<InfoAtualizacao>> pendente();
  boost::asio::awaitable<std::optional<CommandError>> baixar();
  // Returns only when the install failed (or, with a `restart` hook that returns, succeeded).
  boost::asio::awaitable<std::optional<CommandError>> instalar();

  const UpdaterConfig& config() const { return config_; }

 private:
  struct Package;
  class Lock;
  boost::asio::awaitable<std::optional<std::string>> download(const UpdateRecord& u,
                                                              std::shared_ptr<Package>& out);

  boost::asio::any_io_executor ex_;
  boost::asio::thread_pool& blocking_;
  UpdaterConfig config_;
  UpdaterHooks hooks_;
  std::unique_ptr<Lock> pendente_lock_, pacote_lock_;
  std::optional<UpdateRecord> pendente_;
  std::shared_ptr<Package> pacote_;
  std::uint64_t next_file_ = 0;
};

// What an install or a download cut short leaves behind: `.<program name>.atualizacao-<pid>-*`
// beside `program` and `pacote-<pid>-*` in `download_dir`, whose <pid> is this process (a name
// from before an exec) or no running process. Removes them; returns how many. Blocking.
std::size_t remove_update_leftovers(const std::filesystem::path& program,
                                    const std::filesystem::path& download_dir);

// The background check: waits 30 s, then checks and waits 6 h after each attempt ends, whatever
// its result. `sleep` returns false to end the loop (the program never does; tests do).
using UpdateSleep = std::function<boost::asio::awaitable<bool>(std::chrono::seconds)>;
boost::asio::awaitable<void> check_for_update(std::weak_ptr<Atualizacao> at, UpdateSleep sleep);

}  // namespace ondix::app
