// The account commands through the dispatcher, against the loopback service double: the real
// account client, a token store in memory, events recorded as the page would receive their
// payloads, and pinned clocks (the service's, the cache's monotonic clock and the wall clock).
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/conta/comandos.h"
#include "app/conta/fluxo.h"
#include "core/base/base64.h"
#include "core/conta/token_store.h"
#include "tests/double/service_double.h"

namespace ondix::app::conta {
namespace {

using namespace std::chrono_literals;
using ondix::testing::ScriptedAnswer;
using ondix::testing::ServiceDouble;

// The same instant in two units: seconds for the service, milliseconds for the wall clock. The
// extra 123 ms shows which clock a value came from, since a time built from the service's seconds
// would end in 000.
constexpr std::int64_t kServiceNow = 1'750'000'000;
constexpr std::uint64_t kWallMs = 1'750'000'000'123;

// Builds just enough of a PNG for the photo check: the signature, the header chunk's start, then
// width and height. There is no image data, so a real decoder would reject it.
std::vector<std::uint8_t> png(std::uint32_t w, std::uint32_t h, std::size_t size = 40) {
  std::vector<std::uint8_t> b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,
                                 0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  // High byte first, four bytes a number: 513 becomes 0, 0, 2, 1.
  for (auto v : {w, h})
    for (int sh = 24; sh >= 0; sh -= 8) b.push_back(static_cast<std::uint8_t>(v >> sh));
  // Pads with zeros to the wanted length, which lets a test sit exactly on the size limit. A size
  // below 24 would cut off the dimensions.
  b.resize(size, 0);
  return b;
}

// One shape for the different answers. The starting kind is dropped, so the empty Reply of a call
// that timed out fails both ok() and the rejection check.
struct Reply {
  shell::IpcAnswer::Kind kind = shell::IpcAnswer::Kind::dropped;
  std::string text;  // json_text answers
  Json value;        // value and rejection answers
  // A command that answers null arrives as a value and one with a payload as JSON text; both are
  // successes.
  bool ok() const {
    return kind == shell::IpcAnswer::Kind::json_text || kind == shell::IpcAnswer::Kind::value;
  }
};

// Runs a command along its real path: dispatcher, coroutine on the runtime, account client, HTTP
// to the double. The session loader is not started here, so no background read adds requests or
// events to what a test counts.
class Conta : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pinned before any request, so creation times, token life and challenge expiry depend on
    // advance_clock and not on how long the test takes.
    service.with_accounts([](ondix::testing::AccountApi& a) { a.pin_clock(kServiceNow); });
    register_conta(registry, ContaDeps{});
    st = std::make_shared<AccountState>();
    auto url = signaling::parse_server_url(service.base_url());
    ASSERT_TRUE(url);
    // The store is shared with the fixture so a test can check whether a token is kept, or make
    // its removal fail.
    auto client = ondix::conta::account_http_client(*url, store, runtime.blocking_pool());
    ASSERT_TRUE(client);
    st->client = *client;
    // Commands emit from the runtime's threads while the test reads on its own, hence the lock.
    st->emit = [this](std::string_view e, std::string p) {
      std::lock_guard lock(m);
      events.emplace_back(std::string(e), std::move(p));
    };
    // Shares the lock with advance_mono, because the cache reads this clock from a runtime thread.
    st->monotonic = [this] {
      std::lock_guard lock(m);
      return mono;
    };
    st->wall_millis = [] { return kWallMs; };
    // Makes the state available to the commands' inject call. The fixture keeps its own pointer,
    // which a test uses to take the client away.
    states->manage(st);
  }

  // Turns the asynchronous dispatch into a plain blocking call. Two calls that must overlap need a
  // thread of their own, as the tests with held requests do.
  Reply call(std::string command, Json args = Json::object()) {
    // Shared with the resolver, because a late answer may still arrive after this function gave up
    // waiting.
    auto done = std::make_shared<std::promise<shell::IpcAnswer>>();
    auto future = done->get_future();
    shell::IpcCall ipc{"main", command, std::move(args),
                       std::make_shared<shell::Resolver>(
                           [done](shell::IpcAnswer a) { done->set_value(std::move(a)); })};
    EXPECT_TRUE(dispatch_command(registry, states, runtime.executor(), ipc)) << command;
    // A command that does not answer fails the test after 15 seconds instead of hanging the run.
    if (future.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << command << " sem resposta";
      return {};
    }
    auto a = future.get();
    return {a.kind, a.bytes, a.value};
  }
  // The error body of a failed call ({codigo, tentarEmSecs?}).
  Json error_of(std::string command, Json args = Json::object()) {
    // The kind is checked first: a command that wrongly succeeded is reported as such, with its
    // text, and not just as a different JSON value.
    auto r = call(std::move(command), std::move(args));
    EXPECT_EQ(r.kind, shell::IpcAnswer::Kind::rejection) << r.text;
    return r.value;
  }
  // Reads and empties in one step, so each check sees the events since the previous call and
  // nothing older.
  std::vector<std::pair<std::string, std::string>> take_events() {
    std::lock_guard lock(m);
    return std::exchange(events, {});
  }
  // Moves the cache's clock without sleeping.
  void advance_mono(std::chrono::milliseconds d) {
    std::lock_guard lock(m);
    mono += d;
  }
  // Counts requests by method and path, such as "GET me/devices". The tests use it to prove that
  // something was answered without the network.
  std::size_t requests(const std::string& key) {
    std::size_t n = 0;
    service.with_accounts([&](ondix::testing::AccountApi& a) { n = a.count(key); });
    return n;
  }
  // Empty when no such request arrived; tests that dereference the result directly rely on the
  // request having been made.
  std::optional<ondix::testing::AccountRequest> last(const std::string& key) {
    std::optional<ondix::testing::AccountRequest> r;
    service.with_accounts([&](ondix::testing::AccountApi& a) { r = a.last(key); });
    return r;
  }
  // Takes the path without a method. A scripted answer serves one request and several queue up in
  // order, after which the double behaves normally again.
  void script(std::string path, ScriptedAnswer answer) {
    service.with_accounts([&](ondix::testing::AccountApi& a) { a.script(path, answer); });
  }
  // Asks the double for the code that is valid at its pinned time, so no authenticator is needed.
  std::string totp(const std::string& email) {
    std::string code;
    service.with_accounts([&](ondix::testing::AccountApi& a) { code = a.totp_code(email); });
    return code;
  }
  // A signed-in account with `email`; the events of signing in are dropped.
  void sign_up(const std::string& email = "ana@example.com") {
    // A failed ASSERT leaves this helper but not the test that called it, so the steps after it
    // still run and may fail too.
    auto r = call("ox_conta_cadastrar", {{"email", email}, {"senha", "senha-boa-1"}});
    ASSERT_TRUE(r.ok()) << r.value.dump();
    take_events();
  }
  // Two-factor authentication switched on; returns the recovery codes.
  std::vector<std::string> enrol(const std::string& email = "ana@example.com") {
    // Expects an account made by sign_up, whose password it repeats.
    auto setup = call("ox_conta_2fa_iniciar", {{"senha", "senha-boa-1"}});
    EXPECT_TRUE(setup.ok());
    // The blanks around the code check that the command trims it before sending.
    auto confirm = call("ox_conta_2fa_confirmar", {{"codigo", " " + totp(email) + " "}});
    EXPECT_TRUE(confirm.ok()) << confirm.value.dump();
    take_events();
    return Json::parse(confirm.text)["codigos"].get<std::vector<std::string>>();
  }

  ServiceDouble service;
  rt::Runtime runtime{2, 1};
  CommandRegistry registry;
  std::shared_ptr<shell::StateRegistry> states = std::make_shared<shell::StateRegistry>();
  // Keeps tokens in memory, so the tests leave the computer's key store alone. It outlives a
  // single client, which lets a test play a restart.
  std::shared_ptr<ondix::conta::MemoryKeyStore> store =
      std::make_shared<ondix::conta::MemoryKeyStore>();
  std::shared_ptr<AccountState> st;
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;
  // Stands still unless advance_mono moves it.
  std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};
};

using Events = std::vector<std::pair<std::string, std::string>>;
Json code(const char* codigo) { return Json{{"codigo", codigo}}; }
// The form without "motivo", for a sign-out the user asked for or a state with no session. A
// session ended by the service is told with "motivo" instead, so comparing with this text also
// proves the reason is absent.
const std::string kSignedOut = R"({"logado":false})";

// -- payloads ------------------------------------------------------------------------------------

TEST(ContaPayloads, AccountStateFormsAreWrittenWithTheirKeysInOrder) {
  AccountView v;
  v.email = "ana@example.com";
  EXPECT_EQ(serialize_account_state(signed_in_account_state(v)),
            R"({"logado":true,"email":"ana@example.com","doisFatores":false})");
  // A missing e-mail is written as an empty string, while a missing name or photo leaves its key
  // out.
  AccountView empty;
  EXPECT_EQ(serialize_account_state(signed_in_account_state(empty)),
            R"({"logado":true,"email":"","doisFatores":false})");
  AccountView full = v;
  // Quotation marks must come out escaped and the accented letter as plain UTF-8, since the texts
  // are compared byte for byte.
  full.display_name = "Ana \"A\" Ü";
  full.photo = "data:image/png;base64,AA==";
  full.two_factor_enabled = true;
  EXPECT_EQ(serialize_account_state(signed_in_account_state(full)),
            "{\"logado\":true,\"email\":\"ana@example.com\",\"doisFatores\":true,"
            "\"nome\":\"Ana \\\"A\\\" Ü\",\"foto\":\"data:image/png;base64,AA==\"}");
  EXPECT_EQ(serialize_account_state(EstadoConta::expired()),
            R"({"logado":false,"motivo":"sessao_encerrada"})");
  EXPECT_EQ(serialize_account_state(EstadoConta::signed_out()), kSignedOut);
}

// Pins the text the page receives, key order included, which comparing parsed JSON would not
// notice.
TEST(ContaPayloads, RowsAndPagesKeepTheirKeyOrderAndNulls) {
  auto list = ondix::conta::read_device_list(
      R"({"devices":[{"device_id":123456789,"name":"Casa","os":"linux","version":"0.2.11",)"
      R"("online":true,"linked_at":17},{"device_id":223456789,"name":"Mac","os":"macos",)"
      R"("version":"1","online":false,"last_seen_at":5,"linked_at":null}]})");
  ASSERT_TRUE(list);
  // The first device has no last_seen_at and the second a null linked_at; both come out as an
  // explicit null. "este" is true for the row whose id equals the one passed in.
  EXPECT_EQ(
      serialize_device_rows(*list, identity::DeviceId{123456789}),
      R"([{"deviceId":123456789,"nome":"Casa","so":"linux","versao":"0.2.11","online":true,)"
      R"("vistoEm":null,"vinculadoEm":17,"este":true},{"deviceId":223456789,"nome":"Mac",)"
      R"("so":"macos","versao":"1","online":false,"vistoEm":5,"vinculadoEm":null,"este":false}])");
  // Without an id of its own, a computer marks no row as this one.
  EXPECT_EQ(serialize_device_rows(*list, std::nullopt).find("\"este\":true"), std::string::npos);
  EXPECT_EQ(serialize_device_rows({}, std::nullopt), "[]");

  // The session id arrives in braces and upper case and leaves bare and in lower case.
  auto page = ondix::conta::read_session_history(
      R"({"sessions":[{"session_id":"{01234567-89AB-CDEF-0123-456789ABCDEF}","from_device":123456789,)"
      R"("from_name":"A","to_device":223456789,"to_name":"B","started_at":10}]})");
  ASSERT_TRUE(page);
  EXPECT_EQ(serialize_history_page(*page),
            R"({"sessoes":[{"sessionId":"01234567-89ab-cdef-0123-456789abcdef","deId":123456789,)"
            R"("deNome":"A","paraId":223456789,"paraNome":"B","inicio":10,"conectadaEm":null,)"
            R"("fimEm":null,"motivoFim":null}],"proximoOffset":null})");

  // A contact leaves out its absent group and photo, unlike a device row, which writes null.
  ContatoAgenda bare;
  bare.device_id = 123456789;
  bare.nome = "Zé";
  EXPECT_EQ(serialize_contact_row(bare),
            R"({"deviceId":123456789,"nome":"Zé","online":false,"criadoEm":0,"atualizadoEm":0})");
  EXPECT_EQ(serialize_login_two_factor(7), R"({"etapa":"dois_fatores","expiraEm":7})");
  // Seconds are added to milliseconds: 1000 + 300 * 1000 = 301000.
  EXPECT_EQ(login_deadline_ms(1000, 300), 301000u);
  // Overflow stops at the maximum instead of wrapping, first in the multiplication and then, on
  // the next line, in the sum. A wrapped value would be a deadline long past.
  EXPECT_EQ(login_deadline_ms(1000, UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(login_deadline_ms(UINT64_MAX - 5, 1), UINT64_MAX);
}

// "Alpha" and "alpha" are equal once lower-cased, so the smaller id goes first. "ana" precedes
// "anabel" as its prefix, and "Ábaco" comes last because its first UTF-8 byte is larger than any
// ASCII letter.
TEST(ContaPayloads, AddressBookOrderIsLowerCasedBytesThenDeviceId) {
  auto row = [](const char* nome, std::uint64_t id) {
    ContatoAgenda r;
    r.nome = nome;
    r.device_id = id;
    return r;
  };
  std::vector<ContatoAgenda> rows = {row("beta", 300000000),   row("Ábaco", 400000000),
                                     row("Alpha", 200000000),  row("alpha", 100000000),
                                     row("Anabel", 500000000), row("ANA", 600000000)};
  sort_agenda_rows(rows);
  std::vector<std::uint64_t> ids;
  for (const auto& r : rows) ids.push_back(r.device_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{100000000, 200000000, 600000000, 500000000, 300000000,
                                             400000000}));
}

// -- signing in
// ------------------------------------------------------------------------------------

TEST_F(Conta, SignUpNormalizesTheAddressSignsInAndTellsTheUi) {
  // The address has blanks and capitals to be normalized; the password has blanks that must
  // survive.
  auto r = call("ox_conta_cadastrar", {{"email", "  Ana@Example.COM "}, {"senha", " senha boa "}});
  ASSERT_EQ(r.kind, shell::IpcAnswer::Kind::json_text) << r.value.dump();
  const std::string state = R"({"logado":true,"email":"ana@example.com","doisFatores":false})";
  EXPECT_EQ(r.text, R"({"etapa":"ok","conta":)" + state + "}");
  EXPECT_EQ(Json::parse(last("POST auth/register")->body),
            Json::parse(R"({"email":"ana@example.com","password":" senha boa "})"));
  // Registration and sign-in send the same bytes, so a password cannot be stored in one form and
  // checked in another.
  EXPECT_EQ(last("POST auth/login")->body, last("POST auth/register")->body);
  // Two requests were made but the page is told once, with the same state the answer holds.
  EXPECT_EQ(take_events(), (Events{{"ox:conta-estado", state}}));
  EXPECT_TRUE(store->holds_entry());
  EXPECT_EQ(call("ox_conta_estado").text, state);

  // This sign-in fails while a session is already open; the state check at the end shows that the
  // open session survives it.
  EXPECT_EQ(error_of("ox_conta_entrar", {{"email", "ana@example.com"}, {"senha", "errada!!"}}),
            Json::parse(R"({"codigo":"invalid_credentials"})"));
  // A wrong current password from a signed-in account is told apart from a failed sign-in.
  EXPECT_EQ(error_of("ox_conta_trocar_senha", {{"atual", "errada!!"}, {"nova", "outra-senha"}}),
            Json::parse(R"({"codigo":"senha_incorreta"})"));
  EXPECT_TRUE(
      call("ox_conta_trocar_senha", {{"atual", " senha boa "}, {"nova", "outra-senha"}}).ok());
  EXPECT_TRUE(call("ox_conta_estado").text.starts_with(R"({"logado":true)"));
  // Neither the failed sign-in nor the password commands changed what the page shows, so no event
  // is expected.
  EXPECT_TRUE(take_events().empty());
}

TEST_F(Conta, SecondFactorWrongThenRightThenTheLockAndASingleUseRecoveryCode) {
  // Follows one account through a full two-factor life. The steps depend on each other: the lock
  // and the used recovery code carry over from one sign-in to the next.
  sign_up();
  auto codes = enrol();
  ASSERT_EQ(codes.size(), 8u);
  ASSERT_TRUE(call("ox_conta_sair").ok());
  take_events();

  const Json creds = {{"email", "ana@example.com"}, {"senha", "senha-boa-1"}};
  // The deadline is the wall clock plus the challenge's 300 seconds: 1750000000123 + 300000 =
  // 1750000300123.
  auto step = call("ox_conta_entrar", creds);
  EXPECT_EQ(step.text,
            R"({"etapa":"dois_fatores","expiraEm":)" + std::to_string(kWallMs + 300'000) + "}");
  // The password alone is not a sign-in: the page is not told and no token is stored until the
  // second factor passes.
  EXPECT_TRUE(take_events().empty());
  EXPECT_FALSE(store->holds_entry());
  // Five digits never match the six-digit code.
  EXPECT_EQ(error_of("ox_conta_2fa", {{"codigo", "00000"}}),
            Json::parse(R"({"codigo":"invalid_code"})"));
  // Works on the challenge that the wrong code was just tried against, so a wrong code does not
  // end the step. Blanks and the line break are trimmed.
  auto ok = call("ox_conta_2fa", {{"codigo", "  " + totp("ana@example.com") + "\n"}});
  const std::string state = R"({"logado":true,"email":"ana@example.com","doisFatores":true})";
  EXPECT_EQ(ok.text, state);
  EXPECT_EQ(take_events(), (Events{{"ox:conta-estado", state}}));
  EXPECT_TRUE(store->holds_entry());

  // Three wrong codes lock the second factor; the right code is refused while it lasts.
  ASSERT_TRUE(call("ox_conta_entrar", creds).ok());
  // The lock is answered with its own code and 900 seconds to wait, already on the third wrong try
  // and not on the one after it.
  const Json locked = Json::parse(R"({"codigo":"dois_fatores_bloqueado","tentarEmSecs":900})");
  EXPECT_EQ(error_of("ox_conta_2fa", {{"codigo", "11111"}})["codigo"], "invalid_code");
  EXPECT_EQ(error_of("ox_conta_2fa", {{"codigo", "11111"}})["codigo"], "invalid_code");
  EXPECT_EQ(error_of("ox_conta_2fa", {{"codigo", "11111"}}), locked);
  EXPECT_EQ(error_of("ox_conta_2fa", {{"codigo", totp("ana@example.com")}}), locked);
  // A recovery code still gets in during the lock, on the same pending challenge.
  EXPECT_EQ(call("ox_conta_2fa", {{"codigo", codes[0]}}).text, state);
  // The recovery code served once.
  ASSERT_TRUE(call("ox_conta_entrar", creds).ok());
  // The used code is refused as a wrong code and the step stays pending, so the next unused one
  // completes it.
  EXPECT_EQ(error_of("ox_conta_2fa", {{"codigo", codes[0]}})["codigo"], "invalid_code");
  EXPECT_EQ(call("ox_conta_2fa", {{"codigo", codes[1]}}).text, state);
}

TEST_F(Conta, AnExpiredChallengeDropsThePendingStep) {
  sign_up();
  enrol();
  ASSERT_TRUE(call("ox_conta_sair").ok());
  ASSERT_TRUE(
      call("ox_conta_entrar", {{"email", "ana@example.com"}, {"senha", "senha-boa-1"}}).ok());
  // One second past the 300 seconds of the challenge.
  service.with_accounts([](ondix::testing::AccountApi& a) { a.advance_clock(301); });
  // This one is sent; the service's answer is what removes the pending step from the view.
  EXPECT_EQ(error_of("ox_conta_2fa", {{"codigo", "12345"}}),
            Json::parse(R"({"codigo":"challenge_expired"})"));
  // No pending step is left: answered here, nothing sent.
  EXPECT_EQ(error_of("ox_conta_2fa", {{"codigo", "123456"}}),
            Json::parse(R"({"codigo":"challenge_expired"})"));
  // Both calls gave the same error, so the count is what shows that the second was answered
  // locally.
  EXPECT_EQ(requests("POST auth/2fa"), 1u);
}

TEST_F(Conta, RetryAfterReachesTheUiAsWholeSecondsOfAtLeastOne) {
  struct Case {
    std::optional<std::string> header;
    Json expected;
  };
  // "0" is raised to 1 and a plus sign or outer blanks are accepted. A missing header, a date and
  // a negative number fall back to 60. Values above 3600 are cut to it, including one that fills
  // 64 bits.
  const Case cases[] = {
      {"0", 1},
      {"+30", 30},
      {std::nullopt, 60},
      {" 42 ", 42},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 60},
      {"-5", 60},
      // A service asking for more than an hour gets an hour: the form stays usable.
      {"3601", 3600},
      {"18446744073709551615", 3600},
  };
  for (const auto& c : cases) {
    // The body names another code on purpose: status 429 alone must lead to "rate_limited".
    ScriptedAnswer a{429, {}, R"({"code":"invalid_code"})"};
    if (c.header) a.headers.emplace_back("Retry-After", *c.header);
    // Queued anew for each case, since a scripted answer is used up by one request.
    script("auth/login", a);
    const Json expected = {{"codigo", "rate_limited"}, {"tentarEmSecs", c.expected}};
    EXPECT_EQ(error_of("ox_conta_entrar", {{"email", "x@y.z"}, {"senha", "qualquer"}}), expected)
        << c.header.value_or("(none)");
  }
}

// -- sessions ending
// -------------------------------------------------------------------------------

TEST_F(Conta, ARefusedTokenSignsTheUiOutOnceAndDeletesTheStoredToken) {
  sign_up();
  // An hour and a second later the double no longer accepts the token, though the client still
  // holds it.
  service.with_accounts([](ondix::testing::AccountApi& a) { a.advance_clock(3601); });
  EXPECT_EQ(error_of("ox_conta_dispositivos"), Json::parse(R"({"codigo":"unauthorized"})"));
  // This sign-out was not asked for, so the event carries the reason.
  EXPECT_EQ(take_events(),
            (Events{{"ox:conta-estado", R"({"logado":false,"motivo":"sessao_encerrada"})"}}));
  EXPECT_FALSE(store->holds_entry());
  // The reason travels in the event only; asking for the state afterwards gives the plain
  // signed-out form.
  EXPECT_EQ(call("ox_conta_estado").text, kSignedOut);
  // Now there is no session at all: answered without a request, and the UI is not told again.
  const auto before = requests("GET me/devices");
  EXPECT_EQ(error_of("ox_conta_dispositivos"), Json::parse(R"({"codigo":"unauthorized"})"));
  // The same error as before, but now without a request: the client knows it has no token.
  EXPECT_EQ(requests("GET me/devices"), before);
  EXPECT_TRUE(take_events().empty());
}

TEST_F(Conta, SigningOutEndsTheLocalSessionEvenWhenTheServiceDoesNotConfirm) {
  sign_up();
  // The service fails to confirm, so it may still hold the session while everything here is
  // cleared.
  script("auth/logout", {500, {}, R"({"code":"internal"})"});
  // The error is answered although the local sign-out was complete; the event, the store and the
  // state below show that it was.
  EXPECT_EQ(error_of("ox_conta_sair"), Json::parse(R"({"codigo":"internal"})"));
  EXPECT_EQ(take_events(), (Events{{"ox:conta-estado", kSignedOut}}));
  EXPECT_FALSE(store->holds_entry());
  EXPECT_EQ(call("ox_conta_estado").text, kSignedOut);
  // Without a session nothing is sent and the answer is null.
  auto again = call("ox_conta_sair");
  EXPECT_EQ(again.kind, shell::IpcAnswer::Kind::value);
  EXPECT_TRUE(again.value.is_null());
  // The one request is the failed one from above.
  EXPECT_EQ(requests("POST auth/logout"), 1u);
}

// What the store returns when told to refuse a removal.
const identity::IdentityError kRefusedRemoval{
    identity::IdentityError::Kind::VaultFailure, "recusado", {}, 0};

// The service ended the session: a stored token that stays behind opens nothing, and the answer
// says only what the person asked for was done.
TEST_F(Conta, SigningOutConfirmedByTheServiceIsDoneAlsoWhenTheStoredTokenStays) {
  sign_up();
  // Set after signing in, so just the deletion at sign-out is affected.
  store->fail_remove(kRefusedRemoval);
  auto r = call("ox_conta_sair");
  // A rejection here would tell the user the sign-out failed when the session is in fact closed.
  EXPECT_EQ(r.kind, shell::IpcAnswer::Kind::value) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(take_events(), (Events{{"ox:conta-estado", kSignedOut}}));
  EXPECT_EQ(call("ox_conta_estado").text, kSignedOut);
}

TEST_F(Conta, SigningOutEverywhereResetsTheViewAlsoWhenTheStoredTokenStays) {
  sign_up();
  // Loads the book first, so the reset has cached data to drop.
  ASSERT_TRUE(call("ox_conta_agenda").ok());
  store->fail_remove(kRefusedRemoval);
  auto r = call("ox_conta_sair_todas");
  EXPECT_EQ(r.kind, shell::IpcAnswer::Kind::value) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(take_events(), (Events{{"ox:conta-estado", kSignedOut}}));
  EXPECT_EQ(call("ox_conta_estado").text, kSignedOut);
  // Starts at a value that cannot pass, so the zero below has to come from the double.
  std::size_t live = 9;
  service.with_accounts(
      [&](ondix::testing::AccountApi& a) { live = a.live_tokens("ana@example.com"); });
  EXPECT_EQ(live, 0u);
}

// The address book and its photos belong to the account that signed out everywhere: the next
// account signed in on this computer never gets them from the cache.
TEST_F(Conta, SigningOutEverywhereDropsTheCachedAddressBook) {
  // The first account must have a contact; with an empty book, a leak into the next account would
  // look the same as none.
  sign_up();
  ASSERT_TRUE(call("ox_conta_agenda_adicionar", {{"deviceId", 100000000}, {"nome", "alpha"}}).ok());
  // With false the cache may answer, which is the path that could hand over another account's
  // rows.
  const Json cached = {{"atualizar", false}};
  ASSERT_NE(call("ox_conta_agenda", cached).text, "[]");
  ASSERT_TRUE(call("ox_conta_sair_todas").ok());
  // Without a session even the cached read is refused.
  EXPECT_EQ(error_of("ox_conta_agenda", cached), Json::parse(R"({"codigo":"unauthorized"})"));
  sign_up("bia@example.com");
  EXPECT_EQ(call("ox_conta_agenda", cached).text, "[]");
  // One read for each account; the refused call in between sent nothing.
  EXPECT_EQ(requests("GET me/contatos"), 2u);
}

// An address book the service answers only after the account signed out is the old account's:
// it is handed to the call that asked for it, but never kept for the account that signs in next.
TEST_F(Conta, AnAddressBookAnsweredAfterSigningOutIsNotKeptForTheNextAccount) {
  sign_up();
  ASSERT_TRUE(call("ox_conta_agenda_adicionar", {{"deviceId", 100000000}, {"nome", "alpha"}}).ok());
  // The double keeps the request waiting, which fixes an order of events that would otherwise be a
  // matter of timing.
  service.hold_account_requests("GET me/contatos", true);
  // Runs on its own thread because call blocks until the held request is answered.
  auto asked = std::async(std::launch::async, [this] { return call("ox_conta_agenda"); });
  // Waits until the request has reached the double, so the sign-out below certainly happens while
  // the book is on its way.
  ASSERT_TRUE(service.wait_held("GET me/contatos", 1, 10s));
  // The service does not confirm the sign-out: the old token still reads the old book.
  script("auth/logout", {500, {}, R"({"code":"internal"})"});
  EXPECT_EQ(error_of("ox_conta_sair"), Json::parse(R"({"codigo":"internal"})"));
  service.hold_account_requests("GET me/contatos", false);
  // The caller still gets the rows it asked for as the old account.
  EXPECT_NE(asked.get().text.find("alpha"), std::string::npos);
  sign_up("bia@example.com");
  // Served from the cache if one had been kept, so an empty list shows that the late rows were
  // dropped.
  EXPECT_EQ(call("ox_conta_agenda", {{"atualizar", false}}).text, "[]");
}

// A contact the old account added, answered only after the next account loaded its book, is
// answered to its caller but neither enters nor is sent as the new account's book.
TEST_F(Conta, AContactAddedBeforeSigningOutNeverJoinsTheNextAccountsBook) {
  sign_up();
  // Here the write is held back instead of the read, so its row returns after the account has
  // changed.
  service.hold_account_requests("POST me/contatos", true);
  auto asked = std::async(std::launch::async, [this] {
    return call("ox_conta_agenda_adicionar", {{"deviceId", 100000000}, {"nome", "alpha"}});
  });
  ASSERT_TRUE(service.wait_held("POST me/contatos", 1, 10s));
  script("auth/logout", {500, {}, R"({"code":"internal"})"});
  EXPECT_EQ(error_of("ox_conta_sair"), Json::parse(R"({"codigo":"internal"})"));
  sign_up("bia@example.com");
  // The new account's book has to be loaded before the late row arrives: a book not loaded takes
  // in no rows and sends no event, and the test would prove nothing.
  ASSERT_EQ(call("ox_conta_agenda").text, "[]");
  // Drops what came before, so the loop at the end sees just the events caused by the late answer.
  take_events();
  service.hold_account_requests("POST me/contatos", false);
  EXPECT_NE(asked.get().text.find("alpha"), std::string::npos);
  EXPECT_EQ(call("ox_conta_agenda", {{"atualizar", false}}).text, "[]");
  // Other events are allowed; a book sent to the page would show the old account's contact under
  // the new one.
  for (const auto& [event, payload] : take_events()) EXPECT_NE(event, "ox:conta-agenda") << payload;
}

// -- address book
// ------------------------------------------------------------------------------------

TEST_F(Conta, TheAddressBookIsServedFromItsCacheForTwentySeconds) {
  sign_up();
  // Not loaded yet: the new row is answered and nothing is emitted.
  auto added = call("ox_conta_agenda_adicionar", {{"deviceId", 300000000}, {"nome", "beta"}});
  // The times are in the service's seconds, taken from its pinned clock.
  EXPECT_EQ(added.text,
            R"({"deviceId":300000000,"nome":"beta","online":false,"criadoEm":1750000000,)"
            R"("atualizadoEm":1750000000})");
  // No group was given, so the key is absent from the request and not sent as null.
  EXPECT_EQ(Json::parse(last("POST me/contatos")->body),
            Json::parse(R"({"device_id":300000000,"name":"beta"})"));
  EXPECT_TRUE(take_events().empty());
  ASSERT_TRUE(call("ox_conta_agenda_adicionar",
                   {{"deviceId", 100000000}, {"nome", "alpha"}, {"grupo", "Família"}})
                  .ok());
  EXPECT_EQ(last("POST me/contatos")->body,
            R"({"device_id":100000000,"name":"alpha","group":"Família"})");

  const Json cached = {{"atualizar", false}};
  // The first read goes to the service, as nothing is loaded yet. "alpha" comes first although
  // "beta" was added before it.
  auto first = call("ox_conta_agenda", cached);
  EXPECT_EQ(first.text,
            R"([{"deviceId":100000000,"nome":"alpha","online":false,"criadoEm":1750000000,)"
            R"("atualizadoEm":1750000000,"grupo":"Família"},{"deviceId":300000000,"nome":"beta",)"
            R"("online":false,"criadoEm":1750000000,"atualizadoEm":1750000000}])");
  // One millisecond short of twenty seconds the cache still answers; the next step of 1 ms reaches
  // exactly 20,000 and the book is read again.
  advance_mono(19'999ms);
  EXPECT_EQ(call("ox_conta_agenda", cached).text, first.text);
  EXPECT_EQ(requests("GET me/contatos"), 1u);
  advance_mono(1ms);
  EXPECT_EQ(call("ox_conta_agenda", cached).text, first.text);
  EXPECT_EQ(requests("GET me/contatos"), 2u);
  // "atualizar" true, missing or null reloads.
  for (const Json& args : {Json{{"atualizar", true}}, Json::object(), Json{{"atualizar", nullptr}}})
    ASSERT_TRUE(call("ox_conta_agenda", args).ok());
  // The two reads from before plus one for each of the three forms.
  EXPECT_EQ(requests("GET me/contatos"), 5u);
  // Reading the book answers the caller and sends no event; events are for changes.
  EXPECT_TRUE(take_events().empty());

  // A change of a loaded address book replaces the row and sends the whole list, still sorted.
  auto renamed = call("ox_conta_agenda_renomear", {{"deviceId", 300000000}, {"nome", "Aaron"}});
  // Without "mudarGrupo" the group is left out of the request, so the service keeps it.
  EXPECT_EQ(last("PUT me/contatos/300000000")->body, R"({"name":"Aaron"})");
  auto ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "ox:conta-agenda");
  // The expected list is cut from the first answer: starting after the bracket and taking as many
  // characters as the position of "},{" ends on the first row's closing brace, which leaves the
  // "alpha" row. "Aaron" now sorts before it.
  EXPECT_EQ(ev[0].second,
            "[" + renamed.text + "," + first.text.substr(1, first.text.find("},{")) + "]");
}

TEST_F(Conta, ContactsTheServiceNoLongerHasLeaveTheCachedBook) {
  sign_up();
  for (std::uint64_t id : {100000000u, 200000000u})
    ASSERT_TRUE(call("ox_conta_agenda_adicionar",
                     {{"deviceId", id}, {"nome", "c" + std::to_string(id)}, {"grupo", "g"}})
                    .ok());
  // Loaded so that the removals below have a cached book to change and send.
  ASSERT_TRUE(call("ox_conta_agenda").ok());
  take_events();

  // Renaming a contact that is gone: the row leaves, then the error is answered.
  script("me/contatos/100000000", {404, {}, R"({"code":"not_found"})"});
  // The error is still answered, but the page has already been sent a list without the row.
  EXPECT_EQ(error_of("ox_conta_agenda_renomear", {{"deviceId", 100000000}, {"nome", "x"}}),
            Json::parse(R"({"codigo":"not_found"})"));
  auto ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second.find("100000000"), std::string::npos);
  EXPECT_NE(ev[0].second.find("200000000"), std::string::npos);

  // Deleting one that is gone counts as done.
  script("me/contatos/200000000", {404, {}, ""});
  // The same 404 that failed the rename is a success here, since the contact being gone is what
  // was asked for.
  auto deleted = call("ox_conta_agenda_excluir", {{"deviceId", 200000000}});
  EXPECT_EQ(deleted.kind, shell::IpcAnswer::Kind::value);
  // The last row leaves, and the page is sent an empty list instead of nothing.
  EXPECT_EQ(take_events(), (Events{{"ox:conta-agenda", "[]"}}));

  // A group that is gone: the error, and the book read again and sent.
  const auto reads = requests("GET me/contatos");
  EXPECT_EQ(error_of("ox_conta_grupo_renomear", {{"nome", "nenhum"}, {"novo", "x"}}),
            Json::parse(R"({"codigo":"not_found"})"));
  // A missing group says nothing about which rows are out of date, so the whole book is read
  // again.
  EXPECT_EQ(requests("GET me/contatos"), reads + 1);
  ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "ox:conta-agenda");

  // Local checks come first, client or not.
  for (std::uint64_t bad : {99999999ull, 1000000000ull})
    EXPECT_EQ(error_of("ox_conta_agenda_excluir", {{"deviceId", bad}}),
              Json::parse(R"({"codigo":"invalid_request"})"));
}

TEST_F(Conta, TheServiceLimitsReachTheUiAsTheirCodes) {
  sign_up();
  // Makes five contacts in two groups, which fills the double's limits: the first two ids open a
  // group each and the other three join the first group.
  for (std::uint64_t id = 100000000; id < 100000005; ++id)
    ASSERT_TRUE(call("ox_conta_agenda_adicionar",
                     {{"deviceId", id},
                      {"nome", "n"},
                      {"grupo", id < 100000002 ? "g" + std::to_string(id) : "g100000000"}})
                    .ok());
  // The book is already full, yet the duplicate is reported as such and not as the limit.
  EXPECT_EQ(error_of("ox_conta_agenda_adicionar", {{"deviceId", 100000000}, {"nome", "n"}}),
            Json::parse(R"({"codigo":"contact_exists"})"));
  // A sixth contact with a new id meets the contact limit.
  EXPECT_EQ(error_of("ox_conta_agenda_adicionar", {{"deviceId", 100000009}, {"nome", "n"}}),
            Json::parse(R"({"codigo":"contact_limit"})"));
  // Moving to "novo" would open a third group. The contact's old group keeps other members, so no
  // place becomes free.
  EXPECT_EQ(
      error_of("ox_conta_agenda_renomear",
               {{"deviceId", 100000004}, {"nome", "n"}, {"mudarGrupo", true}, {"grupo", "novo"}}),
      Json::parse(R"({"codigo":"group_limit"})"));
  // Leaving a group sends null.
  ASSERT_TRUE(call("ox_conta_agenda_renomear",
                   {{"deviceId", 100000004}, {"nome", "n"}, {"mudarGrupo", true}})
                  .ok());
  // An explicit null, in contrast to the absent key of a rename that leaves the group alone.
  EXPECT_EQ(last("PUT me/contatos/100000004")->body, R"({"name":"n","group":null})");
}

// -- profile and photo
// ---------------------------------------------------------------------------------

TEST_F(Conta, AnUploadedPhotoIsKeptWithTheServiceTimeAndNotDownloaded) {
  sign_up();
  const auto picture = png(64, 64);
  const std::string b64 = base64_encode(picture);
  // Blanks around the Base64 are accepted; the expected state and request below hold the text
  // without them.
  auto r = call("ox_conta_foto_enviar", {{"dados", "\n " + b64 + "\t"}});
  const std::string state = R"({"logado":true,"email":"ana@example.com","doisFatores":false,)"
                            R"("foto":"data:image/png;base64,)" +
                            b64 + R"("})";
  EXPECT_EQ(r.text, state);
  EXPECT_EQ(take_events(), (Events{{"ox:conta-estado", state}}));
  EXPECT_EQ(last("PUT me/photo")->body, R"({"data":")" + b64 + R"("})");
  // The cached picture was matched by the service's time stamp, so signing up and uploading caused
  // no download.
  EXPECT_EQ(requests("GET me/photo"), 0u);
  // A later profile with the same time stamp keeps it without a download.
  auto named = call("ox_conta_nome", {{"nome", " Ana "}});
  EXPECT_EQ(Json::parse(named.text)["nome"], " Ana ");
  EXPECT_EQ(Json::parse(named.text)["foto"], "data:image/png;base64," + b64);
  EXPECT_EQ(requests("GET me/photo"), 0u);

  struct Bad {
    std::string dados;
    const char* codigo;
  };
  // The prefix makes it a data URL, which is not accepted. Forty bytes encode to 56 characters
  // ending in "==", so cutting two removes the padding. Blanks are allowed around the text but not
  // inside it. The GIF is given its length of 10 because it contains zero bytes that would end a C
  // string.
  const Bad bad[] = {
      {"data:image/png;base64," + b64, "invalid_photo"},
      {b64.substr(0, b64.size() - 2), "invalid_photo"},
      {b64.substr(0, 8) + "\n" + b64.substr(8), "invalid_photo"},
      {"  ", "invalid_photo"},
      {base64_encode(png(513, 1)), "invalid_photo"},
      {base64_encode(png(10, 10, 65537)), "photo_too_large"},
      {base64_encode(std::string("GIF89a\x01\x00\x01\x00", 10)), "invalid_photo"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(error_of("ox_conta_foto_enviar", {{"dados", b.dados}}), code(b.codigo))
        << b.dados.substr(0, 40);
  // Still the one upload from the start: all the bad pictures were stopped before the network.
  EXPECT_EQ(requests("PUT me/photo"), 1u);
  // The service's own limit.
  ASSERT_TRUE(call("ox_conta_foto_enviar", {{"dados", base64_encode(png(10, 10, 65536))}}).ok());
  // The service's refusal for size comes out as the same code the local check uses, so the page
  // handles one case.
  script("me/photo", {413, {}, ""});
  EXPECT_EQ(error_of("ox_conta_foto_enviar", {{"dados", b64}}),
            Json::parse(R"({"codigo":"photo_too_large"})"));

  take_events();
  auto removed = call("ox_conta_foto_remover");
  // The photo is gone while the name set earlier remains.
  EXPECT_EQ(removed.text,
            R"({"logado":true,"email":"ana@example.com","doisFatores":false,"nome":" Ana "})");
  // Removing again: the service has none, which counts as done.
  EXPECT_EQ(call("ox_conta_foto_remover").text, removed.text);
  // The second removal found no photo on the service but still told the page.
  EXPECT_EQ(take_events().size(), 2u);
}

// The service ending the session while the photo is read is one outcome: signed out with the
// session-ended form, and the sign-in fails; no signed-in state follows.
TEST_F(Conta, ASessionEndedWhileThePhotoIsReadSignsOutOnce) {
  sign_up();
  // The account needs a photo on the service and, after the sign-out below, none in the cache;
  // otherwise the next sign-in would not read it.
  ASSERT_TRUE(call("ox_conta_foto_enviar", {{"dados", base64_encode(png(64, 64))}}).ok());
  ASSERT_TRUE(call("ox_conta_sair").ok());
  take_events();
  // Refuses just the photo, after the password was accepted and the token stored: the session ends
  // in the middle of the sign-in.
  script("me/photo", {401, {}, R"({"code":"unauthorized"})"});
  EXPECT_EQ(error_of("ox_conta_entrar", {{"email", "ana@example.com"}, {"senha", "senha-boa-1"}}),
            code("unauthorized"));
  // A single event: no signed-in state goes out before or after the session-ended one.
  EXPECT_EQ(take_events(),
            (Events{{"ox:conta-estado", R"({"logado":false,"motivo":"sessao_encerrada"})"}}));
  EXPECT_EQ(call("ox_conta_estado").text, kSignedOut);
  // The refused read is not tried again.
  EXPECT_EQ(requests("GET me/photo"), 1u);
}

// A stored session whose profile could not be read at start-up (the service not reachable yet)
// is read again on the loader's ticks until the UI gets the account.
TEST_F(Conta, AProfileUnreadAtStartUpIsReadOnTheNextTicks) {
  sign_up();
  ASSERT_TRUE(store->holds_entry());
  // A second client over the same store: the program started again with the stored token.
  auto url = signaling::parse_server_url(service.base_url());
  // The client is new but the store is the fixture's, so it starts with the token sign_up saved.
  auto client = ondix::conta::account_http_client(*url, store, runtime.blocking_pool());
  ASSERT_TRUE(client);
  // A fresh state with an empty view, as after a restart; without the loader the page would not
  // learn the e-mail.
  auto again = std::make_shared<AccountState>();
  again->client = *client;
  // The loader outlives this body until the runtime stops: what it tells is kept in shared state.
  struct Told {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> states;
  };
  auto told = std::make_shared<Told>();
  // Captures the shared record and nothing of the fixture or this body, since the loader may still
  // emit after both are done.
  again->emit = [told](std::string_view e, std::string p) {
    if (e != "ox:conta-estado") return;
    std::lock_guard lock(told->m);
    told->states.push_back(std::move(p));
    told->cv.notify_all();
  };
  // Taken after signing up, whose own profile read must not count.
  const auto reads = requests("GET me");
  // Two failures in a row, so a loader that tried just once more would not pass.
  script("me", {503, {}, ""});
  script("me", {502, {}, ""});
  // A 50 ms tick keeps the retries short enough for a test.
  boost::asio::co_spawn(runtime.executor(), account_session_loader(again, 50ms),
                        boost::asio::detached);
  std::unique_lock lock(told->m);
  // The predicate covers an event that was told before the wait began.
  ASSERT_TRUE(told->cv.wait_for(lock, 15s, [&] { return !told->states.empty(); }));
  // Exactly one state: the failed reads must not have told the page anything.
  EXPECT_EQ(told->states, std::vector<std::string>{
                              R"({"logado":true,"email":"ana@example.com","doisFatores":false})"});
  lock.unlock();
  // Two scripted failures and the read that succeeded.
  EXPECT_EQ(requests("GET me") - reads, 3u);
}

// -- address book from a hostile service
// -----------------------------------------------------------

std::string contact_row(std::uint64_t id, std::optional<std::int64_t> photo_at = std::nullopt) {
  // Without a time stamp the row says null, meaning the contact has no photo to fetch.
  Json j = {{"device_id", id}, {"name", "Loja " + std::to_string(id)},
            {"online", false}, {"created_at", 1},
            {"updated_at", 1}, {"group", nullptr}};
  j["photo_updated_at"] = photo_at ? Json(*photo_at) : Json(nullptr);
  return j.dump();
}

// Joins the rows by hand, which lets a test repeat the same device as often as it likes.
std::string contact_list(const std::vector<std::string>& rows) {
  std::string out = R"({"contacts":[)";
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + rows[i];
  return out + "]}";
}

TEST_F(Conta, AnAddressBookTakesOneRowPerDeviceAndAtMostTheBound) {
  // Plays a service that sends too much: the same device thousands of times, or more devices than
  // the book holds.
  sign_up();
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::size_t expected;
  };
  std::vector<std::string> repeated(3000, contact_row(100000000, 5));
  std::vector<std::string> many;
  // The loop includes the bound, giving one row too many, and the line after it repeats the first
  // device on top.
  for (std::size_t i = 0; i <= kMaxAgendaRows; ++i) many.push_back(contact_row(100000000 + i));
  many.push_back(contact_row(100000000));
  const Case cases[] = {{"one device 3,000 times", repeated, 1},
                        {"past the bound", many, kMaxAgendaRows}};
  // Large, but below the 65,536 bytes a photo may have, so it is kept; repeated for 3,000 rows it
  // would make a huge answer.
  const auto photo = png(64, 64, 60000);
  for (const auto& c : cases) {
    // The count goes on across the cases, so each one compares with its own start.
    const auto photos_before = requests("GET me/contatos/100000000/photo");
    script("me/contatos", {200, {}, contact_list(c.rows)});
    script("me/contatos/100000000/photo",
           {200, {}, Json{{"content_type", "image/png"}, {"data", base64_encode(photo)}}.dump()});
    auto r = call("ox_conta_agenda", {{"atualizar", true}});
    ASSERT_TRUE(r.ok()) << c.name;
    const auto rows = Json::parse(r.text);
    EXPECT_EQ(rows.size(), c.expected) << c.name;
    EXPECT_EQ(rows[0]["deviceId"], 100000000u) << c.name;
    // At most one download for the device, however many rows name it.
    EXPECT_LE(requests("GET me/contatos/100000000/photo") - photos_before, 1u) << c.name;
    // The photo travels once per device.
    std::size_t urls = 0;
    // Counts the pictures in the raw text, where a copy in a second row would show.
    for (std::size_t at = r.text.find("data:image/png"); at != std::string::npos;
         at = r.text.find("data:image/png", at + 1))
      ++urls;
    // The repeated rows have a photo time stamp and so expect one picture; the rows of the other
    // case have none.
    EXPECT_EQ(urls, c.rows.front() == repeated.front() ? 1u : 0u) << c.name;
  }
}

// -- history
// ---------------------------------------------------------------------------------------------

TEST_F(Conta, HistoryIsReadPageByPageWithTheLimitClamped) {
  sign_up();
  // 120 entries are more than one full page. The last two digits of the id wrap at 100, so some
  // ids occur twice; the start times tell the entries apart.
  std::vector<std::string> entries;
  for (int i = 0; i < 120; ++i)
    entries.push_back(R"({"session_id":"123e4567-e89b-42d3-a456-4266141740)" +
                      std::string(i % 100 < 10 ? "0" : "") + std::to_string(i % 100) +
                      R"(","from_device":123456789,"from_name":"A","to_device":223456789,)"
                      R"("to_name":"B","started_at":)" +
                      std::to_string(1000 + i) + R"(,"connected_at":)" + std::to_string(1001 + i) +
                      "}");
  service.with_accounts(
      [&](ondix::testing::AccountApi& a) { a.add_history("ana@example.com", entries); });
  // Asks for more than a page may hold; the query shows 250 cut to 100 before it is sent.
  auto first = call("ox_conta_historico", {{"limite", 250}, {"offset", 0}});
  EXPECT_EQ(last("GET me/sessions")->query, "limit=100&offset=0");
  auto page = Json::parse(first.text);
  EXPECT_EQ(page["sessoes"].size(), 100u);
  // Offset 0 plus the 100 rows received, and 20 entries are still left.
  EXPECT_EQ(page["proximoOffset"], 100);
  EXPECT_EQ(first.text.substr(0, first.text.find("},")),
            R"({"sessoes":[{"sessionId":"123e4567-e89b-42d3-a456-426614174000","deId":123456789,)"
            R"("deNome":"A","paraId":223456789,"paraNome":"B","inicio":1000,"conectadaEm":1001,)"
            R"("fimEm":null,"motivoFim":null)");
  // A limit of zero is raised to 1, so the page brings a row instead of staying empty.
  auto second = Json::parse(call("ox_conta_historico", {{"limite", 0}, {"offset", 100}}).text);
  EXPECT_EQ(last("GET me/sessions")->query, "limit=1&offset=100");
  EXPECT_EQ(second["sessoes"].size(), 1u);
  auto rest = Json::parse(call("ox_conta_historico", {{"limite", 50}, {"offset", 101}}).text);
  // 120 entries less the 101 skipped leaves 19, fewer than the 50 asked for, so no next offset
  // follows.
  EXPECT_EQ(rest["sessoes"].size(), 19u);
  EXPECT_TRUE(rest["proximoOffset"].is_null());
  // A bad row fails the whole page.
  script("me/sessions", {200, {}, R"({"sessions":[{"session_id":"x"}]})"});
  EXPECT_EQ(error_of("ox_conta_historico", {{"limite", 50}, {"offset", 0}}),
            Json::parse(R"({"codigo":"unknown"})"));
}

// -- without a client
// --------------------------------------------------------------------------------------

TEST_F(Conta, WithoutAClientOnlyTheLocalChecksAndTheStateAnswer) {
  // The same situation as a start with an unusable server address.
  st->client.reset();
  EXPECT_EQ(call("ox_conta_estado").text, kSignedOut);
  // "AAAA" is valid Base64 for three zero bytes, so it is the picture check that refuses it, ahead
  // of the missing client.
  EXPECT_EQ(error_of("ox_conta_foto_enviar", {{"dados", "AAAA"}}), code("invalid_photo"));
  EXPECT_EQ(error_of("ox_conta_desvincular", {{"deviceId", 1}}), code("invalid_request"));
  // The fixture's state has no device identity, and that is looked at before the client.
  EXPECT_EQ(error_of("ox_conta_vincular"), code("sem_identidade"));
  // The arguments are well formed on purpose, with real ids and a real picture, so the missing
  // client is the one reason left to refuse.
  const std::pair<const char*, Json> calls[] = {
      {"ox_conta_entrar", {{"email", "a@b.c"}, {"senha", "x"}}},
      {"ox_conta_cadastrar", {{"email", "a@b.c"}, {"senha", "x"}}},
      {"ox_conta_2fa", {{"codigo", "1"}}},
      {"ox_conta_sair", Json::object()},
      {"ox_conta_sair_todas", Json::object()},
      {"ox_conta_trocar_senha", {{"atual", "a"}, {"nova", "b"}}},
      {"ox_conta_2fa_iniciar", {{"senha", "a"}}},
      {"ox_conta_2fa_confirmar", {{"codigo", "1"}}},
      {"ox_conta_nome", {{"nome", "a"}}},
      {"ox_conta_foto_enviar", {{"dados", base64_encode(png(1, 1))}}},
      {"ox_conta_foto_remover", Json::object()},
      {"ox_conta_historico", {{"limite", 1}, {"offset", 0}}},
      {"ox_conta_dispositivos", Json::object()},
      {"ox_conta_desvincular", {{"deviceId", 123456789}}},
      {"ox_conta_agenda", Json::object()},
      {"ox_conta_agenda_adicionar", {{"deviceId", 123456789}, {"nome", "a"}}},
      {"ox_conta_agenda_renomear", {{"deviceId", 123456789}, {"nome", "a"}}},
      {"ox_conta_agenda_excluir", {{"deviceId", 123456789}}},
      {"ox_conta_grupo_renomear", {{"nome", "a"}, {"novo", "b"}}},
      {"ox_conta_grupo_desfazer", {{"nome", "a"}}},
  };
  for (const auto& [command, args] : calls)
    EXPECT_EQ(error_of(command, args), code("internal")) << command;
  // A missing secret is the dispatcher's refusal, a text, not an account error body.
  auto missing = call("ox_conta_trocar_senha", {{"atual", "a"}});
  EXPECT_EQ(missing.kind, shell::IpcAnswer::Kind::rejection);
  // "nova" is absent and there is no client either. The text shows that the secrets are read
  // first; the other order would give the internal error's body.
  EXPECT_TRUE(missing.value.is_string());
}

}  // namespace
}  // namespace ondix::app::conta
