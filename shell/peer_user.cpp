/*
 * Finds the owner of a client's TCP socket either by scanning the socket tables under /proc or by
 * one netlink question about that single socket. Both look for the client's own end of the
 * connection, since the mirrored end belongs to the server. Each reports separately whether its
 * source could be consulted, so a caller can tell a vanished socket from a failed lookup.
 */
#include "shell/peer_user.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/base/socket_table.h"

namespace ondix::shell {
namespace {

// Direction matters: a loopback connection has an entry for each end, and with port 40000
// connected to 41000 only the one whose local port is 40000 matches.
bool is_connection(const net::TableEntry& e, std::uint32_t client_ipv4, std::uint16_t client_port,
                   std::uint32_t server_ipv4, std::uint16_t server_port) {
  return e.local.is_ipv4(client_ipv4) && e.local.port == client_port &&
         e.remote.is_ipv4(server_ipv4) && e.remote.port == server_port;
}

}  // namespace

namespace detail {

std::optional<uid_t> tcp_table_uid(std::string_view line, std::uint32_t client_ipv4,
                                   std::uint16_t client_port, std::uint32_t server_ipv4,
                                   std::uint16_t server_port) {
  const auto entry = net::parse_table_line(line);
  if (!entry || !is_connection(*entry, client_ipv4, client_port, server_ipv4, server_port))
    return std::nullopt;
  return entry->uid;
}

}  // namespace detail

std::optional<uid_t> tcp_client_uid(std::uint32_t client_ipv4, std::uint16_t client_port,
                                    std::uint32_t server_ipv4, std::uint16_t server_port,
                                    bool* tables_read) {
  std::optional<uid_t> uid;
  const bool read =
      net::scan_socket_tables({"/proc/net/tcp", "/proc/net/tcp6"}, [&](const net::TableEntry& e) {
        if (!is_connection(e, client_ipv4, client_port, server_ipv4, server_port)) return false;
        uid = e.uid;
        return true;
      });
  if (tables_read) *tables_read = read;
  return uid;
}

int open_diag_socket() {
  return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

// answered must not be null, unlike tables_read above; it is cleared first and stays false until a
// reply settles the question.
std::optional<uid_t> tcp_client_uid_diag(int diag_socket, std::uint32_t client_ipv4,
                                         std::uint16_t client_port, std::uint32_t server_ipv4,
                                         std::uint16_t server_port, bool* answered) {
  *answered = false;
  if (diag_socket < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  // Atomic and shared by all calls, so concurrent questions get different numbers and a reply can
  // be matched to its own.
  static std::atomic<std::uint32_t> sequence{0};
  // The 16-byte header and the 56-byte request lie back to back, 72 bytes in all, as netlink
  // expects the payload right after its header.
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;  // one socket, by its exact addresses
  ask.head.nlmsg_seq = ++sequence;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  // The client's socket: its own end is the source, the bridge's the destination.
  ask.req.id.idiag_sport = htons(client_port);
  ask.req.id.idiag_dport = htons(server_port);
  ask.req.id.idiag_src[0] = htonl(client_ipv4);
  ask.req.id.idiag_dst[0] = htonl(server_ipv4);
  // INET_DIAG_NOCOOKIE in both halves makes the kernel match by address alone, as no cookie is
  // known here.
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag_socket, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof ask))
    return std::nullopt;
  // The kernel queues the answer before the send returns; an answer to an earlier question
  // given up on is skipped.
  alignas(nlmsghdr) char buf[8192];
  for (int tries = 0; tries < 4; ++tries) {
    // MSG_DONTWAIT keeps an empty queue from blocking: recv then fails with EAGAIN and the
    // question counts as unanswered.
    const ssize_t n = ::recv(diag_socket, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    int left = static_cast<int>(n);
// glibc's NLMSG_OK compares the header's unsigned length with the signed count it walks down.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != ask.head.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        // No such socket: it closed meanwhile. Any other refusal leaves the question open.
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        *answered = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error == -ENOENT;
        return std::nullopt;
      }
      *answered = true;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Tested before idiag_uid is used: the kernel fills in 0 for such a socket, which would read
      // as root.
      if (msg->idiag_state == TCP_TIME_WAIT) return std::nullopt;
      return msg->idiag_uid;
    }
#pragma GCC diagnostic pop
  }
  // Four reads, interrupted ones included, brought no reply with this sequence number; answered is
  // still false, so the caller can fall back.
  return std::nullopt;
}

}  // namespace ondix::shell
