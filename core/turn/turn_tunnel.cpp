// The tunnels' machinery. The only translation unit of this library that includes Asio's
// sockets and TLS.
#include "core/turn/turn_tunnel.h"

#include "core/base/log.h"
#include "core/signaling/tls_context.h"
#include "core/turn/own_socket.h"
#include "core/turn/turn_frame.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace ondix::turn {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using error_code = boost::system::error_code;
template <class T>
using Task = asio::awaitable<T>;
// An awaited operation yields its error code as the first tuple element instead of throwing, so
// the code can look at its own state flags before judging the error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kConnectTimedOut = "conexão TCP com o TURN";
constexpr std::string_view kHandshakeTimedOut = "handshake TLS com o TURN";
constexpr std::string_view kServerClosed = "servidor TURN fechou a conexão";
// Large enough for any datagram; UDP over IPv4 carries at most 65507 bytes.
constexpr std::size_t kDatagramBuffer = 65536;
constexpr std::size_t kReadChunk = 16384;

spdlog::logger& logger() {
  static auto& l = log::get("ondix_core::host::turn_tunnel");
  return l;
}

// Counts the live tunnel and stream objects of one `start_turn_tunnels` call, so that a stop
// can be waited for: each object holds an `Alive` as its first member, released only after its
// sockets are closed.
struct Liveness {
  std::mutex m;
  std::condition_variable cv;
  int live = 0;
};
class Alive {
 public:
  explicit Alive(std::shared_ptr<Liveness> l) : l_(std::move(l)) {
    std::lock_guard lock(l_->m);
    ++l_->live;
  }
  ~Alive() {
    std::lock_guard lock(l_->m);
    // Notified under the lock, and `l_` is released after this body, so the condition variable
    // outlives the call.
    if (--l_->live == 0) l_->cv.notify_all();
  }
  Alive(const Alive&) = delete;
  Alive& operator=(const Alive&) = delete;

 private:
  // Owned here too, since the holder's `Shared` is destroyed before its `Alive`.
  std::shared_ptr<Liveness> l_;
};

struct Target {
  std::string host;
  std::uint16_t port = 0;
  TunnelTransport transport = TunnelTransport::Tcp;
  std::string display() const {
    // An IPv6 literal gets brackets to keep its colons apart from the port: `::1` and 3478 give
    // `[::1]:3478`.
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port) +
           (transport == TunnelTransport::Tls ? " (tls)" : " (tcp)");
  }
};

// Atomic because the tunnel's strand writes them while `info` may read them from another thread.
struct Stats {
  std::atomic<std::uint64_t> streams{0}, foreign{0}, malformed{0}, overflow{0};
};

// Read-only after start, shared by every tunnel of one call.
struct Shared {
  TunnelOptions options;
  signaling::TlsConfigPtr tls;  // null when no URL needs TLS
  std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();
};

class Tunnel;

// One TCP or TLS connection of a tunnel. Lives on the tunnel's strand.
class StreamLink {
 public:
  virtual ~StreamLink() = default;
  // Queues one datagram for the server; false when the queue is full (the datagram is dropped).
  virtual bool push(std::span<const std::uint8_t> datagram, OutgoingFrame frame) = 0;
  // Ends the stream at once; its end is not reported as an error.
  virtual void close() = 0;
  virtual bool ended() const = 0;
};

// The local end of one tunnel: a loopback UDP socket, the one peer it accepts, and the stream to
// the server, opened by the first valid datagram. After `open`, its mutable state belongs to the
// strand. It owns its stream, while the stream refers back weakly, so the two do not keep each
// other alive.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(asio::any_io_executor strand, std::size_t index, Target target,
         std::shared_ptr<const Shared> shared)
      : alive_(shared->liveness),
        strand_(strand),
        index_(index),
        target_(std::move(target)),
        shared_(std::move(shared)),
        udp_(strand) {}

  // Runs before the tunnel is shared with any coroutine. Each step is skipped after a failure, so
  // the first error is the one returned.
  error_code open() {
    error_code ec;
    udp_.open(udp::v4(), ec);
    // Port 0 lets the system choose; binding to loopback keeps other machines from reaching the
    // tunnel.
    if (!ec) udp_.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    // Answers to the peer are written synchronously and dropped when the socket cannot take them.
    if (!ec) udp_.non_blocking(true, ec);
    // Kept in a member so that the port can still be told once the socket is closed.
    if (!ec) port_ = udp_.local_endpoint(ec).port();
    return ec;
  }
  std::uint16_t port() const { return port_; }
  const Target& target() const { return target_; }
  const asio::any_io_executor& strand() const { return strand_; }
  std::size_t index() const { return index_; }
  const std::shared_ptr<const Shared>& shared() const { return shared_; }
  const std::shared_ptr<Stats>& stats() const { return stats_; }

  static Task<void> receive_loop(std::shared_ptr<Tunnel> self);

  // On the strand: one message from the server, handed to the peer as a UDP datagram.
  void deliver(std::span<const std::uint8_t> frame) {
    if (!peer_ || !udp_.is_open()) return;
    error_code ignored;
    // A full socket buffer or a vanished peer loses this datagram only, as UDP permits; the stream
    // goes on.
    udp_.send_to(asio::buffer(frame.data(), frame.size()), *peer_, 0, ignored);
  }
  // On the strand: the stream ended; the next datagram opens a new one.
  void stream_ended(const StreamLink* link) {
    // The comparison keeps the end of an earlier stream from dropping its successor. Resetting
    // here does not destroy the session mid-call, because its `run` coroutine still holds it.
    if (stream_.get() == link) stream_.reset();
  }
  // On the strand.
  void stop() {
    // Set before the socket closes: the pending receive then resumes, sees the flag and leaves the
    // loop, giving up its reference to the tunnel.
    stopped_ = true;
    error_code ignored;
    udp_.close(ignored);
    if (stream_) stream_->close();
    stream_.reset();
  }

 private:
  void forward(std::span<const std::uint8_t> datagram);

  Alive alive_;  // first: released last
  asio::any_io_executor strand_;
  std::size_t index_;
  Target target_;
  std::shared_ptr<const Shared> shared_;
  udp::socket udp_;
  std::uint16_t port_ = 0;
  // Empty until the first datagram from a socket of this process; from then on it stays the same
  // for the tunnel's life.
  std::optional<udp::endpoint> peer_;
  std::shared_ptr<StreamLink> stream_;
  // Shared with the `TurnTunnels` object, which can report the counters after the tunnel is gone.
  std::shared_ptr<Stats> stats_ = std::make_shared<Stats>();
  bool stopped_ = false;
  bool foreign_logged_ = false;
};

std::shared_ptr<StreamLink> open_stream(const std::shared_ptr<Tunnel>& tunnel);

// The stream side of a tunnel, over plain TCP or TLS as chosen at compile time. `run` connects,
// starts the writer and reads until the end; `push` fills the queue from the tunnel's side.
// Closing the socket is the common way to stop: pending operations complete, see `closing_`, and
// the coroutines return.
template <bool kTls>
class StreamSession final : public StreamLink,
                            public std::enable_shared_from_this<StreamSession<kTls>> {
  using Stream = std::conditional_t<kTls, asio::ssl::stream<tcp::socket>, tcp::socket>;

 public:
  explicit StreamSession(const std::shared_ptr<Tunnel>& tunnel)
      : alive_(tunnel->shared()->liveness),
        tunnel_(tunnel),
        shared_(tunnel->shared()),
        index_(tunnel->index()),
        target_(tunnel->target()),
        stream_(make_stream(tunnel->strand(), *shared_)),
        resolver_(tunnel->strand()),
        deadline_(tunnel->strand()),
        wake_(tunnel->strand()) {}

  // The `self` parameter lives in the coroutine frame and keeps the session alive until `finish`
  // has run, even when the tunnel has let go of it.
  static Task<void> run(std::shared_ptr<StreamSession> self) {
    std::string error = co_await self->connect();
    // An empty error has two meanings: connected, or closed on purpose while connecting.
    // `closing_` tells them apart.
    if (error.empty() && !self->closing_) {
      logger().debug("{} servidor={}", kTls ? "túnel TURN/TLS aberto" : "túnel TURN/TCP aberto",
                     self->target_.display());
      self->connected_ = true;
      // The writer starts once the connection is ready. Datagrams pushed earlier wait in `out_`,
      // so the one that opened the stream is not lost while it connects.
      asio::co_spawn(self->strand(), write_loop(self), asio::detached);
      error = co_await self->read_loop();
    }
    self->finish(std::move(error));
  }

  bool push(std::span<const std::uint8_t> datagram, OutgoingFrame frame) override {
    // Returning true keeps this datagram out of the overflow count, though it is not queued.
    if (closing_) return true;  // a new stream takes the next datagram
    // The limits apply to what waits in `out_`; a batch the writer has already taken is not
    // counted.
    if (queued_ >= TurnTunnels::kMaxQueuedDatagrams ||
        out_.size() + frame.size + frame.padding > TurnTunnels::kMaxQueuedBytes) {
      if (!overflow_logged_) {
        logger().warn("fila do túnel TURN cheia; datagramas descartados servidor={}",
                      target_.display());
        overflow_logged_ = true;
      }
      return false;
    }
    // Takes the message without padding the datagram may carry, then adds fresh zeros: 5 bytes of
    // channel data give 9 bytes here and 3 below, whether or not it arrived padded.
    out_.insert(out_.end(), datagram.begin(),
                datagram.begin() + static_cast<std::ptrdiff_t>(frame.size));
    out_.resize(out_.size() + frame.padding, 0);
    ++queued_;
    // Ends the writer's wait. If the writer is busy this does nothing, and it finds the bytes when
    // it next looks at `out_`.
    wake_.cancel();
    return true;
  }

  void close() override {
    // Set before aborting, so that `finish` reports a requested end without an error.
    stopped_ = true;
    abort_io();
  }
  bool ended() const override { return ended_; }

 private:
  static Stream make_stream(const asio::any_io_executor& ex, const Shared& shared) {
    // A TLS session needs `shared.tls`; `start_turn_tunnels` has built it by the time a tunnel
    // with a TLS target exists.
    if constexpr (kTls)
      return Stream(ex, shared.tls->context);
    else
      return Stream(ex);
  }
  // The TCP socket itself, which for TLS lies under the encryption layer; connecting, socket
  // options and closing act on it.
  tcp::socket& lowest() {
    if constexpr (kTls)
      return stream_.next_layer();
    else
      return stream_;
  }
  asio::any_io_executor strand() { return deadline_.get_executor(); }

  // Closing the socket ends every pending operation of the stream.
  void abort_io() {
    // Set first, so operations that complete because of the calls below are recognised as ended on
    // purpose. Repeating the whole sequence is harmless, and `finish` does so after an earlier
    // abort.
    closing_ = true;
    error_code ignored;
    resolver_.cancel();
    lowest().close(ignored);
    deadline_.cancel();
    wake_.cancel();
  }

  void arm_deadline(std::chrono::milliseconds limit) {
    // Cancelling a timer cannot recall a handler already queued as expired. Each deadline
    // therefore remembers its number: if the connection deadline was 1 and the handshake has made
    // it 2, a late handler for 1 does nothing.
    const unsigned phase = ++phase_;
    deadline_.expires_after(limit);
    // A weak pointer, so a pending timer does not prolong the session's life.
    deadline_.async_wait([weak = this->weak_from_this(), phase](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->phase_ != phase) return;
      self->timed_out_ = true;
      self->abort_io();
    });
  }

  Task<std::string> connect() {
    // One limit covers name resolution and the TCP connection together; the TLS handshake gets its
    // own below.
    arm_deadline(shared_->options.connect_timeout);
    const std::string service = std::to_string(target_.port);
    auto [rec, results] = co_await resolver_.async_resolve(target_.host, service, kTuple);
    // Tested before `closing_`, here and after the later waits: a timeout sets both flags, and the
    // other order would turn it into a silent end.
    if (timed_out_) co_return std::string(kConnectTimedOut);
    if (closing_) co_return std::string();
    if (rec) co_return rec.message();
    // Tries the resolved addresses in turn until one accepts.
    auto [cec, endpoint] = co_await asio::async_connect(lowest(), results, kTuple);
    if (timed_out_) co_return std::string(kConnectTimedOut);
    if (closing_) co_return std::string();
    if (cec) co_return cec.message();
    error_code ec;
    // Turns off Nagle's algorithm, so small messages are not held back until earlier data is
    // acknowledged.
    lowest().set_option(tcp::no_delay(true), ec);
    if (ec) co_return ec.message();
    if constexpr (kTls) {
      arm_deadline(shared_->options.handshake_timeout);
      // Server name indication carries DNS names only; the certificate is checked against the
      // host either way.
      if (!is_ip_literal(target_.host) &&
          !SSL_set_tlsext_host_name(stream_.native_handle(), target_.host.c_str()))
        co_return std::string("falha ao configurar o nome do servidor (SNI)");
      // Installed before the handshake, because that is when the certificate is verified.
      stream_.set_verify_callback(asio::ssl::host_name_verification(target_.host));
      auto [hec] = co_await stream_.async_handshake(asio::ssl::stream_base::client, kTuple);
      if (timed_out_) co_return std::string(kHandshakeTimedOut);
      if (closing_) co_return std::string();
      if (hec) co_return hec.message();
    }
    // Retires the last deadline: moving the number on disarms an expiry already queued, and the
    // cancel ends one still waiting. No time limit applies to the open stream.
    ++phase_;
    deadline_.cancel();
    co_return std::string();
  }

  Task<std::string> read_loop() {
    for (;;) {
      // May move or enlarge the buffer, which is fine here since the frames of the previous round
      // have all been delivered. From the initial 8192 bytes the first call grows it to 16384.
      auto room = frames_.prepare(kReadChunk);
      auto [ec, n] =
          co_await stream_.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
      // The stream's own closing also appears as a read error, so the flag is looked at first.
      if (closing_) co_return std::string();
      // A TLS peer that drops the connection without a closing alert gives `stream_truncated`; it
      // is reported like an ordinary end.
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        co_return std::string(kServerClosed);
      if (ec) co_return ec.message();
      frames_.commit(n);
      // One read may hold several messages or part of one, so the buffer is drained before reading
      // again.
      for (;;) {
        auto next = frames_.next();
        if (next.status == TurnFrameReader::Status::NeedMore) break;
        if (next.status == TurnFrameReader::Status::TooLarge) co_return std::string(kFrameTooLarge);
        if (next.status == TurnFrameReader::Status::Invalid) co_return std::string(kFrameInvalid);
        // Locked for one delivery at a time, so a session waiting for data does not keep its
        // tunnel alive.
        auto tunnel = tunnel_.lock();
        if (!tunnel) co_return std::string();
        tunnel->deliver(next.frame);
      }
    }
  }

  // Writes what is queued, every datagram queued meanwhile in one write.
  static Task<void> write_loop(std::shared_ptr<StreamSession> self) {
    // Holds the batch being written. It must stay untouched until the write completes, so `push`
    // appends to `out_` instead; swapping the two also reuses their storage.
    std::vector<std::uint8_t> sending;
    while (!self->closing_) {
      if (self->out_.empty()) {
        // An expiry that is not reached in practice: the wait ends by cancellation, from `push` or
        // `abort_io`. No wakeup is lost between the empty test and the wait, because both sides
        // run on the strand.
        self->wake_.expires_at(asio::steady_timer::time_point::max());
        (void)co_await self->wake_.async_wait(kTuple);
        continue;
      }
      sending.clear();
      sending.swap(self->out_);
      self->queued_ = 0;
      auto [ec, n] = co_await asio::async_write(self->stream_, asio::buffer(sending), kTuple);
      // Stores the reason before closing the socket. The reader then wakes with `closing_` set and
      // returns an empty error, and `finish` uses the stored one.
      if (ec && !self->closing_) {
        self->write_error_ = ec.message();
        self->abort_io();
      }
    }
  }

  void finish(std::string error) {
    if (ended_) return;
    // A write error replaces the reader's result, and a requested stop clears both.
    if (!write_error_.empty()) error = write_error_;
    if (stopped_) error.clear();
    ended_ = true;
    // Also wakes the writer, which holds its own reference to the session and must return before
    // it can be destroyed.
    abort_io();
    out_.clear();
    if (error.empty())
      logger().debug("túnel TURN encerrado servidor={}", target_.display());
    else
      logger().warn("túnel TURN caiu servidor={} erro={}", target_.display(), error);
    // Called on the strand for each stream that ends, with an empty error when it was closed on
    // purpose.
    if (shared_->options.on_stream_end) shared_->options.on_stream_end(index_, error);
    if (auto tunnel = tunnel_.lock()) tunnel->stream_ended(this);
  }

  Alive alive_;  // first: released last
  std::weak_ptr<Tunnel> tunnel_;
  std::shared_ptr<const Shared> shared_;
  std::size_t index_;
  Target target_;
  Stream stream_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  asio::steady_timer wake_;  // the writer waits on it; cancelled when there is something to write
  TurnFrameReader frames_;
  std::vector<std::uint8_t> out_;  // framed datagrams waiting for the writer
  std::size_t queued_ = 0;         // datagrams in `out_`
  std::string write_error_;
  unsigned phase_ = 0;  // which deadline is armed
  bool connected_ = false;
  bool closing_ = false;
  bool stopped_ = false;
  bool timed_out_ = false;
  bool ended_ = false;
  bool overflow_logged_ = false;
};

std::shared_ptr<StreamLink> open_stream(const std::shared_ptr<Tunnel>& tunnel) {
  // Counts attempts: a stream that fails to connect is included.
  tunnel->stats()->streams++;
  if (tunnel->target().transport == TunnelTransport::Tls) {
    auto s = std::make_shared<StreamSession<true>>(tunnel);
    asio::co_spawn(tunnel->strand(), StreamSession<true>::run(s), asio::detached);
    return s;
  }
  auto s = std::make_shared<StreamSession<false>>(tunnel);
  asio::co_spawn(tunnel->strand(), StreamSession<false>::run(s), asio::detached);
  return s;
}

void Tunnel::forward(std::span<const std::uint8_t> datagram) {
  // Checked before the stream is looked at, so a malformed datagram neither opens a connection nor
  // reaches the queue.
  auto frame = outgoing_frame(datagram);
  if (!frame) {
    stats_->malformed++;
    return;
  }
  if (!stream_ || stream_->ended()) stream_ = open_stream(shared_from_this());
  if (!stream_->push(datagram, *frame)) stats_->overflow++;
}

// Holds the tunnel through `self` until the socket is closed, so a started tunnel lives until
// `stop` runs on its strand.
Task<void> Tunnel::receive_loop(std::shared_ptr<Tunnel> self) {
  std::vector<std::uint8_t> buffer(kDatagramBuffer);
  while (!self->stopped_) {
    udp::endpoint from;
    auto [ec, n] = co_await self->udp_.async_receive_from(asio::buffer(buffer), from, kTuple);
    if (self->stopped_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
      break;
    // Other errors (an ICMP error of an earlier send) concern one datagram only.
    if (ec) continue;
    // Only a socket of this process (the WebRTC stack's) may become the peer: another local
    // process that reaches the port first is a foreigner like any later one.
    if (!self->peer_ && from.address().is_v4() &&
        own_udp_address(from.address().to_v4().to_uint(), from.port()))
      self->peer_ = from;
    // Address and port must both match, so once a peer is chosen even another socket of this
    // process is foreign.
    if (!self->peer_ || from != *self->peer_) {
      self->stats_->foreign++;
      // Warned about once per tunnel, so a flood does not fill the log; the counter still records
      // each one.
      if (!self->foreign_logged_) {
        logger().warn("datagrama de outra origem descartado pelo túnel TURN servidor={}",
                      self->target_.display());
        self->foreign_logged_ = true;
      }
      continue;
    }
    // `push` copies the bytes before returning, so the buffer is free for the next receive.
    self->forward({buffer.data(), n});
  }
}

// The handle given to the caller. Ports, counters and names are copied out in `add` at matching
// positions, so they can be queried after `stop` has released the tunnels.
class TurnTunnelsImpl final : public TurnTunnels {
 public:
  explicit TurnTunnelsImpl(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  // Requests the stop without waiting for it; `wait_stopped` is the way to wait.
  ~TurnTunnelsImpl() override { stop(); }

  void add(std::shared_ptr<Tunnel> tunnel) {
    ports_.push_back(tunnel->port());
    stats_.push_back(tunnel->stats());
    targets_.push_back(tunnel->target().display());
    tunnels_.push_back(std::move(tunnel));
  }
  void start() {
    for (auto& t : tunnels_) asio::co_spawn(t->strand(), Tunnel::receive_loop(t), asio::detached);
  }

  void stop() override {
    std::lock_guard lock(m_);
    // Posted because a tunnel's state belongs to its strand. The copy of `t` keeps the tunnel
    // alive until the handler has run. A second call finds the list empty and does nothing.
    for (auto& t : tunnels_) asio::post(t->strand(), [t] { t->stop(); });
    tunnels_.clear();
  }
  // Waits for the objects to be destroyed, after a `stop`. Some thread must be running the
  // executor meanwhile: blocking its only thread here would use up the whole bound and return
  // false.
  bool wait_stopped(std::chrono::milliseconds bound) override {
    auto& l = *shared_->liveness;
    std::unique_lock lock(l.m);
    return l.cv.wait_for(lock, bound, [&] { return l.live == 0; });
  }
  std::size_t size() const override { return ports_.size(); }
  TunnelInfo info(std::size_t i) const override {
    TunnelInfo out;
    out.local_port = ports_.at(i);
    out.target = targets_.at(i);
    // An index out of range throws at the `at` calls. Each counter is read on its own, so together
    // they are not one instant's snapshot.
    const Stats& s = *stats_.at(i);
    out.streams_opened = s.streams;
    out.foreign_dropped = s.foreign;
    out.malformed_dropped = s.malformed;
    out.overflow_dropped = s.overflow;
    return out;
  }

 private:
  std::shared_ptr<const Shared> shared_;
  mutable std::mutex m_;
  std::vector<std::shared_ptr<Tunnel>> tunnels_;
  std::vector<std::uint16_t> ports_;
  std::vector<std::shared_ptr<Stats>> stats_;
  std::vector<std::string> targets_;
};

std::string openssl_error_text() {
  char text[256] = "erro desconhecido";
  // Reports the oldest error of this thread's OpenSSL queue and then empties it, so leftovers are
  // not blamed on a later call. With an empty queue the default text stands.
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// Adds the caller's extra root certificates to the store of the client configuration; one bad
// certificate fails the whole call.
Result<signaling::TlsConfigPtr, std::string> tls_config(const TunnelOptions& options) {
  auto built = signaling::build_tls_client_config();
  if (!built) return err(built.error());
  X509_STORE* store = SSL_CTX_get_cert_store(built.value()->context.native_handle());
  for (const auto& der : options.extra_roots) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    // d2i_X509 moves `p` past what it parsed, so this also refuses a certificate followed by extra
    // bytes.
    if (!cert || p != der.data() + der.size()) return err(openssl_error_text());
    // The store takes its own reference; the local one is released at the end of the iteration.
    if (X509_STORE_add_cert(store, cert.get()) != 1) return err(openssl_error_text());
  }
  return built.value();
}

}  // namespace

// `detail` is the offending URL for an invalid URL, and the text of the underlying error for the
// other two kinds.
std::string TurnTunnelError::text() const {
  switch (kind) {
    case Kind::InvalidIceUrl:
      return "URL de servidor ICE inválida: " + detail;
    case Kind::TurnTls:
      return "configuração TLS do TURN: " + detail;
    case Kind::Io:
      return "E/S: " + detail;
  }
  return detail;
}

// Works in two passes: the first validates and parses, the second opens one tunnel per tunnelled
// URL and puts its loopback address in that URL's place. Servers, URLs and their order are
// otherwise kept, and the credentials stay with them because the tunnel relays TURN messages
// without answering them itself.
Result<TunnelStart, TurnTunnelError> start_turn_tunnels(
    asio::any_io_executor executor, const std::vector<signaling::IceServer>& servers,
    TunnelOptions options) {
  using Kind = TurnTunnelError::Kind;
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  // Every URL is checked and the TLS configuration built before any socket opens.
  std::vector<std::vector<std::optional<IceUrl>>> parsed;
  std::size_t count = 0;
  for (const auto& server : servers) {
    auto& urls = parsed.emplace_back();
    for (const auto& text : server.urls) {
      auto url = parse_ice_url(text);
      if (!url) return err(TurnTunnelError{Kind::InvalidIceUrl, text});
      if (!url->tunnelled()) {
        // An empty entry marks a URL that passes through unchanged and keeps the positions aligned
        // with `servers` for the second pass.
        urls.emplace_back();
        continue;
      }
      // The limit is over all servers together: the 256th tunnelled URL is refused.
      if (++count > 255) return err(TurnTunnelError{Kind::InvalidIceUrl, text});
      if (url->tunnel_transport() == TunnelTransport::Tls) {
        if (!valid_tls_server_name(url->host))
          return err(TurnTunnelError{Kind::InvalidIceUrl, text});
        // Built at the first TLS URL and shared by the rest; without one, no TLS configuration is
        // made.
        if (!shared->tls) {
          auto tls = tls_config(shared->options);
          if (!tls) return err(TurnTunnelError{Kind::TurnTls, tls.error()});
          shared->tls = tls.value();
        }
      }
      urls.emplace_back(std::move(url.value()));
    }
  }

  auto tunnels = std::make_unique<TurnTunnelsImpl>(shared);
  TunnelStart out;
  for (std::size_t s = 0; s < servers.size(); ++s) {
    signaling::IceServer server{
        {}, servers[s].username.value_or(""), servers[s].credential.value_or("")};
    for (std::size_t u = 0; u < servers[s].urls.size(); ++u) {
      const auto& url = parsed[s][u];
      if (!url) {
        server.urls.push_back(servers[s].urls[u]);
        continue;
      }
      // Each tunnel gets its own strand, so its handlers do not overlap while different tunnels
      // may run in parallel. The current size is the index it will have after `add`.
      auto tunnel =
          std::make_shared<Tunnel>(asio::make_strand(executor), tunnels->size(),
                                   Target{url->host, url->port, *url->tunnel_transport()}, shared);
      // Returning here destroys `tunnels`, whose destructor stops those opened so far.
      if (auto ec = tunnel->open()) return err(TurnTunnelError{Kind::Io, ec.message()});
      const std::string local = "127.0.0.1:" + std::to_string(tunnel->port());
      logger().debug("TURN por túnel TCP/TLS servidor={} tls={} etiqueta={}", url->host_port(),
                     url->tunnel_transport() == TunnelTransport::Tls, local);
      // The local leg is plain UDP whatever the original URL asked for; TCP or TLS begins at the
      // tunnel.
      server.urls.push_back("turn:" + local + "?transport=udp");
      tunnels->add(std::move(tunnel));
    }
    out.ice_servers.push_back(std::move(server));
  }
  // Started once every socket is open, so a failure above leaves no receive loop behind. A
  // datagram that comes earlier waits in the socket.
  tunnels->start();
  out.webrtcbin = webrtcbin_ice(out.ice_servers);
  out.tunnels = std::move(tunnels);
  return out;
}

}  // namespace ondix::turn
