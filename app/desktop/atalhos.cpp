/*
 * Catches system shortcuts such as Alt+Tab through a keyboard hook and forwards them to the main
 * window as events. The hook thread decides each key under the context mutex and puts emitted ones
 * in a queue; a second thread takes them out and sends them, so a slow window does not hold up the
 * keyboard. Installation sets the context, then starts the emitter, then the hook thread. Removal
 * stops the hook first, releases the keys still held, closes the queue and lets the emitter drain
 * it.
 */
#include "app/desktop/atalhos.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/log.h"

namespace ondix::app {

namespace {

spdlog::logger& hooklog() { return log::get("ondix_viewer::app::atalhos::windows_hook"); }

// The emitter queue: unbounded, first in first out; sending never blocks. Closing it is dropping
// the sending end: the receiver drains what is left, then sees the end.
class KeyQueue {
 public:
  void send(std::uint16_t usage, bool down) {
    std::lock_guard lock(mutex_);
    items_.emplace_back(usage, down);
    ready_.notify_one();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }
  // Blocks until there is an item or the queue is closed. Items are checked before the end is
  // reported, so keys sent before close() still come out.
  std::optional<std::pair<std::uint16_t, bool>> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    auto item = items_.front();
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<std::uint16_t, bool>> items_;
  bool closed_ = false;
};

// The one hook context of the process: what the hook procedure reaches.
struct HookContext {
  // Shared with the emitter thread, which goes on draining the queue after the context has been
  // reset.
  std::shared_ptr<KeyQueue> queue;
  // Keys whose press was emitted and not yet released; system_key_usage adds and removes them.
  HeldKeys held;
};
// Guards the context together with its held keys. The hook procedure takes it for each key, so it
// must not be held while joining the hook thread.
std::mutex g_context_mutex;
std::optional<HookContext> g_context;

// Thread names are cut to the 15 characters the system keeps.
void name_thread(const char* name) {
  // The array is zeroed and at most 15 bytes are copied, so the terminator is always there:
  // "ondix-atalhos-emissor" becomes "ondix-atalhos-e".
  char cut[16] = {};
  std::memcpy(cut, name, ::strnlen(name, sizeof cut - 1));
  pthread_setname_np(pthread_self(), cut);
}

// Empties the context, closing its queue.
void drop_context() {
  std::lock_guard lock(g_context_mutex);
  if (g_context) g_context->queue->close();
  g_context.reset();
}

// Runs on the hook thread. An emitted key is also swallowed, so the desktop does not act on it
// too. Without a context, or on an exception, the key passes, which keeps the keyboard usable.
input::HookVerdict shortcut_hook_proc(const input::HookKeyEvent& ev) noexcept {
  try {
    std::lock_guard lock(g_context_mutex);
    if (!g_context) return input::HookVerdict::pass;
    // The hook exists only while the main window has the focus.
    const SystemKeyEvent event{ev.key, ev.down, ev.injected, ev.alt, ev.ctrl, true};
    const KeyDecision d = system_key_usage(event, g_context->held);
    if (d.kind == KeyDecision::Kind::emit) g_context->queue->send(d.usage, d.down);
    return d.kind == KeyDecision::Kind::pass ? input::HookVerdict::pass
                                             : input::HookVerdict::swallow;
  } catch (...) {
    return input::HookVerdict::pass;
  }
}

using Report = std::promise<std::shared_ptr<input::KeyboardHook>>;

void shortcut_hook_thread(Report report, KeyboardHookOpener open) {
  name_thread("ondix-atalhos");
  std::shared_ptr<input::KeyboardHook> hook;
  try {
    auto opened = open();
    if (!opened) {
      hooklog().warn("falha ao instalar o hook de teclado erro={}", opened.error());
    } else {
      hook = std::move(*opened);
    }
  } catch (const std::exception& e) {
    hooklog().warn("falha ao instalar o hook de teclado erro={}", e.what());
  }
  // Reported on failure too, as null, because install_shortcut_hook is blocked on this value. It
  // has to come before run(), which keeps the thread busy until the hook ends.
  report.set_value(hook);
  if (!hook) return;
  if (auto r = hook->run(shortcut_hook_proc); !r)
    hooklog().warn("falha ao remover o hook de teclado erro={}", r.error());
}

void emit_system_key(std::shared_ptr<KeyQueue> queue, AppHandle app) {
  name_thread("ondix-atalhos-emissor");
  // Ends when the queue is closed and empty. A failed emission loses that key only, as the catch
  // is inside the loop.
  while (auto item = queue->receive()) {
    try {
      nlohmann::json payload = {{"code", item->first}, {"down", item->second}};
      app.shell.emit_to("main", "ox:tecla-sistema", payload);
    } catch (const std::exception& e) {
      hooklog().debug("falha ao emitir tecla do sistema erro={}", e.what());
    }
  }
}

}  // namespace

// Decides one key and updates `held`. Alt+Tab down emits a press and stores Tab, and its repeats
// are swallowed. Tab up then emits the release even if Alt was let go first.
KeyDecision system_key_usage(const SystemKeyEvent& e, HeldKeys& held) {
  using K = KeyDecision::Kind;
  if (e.injected || !e.key) return {};
  const SystemKey key = *e.key;
  const std::uint16_t usage = input::hid_usage(key);
  if (e.down) {
    if (held.count(key)) return {K::swallow};  // a repeat of a held key
    const bool super = key == SystemKey::super_left || key == SystemKey::super_right;
    const bool shortcut =
        super || (key == SystemKey::tab && e.alt) || (key == SystemKey::esc && (e.alt || e.ctrl));
    if (!e.in_front || !shortcut) return {};
    held.insert(key);
    return {K::emit, usage, true};
  }
  // Neither modifiers nor focus are checked for a release: each emitted press needs its match, or
  // the window would see the key as stuck.
  if (held.erase(key)) return {K::emit, usage, false};
  return {};
}

KeyboardHookOpener default_keyboard_hook_opener() {
  return [] { return input::KeyboardHook::open_x11(); };
}

ShortcutHook::ShortcutHook(std::thread hook_thread, std::thread emitter_thread,
                           std::shared_ptr<input::KeyboardHook> hook)
    : hook_thread_(std::move(hook_thread)),
      emitter_thread_(std::move(emitter_thread)),
      hook_(std::move(hook)) {}

ShortcutHook::~ShortcutHook() {
  if (!hook_) return;  // moved from
  if (auto e = hook_->quit()) hooklog().warn("falha ao pedir o fim do hook erro={}", *e);
  // Joined before the mutex is taken, as the hook procedure may be waiting for that mutex.
  if (hook_thread_.joinable()) hook_thread_.join();
  {
    // The hook thread has ended: no key is decided after these releases.
    std::lock_guard lock(g_context_mutex);
    if (g_context) {
      // These presses were emitted and their real releases will no longer reach the hook, so the
      // releases are sent here, before the queue closes.
      for (SystemKey k : g_context->held) g_context->queue->send(input::hid_usage(k), false);
      g_context->queue->close();
      g_context.reset();
    }
  }
  if (emitter_thread_.joinable()) emitter_thread_.join();
  hooklog().info("hook de atalhos do sistema removido");
}

// Does nothing when the slot is already as wanted. Removal blocks until both threads have ended;
// installation blocks until the hook has opened or failed.
void install_shortcut_hook(const AppHandle& app, ShortcutHookSlot& slot, bool wanted) {
  if (wanted == slot.hook.has_value()) return;
  if (!wanted) {
    slot.hook.reset();
    return;
  }
  if (!app.shell.has_window("main")) return;
  auto queue = std::make_shared<KeyQueue>();
  {
    std::lock_guard lock(g_context_mutex);
    // The context belongs to another installed hook, so it is left untouched.
    if (g_context) {
      hooklog().warn("hook de teclado já instalado");
      return;
    }
    g_context = HookContext{queue, {}};
  }
  std::thread emitter;
  try {
    emitter = std::thread(emit_system_key, queue, app);
  } catch (const std::system_error& e) {
    hooklog().warn("falha ao criar a thread do emissor erro={}", e.what());
    drop_context();
    return;
  }
  Report report;
  auto reported = report.get_future();
  std::thread hook_thread;
  try {
    hook_thread = std::thread(shortcut_hook_thread, std::move(report), slot.open);
  } catch (const std::system_error& e) {
    hooklog().warn("falha ao criar a thread do hook erro={}", e.what());
    // Closing the queue is what ends the emitter, so this must precede the join, which would
    // otherwise wait forever.
    drop_context();
    emitter.join();
    return;
  }
  auto hook = reported.get();
  if (!hook) {
    hook_thread.join();
    drop_context();
    emitter.join();
    return;
  }
  hooklog().info("hook de atalhos do sistema instalado");
  slot.hook.emplace(std::move(hook_thread), std::move(emitter), std::move(hook));
}

}  // namespace ondix::app
