#include "core/turn/turn_tunnel.h"

#include "core/base/runtime.h"
#include "core/turn/coturn_fixture.h"
#include "core/turn/stun_test_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace ondix::turn {
namespace {

using signaling::IceServer;
using testing::Bytes;
using testing::Coturn;
using testing::TurnClient;
using testing::UdpPeer;

// The ends of a tunnel's streams, as `on_stream_end` reports them.
class StreamEnds {
 public:
  std::function<void(std::size_t, const std::string&)> callback() {
    return [this](std::size_t, const std::string& error) {
      std::lock_guard lock(m_);
      errors_.push_back(error);
      cv_.notify_all();
    };
  }
  std::optional<std::string> next(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, bound, [&] { return taken_ < errors_.size(); })) return std::nullopt;
    return errors_[taken_++];
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> errors_;
  std::size_t taken_ = 0;
};

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
std::size_t threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(TurnTunnelStart, RewritesOnlyUrlsThatNeedTcpOrTls) {
  rt::Runtime rt(1, 1);
  std::vector<IceServer> servers = {
      {{"stun:192.0.2.10", "turn:192.0.2.10:3478?transport=tcp", "turns:192.0.2.10",
        "turn:192.0.2.10?transport=udp"},
       "us er",
       "p@ss"},
      {{"TURN:Relay-A?TRANSPORT=TCP"}, std::nullopt, std::nullopt},
  };
  auto started = start_turn_tunnels(rt.executor(), servers);
  ASSERT_TRUE(started.ok()) << started.error().text();
  auto& t = *started->tunnels;
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.info(0).target, "192.0.2.10:3478 (tcp)");
  EXPECT_EQ(t.info(1).target, "192.0.2.10:5349 (tls)");
  EXPECT_EQ(t.info(2).target, "Relay-A:3478 (tcp)");
  auto local = [&](std::size_t i) { return "127.0.0.1:" + std::to_string(t.info(i).local_port); };
  EXPECT_NE(t.info(0).local_port, t.info(1).local_port);
  const auto& out = started->ice_servers;
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].urls,
            (std::vector<std::string>{"stun:192.0.2.10", "turn:" + local(0) + "?transport=udp",
                                      "turn:" + local(1) + "?transport=udp",
                                      "turn:192.0.2.10?transport=udp"}));
  EXPECT_EQ(out[0].username, "us er");
  EXPECT_EQ(out[1].urls, (std::vector<std::string>{"turn:" + local(2) + "?transport=udp"}));
  EXPECT_EQ(out[1].username, "");
  EXPECT_EQ(out[1].credential, "");
  EXPECT_EQ(started->webrtcbin.stun_server, "stun://192.0.2.10:3478");
  EXPECT_EQ(started->webrtcbin.turn_servers,
            (std::vector<std::string>{"turn://us%20er:p%40ss@" + local(0) + "?transport=udp",
                                      "turn://us%20er:p%40ss@" + local(1) + "?transport=udp",
                                      "turn://us%20er:p%40ss@192.0.2.10:3478?transport=udp",
                                      "turn://:@" + local(2) + "?transport=udp"}));
  t.stop();
  EXPECT_TRUE(t.wait_stopped(std::chrono::seconds(5)));
}

TEST(TurnTunnelStart, RefusesWhatCannotBeTunnelled) {
  rt::Runtime rt(1, 1);
  using Kind = TurnTunnelError::Kind;
  std::vector<std::string> many;
  for (int i = 0; i < 256; ++i) many.push_back("turn:h" + std::to_string(i) + "?transport=tcp");
  struct Case {
    std::vector<std::string> urls;
    std::vector<std::uint8_t> root;
    Kind kind;
    std::string detail;
  } cases[] = {
      {{"stun:ok", "turns:192.0.2.10?transport=udp"},
       {},
       Kind::InvalidIceUrl,
       "turns:192.0.2.10?transport=udp"},
      {{"turn:[::1?transport=tcp"}, {}, Kind::InvalidIceUrl, "turn:[::1?transport=tcp"},
      {{"turns:bad%name"}, {}, Kind::InvalidIceUrl, "turns:bad%name"},
      {many, {}, Kind::InvalidIceUrl, many.back()},
      {{"turns:relay.example"}, {0x30, 0x03, 0x01, 0x02, 0x03}, Kind::TurnTls, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    TunnelOptions options;
    if (!c.root.empty()) options.extra_roots.push_back(c.root);
    auto started = start_turn_tunnels(rt.executor(), {{c.urls, "u", "p"}}, options);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().kind, c.kind);
    const std::string expected = c.kind == Kind::InvalidIceUrl
                                     ? "URL de servidor ICE inválida: " + c.detail
                                     : "configuração TLS do TURN: ";
    EXPECT_TRUE(started.error().text().starts_with(expected)) << started.error().text();
  }
  // 255 tunnels are allowed.
  many.pop_back();
  auto started = start_turn_tunnels(rt.executor(), {{many, "u", "p"}});
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->tunnels->size(), 255u);
}

class TurnTunnelCoturn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { coturn_ = new Coturn(); }
  static void TearDownTestSuite() {
    delete coturn_;
    coturn_ = nullptr;
  }

  TunnelStart start(const std::string& url,
                    std::chrono::milliseconds handshake = std::chrono::seconds(10),
                    bool trust_ca = true) {
    TunnelOptions options;
    if (trust_ca) options.extra_roots.push_back(coturn_->ca_der());
    options.handshake_timeout = handshake;
    options.on_stream_end = ends_.callback();
    auto started =
        start_turn_tunnels(rt_.executor(), {{{url}, Coturn::kUser, Coturn::kPassword}}, options);
    if (!started) throw std::runtime_error(started.error().text());
    return std::move(started.value());
  }

  static Coturn* coturn_;
  // Declared before the runtime so that it outlives the runtime's threads: a stream that ends
  // while the test closes reports to it from one of them.
  StreamEnds ends_;
  rt::Runtime rt_{2, 1};
};
Coturn* TurnTunnelCoturn::coturn_ = nullptr;

TEST_F(TurnTunnelCoturn, RelaysThroughTcpAndTls) {
  const std::string urls[] = {
      "turn:127.0.0.1:" + std::to_string(coturn_->port()) + "?transport=tcp",
      "turns:localhost:" + std::to_string(coturn_->tls_port()),
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto started = start(url);
    UdpPeer stack;   // stands for the WebRTC stack's socket
    UdpPeer remote;  // the far peer, reached through the relay
    TurnClient client(stack, started.tunnels->info(0).local_port, Coturn::kUser, Coturn::kPassword);
    auto relayed = client.allocate();
    ASSERT_TRUE(relayed) << client.last_error;
    EXPECT_EQ(relayed->first, 0x7F000001u);
    ASSERT_TRUE(client.create_permission(0x7F000001, remote.port()));
    ASSERT_TRUE(client.channel_bind(0x4000, 0x7F000001, remote.port()));

    // Five bytes of ChannelData: padded to 12 on the stream, 9 again on the way back.
    const Bytes payload{1, 2, 3, 4, 5};
    stack.send_to(started.tunnels->info(0).local_port, testing::channel_data(0x4000, payload));
    std::uint16_t relay_port = 0;
    auto arrived = remote.receive(5000, &relay_port);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(*arrived, payload);
    EXPECT_EQ(relay_port, relayed->second);
    const Bytes answer{9, 8, 7, 6, 5};
    remote.send_to(relay_port, answer);
    auto back = stack.receive(5000);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, testing::channel_data(0x4000, answer));
    EXPECT_EQ(started.tunnels->info(0).streams_opened, 1u);
  }
}

TEST_F(TurnTunnelCoturn, RefusesCertificateForAnotherNameOrUntrusted) {
  struct Case {
    std::string url;
    bool trust_ca;
  } cases[] = {
      {"turns:127.0.0.1:" + std::to_string(coturn_->tls_port()),
       true},  // certificate names "localhost"
      {"turns:localhost:" + std::to_string(coturn_->tls_port()), false},  // system trust only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto started = start(c.url, std::chrono::seconds(10), c.trust_ca);
    UdpPeer stack;
    auto transaction = testing::random_transaction();
    stack.send_to(started.tunnels->info(0).local_port, testing::binding_request(transaction));
    auto error = ends_.next(std::chrono::seconds(10));
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("certificate verify failed"), std::string::npos) << *error;
    EXPECT_FALSE(stack.receive(0));
  }
}

TEST_F(TurnTunnelCoturn, SilentServerHitsTheHandshakeLimit) {
  // Accepted by the kernel's backlog, never answered.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  auto started =
      start("turns:localhost:" + std::to_string(ntohs(a.sin_port)), std::chrono::milliseconds(300));
  UdpPeer stack;
  stack.send_to(started.tunnels->info(0).local_port,
                testing::binding_request(testing::random_transaction()));
  auto error = ends_.next(std::chrono::seconds(10));
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "handshake TLS com o TURN");
  // The next datagram opens a new stream.
  stack.send_to(started.tunnels->info(0).local_port,
                testing::binding_request(testing::random_transaction()));
  ASSERT_TRUE(ends_.next(std::chrono::seconds(10)));
  EXPECT_EQ(started.tunnels->info(0).streams_opened, 2u);
  ::close(listener);
}

TEST_F(TurnTunnelCoturn, OnlyTheFirstLocalPeerSpeaksThroughTheTunnel) {
  auto started = start("turn:127.0.0.1:" + std::to_string(coturn_->port()) + "?transport=tcp");
  const auto port = started.tunnels->info(0).local_port;
  UdpPeer stack, intruder;
  auto first = testing::random_transaction();
  stack.send_to(port, testing::binding_request(first));
  auto answer = stack.receive(5000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(testing::parse_stun(*answer)->transaction, first);

  // Had the intruder's request gone through, its answer would reach the stack before this one:
  // the server answers a stream in order.
  auto injected = testing::random_transaction();
  intruder.send_to(port, testing::binding_request(injected));
  auto second = testing::random_transaction();
  stack.send_to(port, testing::binding_request(second));
  answer = stack.receive(5000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(testing::parse_stun(*answer)->transaction, second);
  EXPECT_FALSE(intruder.receive(0));
  EXPECT_EQ(started.tunnels->info(0).foreign_dropped, 1u);
}

TEST_F(TurnTunnelCoturn, AnotherProcessSpeakingFirstDoesNotTakeTheTunnel) {
  auto started = start("turn:127.0.0.1:" + std::to_string(coturn_->port()) + "?transport=tcp");
  const auto port = started.tunnels->info(0).local_port;
  // Another local process finds the port (the socket table is public) before the stack speaks.
  const Bytes injected = testing::binding_request(testing::random_transaction());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const bool sent = fd >= 0 && ::sendto(fd, injected.data(), injected.size(), 0,
                                          reinterpret_cast<sockaddr*>(&to),
                                          sizeof to) == static_cast<ssize_t>(injected.size());
    ::_exit(sent ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  UdpPeer stack;
  auto own = testing::random_transaction();
  stack.send_to(port, testing::binding_request(own));
  auto answer = stack.receive(5000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(testing::parse_stun(*answer)->transaction, own);
  EXPECT_EQ(started.tunnels->info(0).foreign_dropped, 1u);
}

TEST_F(TurnTunnelCoturn, StopLeavesNoSocketOrThreadBehind) {
  const std::string urls[] = {
      "turn:127.0.0.1:" + std::to_string(coturn_->port()) + "?transport=tcp",
      "turns:localhost:" + std::to_string(coturn_->tls_port()),
  };
  auto cycle = [&] {
    TunnelOptions options;
    options.extra_roots.push_back(coturn_->ca_der());
    auto started = start_turn_tunnels(
        rt_.executor(), {{{urls[0], urls[1]}, Coturn::kUser, Coturn::kPassword}}, options);
    ASSERT_TRUE(started.ok());
    UdpPeer stack;
    for (std::size_t i = 0; i < 2; ++i) {
      auto transaction = testing::random_transaction();
      stack.send_to(started->tunnels->info(i).local_port, testing::binding_request(transaction));
      ASSERT_TRUE(stack.receive(5000));  // the stream is up
    }
    started->tunnels->stop();
    EXPECT_TRUE(started->tunnels->wait_stopped(std::chrono::seconds(5)));
    started->tunnels.reset();
  };
  cycle();  // the runtime's own reactor and resolver thread start on first use
  const auto fds = open_fds();
  const auto tasks = threads();
  cycle();
  EXPECT_EQ(open_fds(), fds);
  EXPECT_EQ(threads(), tasks);
}

}  // namespace
}  // namespace ondix::turn
