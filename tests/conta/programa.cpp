/*
 * Starts the real program as a child process and talks to it from outside, as its browser would.
 * `Program` spawns it in an environment of its own; a reader thread gathers its output under a
 * mutex for `wait_line` to search, while launch addresses come in by a separate pipe that
 * `next_window` reads on the caller's thread. Such an address is what `Page` needs: it trades it
 * for a cookie over HTTP, then opens a WebSocket with that cookie. From then on an io thread
 * appends each frame to a list, and `invoke`, `events` and `wait_events` search that list.
 */
#include "tests/conta/programa.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>

extern char** environ;

namespace ondix::testing::conta {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

// -- the program
// ------------------------------------------------------------------------------------

Program::Program(const std::string& folder, const std::string& profile, const std::string& server) {
  fs::create_directories(folder + "/bin");
  // The stand-in browser writes each launch address the program sends it to a pipe that this side
  // reads.
  const std::string fifo = folder + "/janelas.fifo";
  // A second run over the same folder finds the old pipe there, and `mkfifo` fails on a path that
  // exists.
  fs::remove(fifo);
  if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
  // Opening for both reading and writing does not wait for a writer on Linux, and keeps one write
  // end open, so the pipe never reports end of file between two launches.
  windows_ = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  const std::string browser = folder + "/bin/chromium";
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before it is made executable and the program starts.
  std::ofstream(browser) << "#!/bin/sh\nexec node '" << ONDIX_NAVEGADOR_SUBSTITUTO << "' --urls '"
                         << fifo << "' -- \"$@\"\n";
  fs::permissions(browser, fs::perms::owner_all);
  const std::map<std::string, std::string> own = {
      {"NO_COLOR", "1"},
      {"SPDLOG_LEVEL", "info,ondix_viewer=debug,ondix_core::conta=debug"},
      {"PATH", folder + "/bin:" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
      {"XDG_DATA_HOME", folder + "/data"},
      {"XDG_CACHE_HOME", folder + "/cache"},
      {"XDG_CONFIG_HOME", folder + "/config"},
      {"XDG_STATE_HOME", folder + "/state"},
      {"ONDIX_PERFIL", profile},
      {"ONDIX_SERVIDOR", server},
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const auto name = kv.substr(0, kv.find('='));
    // Inherited copies of the names set above are dropped, so each has one value in the child.
    if (!own.count(name) && name != "DISPLAY") env.push_back(kv);
  }
  for (const auto& [k, v] : own) env.push_back(k + "=" + v);
  int fds[2];
  // Both ends close on exec; the child keeps just the copies made on 1 and 2, which `dup2` leaves
  // without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> argv{const_cast<char*>(ONDIX_VIEWER_BIN), nullptr};
  std::vector<char*> envp;
  // These pointers lead into the strings of `env`, which must stay unchanged until the spawn
  // returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawn(&pid_, ONDIX_VIEWER_BIN, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // With this write end left open, the reader would never see the end of the output and `closed_`
  // would stay false.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("o programa não iniciou");
  }
  out_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      // The read blocks without the lock, so waiters can search the output meanwhile.
      const auto n = read(out_, buf, sizeof buf);
      std::lock_guard lock(m_);
      if (n <= 0) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      output_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  });
}

Program::~Program() {
  // The reader returns only when the output ends, so the program is stopped before the join, and
  // the descriptor is closed after it.
  stop();
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) close(out_);
  if (windows_ >= 0) close(windows_);
  if (getenv("ONDIX_TESTE_VERBOSO")) fprintf(stderr, "%s", output_.c_str());
}

std::optional<std::string> Program::wait_line(const std::string& needle,
                                              std::chrono::milliseconds bound) {
  std::unique_lock lock(m_);
  std::optional<std::string> line;
  // The search starts at the beginning of the output, so a line already printed is found at once,
  // and the same needle gives the same first line again. A match counts only when its newline has
  // arrived: in "a\nfoo x\n", "foo" is at 2, the newlines at 1 and 7, and the result is the 5
  // characters from 2, "foo x". If the output closes first, the result is empty.
  cv_.wait_for(lock, bound, [&] {
    const auto at = output_.find(needle);
    if (at == std::string::npos) return closed_;
    const auto start = output_.rfind('\n', at);
    const auto end = output_.find('\n', at);
    if (end == std::string::npos) return closed_;
    line = output_.substr(start == std::string::npos ? 0 : start + 1,
                          end - (start == std::string::npos ? 0 : start + 1));
    return true;
  });
  return line;
}

std::optional<std::string> Program::next_window(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // One read may bring several addresses or part of one; the rest stays in `windows_text_` for
    // the next call. That text has no lock, so one thread at a time may call this.
    if (const auto nl = windows_text_.find('\n'); nl != std::string::npos) {
      std::string line = windows_text_.substr(0, nl);
      windows_text_.erase(0, nl + 1);
      return line;
    }
    // The time left is worked out anew each round, so partial lines do not extend the bound. It
    // must be above zero, as a negative timeout makes `poll` wait forever.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{windows_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    const auto n = read(windows_, buf, sizeof buf);
    if (n > 0) windows_text_.append(buf, static_cast<std::size_t>(n));
  }
}

int Program::stop() {
  // A process already reaped is not signalled again, since its number may belong to another by
  // then; a second call returns -1.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  pid_t done = 0;
  {
    std::unique_lock lock(m_);
    // The output closes when the program (and the stand-in browser, which follows it) ends.
    if (!cv_.wait_for(lock, 20s, [&] { return closed_; })) {
      lock.unlock();
      kill(pid_, SIGKILL);
    }
  }
  done = waitpid(pid_, &status, 0);
  pid_ = -1;
  if (done <= 0) return -1;
  // A death by signal is told as a shell does: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Program::output() const {
  std::lock_guard lock(m_);
  return output_;
}

// -- the page
// ---------------------------------------------------------------------------------------

struct Page::Impl {
  // Declared before `ws`, which is built on it and must be destroyed first. Once the thread runs,
  // `ws` and `buffer` belong to it, while `m` guards `frames`, `closed` and `next_id`.
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  std::thread thread;
  mutable std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> frames;
  bool closed = false;
  std::uint64_t next_id = 1;

  void read_more() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(m);
      if (ec) {
        closed = true;
        cv.notify_all();
        return;
      }
      frames.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      cv.notify_all();
      // One read is pending at a time, and it keeps `io.run()` from returning. Asio never calls
      // the handler from inside `async_read`, so starting it with `m` held does not lock twice.
      read_more();
    });
  }

  static std::string event_prefix(const std::string& name) {
    return "{\"event\":" + nlohmann::json(name).dump() + ",\"payload\":";
  }
};

Page::Page(const std::string& launch_url) : impl_(std::make_unique<Impl>()) {
  constexpr std::string_view kOrigin = "http://127.0.0.1:";
  if (!launch_url.starts_with(kOrigin))
    throw std::runtime_error("endereço de início: " + launch_url);
  const auto slash = launch_url.find('/', kOrigin.size());
  const std::string port = launch_url.substr(kOrigin.size(), slash - kOrigin.size());
  const std::string host = "127.0.0.1:" + port;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                         static_cast<unsigned short>(std::stoi(port)));
  std::string cookie;
  {
    beast::tcp_stream stream(impl_->io);
    stream.expires_after(kBound);
    stream.connect(ep);
    http::request<http::empty_body> req{http::verb::get, launch_url.substr(slash), 11};
    req.set(http::field::host, host);
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    const std::string set = std::string(res[http::field::set_cookie]);
    // Only the name and value go back to the server; attributes from the first semicolon on are
    // cut.
    cookie = set.substr(0, set.find(';'));
    if (cookie.empty()) throw std::runtime_error("sem o cookie da ponte");
  }
  impl_->ws.next_layer().expires_after(kBound);
  impl_->ws.next_layer().connect(ep);
  // This runs inside the handshake below, while the locals it refers to still exist.
  impl_->ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
    r.set(http::field::origin, std::string(kOrigin) + port);
    r.set(http::field::cookie, cookie);
  }));
  impl_->ws.handshake(host, "/ipc/ws?janela=main");
  // The deadline set before connecting would otherwise still apply to the asynchronous reads and
  // end a quiet connection.
  impl_->ws.next_layer().expires_never();
  // The first read comes before the thread, because `run()` returns at once when it has no work.
  impl_->read_more();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

Page::~Page() {
  // The socket is closed on the io thread, which owns it. The pending read then fails and is not
  // renewed, so `run()` returns and the join can finish.
  asio::post(impl_->io, [this] {
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
  });
  impl_->thread.join();
}

Page::Answer Page::invoke(const std::string& command, const nlohmann::json& args,
                          std::chrono::milliseconds bound) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(impl_->m);
    id = impl_->next_id++;
  }
  auto text = std::make_shared<std::string>(
      nlohmann::json{{"id", id}, {"cmd", command}, {"args", args}}.dump());
  std::promise<beast::error_code> written;
  asio::post(impl_->io, [&] {
    impl_->ws.async_write(asio::buffer(*text),
                          [&, text](beast::error_code ec, std::size_t) { written.set_value(ec); });
  });
  // The posted lambda refers to locals of this call, so the call must not leave before the write
  // has completed.
  if (written.get_future().get()) throw std::runtime_error("falha ao enviar " + command);
  // Answers are matched as raw text to keep the value exactly as written. In {"id":7,"ok":null}
  // the prefix takes 13 characters and the final brace is dropped, leaving "null". The comma after
  // the number keeps 1 from matching 12.
  const std::string ok_prefix = "{\"id\":" + std::to_string(id) + ",\"ok\":";
  std::unique_lock lock(impl_->m);
  std::optional<Answer> answer;
  impl_->cv.wait_for(lock, bound, [&] {
    // Frames are searched before `closed` is looked at, so an answer that came just before the
    // connection ended still counts.
    for (const auto& f : impl_->frames) {
      if (f.starts_with(ok_prefix)) {
        answer = Answer{true, f.substr(ok_prefix.size(), f.size() - ok_prefix.size() - 1)};
        return true;
      }
      if (!f.starts_with("{\"err\":")) continue;
      auto j = nlohmann::json::parse(f);
      if (j["id"] == id) {
        answer = Answer{false, j["err"].dump()};
        return true;
      }
    }
    return impl_->closed;
  });
  if (!answer) throw std::runtime_error("sem resposta a " + command);
  return *answer;
}

std::vector<std::string> Page::events(const std::string& name) const {
  const std::string prefix = Impl::event_prefix(name);
  std::lock_guard lock(impl_->m);
  std::vector<std::string> out;
  for (const auto& f : impl_->frames)
    if (f.starts_with(prefix)) out.push_back(f.substr(prefix.size(), f.size() - prefix.size() - 1));
  return out;
}

bool Page::wait_events(const std::string& name, std::size_t count,
                       std::chrono::milliseconds bound) {
  const std::string prefix = Impl::event_prefix(name);
  std::unique_lock lock(impl_->m);
  // The count covers the whole connection, including events from before this call: to wait for a
  // new one, ask for one more than `events` already returns.
  return impl_->cv.wait_for(lock, bound, [&] {
    std::size_t n = 0;
    for (const auto& f : impl_->frames) n += f.starts_with(prefix);
    return n >= count;
  });
}

}  // namespace ondix::testing::conta
