// The updater's GET against a loopback server that writes a scripted answer in one send, so that
// interim answers and the final one reach the client together.
#include "app/desktop/http_get.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <thread>

#include "core/base/runtime.h"

namespace ondix::app {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Accepts one connection on 127.0.0.1, reads the request's head and writes `answer` at once.
class ScriptedAnswer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the thread
  // starts, so a client that connects before `accept` is reached waits in the queue.
  explicit ScriptedAnswer(std::string answer)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        thread_([this, answer = std::move(answer)] {
          boost::system::error_code ec;
          tcp::socket socket(io_);
          acceptor_.accept(socket, ec);
          if (ec) return;
          std::string request;
          asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
          if (ec) return;
          asio::write(socket, asio::buffer(answer), ec);
          // Tells the client that nothing more will come, while the socket stays open for the read
          // below.
          socket.shutdown(tcp::socket::shutdown_send, ec);
          char byte;
          socket.read_some(asio::buffer(&byte, 1), ec);  // until the client closes
        }) {}
  ~ScriptedAnswer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  // Asks the acceptor for the port the system chose, so it works only while the acceptor is open.
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/manifesto";
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  // Declared last because its body uses the two members above, which must be built first.
  std::thread thread_;
};

struct GetOutcome {
  std::optional<std::string> error;
  unsigned status = 0;
  std::string body;
};

// Runs one GET to its end on a runtime of its own. The callbacks share ownership of the outcome,
// so it stays valid for them even if the wait below gives up and throws.
GetOutcome get_scripted(const std::string& url) {
  rt::Runtime runtime(1, 1);
  auto out = std::make_shared<GetOutcome>();
  HttpGetOptions o;
  o.accept = "application/json";
  o.connect_timeout = 10s;
  o.idle_timeout = 10s;
  o.on_head = [out](unsigned status, std::optional<std::uint64_t>) -> std::optional<std::string> {
    out->status = status;
    return std::nullopt;
  };
  o.on_body = [out](std::span<const char> bytes) -> std::optional<std::string> {
    out->body.append(bytes.data(), bytes.size());
    return std::nullopt;
  };
  auto f = asio::co_spawn(runtime.executor(), http_get(url, std::move(o)), asio::use_future);
  if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("tempo esgotado");
  // Once the future is ready the coroutine has ended, so the outcome can be read without a lock.
  out->error = f.get();
  return *out;
}

// Starts with a 100 and alternates: n = 3 gives 100, 103, 100.
std::string interim_answers(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += i % 2 ? "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
               : "HTTP/1.1 100 Continue\r\n\r\n";
  return s;
}

// The declared length matches the five letters of the body, so the GET ends without an error.
const std::string kFinalAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal";

TEST(HttpGet, InterimAnswersAreSetAsideForTheFinalOne) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> error;
    unsigned status;
    std::string body;
  };
  // Eight and nine interims sit on both sides of the limit. With nine, the error comes before
  // `on_head` is called, so the status keeps its initial 0. The 101 case shows that its status
  // reaches the caller with an empty body.
  const Case cases[] = {
      {"final only", kFinalAnswer, std::nullopt, 200, "final"},
      {"100 then final", interim_answers(1) + kFinalAnswer, std::nullopt, 200, "final"},
      {"100, 103 then final", interim_answers(2) + kFinalAnswer, std::nullopt, 200, "final"},
      {"eight interims", interim_answers(8) + kFinalAnswer, std::nullopt, 200, "final"},
      {"nine interims", interim_answers(9) + kFinalAnswer,
       std::string("respostas provisórias demais"), 0, ""},
      {"101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", std::nullopt, 101,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since one serves a single connection.
    ScriptedAnswer server(c.answer);
    const auto got = get_scripted(server.url());
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
}

}  // namespace
}  // namespace ondix::app
