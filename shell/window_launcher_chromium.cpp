#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/base/log.h"
#include "core/base/private_folder.h"
#include "core/base/small_file.h"
#include "core/base/spawn.h"
#include "shell/window_launcher.h"

#include <nlohmann/json.hpp>

namespace ondix::shell {

std::vector<std::string> chromium_arguments(const LaunchSpec& launch_req, bool as_root) {
  std::vector<std::string> args{"--app=" + launch_req.url};
  if (launch_req.data_dir) args.push_back("--user-data-dir=" + launch_req.data_dir->string());
  if (launch_req.width > 0 && launch_req.height > 0)
    args.push_back("--window-size=" + std::to_string(launch_req.width) + "," +
                   std::to_string(launch_req.height));
  if (launch_req.position)
    args.push_back("--window-position=" + std::to_string(launch_req.position->x) + "," +
                   std::to_string(launch_req.position->y));
  // The program talks to nothing but its own bridge: no first-run page, no background requests,
  // no component or sync traffic, and no system keyring prompt. The windows use no on-device
  // model, yet three minutes after start (the delay LogOnDeviceMetricsOnStartup sets) the
  // browser rates the machine for one by starting its on-device model service, whenever the data
  // folder holds no rating for this browser version; the service can then stay for the rest of
  // the run (some 45 MB).
  // Older browsers skip the rating with OptimizationGuideOnDeviceModel and
  // LogOnDeviceMetricsOnStartup off; Chromium 156 no longer has the first and rates the machine
  // regardless. A rating given on the command line is taken as already measured, so the service
  // is not started for it: 9 is "the model library cannot be loaded", which holds for Debian's
  // Chromium, shipped without that library.
  for (const char* flag :
       {"--no-first-run", "--no-default-browser-check", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-default-apps",
        "--disable-features=Translate,MediaRouter,OptimizationHints,"
        "OptimizationGuideOnDeviceModel,LogOnDeviceMetricsOnStartup",
        "--optimization-guide-performance-class=9", "--password-store=basic",
        "--class=ondix-viewer"})
    args.emplace_back(flag);
  if (launch_req.debugging_pipe) args.emplace_back("--remote-debugging-pipe");
  // Chromium runs as root only without its sandbox, and then shows a bar in English over every
  // window that warns of the flag. Its policy that hides the bar is the whole machine's; the
  // test-harness switch hides it for these windows alone (the browser's own profile setting of
  // that policy is not heeded).
  if (as_root) {
    args.emplace_back("--no-sandbox");
    args.emplace_back("--test-type");
  }
  return args;
}

namespace {

// The name of the browsers' temporary folders begins with this.
constexpr char kTemporaryFolderPrefix[] = "ondix-navegador-";

spdlog::logger& window_launcher_chromium_log() { return log::get("ondix_viewer::shell"); }

// The browser's log in its data folder, appended to by every window; emptied at a launch once it
// passed 1 MiB. -1 when it cannot be opened (standard output is then dropped, errors go where
// ours do).
// A DevTools connection: a socket pair (writes to it never raise SIGPIPE), the child's end out of
// the way of its descriptors 3 and 4. Both -1 on failure.
struct DebuggingConnection {
  int ours = -1, child = -1;
  void close_child() {
    if (child >= 0) ::close(std::exchange(child, -1));
  }
  void close_all() {
    close_child();
    if (ours >= 0) ::close(std::exchange(ours, -1));
  }
};

DebuggingConnection open_debugging_connection() {
  DebuggingConnection c;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return c;
  c.ours = pair[0];
  c.child = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
  ::close(pair[1]);
  if (c.child < 0) c.close_all();
  return c;
}

int open_browser_log(const std::filesystem::path& data_dir) {
  // The profile holds the bridge's cookie: 0700 like the program's other folders, whatever the
  // umask, and a default ACL of the folder above it grants nothing through its mask.
  if (auto not_made = base::make_private_folder(data_dir))
    window_launcher_chromium_log().warn("pasta do navegador não ficou privada erro={}", *not_made);
  const auto path = data_dir / kBrowserLogName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    window_launcher_chromium_log().warn("registro do navegador indisponível caminho={} erro={}",
                                        path.string(), std::strerror(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > (1 << 20)) (void)::ftruncate(fd, 0);
  return fd;
}

// The browser's password manager is off in the profile of the program's windows: they never offer
// to store a password typed into a page (another computer's fixed password, the account's), and
// nothing goes to the profile's password store. Chromium reads `credentials_enable_service` from
// the profile's preferences at its start (the setting its PasswordManagerEnabled policy governs);
// a policy would be the whole machine's. The rest of the file is the browser's and stays as it is;
// the file is written only while the setting is not off yet, so never under a browser that runs.
void turn_off_password_saving(const std::filesystem::path& data_dir) {
  constexpr std::size_t kPreferencesLimit = 16 * 1024 * 1024;
  const auto folder = data_dir / "Default";
  const auto path = folder / "Preferences";
  auto prefs = nlohmann::json::object();
  if (auto text = base::read_small_file(path, kPreferencesLimit)) {
    // One that does not parse is one the browser starts over from anyway.
    auto read = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (read.is_object()) prefs = std::move(read);
    const auto it = prefs.find("credentials_enable_service");
    if (it != prefs.end() && *it == false) return;
  } else if (text.error().kind != base::SmallFileError::Kind::missing) {
    window_launcher_chromium_log().warn(
        "preferências do navegador não lidas; o navegador pode oferecer guardar senhas erro={}",
        text.error().text);
    return;
  }
  prefs["credentials_enable_service"] = false;
  auto failed = base::make_private_folder(folder);
  if (!failed) failed = base::replace_small_file(path, prefs.dump());
  if (failed)
    window_launcher_chromium_log().warn(
        "preferências do navegador não gravadas; o navegador pode oferecer guardar senhas erro={}",
        *failed);
}

// Signals the group that the unreaped browser `pid` leads; the browser alone when it has left that
// group for another.
void signal_group(pid_t pid, int signal) {
  if (::kill(-pid, signal) != 0 && errno == ESRCH) ::kill(pid, signal);
}

class ChromiumLauncher final : public WindowLauncher {
 public:
  ChromiumLauncher(std::string binary, std::chrono::milliseconds end_bound)
      : binary_(std::move(binary)), end_bound_(end_bound) {}
  ~ChromiumLauncher() override { terminate_all(); }

  std::variant<pid_t, std::string> launch(const LaunchSpec& launch_req) override {
    std::vector<std::string> argv{binary_};
    for (auto& a : chromium_arguments(launch_req, geteuid() == 0)) argv.push_back(std::move(a));
    // The browser's own messages go to a log in its data folder: on the program's terminal they
    // would bury the program's log. Nothing of ours reaches it besides (the bridge's listening
    // socket would outlive the program and hold its port), nor our blocked signals.
    const int log_fd = launch_req.data_dir ? open_browser_log(*launch_req.data_dir) : -1;
    if (launch_req.data_dir) turn_off_password_saving(*launch_req.data_dir);
    proc::ChildStdio stdio{proc::ChildStdio::kNull, proc::ChildStdio::kNull,
                           proc::ChildStdio::kInherit};
    if (log_fd >= 0) stdio.out = stdio.err = log_fd;
    DebuggingConnection debugging;
    if (launch_req.debugging_pipe) {
      debugging = open_debugging_connection();
      if (debugging.ours < 0) {
        const std::string why = std::strerror(errno);
        if (log_fd >= 0) ::close(log_fd);
        return "conexão de controle do navegador: " + why;
      }
      stdio.extra = {debugging.child, debugging.child};
    }
    // In a group of its own: the end signals go to the group (terminate_all), so that what the
    // browser starts there ends with it, a wrapper script's browser started in the background too.
    std::vector<std::string> environment;
    if (auto temp = temporary_folder()) environment.push_back("TMPDIR=" + temp->string());
    auto spawned = proc::spawn_program(argv, stdio, proc::ProcessGroup::own, environment);
    if (log_fd >= 0) ::close(log_fd);
    debugging.close_child();
    if (!spawned) debugging.close_all();
    if (!spawned) return std::move(spawned).error();
    const pid_t pid = *spawned;
    {
      std::lock_guard lock(mutex_);
      // Running from here on: an earlier browser that had the same pid left `reaped` behind, and
      // terminate_all would otherwise pass this one over until its waiter starts.
      leaders_[pid] = Leader::running;
      children_.push_back(Child{pid, std::thread([this, pid] { wait_child(pid); })});
    }
    if (debugging.ours >= 0) launch_req.debugging_pipe(pid, debugging.ours);
    return pid;
  }

  void terminate_all() override {
    std::vector<Child> children;
    {
      std::unique_lock lock(mutex_);
      children.swap(children_);
      // Until the groups have had their last signal, a browser that ends is left unreaped (see
      // wait_child): its pid, which is its group's id, is not given to another process meanwhile,
      // so a signal to the group reaches nothing but what the browser started.
      ++holding_;
      const auto leader = [this](const Child& c) {
        const auto it = leaders_.find(c.pid);
        return it == leaders_.end() ? Leader::running : it->second;
      };
      const auto running = [&](const Child& c) { return leader(c) == Leader::running; };
      for (auto& c : children)
        if (leader(c) != Leader::reaped) signal_group(c.pid, SIGTERM);
      ended_.wait_for(lock, end_bound_,
                      [&] { return std::none_of(children.begin(), children.end(), running); });
      // Once its browser has ended (it closed its profile first), what is left in a group heeded
      // no SIGTERM, or started late, and would outlive the program: killed with what is still
      // running at the bound.
      for (auto& c : children) {
        if (leader(c) == Leader::reaped) continue;
        if (running(c))
          window_launcher_chromium_log().warn(
              "navegador não terminou após SIGTERM; encerrando à força pid={}", c.pid);
        signal_group(c.pid, SIGKILL);
      }
      --holding_;
    }
    ended_.notify_all();
    for (auto& c : children)
      if (c.waiter.joinable()) c.waiter.join();
    remove_temporary_folder();
  }

  void set_exit_callback(ExitCallback cb) override {
    std::lock_guard lock(mutex_);
    on_exit_ = std::move(cb);
  }

 private:
  struct Child {
    pid_t pid;
    std::thread waiter;
  };

  // The browsers' temporary folder (their TMPDIR), made at the first launch. Chromium keeps there
  // the folder of the socket through which a later window reaches the browser that runs, and
  // leaves it behind when it is ended by a signal; removed once every browser has ended. None
  // when it cannot be made (the browsers then use the system's).
  // The program holds a lock on the folder while it keeps it, so that one that was killed leaves
  // its folder unlocked: the next launcher to make its own removes it when it is empty (see
  // remove_stale_temporary_folders). The folder is made and locked under a name no launcher
  // removes, and only then given its name.
  std::optional<std::filesystem::path> temporary_folder() {
    std::lock_guard lock(mutex_);
    if (temp_) return temp_;
    const char* env = std::getenv("TMPDIR");
    const std::string base = env != nullptr && env[0] == '/' ? std::string(env) : "/tmp";
    remove_stale_temporary_folders(base);
    std::string made = base + "/." + kTemporaryFolderPrefix + "XXXXXX";
    if (::mkdtemp(made.data()) == nullptr) {
      window_launcher_chromium_log().warn("pasta temporária do navegador não criada erro={}",
                                          std::strerror(errno));
      return std::nullopt;
    }
    temp_fd_ = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (temp_fd_ >= 0 && ::flock(temp_fd_, LOCK_EX | LOCK_NB) == 0) {
      const std::string named = base + "/" + kTemporaryFolderPrefix + made.substr(made.size() - 6);
      if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, named.c_str(), RENAME_NOREPLACE) == 0)
        made = named;
    }
    temp_ = made;
    return temp_;
  }

  void remove_temporary_folder() {
    std::lock_guard lock(mutex_);
    if (!temp_ || !children_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(*temp_, ec);
    if (ec)
      window_launcher_chromium_log().warn(
          "pasta temporária do navegador não removida caminho={} erro={}", temp_->string(),
          ec.message());
    temp_.reset();
    if (temp_fd_ >= 0) ::close(std::exchange(temp_fd_, -1));
  }

  // Removes from `base` the browsers' temporary folders that a program of this user left empty
  // when it was killed: each a folder of this user's (never a link, never another user's) that no
  // running program holds locked. One with something in it is left: a program of an earlier
  // version, which held no lock, may still run with its browsers' sockets there.
  static void remove_stale_temporary_folders(const std::string& base) {
    const int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end;
         it.increment(ec)) {
      // Only a name that mkdtemp could have given (six letters or digits after the prefix).
      const std::string name = it->path().filename().string();
      const std::string_view prefix = kTemporaryFolderPrefix;
      if (name.size() != prefix.size() + 6 || !name.starts_with(prefix) ||
          !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; }))
        continue;
      const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      const bool stale = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
                         ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                         ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
      ::close(fd);
      if (stale)
        window_launcher_chromium_log().info(
            "pasta temporária deixada por um programa encerrado removida caminho={}",
            it->path().string());
    }
    ::close(dir);
  }

  void wait_child(pid_t pid) {
    // Waits for the end without reaping, and reaps under the mutex, never while terminate_all
    // holds the ended browsers back (see there).
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    int status = 0;
    ExitCallback cb;
    {
      std::unique_lock lock(mutex_);
      leaders_[pid] = Leader::ended;
      ended_.notify_all();
      ended_.wait(lock, [this] { return holding_ == 0; });
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      leaders_[pid] = Leader::reaped;
      cb = on_exit_;
    }
    window_launcher_chromium_log().debug("navegador terminou pid={} status={}", pid, status);
    if (cb) cb(pid, status);
  }

  std::string binary_;
  std::chrono::milliseconds end_bound_;
  std::mutex mutex_;
  // A browser's process, which leads its group: running, ended but not yet reaped (its pid still
  // its own), or reaped (the pid free for another process).
  enum class Leader { running, ended, reaped };
  std::condition_variable ended_;  // a browser ended, or holding_ went back to 0
  std::vector<Child> children_;
  std::map<pid_t, Leader> leaders_;
  int holding_ = 0;  // terminate_alls under way: ended browsers stay unreaped
  ExitCallback on_exit_;
  std::optional<std::filesystem::path> temp_;
  int temp_fd_ = -1;  // temp_, locked while it is kept
};

}  // namespace

std::unique_ptr<WindowLauncher> WindowLauncher::create_chromium(
    std::string binary, std::chrono::milliseconds end_bound) {
  return std::make_unique<ChromiumLauncher>(std::move(binary), end_bound);
}

}  // namespace ondix::shell
