// Test helpers: a certificate for 127.0.0.1 made on the spot, and a loopback TLS service that
// answers from a script of raw bytes and sends them the way a careless or hostile service may:
// several answers, interim answers and a TLS close alert together, in one TCP send.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ondix::signaling::testing {

// A key and a certificate for 127.0.0.1, valid from an hour ago for a day.
struct TestCertificate {
  TestCertificate() {
    key.reset(EVP_EC_gen("P-256"));
    cert.reset(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert.get(), key.get(), EVP_sha256());
  }
  struct FreeKey {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct FreeCert {
    void operator()(X509* c) const { X509_free(c); }
  };
  std::unique_ptr<EVP_PKEY, FreeKey> key;
  std::unique_ptr<X509, FreeCert> cert;
};

// Answers each request, whatever connection it came on, with the next reply of the script; a
// request past the script's end gets "HTTP/1.1 500". Every reply goes out in one TCP send: what
// the connection's previous reply held back, its records, then the close alert when asked; a
// reply may hold back the end of its last record. A connection stays open until the client closes
// it, and goes on serving whatever its answers said about keeping it; after a close alert it only
// waits for the end. Requests are read with their Content-Length body and recorded with the
// number of the connection (from 1) they came on.
class ScriptedTlsServer {
 public:
  struct Reply {
    std::vector<std::string> records;  // each written as a TLS record of its own
    bool close_notify = false;
    // Not 0: only this many bytes of the last record go out with the reply; the rest goes out
    // with the next reply on the same connection.
    std::size_t last_record_cut = 0;
  };
  struct Request {
    int connection = 0;
    std::string text;  // head and body
  };

  ScriptedTlsServer(const TestCertificate& c, std::deque<Reply> script)
      : script_(std::move(script)) {
    // A client that has gone must not end the test process when an answer is written to it.
    ::signal(SIGPIPE, SIG_IGN);
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, c.cert.get());
    SSL_CTX_use_PrivateKey(context_, c.key.get());
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      throw std::runtime_error("serviço TLS de teste sem porta");
    port_ = ntohs(at.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }

  ~ScriptedTlsServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> sessions;
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      sessions.swap(sessions_);
    }
    for (auto& t : sessions) t.join();
    SSL_CTX_free(context_);
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  int accepted() const { return accepted_; }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // An HTTP/1.1 answer with a Content-Length; `headers` end in CRLF each.
  static std::string answer(int status, std::string_view body, std::string_view headers = "",
                            std::string_view version = "HTTP/1.1") {
    return std::string(version) + " " + std::to_string(status) + " X\r\n" + std::string(headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

 private:
  void accept_all() {
    for (int n = 1;; ++n) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      ++accepted_;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      sessions_.emplace_back([this, fd, n] { serve(fd, n); });
    }
  }

  void serve(int fd, int connection) {
    SSL* ssl = SSL_new(context_);
    // Reads straight from the socket; the handshake writes straight to it too. After the handshake
    // the records gather in memory, where a reply's bytes can be cut before they go out.
    SSL_set_bio(ssl, BIO_new_socket(fd, BIO_NOCLOSE), BIO_new_socket(fd, BIO_NOCLOSE));
    if (SSL_accept(ssl) == 1) {
      BIO* out = BIO_new(BIO_s_mem());
      SSL_set0_wbio(ssl, out);
      std::string in;
      std::string held;  // the end of a cut record
      bool closed = false;
      while (!closed) {
        const auto request = read_request(ssl, in);
        if (!request) break;
        Reply reply{{answer(500, "")}};
        {
          std::lock_guard lock(mutex_);
          requests_.push_back({connection, *request});
          if (!script_.empty()) {
            reply = std::move(script_.front());
            script_.pop_front();
          }
        }
        std::string sending = std::move(held);
        held.clear();
        for (const auto& record : reply.records) {
          const auto start = take_all(out, sending);
          SSL_write(ssl, record.data(), static_cast<int>(record.size()));
          take_all(out, sending);
          if (&record == &reply.records.back() && reply.last_record_cut > 0) {
            held = sending.substr(start + reply.last_record_cut);
            sending.resize(start + reply.last_record_cut);
          }
        }
        if (reply.close_notify) SSL_shutdown(ssl);
        take_all(out, sending);
        (void)::send(fd, sending.data(), sending.size(), MSG_NOSIGNAL);
        closed = reply.close_notify;
      }
      char sink[512];
      while (closed && SSL_read(ssl, sink, sizeof sink) > 0) {
      }
    }
    SSL_free(ssl);
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    ::close(fd);
  }

  // Moves what `out` holds to the end of `into`; returns where it starts there.
  static std::size_t take_all(BIO* out, std::string& into) {
    const auto start = into.size();
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    into.append(data, static_cast<std::size_t>(n));
    (void)BIO_reset(out);
    return start;
  }

  // One request, its head and its Content-Length body; nullopt when the connection ends first.
  static std::optional<std::string> read_request(SSL* ssl, std::string& in) {
    for (;;) {
      if (const auto head = in.find("\r\n\r\n"); head != std::string::npos) {
        std::size_t length = 0;
        if (const auto at = in.find("Content-Length: "); at != std::string::npos && at < head)
          length = std::stoul(in.substr(at + 16));
        if (in.size() >= head + 4 + length) {
          auto request = in.substr(0, head + 4 + length);
          in.erase(0, head + 4 + length);
          return request;
        }
      }
      char chunk[4096];
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      in.append(chunk, static_cast<std::size_t>(n));
    }
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::deque<Reply> script_;
  std::vector<Request> requests_;
  std::vector<int> open_;
  std::vector<std::thread> sessions_;
};

}  // namespace ondix::signaling::testing
