/*
 * Shows a file in the desktop's file manager, lets the user pick files, and starts helper
 * programs. Both desktop operations try D-Bus first and fall back to a program: `xdg-open` for the
 * folder, `zenity` for the dialog. The D-Bus calls block, so show_in_folder runs its work on the
 * pool, while choose_local_files starts a thread and receives the paths through a one-shot
 * channel. Started children are reaped with waitpid, retried when a signal interrupts it.
 */
#include "app/arquivos/area_de_trabalho.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "core/arquivos/paths.h"
#include "core/base/channels.h"
#include "core/base/log.h"
#include "core/base/spawn.h"

namespace ondix::app {

namespace {
auto& alog() { return ondix::log::get("ondix_viewer::app::arquivos"); }

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
struct GUnref {
  void operator()(void* p) const { g_object_unref(p); }
};

// Takes ownership of the error and frees it, so the caller must not touch `e` afterwards. A null
// error gives the fallback text.
std::string gerror_text(GError* e) {
  std::string t = e ? e->message : "erro desconhecido";
  if (e) g_error_free(e);
  return t;
}

// The file manager's D-Bus service; the error text when it did not take the call.
std::optional<std::string> show_items_dbus(const std::string& path) {
  GError* error = nullptr;
  std::unique_ptr<gchar, GFree> uri(g_filename_to_uri(path.c_str(), nullptr, &error));
  if (!uri) return gerror_text(error);
  std::unique_ptr<GDBusConnection, GUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) return gerror_text(error);
  // The "^as" part of the format reads a null-terminated array, hence the closing nullptr.
  const gchar* uris[] = {uri.get(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) return gerror_text(error);
  g_variant_unref(reply);
  return std::nullopt;
}

// Shared by choose_with_portal, on whose stack it lives, and the signal callback; the subscription
// must therefore end before that function returns.
struct PortalWait {
  GMainLoop* loop = nullptr;
  bool answered = false;
  std::vector<std::string> paths;
};

void on_portal_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
  auto* wait = static_cast<PortalWait*>(data);
  guint32 response = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  if (response == 0 && results) {
    const gchar** uris = nullptr;
    // "^a&s" allocates only the array; the strings still belong to `results`. So the array alone
    // is freed, and `results` must stay referenced until the loop is done.
    if (g_variant_lookup(results, "uris", "^a&s", &uris) && uris) {
      for (const gchar** u = uris; *u; ++u) {
        std::unique_ptr<gchar, GFree> file(g_filename_from_uri(*u, nullptr, nullptr));
        if (file) wait->paths.emplace_back(file.get());
      }
      g_free(uris);
    }
  }
  if (results) g_variant_unref(results);
  wait->answered = true;
  g_main_loop_quit(wait->loop);
}

// The portal's open-file dialog; none when no portal takes the call.
std::optional<std::vector<std::string>> choose_with_portal() {
  // GDBus delivers a signal to the context that was thread-default when it was subscribed. With a
  // private context the callback runs on this thread, inside the loop below, and not on the
  // application's main loop.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::optional<std::vector<std::string>> out;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
  } else {
    // The portal builds the request path from the caller's unique name without its colon and with
    // dots as underscores: ":1.42" becomes "1_42". A different path here would leave the loop
    // waiting for a signal that never matches.
    std::string sender = g_dbus_connection_get_unique_name(bus);
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (auto& ch : sender)
      if (ch == '.') ch = '_';
    const std::string token = "ondix" + std::to_string(std::random_device{}());
    const std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
    PortalWait wait;
    wait.loop = g_main_loop_new(context, FALSE);
    // Subscribed before the call, since the answer could otherwise arrive before anyone listens.
    // That is possible because the token makes the request path known in advance.
    const guint sub = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response",
        handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_portal_response, &wait, nullptr);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
    // This reply only says that the request was accepted, so the 10-second limit does not cover
    // the time the user spends in the dialog. The choice itself comes with the Response signal.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.FileChooser", "OpenFile",
        g_variant_new("(ssa{sv})", "", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, &error);
    if (!reply) {
      alog().debug("portal de arquivos indisponível erro={}", error ? error->message : "");
      g_clear_error(&error);
    } else {
      g_variant_unref(reply);
      // g_main_loop_run forgets a quit made before it started, so an answer already handled must
      // skip the loop.
      if (!wait.answered) g_main_loop_run(wait.loop);
      // A cancelled dialog gives an empty list, not nullopt, so the caller does not open zenity
      // after a cancel.
      out = std::move(wait.paths);
    }
    g_dbus_connection_signal_unsubscribe(bus, sub);
    g_main_loop_unref(wait.loop);
    g_object_unref(bus);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return out;
}

std::vector<std::string> choose_with_zenity() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  proc::ChildStdio stdio;
  stdio.out = pipe_fds[1];
  auto pid =
      proc::spawn_program({"zenity", "--file-selection", "--multiple", "--separator=\n"}, stdio);
  ::close(pipe_fds[1]);
  // The parent's write end is closed by now on both paths; while it stayed open, the read loop
  // would never see end of file.
  if (!pid) {
    ::close(pipe_fds[0]);
    alog().warn("falha ao abrir o seletor de arquivos erro={}", pid.error());
    return {};
  }
  // The pipe is drained before waitpid: a child blocked on a full pipe would never exit.
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0)
      out.append(buf, static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};  // cancelled
  return split_zenity_output(out);
}
}  // namespace

// "/a/x\n/b/y\n" gives "/a/x" and "/b/y": blank lines are skipped, and the last line counts with
// or without its newline.
std::vector<std::string> split_zenity_output(std::string_view out) {
  std::vector<std::string> paths;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    auto line = out.substr(0, nl);
    if (!line.empty()) paths.emplace_back(line);
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return paths;
}

std::optional<std::string> spawn_detached(const std::vector<std::string>& argv) {
  auto spawned = proc::spawn_program(argv);
  if (!spawned) return std::move(spawned).error();
  // Waits only to reap the child, so that no zombie is left. The exit status is dropped: a program
  // that starts and then fails is not reported.
  std::thread([pid = *spawned] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

rt::Task<std::optional<std::string>> show_in_folder(boost::asio::any_io_executor,
                                                    boost::asio::thread_pool& pool,
                                                    std::string path) {
  auto job = [path]() -> std::optional<std::string> {
    auto dbus = show_items_dbus(path);
    if (!dbus) return std::nullopt;
    alog().debug("gerenciador de arquivos sem D-Bus; usando xdg-open erro={}", *dbus);
    const auto folder = ondix::arquivos::parent_of(path).value_or(path);
    return spawn_detached({"xdg-open", folder});
  };
  co_return co_await rt::run_blocking(pool, job);
}

rt::Task<std::vector<std::string>> choose_local_files(boost::asio::any_io_executor ex,
                                                      boost::asio::thread_pool&) {
  auto [tx, rx] = rt::make_oneshot<std::vector<std::string>>(ex);
  std::thread([tx = std::move(tx)]() mutable {
    auto chosen = choose_with_portal();
    // zenity runs only when the portal gave nullopt, that is, when it could not be asked.
    tx.send(chosen ? std::move(*chosen) : choose_with_zenity());
  }).detach();
  auto got = co_await rx.receive();
  co_return got.value_or(std::vector<std::string>{});
}

}  // namespace ondix::app
