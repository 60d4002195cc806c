#include "input/input_thread.h"

#include "core/base/log.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace ondix::input {

namespace detail {

// What a send did. A run of drops is one episode: it starts with the first drop and ends when
// the controller's input is taken again into a queue that the thread has half emptied (a flood
// that keeps the queue full is one episode, not one per command the thread takes).
enum class Sent { Queued, Dropped, FirstDrop, EpisodeOver, Gone };
struct SendResult {
  Sent sent = Sent::Queued;
  std::uint64_t episode_dropped = 0;  // with EpisodeOver: how many the episode dropped
};

namespace {
// The controller's input, which a full queue or the end drops; the session's own commands are
// few and always taken.
bool is_controller_input(const InputCommand& c) {
  return std::holds_alternative<cmd::Move>(c) || std::holds_alternative<cmd::Button>(c) ||
         std::holds_alternative<cmd::Wheel>(c) || std::holds_alternative<cmd::Key>(c);
}
}  // namespace

// A queue with many senders and one receiver, bounded for the controller's input. With every
// sender gone the receiver reads the end; with the receiver gone sending fails.
struct CommandChannel {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<InputCommand> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
  bool ending = false;                // `End` was posted: nothing else is taken or handed out
  bool overflowed = false;            // an episode of drops is going on
  std::uint64_t episode_dropped = 0;  // dropped by the episode going on
  std::uint64_t dropped_full = 0;     // refused by a full queue
  std::uint64_t dropped_at_end = 0;   // queued, or sent later, when the end came

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }
  void drop_sender() {
    std::lock_guard lock(mutex);
    if (--senders == 0) cv.notify_all();
  }
  SendResult send(InputCommand c) {
    std::lock_guard lock(mutex);
    if (receiver_gone) return {Sent::Gone};
    if (ending) {
      dropped_at_end += is_controller_input(c);
      return {Sent::Dropped};
    }
    if (std::holds_alternative<cmd::End>(c)) {
      // Input queued for a session that has ended must not reach the desktop.
      ending = true;
      dropped_at_end += static_cast<std::uint64_t>(
          std::count_if(queue.begin(), queue.end(), is_controller_input));
      queue.clear();
      queue.push_back(cmd::End{});
      cv.notify_one();
      return {Sent::Queued};
    }
    if (auto* move = std::get_if<cmd::Move>(&c); move && !queue.empty()) {
      // The thread would merge them anyway.
      if (auto* last = std::get_if<cmd::Move>(&queue.back())) {
        *last = *move;
        return taken(true);
      }
    }
    const bool input = is_controller_input(c);
    if (input && queue.size() >= kInputQueueCapacity) {
      ++dropped_full;
      ++episode_dropped;
      // A dropped release would leave its key or button held: once the commands queued before
      // the drop are injected, everything held is let go (one `Suspend` for a run of drops).
      if (!std::holds_alternative<cmd::Suspend>(queue.back())) queue.push_back(cmd::Suspend{});
      return {std::exchange(overflowed, true) ? Sent::Dropped : Sent::FirstDrop};
    }
    queue.push_back(std::move(c));
    cv.notify_one();
    return taken(input);
  }
  // A command was taken; the controller's input taken again ends an episode of drops.
  SendResult taken(bool input) {
    if (!input || !overflowed || queue.size() > kInputQueueCapacity / 2) return {Sent::Queued};
    overflowed = false;
    return {Sent::EpisodeOver, std::exchange(episode_dropped, 0)};
  }
  // Blocks for the next command; none once every sender is gone and the queue is empty.
  std::optional<InputCommand> receive() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return !queue.empty() || senders == 0; });
    if (queue.empty()) return std::nullopt;
    auto c = std::move(queue.front());
    queue.pop_front();
    return c;
  }
  std::optional<InputCommand> try_receive() {
    std::lock_guard lock(mutex);
    if (queue.empty()) return std::nullopt;
    auto c = std::move(queue.front());
    queue.pop_front();
    return c;
  }
  // Whether `End` was posted; `held` (a command the thread took but has not handled) is then
  // dropped too.
  bool ended(const std::optional<InputCommand>& held) {
    std::lock_guard lock(mutex);
    if (ending && held) dropped_at_end += is_controller_input(*held);
    return ending;
  }
  std::pair<std::uint64_t, std::uint64_t> dropped() {
    std::lock_guard lock(mutex);
    return {dropped_full, dropped_at_end};
  }
  void close_receiver() {
    std::lock_guard lock(mutex);
    receiver_gone = true;
    queue.clear();
  }
};

}  // namespace detail

namespace {

spdlog::logger& logger() { return ondix::log::get("ondix_viewer::app::entrada"); }

// A counted sending end.
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::CommandChannel> ch) : ch_(std::move(ch)) {
    ch_->add_sender();
  }
  Sender(const Sender& o) : ch_(o.ch_) { ch_->add_sender(); }
  Sender& operator=(const Sender&) = delete;
  ~Sender() { ch_->drop_sender(); }
  void send(InputCommand c) const { (void)ch_->send(std::move(c)); }

 private:
  std::shared_ptr<detail::CommandChannel> ch_;
};

struct ReleaseConfirmation {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

struct InputThreadEntry {
  std::shared_ptr<Sender> sender;
  std::uint64_t id;
  std::shared_ptr<ReleaseConfirmation> confirmation;
};

// Never destroyed: detached threads may still leave the registry while the process exits.
struct Registry {
  std::mutex mutex;
  std::vector<InputThreadEntry> entries;  // in start order
};
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}
std::atomic<std::uint64_t> g_next_id{1};

constexpr auto kExitDeadline = std::chrono::seconds(1);

struct Counters {
  std::uint64_t teclas = 0, movimentos = 0, botoes = 0, rodas = 0, erros = 0;
};

class InputLoop {
 public:
  InputLoop(std::unique_ptr<InputInjector> injector, std::optional<DisplayId> display,
            InputThreadDeps deps, std::shared_ptr<detail::CommandChannel> channel)
      : injector_(std::move(injector)),
        pointer_display_(display),
        deps_(std::move(deps)),
        channel_(std::move(channel)) {}

  void run() {
    for (;;) {
      std::optional<InputCommand> next = std::exchange(held_back_, std::nullopt);
      // Checked before every command: the end does not wait behind one held back.
      if (channel_->ended(next)) break;
      if (!next) next = channel_->receive();
      if (!next || std::holds_alternative<cmd::End>(*next)) break;
      std::visit([this](auto& c) { handle(c); }, *next);
    }
    if (auto r = injector_->release_all(); !r)
      logger().warn("release_all falhou no fim da sessão erro={}", r.error().message());
    const auto [full, at_end] = channel_->dropped();
    logger().info(
        "entrada encerrada; teclas e botões soltos teclas={} movimentos={} botoes={} "
        "rodas={} erros={} descartados_fila_cheia={} descartados_no_fim={}",
        n_.teclas, n_.movimentos, n_.botoes, n_.rodas, n_.erros, full, at_end);
    injector_.reset();
    channel_->close_receiver();
  }

 private:
  void handle(cmd::Move& m) {
    // Take every move already queued; the first other command waits for the next round.
    while (auto more = channel_->try_receive()) {
      if (auto* mv = std::get_if<cmd::Move>(&*more)) {
        m = *mv;
      } else {
        held_back_ = std::move(more);
        break;
      }
    }
    ++n_.movimentos;
    auto display = resolve_display();
    if (!display) return failed(display.error());
    if (auto r = injector_->move(m.x, m.y, *display); !r) failed(r.error());
  }
  void handle(cmd::Button& b) {
    ++n_.botoes;
    auto display = resolve_display();
    if (!display) return failed(display.error());
    if (auto r = injector_->move(b.x, b.y, *display); !r) return failed(r.error());
    if (auto r = injector_->button(b.button, b.down); !r) failed(r.error());
  }
  void handle(cmd::Wheel& w) {
    ++n_.rodas;
    if (auto r = injector_->wheel(w.dx, w.dy); !r) failed(r.error());
  }
  void handle(cmd::Key& k) {
    ++n_.teclas;
    if (auto r = injector_->key(k.code, k.down); !r) failed(r.error());
  }
  void handle(cmd::SelectDisplay& s) { pointer_display_ = s.display; }
  void handle(cmd::Suspend&) {
    if (auto r = injector_->release_all(); !r)
      logger().warn("release_all falhou ao suspender a entrada erro={}", r.error().message());
  }
  void handle(cmd::End&) {}

  ondix::Result<DisplayId, InputError> resolve_display() {
    if (pointer_display_) return *pointer_display_;
    if (deps_.list_displays) {
      auto displays = deps_.list_displays();
      if (displays) {
        for (const auto& d : *displays) {
          if (d.primary) {
            pointer_display_ = d.id;
            return d.id;
          }
        }
      }
    }
    return ondix::err(InputError::os("monitor principal não encontrado"));
  }

  void failed(const InputError& e) {
    ++n_.erros;
    if (e.kind == InputError::Kind::UnmappedKey) {
      logger().debug("tecla sem mapeamento ignorada erro={}", e.message());
      return;
    }
    // Logged for the first error and then every hundredth, so a broken display cannot flood
    // the log at the pointer's rate.
    if (n_.erros == 1 || n_.erros % 100 == 0)
      logger().warn("falha ao injetar entrada erro={} erros={}", e.message(), n_.erros);
  }

  std::unique_ptr<InputInjector> injector_;
  std::optional<DisplayId> pointer_display_;
  InputThreadDeps deps_;
  std::shared_ptr<detail::CommandChannel> channel_;
  std::optional<InputCommand> held_back_;
  Counters n_;
};

void remove_entry(std::uint64_t id) {
  std::lock_guard lock(registry().mutex);
  std::erase_if(registry().entries, [id](const InputThreadEntry& e) { return e.id == id; });
}

}  // namespace

InputHandle::InputHandle(std::shared_ptr<detail::CommandChannel> channel, std::uint64_t id)
    : channel_(std::move(channel)), id_(id) {
  channel_->add_sender();
}

InputHandle::InputHandle(InputHandle&& other) noexcept
    : channel_(std::move(other.channel_)), id_(other.id_) {}

InputHandle& InputHandle::operator=(InputHandle&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
    id_ = other.id_;
  }
  return *this;
}

InputHandle::~InputHandle() { close(); }

void InputHandle::close() {
  if (!channel_) return;
  channel_->send(cmd::End{});  // a finished thread is fine
  logger().debug("entrada encerrada id={}", id_);
  channel_->drop_sender();
  channel_.reset();
}

InputThreadDeps default_input_thread_deps() {
  InputThreadDeps deps;
  deps.make_injector = [] { return create_input_injector(); };
  deps.list_displays = []() -> ondix::Result<std::vector<capture::Display>, capture::CaptureError> {
    auto capture = capture::create_screen_capture();
    if (!capture) return ondix::err(capture.error());
    return (*capture)->list_displays();
  };
  return deps;
}

ondix::Result<InputHandle, InputError> start_input_thread(std::optional<DisplayId> initial_display,
                                                          InputThreadDeps deps) {
  auto injector = deps.make_injector();
  if (!injector) return ondix::err(injector.error());
  auto channel = std::make_shared<detail::CommandChannel>();
  auto confirmation = std::make_shared<ReleaseConfirmation>();
  const std::uint64_t id = g_next_id.fetch_add(1);
  InputHandle handle(channel, id);
  {
    std::lock_guard lock(registry().mutex);
    registry().entries.push_back({std::make_shared<Sender>(channel), id, confirmation});
  }
  try {
    std::thread([loop = std::make_shared<InputLoop>(std::move(*injector), initial_display,
                                                    std::move(deps), channel),
                 id, confirmation] {
      pthread_setname_np(pthread_self(), "ondix-entrada");
      loop->run();
      remove_entry(id);
      {
        std::lock_guard lock(confirmation->mutex);
        confirmation->done = true;
      }
      confirmation->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    remove_entry(id);
    return ondix::err(InputError::os(std::string("pthread_create: ") + e.what()));
  }
  logger().info("injeção de entrada pronta id={}", id);
  return handle;
}

void send_input_command(const InputHandle& handle, InputCommand command) {
  const auto r = handle.channel_ ? handle.channel_->send(std::move(command))
                                 : detail::SendResult{detail::Sent::Gone};
  // Once per episode: a flood must not flood the log too (the total is in the end's summary).
  if (r.sent == detail::Sent::Gone) {
    logger().debug("thread de entrada já encerrada");
  } else if (r.sent == detail::Sent::FirstDrop) {
    logger().warn("fila de entrada cheia; comandos do controlador descartados id={} capacidade={}",
                  handle.id_, kInputQueueCapacity);
  } else if (r.sent == detail::Sent::EpisodeOver) {
    logger().warn("fila de entrada voltou a aceitar comandos id={} descartados={}", handle.id_,
                  r.episode_dropped);
  }
}

void send_pointer_position(const InputHandle& handle, std::uint16_t x, std::uint16_t y) {
  send_input_command(handle, cmd::Move{x / 65535.0f, y / 65535.0f});
}

void stop_input_thread() {
  std::vector<InputThreadEntry> entries;
  {
    std::lock_guard lock(registry().mutex);
    entries.swap(registry().entries);
  }
  if (entries.empty()) return;
  for (const auto& e : entries) e.sender->send(cmd::End{});
  const auto deadline = std::chrono::steady_clock::now() + kExitDeadline;
  for (const auto& e : entries) {
    std::unique_lock lock(e.confirmation->mutex);
    if (!e.confirmation->cv.wait_until(lock, deadline, [&] { return e.confirmation->done; }))
      logger().warn("thread de entrada não confirmou o release_all ao sair");
  }
  logger().info("entrada solta ao sair threads={}", entries.size());
}

}  // namespace ondix::input
