/*
 * Builds and parses STUN messages by hand and runs TURN exchanges over a blocking loopback UDP
 * socket. A request is encoded, signed if it needs credentials, sent once, and matched to its
 * answer by transaction id. The realm and nonce learnt from the server's challenge in `allocate`
 * are kept in the client and sign the later requests, so `allocate` has to come before permissions
 * and channel binds.
 */
#include "core/turn/stun_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ondix::turn::testing {
namespace {

constexpr std::uint32_t kMagic = 0x2112A442;
constexpr std::uint16_t kAllocate = 0x0003, kCreatePermission = 0x0008, kChannelBind = 0x0009;
constexpr std::uint16_t kUsername = 0x0006, kIntegrity = 0x0008, kErrorCode = 0x0009,
                        kRealm = 0x0014, kNonce = 0x0015, kRelayed = 0x0016, kTransport = 0x0019,
                        kPeer = 0x0012, kChannel = 0x000C;

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{get16(p)} << 16) | get16(p + 2);
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Writes the header with a zero length, appends the attributes, then patches the length once the
// size is known. Each attribute states its unpadded size: a 5-byte value says 5 and is followed by
// 3 zero bytes.
Bytes encode(std::uint16_t type, const Bytes& transaction,
             const std::vector<std::pair<std::uint16_t, Bytes>>& attrs) {
  Bytes b;
  put16(b, type);
  put16(b, 0);
  put32(b, kMagic);
  b.insert(b.end(), transaction.begin(), transaction.end());
  for (const auto& [t, v] : attrs) {
    put16(b, t);
    put16(b, static_cast<std::uint16_t>(v.size()));
    b.insert(b.end(), v.begin(), v.end());
    while (b.size() % 4) b.push_back(0);
  }
  // The length leaves out the 20-byte header: one attribute with a 4-byte value makes 28 bytes in
  // all and a length of 8.
  b[2] = static_cast<std::uint8_t>((b.size() - 20) >> 8);
  b[3] = static_cast<std::uint8_t>(b.size() - 20);
  return b;
}

Bytes xor_address(std::uint32_t ipv4, std::uint16_t port) {
  Bytes v;
  put16(v, 0x0001);
  put16(v, static_cast<std::uint16_t>(port ^ (kMagic >> 16)));
  put32(v, ipv4 ^ kMagic);
  return v;
}

}  // namespace

UdpPeer::UdpPeer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still 0 here, so the kernel picks a free one and getsockname reads it back
  // into `a`.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("udp socket");
  port_ = ntohs(a.sin_port);
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) ::close(fd_);
}

// The result of sendto is ignored: a datagram that could not be sent shows up as a timeout in
// `receive`.
void UdpPeer::send_to(std::uint16_t port, const Bytes& datagram, std::uint32_t ipv4) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ipv4);
  a.sin_port = htons(port);
  (void)::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a),
                 sizeof a);
}

std::optional<Bytes> UdpPeer::receive(int timeout_ms, std::uint16_t* from_port,
                                      std::uint32_t* from_ipv4) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout and a failed poll both give nothing.
  if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
  // Larger than any UDP payload, so no datagram is cut. An empty datagram gives an empty vector,
  // not nullopt.
  Bytes b(65536);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  auto n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
  if (n < 0) return std::nullopt;
  b.resize(static_cast<std::size_t>(n));
  if (from_port) *from_port = ntohs(a.sin_port);
  if (from_ipv4) *from_ipv4 = ntohl(a.sin_addr.s_addr);
  return b;
}

const Bytes* StunMessage::find(std::uint16_t attr) const {
  for (const auto& [t, v] : attributes)
    if (t == attr) return &v;
  return nullptr;
}

std::optional<int> StunMessage::error_code() const {
  const Bytes* v = find(kErrorCode);
  if (!v || v->size() < 4) return std::nullopt;
  // The code is split into hundreds and remainder: bytes 4 and 1 give 401.
  return (*v)[2] * 100 + (*v)[3];
}

std::optional<StunMessage> parse_stun(const Bytes& d) {
  // The size test comes first because the others read the header. The stated length must account
  // for the datagram exactly, so trailing bytes refuse it.
  if (d.size() < 20 || (d[0] >> 6) != 0 || get32(&d[4]) != kMagic || 20u + get16(&d[2]) != d.size())
    return std::nullopt;
  StunMessage m;
  m.type = get16(&d[0]);
  m.transaction.assign(d.begin() + 8, d.begin() + 20);
  std::size_t at = 20;
  while (at + 4 <= d.size()) {
    std::uint16_t t = get16(&d[at]), len = get16(&d[at + 2]);
    // A value running past the end refuses the whole message, not just this attribute.
    if (at + 4 + len > d.size()) return std::nullopt;
    m.attributes.emplace_back(t, Bytes(d.begin() + static_cast<long>(at + 4),
                                       d.begin() + static_cast<long>(at + 4 + len)));
    // Steps over the padding too: a length of 5 advances by 4 + 8.
    at += 4 + ((len + 3u) & ~3u);
  }
  return m;
}

Bytes random_transaction() {
  Bytes t(12);
  RAND_bytes(t.data(), 12);
  return t;
}

Bytes binding_request(const Bytes& transaction) { return encode(0x0001, transaction, {}); }

// No padding is added here: as a UDP datagram the message ends with its data.
Bytes channel_data(std::uint16_t channel, const Bytes& data) {
  Bytes b;
  put16(b, channel);
  put16(b, static_cast<std::uint16_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Adds the credentials and signs the message. The integrity attribute must be the last one
// appended, since its HMAC covers all bytes before it.
Bytes TurnClient::authenticated(std::uint16_t type, const Bytes& transaction,
                                std::vector<std::pair<std::uint16_t, Bytes>> attrs) const {
  attrs.emplace_back(kUsername, text(user_));
  attrs.emplace_back(kRealm, text(realm_));
  attrs.emplace_back(kNonce, text(nonce_));
  Bytes b = encode(type, transaction, attrs);
  // The length covers the integrity attribute, which is computed over everything before it.
  const std::size_t length = b.size() - 20 + 24;
  // A message of 60 bytes so far gets the length 64, and is 84 bytes once the 24-byte attribute is
  // in place.
  b[2] = static_cast<std::uint8_t>(length >> 8);
  b[3] = static_cast<std::uint8_t>(length);
  const std::string credentials = user_ + ":" + realm_ + ":" + password_;
  // The HMAC key is the 16-byte MD5 digest of user, realm and password joined by colons, so a
  // wrong realm spoils the signature as a wrong password does.
  unsigned char key[16];
  unsigned int key_len = 0;
  EVP_Digest(credentials.data(), credentials.size(), key, &key_len, EVP_md5(), nullptr);
  unsigned char mac[20];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), key, static_cast<int>(key_len), b.data(), b.size(), mac, &mac_len);
  put16(b, kIntegrity);
  put16(b, 20);
  b.insert(b.end(), mac, mac + 20);
  return b;
}

// Sends once, without retransmission, and returns whatever carries the same transaction, error
// responses included: callers check the type.
std::optional<StunMessage> TurnClient::transact(const Bytes& request, const Bytes& transaction) {
  socket_.send_to(port_, request);
  // Bounds the datagrams skipped as unrelated; each wait has its own 5 seconds, and the first
  // silent one ends the loop.
  for (int i = 0; i < 16; ++i) {
    auto d = socket_.receive(5000);
    if (!d) break;
    auto m = parse_stun(*d);
    if (m && m->transaction == transaction) return m;
  }
  last_error = "no answer";
  return std::nullopt;
}

// Two rounds: the first request goes unsigned to draw the 401 with realm and nonce, the second
// repeats it signed under a new transaction.
std::optional<std::pair<std::uint32_t, std::uint16_t>> TurnClient::allocate() {
  const Bytes udp_transport{17, 0, 0, 0};
  auto t1 = random_transaction();
  auto challenge = transact(encode(kAllocate, t1, {{kTransport, udp_transport}}), t1);
  if (!challenge || challenge->error_code() != 401 || !challenge->find(kRealm) ||
      !challenge->find(kNonce)) {
    if (challenge) last_error = "expected a 401 challenge";
    return std::nullopt;
  }
  realm_.assign(challenge->find(kRealm)->begin(), challenge->find(kRealm)->end());
  nonce_.assign(challenge->find(kNonce)->begin(), challenge->find(kNonce)->end());
  auto t2 = random_transaction();
  auto answer = transact(authenticated(kAllocate, t2, {{kTransport, udp_transport}}), t2);
  if (!answer) return std::nullopt;
  const Bytes* relayed = answer->find(kRelayed);
  // Eight bytes is the size of an IPv4 address value; the reads below rely on it.
  if (answer->type != 0x0103 || !relayed || relayed->size() != 8) {
    last_error = "allocate refused: " + std::to_string(answer->error_code().value_or(0));
    return std::nullopt;
  }
  return std::pair{get32(&(*relayed)[4]) ^ kMagic,
                   static_cast<std::uint16_t>(get16(&(*relayed)[2]) ^ (kMagic >> 16))};
}

// False covers both a refusal and silence; a refusal leaves `last_error` as it was.
bool TurnClient::create_permission(std::uint32_t ipv4, std::uint16_t port) {
  auto t = random_transaction();
  auto answer =
      transact(authenticated(kCreatePermission, t, {{kPeer, xor_address(ipv4, port)}}), t);
  return answer && answer->type == 0x0108;
}

bool TurnClient::channel_bind(std::uint16_t channel, std::uint32_t ipv4, std::uint16_t port) {
  Bytes number;
  // The channel number is followed by two zero bytes, making a 4-byte value.
  put16(number, channel);
  put16(number, 0);
  auto t = random_transaction();
  auto answer = transact(
      authenticated(kChannelBind, t, {{kChannel, number}, {kPeer, xor_address(ipv4, port)}}), t);
  return answer && answer->type == 0x0109;
}

}  // namespace ondix::turn::testing
