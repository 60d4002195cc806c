// ondix-enlace: an emulated network link between two network namespaces, one TUN device in each,
// forwarding every IP packet from one to the other through a LinkDirection per direction. A→B
// (the video's way) has the bottleneck; B→A the same delay, jitter and loss, no rate limit.
//
//   ondix-enlace --ns-a <file> --ns-b <file> [--dispositivo enl0] [--taxa-kbps N]
//                [--buffer-ms 80] [--atraso-ms N] [--variacao-ms N] [--perda FRACTION]
//                [--semente N] [--ponte-tcp PORT] [--relatorio-ms 250]
//
// --ns-a/--ns-b name the namespaces' files (/run/netns/<name>); each must already hold the TUN
// device (persistent, made with `ip tuntap add mode tun`), which this process attaches to.
// --ponte-tcp: connections to 127.0.0.1:PORT in B reach 127.0.0.1:PORT in A, beside the link
// (the service double listens on A's loopback only, and plain HTTP is taken only from loopback).
//
// Standard output: "pronto" once attached, then every --relatorio-ms one JSON line of what each
// direction saw in that interval ({"t": wall-clock ms, "ab": {...}, "ba": {...}}: offered packets
// and bytes, lost, dropped at the buffer, delivered), and at SIGTERM or SIGINT a last line with
// the totals ({"total": ...}) and a summary on standard error. Needs CAP_SYS_ADMIN and
// CAP_NET_ADMIN (setns, the TUN devices).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "link_direction.h"

namespace {

using ondix::tests::enlace::Clock;
using ondix::tests::enlace::DirectionCounts;
using ondix::tests::enlace::DirectionSettings;
using ondix::tests::enlace::LinkDirection;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ondix-enlace: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void enter_namespace(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("abrir " + file);
  if (::setns(fd, CLONE_NEWNET) != 0) fail("setns " + file);
  ::close(fd);
}

// Attaches to the TUN device `name` of the current network namespace.
int attach_tun(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("abrir /dev/net/tun");
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(req.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (::ioctl(fd, TUNSETIFF, &req) != 0) fail("TUNSETIFF " + name);
  return fd;
}

int loopback_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  return fd;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

struct Packet {
  Clock::time_point exit;
  std::vector<char> data;
};

// One direction: its model, the packets on their way, and where they come out.
struct Way {
  LinkDirection model;
  std::deque<Packet> in_flight;
  int from = -1, to = -1;
  DirectionCounts reported{};
};

// Reads every packet waiting on the way's source device into the model.
void take_in(Way& w) {
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(w.from, buf.data(), buf.size());
    if (n <= 0) return;
    const auto exit = w.model.offer(static_cast<std::size_t>(n), Clock::now());
    if (exit) w.in_flight.push_back({*exit, std::vector<char>(buf.data(), buf.data() + n)});
  }
}

void give_out(Way& w, Clock::time_point now) {
  while (!w.in_flight.empty() && w.in_flight.front().exit <= now) {
    const auto& p = w.in_flight.front().data;
    // A full device queue on the far side drops the packet, as a receiving host's would.
    if (::write(w.to, p.data(), p.size()) == static_cast<ssize_t>(p.size()))
      w.model.delivered(p.size());
    w.in_flight.pop_front();
  }
}

std::string counts_json(const DirectionCounts& now, const DirectionCounts& before) {
  char line[256];
  std::snprintf(line, sizeof line,
                "{\"pacotes\":%llu,\"bytes\":%llu,\"perdidos\":%llu,\"descartados\":%llu,"
                "\"entregues\":%llu,\"bytes_entregues\":%llu}",
                static_cast<unsigned long long>(now.offered_packets - before.offered_packets),
                static_cast<unsigned long long>(now.offered_bytes - before.offered_bytes),
                static_cast<unsigned long long>(now.lost_packets - before.lost_packets),
                static_cast<unsigned long long>(now.dropped_packets - before.dropped_packets),
                static_cast<unsigned long long>(now.delivered_packets - before.delivered_packets),
                static_cast<unsigned long long>(now.delivered_bytes - before.delivered_bytes));
  return line;
}

// The TCP bridge: a listening socket in B, and each accepted connection paired with one made in A.
struct Bridge {
  int listener = -1;
  int port = 0;
  std::vector<std::pair<int, int>> pairs;
};

// Copies what one side has to the other; false once either side is done.
bool pump(int from, int to) {
  std::array<char, 65536> buf{};
  const ssize_t n = ::read(from, buf.data(), buf.size());
  if (n <= 0) return false;
  for (ssize_t done = 0; done < n;) {
    const ssize_t w = ::write(to, buf.data() + done, static_cast<std::size_t>(n - done));
    if (w <= 0) return false;
    done += w;
  }
  return true;
}

long long wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string ns_a, ns_b, device = "enl0";
  DirectionSettings ab, ba;
  std::uint64_t seed = 1;
  int report_ms = 250;
  Bridge bridge;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--ns-a")
      ns_a = v;
    else if (k == "--ns-b")
      ns_b = v;
    else if (k == "--dispositivo")
      device = v;
    else if (k == "--taxa-kbps")
      ab.rate_bps = std::strtoull(v, nullptr, 10) * 1000;
    else if (k == "--buffer-ms")
      ab.buffer = std::chrono::microseconds(std::llround(std::atof(v) * 1000));
    else if (k == "--atraso-ms")
      ab.delay = std::chrono::microseconds(std::llround(std::atof(v) * 1000));
    else if (k == "--variacao-ms")
      ab.jitter = std::chrono::microseconds(std::llround(std::atof(v) * 1000));
    else if (k == "--perda")
      ab.loss = std::atof(v);
    else if (k == "--semente")
      seed = std::strtoull(v, nullptr, 10);
    else if (k == "--ponte-tcp")
      bridge.port = std::atoi(v);
    else if (k == "--relatorio-ms")
      report_ms = std::max(10, std::atoi(v));
    else {
      std::fprintf(stderr, "ondix-enlace: opção desconhecida %s\n", argv[i]);
      return 2;
    }
  }
  if (ns_a.empty() || ns_b.empty() || argc % 2 == 0) {
    std::fprintf(stderr,
                 "uso: ondix-enlace --ns-a ARQUIVO --ns-b ARQUIVO [--dispositivo NOME] "
                 "[--taxa-kbps N] [--buffer-ms N] [--atraso-ms N] [--variacao-ms N] "
                 "[--perda FRAÇÃO] [--semente N] [--ponte-tcp PORTA] [--relatorio-ms N]\n");
    return 2;
  }
  ba.delay = ab.delay;
  ba.jitter = ab.jitter;
  ba.loss = ab.loss;

  enter_namespace(ns_b);
  const int tun_b = attach_tun(device);
  if (bridge.port > 0) {
    bridge.listener = loopback_socket();
    const int one = 1;
    ::setsockopt(bridge.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in at = loopback(bridge.port);
    if (::bind(bridge.listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
      fail("bind da ponte em B");
    if (::listen(bridge.listener, 64) != 0) fail("listen da ponte em B");
  }
  // From here on this thread stays in A: the bridge's outgoing sockets are made there.
  enter_namespace(ns_a);
  const int tun_a = attach_tun(device);

  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  Way ways[2] = {{LinkDirection(ab, seed), {}, tun_a, tun_b, {}},
                 {LinkDirection(ba, seed + 1), {}, tun_b, tun_a, {}}};
  std::printf("pronto\n");
  std::fflush(stdout);

  const auto started = Clock::now();
  auto next_report = started + std::chrono::milliseconds(report_ms);
  while (!g_stop) {
    auto wake = next_report;
    for (const Way& w : ways)
      if (!w.in_flight.empty()) wake = std::min(wake, w.in_flight.front().exit);
    std::vector<pollfd> fds = {{tun_a, POLLIN, 0}, {tun_b, POLLIN, 0}};
    if (bridge.listener >= 0) fds.push_back({bridge.listener, POLLIN, 0});
    for (const auto& [b, a] : bridge.pairs) {
      fds.push_back({b, POLLIN, 0});
      fds.push_back({a, POLLIN, 0});
    }
    // Rounded up: waking before a packet's time would spin until it comes.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    const int r =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait.count())));
    if (r < 0 && errno != EINTR) fail("poll");
    if (r > 0) {
      // The pairs polled this round; one accepted below joins the next round.
      std::vector<std::pair<int, int>> polled = bridge.pairs;
      if (fds[0].revents & POLLIN) take_in(ways[0]);
      if (fds[1].revents & POLLIN) take_in(ways[1]);
      std::size_t i = 2;
      if (bridge.listener >= 0) {
        if (fds[i].revents & POLLIN) {
          const int b = ::accept4(bridge.listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (b >= 0) {
            const int a = loopback_socket();
            const sockaddr_in to = loopback(bridge.port);
            if (::connect(a, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
              bridge.pairs.emplace_back(b, a);
            } else {
              ::close(a);
              ::close(b);
            }
          }
        }
        ++i;
      }
      std::vector<std::pair<int, int>> open(bridge.pairs.begin() + polled.size(),
                                            bridge.pairs.end());
      for (const auto& [b, a] : polled) {
        const short rb = fds[i++].revents, ra = fds[i++].revents;
        bool alive = true;
        if (rb & (POLLIN | POLLHUP | POLLERR)) alive = pump(b, a);
        if (alive && (ra & (POLLIN | POLLHUP | POLLERR))) alive = pump(a, b);
        if (alive) {
          open.emplace_back(b, a);
        } else {
          ::close(a);
          ::close(b);
        }
      }
      bridge.pairs = std::move(open);
    }
    const auto now = Clock::now();
    for (Way& w : ways) give_out(w, now);
    if (now >= next_report) {
      std::printf("{\"t\":%lld,\"ab\":%s,\"ba\":%s}\n", wall_ms(),
                  counts_json(ways[0].model.counts(), ways[0].reported).c_str(),
                  counts_json(ways[1].model.counts(), ways[1].reported).c_str());
      std::fflush(stdout);
      for (Way& w : ways) w.reported = w.model.counts();
      next_report += std::chrono::milliseconds(report_ms);
      if (next_report < now) next_report = now + std::chrono::milliseconds(report_ms);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const DirectionCounts zero{};
  std::printf("{\"total\":{\"ab\":%s,\"ba\":%s}}\n",
              counts_json(ways[0].model.counts(), zero).c_str(),
              counts_json(ways[1].model.counts(), zero).c_str());
  std::fflush(stdout);
  for (int d = 0; d < 2; ++d) {
    const DirectionCounts& c = ways[d].model.counts();
    std::fprintf(stderr,
                 "ondix-enlace %s em %.1f s: %llu pacotes (%llu bytes, %.2f Mbit/s) oferecidos, "
                 "%llu perdidos, %llu descartados no buffer, %llu entregues\n",
                 d == 0 ? "A→B" : "B→A", seconds,
                 static_cast<unsigned long long>(c.offered_packets),
                 static_cast<unsigned long long>(c.offered_bytes),
                 seconds > 0 ? static_cast<double>(c.offered_bytes) * 8 / seconds / 1e6 : 0.0,
                 static_cast<unsigned long long>(c.lost_packets),
                 static_cast<unsigned long long>(c.dropped_packets),
                 static_cast<unsigned long long>(c.delivered_packets));
  }
  return 0;
}
