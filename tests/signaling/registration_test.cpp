// Device registration against the service double over a real socket, and the classification
// of every kind of answer.
#include "harness.h"

#include <boost/asio/ip/tcp.hpp>

#include <thread>

namespace ondix::signaling::testing {
namespace {

using Kind = RegistrationError::Kind;

// Status and body decide the outcome together. The already_registered body with ID 123456789 is a
// success under 409, but the same body under 400 gives KeyAlreadyRegistered. A success status is
// not enough either: 200 with the ID 99999999, or with no body at all, is an UnexpectedResponse.
TEST(RegistrationAnswers, Classification) {
  // A row with an id expects success with that value and ignores kind. A row without one must set
  // kind, since the loop dereferences it. An empty text leaves the message unchecked for that row.
  struct Case {
    unsigned status;
    std::optional<std::string> body;
    std::optional<std::uint64_t> id;
    std::optional<Kind> kind;
    std::string text;
  } cases[] = {
      {201, R"({"device_id":123456789})", 123456789, {}, ""},
      {200,
       R"({"device_id":99999999})",
       {},
       Kind::UnexpectedResponse,
       "resposta inesperada do servidor (HTTP 200)"},
      {200, std::nullopt, {}, Kind::UnexpectedResponse, ""},
      {409, R"({"code":"already_registered","device_id":123456789})", 123456789, {}, ""},
      {400,
       R"({"code":"already_registered","device_id":123456789})",
       {},
       Kind::KeyAlreadyRegistered,
       "chave pública já registrada no servidor"},
      {409, R"({"code":"already_registered"})", {}, Kind::KeyAlreadyRegistered, ""},
      {409,
       R"({"code":"already_registered","device_id":null})",
       {},
       Kind::KeyAlreadyRegistered,
       ""},
      // An unreadable 409 is an unexpected answer, never "key known without an ID".
      {409, "", {}, Kind::UnexpectedResponse, "resposta inesperada do servidor (HTTP 409)"},
      {409, "<html>proxy</html>", {}, Kind::UnexpectedResponse, ""},
      {409, std::nullopt, {}, Kind::UnexpectedResponse, ""},
      {409, R"({"code":"already_registered","device_id":12})", {}, Kind::UnexpectedResponse, ""},
      {502,
       "<html>bad gateway</html>",
       {},
       Kind::UnexpectedResponse,
       "resposta inesperada do servidor (HTTP 502)"},
      {429,
       R"({"code":"rate_limited"})",
       {},
       Kind::Refused,
       "servidor recusou o registro (HTTP 429, RateLimited)"},
      {400,
       R"({"code":"invalid_request"})",
       {},
       Kind::Refused,
       "servidor recusou o registro (HTTP 400, InvalidRequest)"},
      {503,
       R"({"code":"em_manutencao"})",
       {},
       Kind::Refused,
       "servidor recusou o registro (HTTP 503, Unknown)"},
  };
  for (const auto& c : cases) {
    auto r = classify_registration_answer(c.status, c.body);
    if (c.id) {
      // Stops the test on a mismatch, because the next line dereferences r. The printed status and
      // body identify the row, with "-" standing for an absent body as opposed to an empty one.
      ASSERT_TRUE(r) << c.status << " " << c.body.value_or("-");
      EXPECT_EQ(r->value, *c.id);
      continue;
    }
    ASSERT_FALSE(r) << c.status << " " << c.body.value_or("-");
    EXPECT_EQ(r.error().kind, *c.kind) << c.status << " " << c.body.value_or("-");
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  // The table only reads codes out of bodies; this checks the other direction, from the enum value
  // to the spelling used in the 429 row.
  EXPECT_EQ(api_error_code_to_string(ApiErrorCode::RateLimited), "rate_limited");
}

// GoogleTest builds a new fixture for each test, so the request counter and any forced answer of
// the service double do not carry over.
class Registration : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 1};
  ServiceDouble service;
  // Must stay declared after service: members are initialised in declaration order, and this
  // initialiser reads the service's base URL.
  RegistrationClient client = *build_api_http_client(*parse_server_url(service.base_url()));
};

TEST_F(Registration, NewKeyGetsIdAndKnownKeyGetsItBack) {
  auto id = fresh_identity("Sala");
  MemoryRecords records;
  // One successful call has to leave the same ID in three places: the returned value, the identity
  // passed in, and the saved record.
  auto first = run(runtime, register_device(client, id, records, "0.2.11"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(identity::is_valid_device_id(first->value));
  EXPECT_EQ(id.device_id, *first);
  ASSERT_TRUE(records.record);
  EXPECT_EQ(records.record->device_id, *first);

  // Known ID: no request at all.
  const auto before = service.registrations();
  // The identity already carries its ID from the first call, so the answer comes from memory and
  // the counter stays where it was.
  auto again = run(runtime, register_device(client, id, records, "0.2.11"));
  ASSERT_TRUE(again);
  EXPECT_EQ(service.registrations(), before);

  // The same key registered again (409 with its ID) keeps its ID.
  auto re = run(runtime, reregister_device(client, id, records, "0.2.11"));
  ASSERT_TRUE(re) << re.error().text();
  EXPECT_EQ(*re, *first);
  // Exactly one more request shows that reregister_device asks the server even though the identity
  // has an ID.
  EXPECT_EQ(service.registrations(), before + 1);
}

TEST_F(Registration, BodyIsTheDocumentedRequest) {
  auto id = fresh_identity("Sala \"1\"");
  // The quotes in the name exercise JSON escaping. The start and the tail of the body are matched
  // separately, so the generated public key between them needs no fixed value.
  const auto body = serialize_register_device_body(id, "0.2.11");
  EXPECT_EQ(body.rfind(R"({"public_key":")", 0), 0u);
  EXPECT_NE(body.find(R"(","name":"Sala \"1\"","os":"linux","version":"0.2.11"})"),
            std::string::npos);
}

TEST_F(Registration, ForcedAnswersOverTheWire) {
  struct Case {
    unsigned status;
    std::string body;
    Kind kind;
  } cases[] = {
      {409, "<html>proxy</html>", Kind::UnexpectedResponse},
      {409, R"({"code":"already_registered"})", Kind::KeyAlreadyRegistered},
      {500, R"({"code":"internal"})", Kind::Refused},
  };
  for (const auto& c : cases) {
    service.set_registration_answer(std::pair{c.status, c.body});
    // A new identity per row has no ID yet, so register_device cannot take the shortcut for known
    // IDs and really receives the forced answer.
    auto id = fresh_identity();
    MemoryRecords records;
    auto r = run(runtime, register_device(client, id, records, "0.2.11"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    // KeyAlreadyRegistered carries status 0, while the other kinds keep the HTTP status: the HTML
    // 409 reports 409, the readable 409 without an ID reports 0, and the 500 reports 500.
    EXPECT_EQ(r.error().status, c.kind == Kind::KeyAlreadyRegistered ? 0 : c.status);
    EXPECT_FALSE(id.device_id);
    EXPECT_FALSE(records.record);
  }
}

TEST_F(Registration, FailedSaveKeepsTheIdInMemory) {
  auto id = fresh_identity();
  MemoryRecords records;
  records.fail_save = true;
  auto r = run(runtime, register_device(client, id, records, "0.2.11"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Identity);
  EXPECT_EQ(r.error().text(), "falha no arquivo de configuração dispositivo.json: disco cheio");
  // The server has already assigned the ID when the save fails, so the identity keeps it although
  // the call returns an error.
  EXPECT_TRUE(id.device_id);
}

TEST_F(Registration, SilentServerIsANetworkFailureWithinTheTotalTime) {
  // A listener that accepts and never answers.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port; the client URL below reads the real one from
  // local_endpoint.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Lives until the end of the test, so the accepted connection stays open and the client meets
  // silence rather than a close.
  boost::asio::ip::tcp::socket held(io);
  acceptor.async_accept(held, [](boost::system::error_code) {});
  std::thread t([&] { io.run(); });
  RegistrationClient silent = *build_api_http_client(*parse_server_url(
      "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/"));
  silent.total_timeout = 300ms;
  auto id = fresh_identity();
  MemoryRecords records;
  auto r = run(runtime, register_device(silent, id, records, "0.2.11"));
  // Stopping and joining come before the assertions: a failed ASSERT returns at once, and
  // destroying a thread that is still joinable would terminate the whole test binary.
  io.stop();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Network);
  EXPECT_EQ(r.error().text().rfind("falha de rede no registro: ", 0), 0u);
}

TEST_F(Registration, NothingListeningIsANetworkFailure) {
  // Relies on port 1 of the loopback address having no listener, so the connection attempt itself
  // fails.
  RegistrationClient none = *build_api_http_client(*parse_server_url("http://127.0.0.1:1/"));
  auto id = fresh_identity();
  MemoryRecords records;
  auto r = run(runtime, register_device(none, id, records, "0.2.11"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Network);
}

}  // namespace
}  // namespace ondix::signaling::testing
