#include "app/setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <cstdlib>
#include <fstream>

#include "app/arquivos/arquivos_app.h"
#include "app/arquivos/comandos.h"
#include "app/comandos/comandos.h"
#include "app/conta/comandos.h"
#include "app/desktop/atualizacao_app.h"
#include "app/desktop/bandeja.h"
#include "app/desktop/comandos.h"
#include "app/desktop/interface_janelas.h"
#include "app/desktop/janelas.h"
#include "app/desktop/recentes.h"
#include "app/gravacao/aviso.h"
#include "app/gravacao/comandos.h"
#include "app/gravacao/gravador.h"
#include "app/gravacao/permissao.h"
#include "app/host/host_start.h"
#include "app/nao_assistido/configure.h"
#include "app/poc/poc.h"
#include "app/sessao/commands.h"
#include "app/sessao/server_backend.h"
#include "capture/wayland/remote_desktop.h"
#include "capture/wayland/screen_capture_pipewire.h"
#include "core/arquivos/known_folders.h"
#include "core/arquivos/partial.h"
#include "core/base/log.h"
#include "core/base/private_folder.h"
#include "core/base/profile_lock.h"
#include "core/base/small_file.h"
#include "core/host/gst_ready.h"
#include "core/identity/config.h"
#include "core/identity/key_store.h"
#include "core/nao_assistido/facade_salt.h"
#include "core/pake/lockout.h"
#include "core/signaling/server_url.h"
#include "input/clipboard/system_clipboard.h"
#include "input/input_injector.h"

namespace ondix::app {

namespace fs = std::filesystem;

namespace {

spdlog::logger& setup_log() { return log::get("ondix_viewer::app"); }

// The host's road to this desktop: chosen by the session's environment at each host session;
// under Wayland, mutter's remote-desktop session feeds the video, the input injector and the
// clipboard.
host::DesktopRoadDeps desktop_road_deps() {
  host::DesktopRoadDeps road;
  road.road = [] { return capture::desktop_road(); };
  road.open = [] { return capture::open_remote_desktop_session({}); };
  road.make_capture = [](capture::SharedRemoteDesktop desktop)
      -> ondix::Result<std::unique_ptr<capture::ScreenCapture>, capture::CaptureError> {
    return capture::create_screen_capture_wayland(std::move(desktop));
  };
  road.make_injector = [](capture::SharedRemoteDesktop desktop) {
    return input::create_input_injector_wayland(std::move(desktop));
  };
  return road;
}

const char* std_getenv(const char* name) { return std::getenv(name); }

std::string_view trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A variable that is unset, not valid UTF-8 text or blank counts as unset.
std::optional<std::string> env_text(const char* (*getenv_fn)(const char*), const char* name) {
  const char* raw = getenv_fn(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view v = trim(raw);
  if (v.empty()) return std::nullopt;
  // Reject malformed UTF-8 by a strict scan of lead and continuation bytes.
  for (std::size_t i = 0; i < v.size();) {
    const auto c = static_cast<unsigned char>(v[i]);
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || i + n > v.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(v[i + k]) >> 6) != 0x2) return std::nullopt;
    i += n;
  }
  return std::string(v);
}

std::optional<fs::path> xdg_dir(const char* var, const char* fallback_under_home) {
  if (const char* v = std::getenv(var); v != nullptr && v[0] == '/') return fs::path(v);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return fs::path(home) / fallback_under_home;
  return std::nullopt;
}

// Partial downloads older than 7 days.
void cleanup_partial_receives() {
  auto r = ondix::arquivos::clean_old_partials(ondix::arquivos::known_folders_from_env(),
                                               std::chrono::system_clock::now());
  if (auto* n = std::get_if<std::uint64_t>(&r)) {
    if (*n > 0) setup_log().info("recebimentos parciais antigos apagados n={}", *n);
  } else {
    setup_log().warn("falha ao limpar recebimentos parciais antigos erro={}",
                     std::get<ondix::arquivos::FilesError>(r).text());
  }
}

void cleanup_incomplete_recordings() {
  auto videos = gravacao::user_videos_folder();
  if (!videos) return;
  auto r =
      gravacao::mark_incomplete_recordings(*videos / std::string(gravacao::kRecordingsFolderName));
  if (r) {
    if (*r > 0) setup_log().info("gravações incompletas marcadas n={}", *r);
  } else {
    setup_log().warn("falha ao marcar gravações incompletas erro={}", r.error().message());
  }
}

// The recorder: the current session is the controller's open file session, looked up when a
// recording starts (the file sessions are built later in setup).
std::shared_ptr<gravacao::RecorderState> make_recorder(const AppHandle& app) {
  gravacao::RecorderEnvironment env;
  env.current_session = [states =
                             std::weak_ptr(app.shell.state_ptr())]() -> std::optional<std::string> {
    auto registry = states.lock();
    auto files = registry ? registry->try_get<AppFiles>() : nullptr;
    auto current = files ? files->current() : std::nullopt;
    if (!current || current->session->closed()) return std::nullopt;
    return current->session->session_id();
  };
  return std::make_shared<gravacao::RecorderState>(std::move(env), app.runtime.blocking_pool());
}

// The window's hook into the session core: the session's ID as text, an error's text back.
boost::asio::awaitable<std::optional<std::string>> end_session_by_text(
    std::shared_ptr<sessao::AppState> app, std::string session_id) {
  auto id = sessao::SessionId::parse(session_id);
  if (!id) co_return std::string("ID de sessão inválido");
  auto error = co_await sessao::end_session_locally(std::move(app), *id);
  if (!error) co_return std::nullopt;
  co_return std::string(sessao::debug_name(error->codigo));
}

}  // namespace

std::optional<std::string> valid_profile(std::string_view raw) {
  auto v = trim(raw);
  if (v.empty() || v.size() > 32) return std::nullopt;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(v);
}

EnvSettings read_env_settings(const char* (*getenv_fn)(const char*)) {
  if (getenv_fn == nullptr) getenv_fn = std_getenv;
  EnvSettings s;
  if (auto p = env_text(getenv_fn, "ONDIX_PERFIL")) s.perfil = valid_profile(*p);
  s.servidor = env_text(getenv_fn, "ONDIX_SERVIDOR").value_or(std::string(kDefaultServer));
  return s;
}

fs::path app_data_path(const EnvSettings& settings, const fs::path& base) {
  return settings.perfil ? base / ("perfil-" + *settings.perfil) : base;
}

std::variant<ProfilePaths, std::string> profile_paths(const EnvSettings& settings,
                                                      const std::optional<fs::path>& data_home,
                                                      const std::optional<fs::path>& cache_home) {
  if (!data_home) return std::string("pasta de dados do usuário");
  if (!cache_home) return std::string("pasta local do usuário");
  auto named = [&](std::string name) {
    return settings.perfil ? name + "-" + *settings.perfil : name;
  };
  ProfilePaths p;
  p.data_root = *data_home / "ondix-viewer";
  p.data = app_data_path(settings, p.data_root);
  p.cache_root = *cache_home / "ondix-viewer";
  p.webview = p.cache_root / named("webview");
  p.staging = p.cache_root / named("soltos");
  p.updates = p.cache_root / named("atualizacao");
  return p;
}

std::optional<fs::path> user_data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> user_cache_home() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

std::optional<fs::path> user_videos_dir() {
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  const char* home = std::getenv("HOME");
  if (!config || home == nullptr) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_VIDEOS_DIR=\"";
    if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string v = line.substr(key.size(), line.size() - key.size() - 1);
    if (v.starts_with("$HOME")) v = std::string(home) + v.substr(5);
    if (v.empty() || v[0] != '/' || v == home || v == std::string(home) + "/") return std::nullopt;
    return fs::path(v);
  }
  return std::nullopt;
}

std::string profile_in_use_text(const EnvSettings& settings) {
  return "O perfil " + settings.perfil.value_or("padrão") +
         " já está em uso por outro Ondix Viewer.";
}

std::string profile_not_locked_text(const EnvSettings& settings, const std::string& error) {
  return "O perfil " + settings.perfil.value_or("padrão") + " não pôde ser travado: " + error;
}

std::string main_window_title(const EnvSettings& settings) {
  std::string t(kProductName);
  if (settings.perfil) t += " (" + *settings.perfil + ")";
  return t;
}

void register_commands(const AppHandle& app, const EnvSettings& settings) {
  ComandosDeps comandos;
  comandos.perfil = settings.perfil;
  register_comandos(app.commands, std::move(comandos));
  register_poc(app.commands, PocDeps{app.runtime.executor()});
  register_arquivos(app.commands, ArquivosDeps{});
  register_gravacao(app.commands, GravacaoDeps{});
  register_area_de_trabalho(app.commands, AreaDeTrabalhoDeps{});
  register_conta(app.commands, ContaDeps{});
}

std::optional<std::string> app_setup(const AppHandle& app, const EnvSettings& settings,
                                     RestartHook restart, bool streaming_test) {
  // 1, 2, 3. The browser keeps the pages' storage in the cache folder. Without a profile the
  // folder is still our own: the browser's default would be the user's personal browser profile.
  auto found = profile_paths(settings, user_data_home(), user_cache_home());
  if (auto* missing = std::get_if<std::string>(&found)) return *missing;
  const ProfilePaths paths = std::get<ProfilePaths>(std::move(found));
  const fs::path& profile_dir = paths.data;
  // The program's folders are this user's alone: the cache holds the browser profile with the
  // bridge's cookie, the data folder the device key. One that another user owns or may write in
  // (a link placed there, a folder shared by mistake), or one on a way that another user may
  // change, would let that user read or replace the device record and the salts: refused, each
  // before anything is made inside it.
  const std::pair<fs::path, const char*> own_folders[] = {
      {paths.data_root, "pasta de dados do usuário"},
      {profile_dir, "pasta de dados do usuário"},
      {paths.cache_root, "pasta local do usuário"}};
  for (const auto& [own, what] : own_folders) {
    auto err = ondix::base::unsafe_way_to(own);
    if (!err) {
      if (auto not_made = ondix::base::make_private_folder(own)) {
        setup_log().warn("pasta do programa não ficou privada erro={}", *not_made);
        continue;
      }
      err = ondix::base::unsafe_folder(own);
    }
    if (err) {
      setup_log().error("pasta do programa recusada erro={}", *err);
      return std::string(what) + ": " + *err;
    }
  }
  // One program per profile, before the identity or a window: a second one would share the
  // device key and the state files with the first.
  // A termination signal that comes while it waits for the profile folder ends the program at
  // once: the loop that carries it out runs only once setup returns.
  const auto lock = ondix::base::hold_profile_lock(
      profile_dir, [&shell = app.shell] { return shell.exit_requested(); });
  switch (lock.outcome) {
    case ondix::base::ProfileLock::Outcome::stopped:
      setup_log().info("encerrado antes de travar o perfil");
      return std::nullopt;
    case ondix::base::ProfileLock::Outcome::in_use:
      // A second start on the profile is a person looking for the program: the one that holds
      // the profile brings its main window forward, and this one ends.
      if (const auto holder = ondix::base::profile_holder(profile_dir);
          holder && ::kill(*holder, kShowMainWindowSignal) == 0) {
        setup_log().info(
            "perfil em uso por outro programa; a janela principal dele vem à frente "
            "perfil={} pid={}",
            settings.perfil.value_or("nenhum"), *holder);
        app.shell.exit(0);
        return std::nullopt;
      }
      setup_log().error("perfil em uso por outro programa perfil={}",
                        settings.perfil.value_or("nenhum"));
      return profile_in_use_text(settings);
    case ondix::base::ProfileLock::Outcome::failed:
      // Unlocked, a second program could run on the same files unseen.
      setup_log().error("perfil não travado erro={}", lock.error);
      return profile_not_locked_text(settings, lock.error);
    case ondix::base::ProfileLock::Outcome::held:
      if (lock.unlocked)
        setup_log().warn(
            "perfil sem trava: o sistema de arquivos não oferece travas, e outro programa no "
            "mesmo perfil não seria notado erro={}",
            lock.error);
      if (lock.replaced)
        setup_log().warn("o que estava no lugar da trava do perfil foi substituído por ela");
      // Only this program writes here now: what one that died mid-save left is garbage.
      if (const auto n = ondix::base::remove_leftover_temporaries(profile_dir); n > 0)
        setup_log().info("arquivos temporários deixados para trás removidos n={}", n);
      break;
  }
  // GStreamer's start (in a new home, a plugin scan of many seconds) runs beside the rest of the
  // start, so that the first session waits for it no more than the next ones.
  ondix::host::start_gstreamer();
  // 4.
  auto windows = std::make_shared<WindowEventState>();
  windows->webview_dir = paths.webview;
  windows->profile_dir = profile_dir;
  app.state().manage(windows);
  // 5.
  auto controller = std::make_shared<ControllerState>();
  app.state().manage(controller);
  app.state().manage(make_recorder(app));
  // 7, ahead of 6: the browser that the main window starts must already come with its DevTools
  // pipe, through which its permission prompts are denied.
  auto mic = std::make_shared<gravacao::MicPermissionState>(app.runtime.executor(),
                                                            app.shell.bridge().origin());
  gravacao::install_permission_handler(app.shell, mic);
  // 6.
  shell::WindowOptions main;
  main.label = "main";
  main.page = streaming_test ? "poc.html" : "index.html";
  main.title = main_window_title(settings);
  main.width = 880;
  main.height = 640;
  main.min_width = 720;
  main.min_height = 480;
  main.data_dir = paths.webview;
  if (auto err = app.shell.open_window(main)) {
    setup_log().warn("falha ao criar a janela principal erro={}", *err);
    return std::string("janela principal");
  }
  app.state().manage(mic);
  // 8.
  if (streaming_test) return std::nullopt;
  // 9.
  boost::asio::post(app.runtime.blocking_pool(), cleanup_partial_receives);
  boost::asio::post(app.runtime.blocking_pool(), cleanup_incomplete_recordings);
  // 10.
  auto tray = open_tray_icon(app);
  if (tray) app.state().manage(tray);
  // 11.
  setup_log().info("dados do app pasta={} perfil={} servidor={}", profile_dir.string(),
                   settings.perfil.value_or("nenhum"),
                   signaling::mask_url_password(settings.servidor));
  // 12.
  const fs::path lockout_file = profile_dir / "bloqueio.json";
  pake::Lockout lockout = pake::load_lockout(lockout_file);
  // 13.
  sessao::AppDeps deps;
  deps.executor = app.runtime.executor();
  deps.blocking = &app.runtime.blocking_pool();
  deps.ui =
      std::make_shared<InterfaceJanelas>(app, InterfaceJanelasDeps{windows, controller, tray});
  auto recording_notice = std::make_shared<gravacao::RecordingNotice>(deps.ui);
  app.state().manage(recording_notice);
  deps.lockout_store = std::make_shared<sessao::FileLockoutStore>(lockout_file);
  deps.lockout = std::move(lockout);
  auto files =
      std::make_shared<AppFiles>(deps.ui, app.runtime.executor(), app.runtime.blocking_pool());
  files->clipboard_display = std::string();  // the program's own display ($DISPLAY)
  files->context().main_window_focused = controller->main_focused;
  {
    host::HostSessionDeps hosts;
    hosts.create_peer = ondix::host::create_host_peer_connection;
    hosts.recording_notice = recording_notice;
    hosts.desktop = desktop_road_deps();
    hosts.files = std::make_shared<host::FilesContextAttach>(
        std::shared_ptr<ondix::arquivos::FilesContext>(files, &files->context()),
        app.runtime.executor(), app.runtime.blocking_pool(),
        [ui = files->context().ui](
            const std::string& sid, std::shared_ptr<const std::atomic<bool>> allowed,
            std::function<bool(protocol::ControlMessage)> outlet,
            capture::SharedRemoteDesktop desktop) -> std::unique_ptr<clipboard::ClipboardSync> {
          // Under Wayland the clipboard is the compositor session's selection.
          if (desktop)
            return host::start_system_clipboard(
                clipboard::SystemClipboard::create_wayland(std::move(desktop)),
                clipboard::ClipboardRole::Host, std::move(allowed), std::move(outlet), ui, sid);
          return host::start_x11_clipboard(clipboard::ClipboardRole::Host, std::move(allowed),
                                           std::move(outlet), ui, sid);
        });
    auto starter = std::make_shared<host::HostSessionStarter>(std::move(hosts));
    // Kept where the program's exit finds it, to end the sessions still running.
    app.state().manage(starter);
    deps.hosts = std::move(starter);
  }
  files->staging = std::make_shared<DropStaging>(paths.staging);
  boost::asio::post(app.runtime.blocking_pool(), [s = files->staging] { s->clear_all(); });
  deps.files = files;
  app.state().manage(files);
  auto recents = std::make_shared<RecentConnectionsList>(
      [shell = &app.shell](std::string_view event, const nlohmann::json& payload) {
        shell->emit_all(event, payload);
      });
  deps.recents = recents;
  auto state = sessao::AppState::create(std::move(deps));
  // 14.
  state->set_facade_salt(ondix::nao_assistido::ensure_facade_salt(
      profile_dir / ondix::nao_assistido::kFacadeSaltFileName));
  // 15. From the settings folder the unattended commands also use (their context's default).
  state->apply_unattended_config(nao_assistido::load_unattended_config(
      settings.perfil, ondix::nao_assistido::UnattendedPaths{}));
  // 16.
  recents->load(profile_dir);
  app.state().manage(recents);
  // 17. The server task's wake-up signal is the application state's own.
  app.state().manage(state);
  auto ending = std::make_shared<SessionEnding>();
  ending->end_session_locally = [state](std::string session_id) {
    return end_session_by_text(state, std::move(session_id));
  };
  app.state().manage(ending);
  // 18.
  start_updater(app, settings.servidor, paths.updates, state, std::move(restart));
  // 19.
  app.state().manage(start_account_client(app, state, settings.servidor, settings.perfil));
  // 20.
  sessao::RealBackendConfig backend;
  backend.executor = app.runtime.executor();
  backend.blocking = &app.runtime.blocking_pool();
  backend.keys = identity::make_device_key_store(identity::DeviceKeyStoreOptions{
      std::string(config::kAppId), identity::device_key_user(settings.perfil), "default",
      profile_dir});
  backend.record_path = profile_dir / "dispositivo.json";
  backend.server_url = settings.servidor;
  boost::asio::co_spawn(app.runtime.executor(),
                        sessao::run_server_task(state, sessao::make_server_backend(backend)),
                        boost::asio::detached);
  // 21.
  return std::nullopt;
}

}  // namespace ondix::app
