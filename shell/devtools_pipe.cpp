/*
 * Runs one browser control connection over a local socket. Once start has set it up, connection
 * state is used on one strand, to which call, close and add_event_handler post their work. A
 * command gets an id and joins both the write queue and the waiting map; bytes read pass through
 * DevToolsReader to on_message, which pairs an answer with its command or hands an event to the
 * handlers. Pending operations share ownership of the pipe, so dropping the caller's pointer does
 * not end the connection.
 */
#include "shell/devtools_pipe.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>

#include "core/base/log.h"

namespace ondix::shell {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
spdlog::logger& devtools_pipe_log() { return log::get("ondix_viewer::shell"); }
constexpr std::size_t kReadChunk = 64 * 1024;
}  // namespace

// A message may span several calls, its start held in partial_, and one call may complete several.
// With max_ at 8, 5 bytes held plus a 4-byte piece make 9, so the message is dropped and skipping_
// lasts until its NUL; exactly 8 would be kept.
std::vector<Json> DevToolsReader::feed(std::string_view bytes) {
  std::vector<Json> out;
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    const auto piece = bytes.substr(0, end);
    if (!skipping_) {
      if (partial_.size() + piece.size() > max_) {
        partial_.clear();
        skipping_ = true;
      } else {
        partial_.append(piece);
      }
    }
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    // With exceptions off, malformed or empty text gives a discarded value, which the is_object
    // test turns away.
    Json message = Json::parse(partial_, nullptr, false);
    partial_.clear();
    if (message.is_object()) out.push_back(std::move(message));
  }
  return out;
}

struct DevToolsPipe::Impl {
  Impl(asio::any_io_executor ex, EventHandler handler)
      : strand(asio::make_strand(ex)), socket(strand) {
    if (handler) on_event.push_back(std::move(handler));
  }
  asio::strand<asio::any_io_executor> strand;
  asio::local::stream_protocol::socket socket;
  std::vector<EventHandler> on_event;
  DevToolsReader reader;
  std::array<char, kReadChunk> buffer{};
  std::deque<std::string> queue;
  bool writing = false;
  // Atomic because is_open reads it from any thread, outside the strand.
  std::atomic<bool> open{true};
  std::uint64_t next_id = 1;
  struct Waiting {
    std::string method;
    Reply reply;
  };
  std::map<std::uint64_t, Waiting> waiting;
};

DevToolsPipe::DevToolsPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DevToolsPipe::~DevToolsPipe() = default;

std::shared_ptr<DevToolsPipe> DevToolsPipe::start(asio::any_io_executor ex, int connection,
                                                  EventHandler on_event) {
  auto pipe = std::shared_ptr<DevToolsPipe>(
      new DevToolsPipe(std::make_unique<Impl>(ex, std::move(on_event))));
  error_code ec;
  pipe->impl_->socket.assign(asio::local::stream_protocol(), connection, ec);
  // start owns the descriptor even on failure, so it closes it. The caller still gets a pipe,
  // whose commands are answered as failed.
  if (ec) {
    ::close(connection);
    pipe->impl_->open = false;
    devtools_pipe_log().warn("conexão de controle do navegador recusada erro={}", ec.message());
    return pipe;
  }
  asio::post(pipe->impl_->strand, [pipe] { pipe->read_next(); });
  return pipe;
}

bool DevToolsPipe::is_open() const { return impl_->open.load(); }

void DevToolsPipe::add_event_handler(EventHandler on_event) {
  if (!on_event) return;
  // Posted even from a handler, so the list cannot grow while on_message is looping over it.
  asio::post(impl_->strand, [self = shared_from_this(), on_event = std::move(on_event)]() mutable {
    self->impl_->on_event.push_back(std::move(on_event));
  });
}

void DevToolsPipe::close() {
  asio::post(impl_->strand, [self = shared_from_this()] { self->fail("conexão encerrada"); });
}

void DevToolsPipe::call(std::string method, Json params, Reply reply, std::string session_id) {
  asio::post(impl_->strand,
             [self = shared_from_this(), method = std::move(method), params = std::move(params),
              reply = std::move(reply), session_id = std::move(session_id)]() mutable {
               auto& d = *self->impl_;
               if (!d.open.load()) {
                 if (reply) reply(DevToolsAnswer{false, {}, "conexão encerrada"});
                 return;
               }
               const auto id = d.next_id++;
               Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
               if (!session_id.empty()) message["sessionId"] = session_id;
               // Invalid UTF-8 is replaced instead of making dump throw, and a NUL inside a string
               // is escaped, so the terminator is the only raw one. Appending to a deque leaves
               // the string being written in place.
               d.queue.push_back(message.dump(-1, ' ', false, Json::error_handler_t::replace));
               d.queue.back().push_back('\0');
               d.waiting.emplace(id, Impl::Waiting{std::move(method), std::move(reply)});
               if (!d.writing) self->write_next();
             });
}

// Keeps one async_write in flight, since two could mix their bytes. The completion handler removes
// the front and comes back here until the queue is empty.
void DevToolsPipe::write_next() {
  auto& d = *impl_;
  if (d.queue.empty() || !d.open.load()) {
    d.writing = false;
    return;
  }
  d.writing = true;
  asio::async_write(
      d.socket, asio::buffer(d.queue.front()),
      asio::bind_executor(d.strand, [self = shared_from_this()](error_code ec, std::size_t) {
        auto& d = *self->impl_;
        if (ec) {
          d.writing = false;
          self->fail(ec.message());
          return;
        }
        d.queue.pop_front();
        self->write_next();
      }));
}

void DevToolsPipe::read_next() {
  auto& d = *impl_;
  if (!d.open.load()) return;
  d.socket.async_read_some(
      asio::buffer(d.buffer),
      asio::bind_executor(d.strand, [self = shared_from_this()](error_code ec, std::size_t n) {
        auto& d = *self->impl_;
        if (ec) {
          self->fail(ec == asio::error::eof ? std::string("o navegador encerrou a conexão")
                                            : ec.message());
          return;
        }
        // The whole chunk is handled before the next read, which reuses buffer.
        for (const auto& message : d.reader.feed({d.buffer.data(), n})) self->on_message(message);
        self->read_next();
      }));
}

void DevToolsPipe::on_message(const Json& message) {
  auto& d = *impl_;
  const auto id = message.find("id");
  if (id == message.end()) {
    if (!message.contains("method")) return;
    for (const auto& handler : d.on_event) handler(message);
    return;
  }
  if (!id->is_number_unsigned()) return;
  const auto it = d.waiting.find(id->get<std::uint64_t>());
  if (it == d.waiting.end()) return;
  // Taken out of the map before the reply runs, so a repeated answer with this id finds nothing.
  auto waiting = std::move(it->second);
  d.waiting.erase(it);
  DevToolsAnswer answer;
  const auto result = message.find("result");
  // An answer without an object result counts as failed, even when it carries no error text.
  if (result != message.end() && result->is_object()) {
    answer.ok = true;
    answer.result = *result;
  } else {
    const auto error = message.find("error");
    if (error != message.end() && error->is_object() && error->contains("message") &&
        (*error)["message"].is_string())
      answer.error = (*error)["message"].get<std::string>().substr(0, 300);
    else
      answer.error = "resposta sem resultado";
    devtools_pipe_log().debug("navegador recusou um comando metodo={} erro={}", waiting.method,
                              answer.error);
  }
  if (waiting.reply) waiting.reply(answer);
}

// May run again, for example from the read that close cancelled. Only the first run logs and
// closes the socket; later ones find waiting empty, so no reply is called twice.
void DevToolsPipe::fail(const std::string& why) {
  auto& d = *impl_;
  if (d.open.exchange(false)) {
    devtools_pipe_log().debug("conexão de controle do navegador encerrada motivo={}", why);
    error_code ignored;
    d.socket.close(ignored);
  }
  d.queue.clear();
  auto waiting = std::exchange(d.waiting, {});
  for (auto& [id, w] : waiting)
    if (w.reply) w.reply(DevToolsAnswer{false, {}, "conexão encerrada"});
}

}  // namespace ondix::shell
