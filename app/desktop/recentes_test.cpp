/*
 * Checks the recent connections list from outside: how its JSON is read, how start and end events
 * become records, and what ends up on disk and in the emitted payloads. Each list test works in
 * its own temporary folder and calls `load` before the first event, then feeds made-up events with
 * explicit clock values, so durations are exact and nothing waits. The results are then compared
 * in up to three places: the snapshot, the file read back, and the payloads a recorder collected.
 * Warnings are counted through a sink hung on the list's logger for the length of a test.
 */
#include "app/desktop/recentes.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/sessao/vocab.h"
#include "core/base/log.h"

namespace ondix::app {
namespace {

namespace fs = std::filesystem;
using sessao::EndReason;
using sessao::SessionEvent;

// Adds its sink to a logger shared by the whole process, and takes it off again so that one test's
// lines don't reach the next. The logger's sink vector is changed without a lock: no other thread
// may log while a capture is created or destroyed.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    // The level comes first on the line, which is what lets `count` match it as a prefix.
    sink_->set_pattern("%l %v");
    logger().sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  // Counts the lines that start with `level` and contain `text`, over the whole life of the
  // capture: a second check sees the earlier lines too. The ring holds the last 256 messages, and
  // older ones drop out of the count.
  int count(std::string_view level, std::string_view text) const {
    int n = 0;
    for (const auto& line : sink_->last_formatted())
      if (line.rfind(level, 0) == 0 && line.find(text) != std::string::npos) ++n;
    return n;
  }
  // Must be the name the list logs under. With another name the checks for zero warnings would
  // pass without testing anything.
  static spdlog::logger& logger() { return log::get("ondix_viewer::app::recentes"); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

struct TempDir {
  TempDir() {
    std::string t = (fs::temp_directory_path() / "ondix-recentes-XXXXXX").string();
    // `mkdtemp` replaces the X's inside the buffer itself, hence a mutable string.
    path = ::mkdtemp(t.data());
  }
  // Gives the owner full rights back first: a test may have made the folder read-only, and the
  // files in it could then not be removed.
  ~TempDir() {
    ::chmod(path.c_str(), 0700);
    fs::remove_all(path);
  }
  fs::path path;
};

void write_file(const fs::path& p, std::string_view text) {
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a following `load` reads it.
  std::ofstream(p, std::ios::binary) << text;
}
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string row(std::uint64_t inicio) {
  return R"({"direcao":"saida","deviceId":731406258,"nome":"Ana","inicioMs":)" +
         std::to_string(inicio) + R"(,"duracaoS":5,"caiu":false})";
}

// `at` is the start time carried by the event, separate from the clock value passed to `track`.
// Only the first byte of the session id is set; `ended` sets the same byte, and that pairs the
// two.
SessionEvent started(std::uint8_t id, sessao::SessionRole papel, std::uint64_t partner,
                     std::optional<std::string> nome, std::uint64_t at) {
  SessionEvent e;
  e.tipo = SessionEvent::Tipo::Iniciada;
  e.sessao.session_id.bytes[0] = id;
  e.sessao.papel = papel;
  e.sessao.parceiro.id.value = partner;
  e.sessao.parceiro.nome = std::move(nome);
  e.sessao.iniciada_em = at;
  return e;
}
// Carries no partner, role or start time: a record can get those only from the remembered start.
SessionEvent ended(std::uint8_t id, EndReason motivo) {
  SessionEvent e;
  e.tipo = SessionEvent::Tipo::Encerrada;
  e.sessao.session_id.bytes[0] = id;
  e.motivo = motivo;
  return e;
}

struct Emitted {
  std::vector<nlohmann::json> payloads;
  // The callback holds `this`, so the recorder is declared before the list and outlives it.
  RecentConnectionsList::Emit fn() {
    return [this](std::string_view ev, const nlohmann::json& p) {
      EXPECT_EQ(ev, "ox:recentes");
      payloads.push_back(p);
    };
  }
};

TEST(RecentesFile, ReadingRules) {
  struct Case {
    std::string text;
    std::optional<std::size_t> size;  // none: the file does not read
  };
  // Limits worth noting: 18446744073709551615 (2^64-1) reads and one more does not; 1e3 is refused
  // although its value is whole; the last case has a good first row, which does not save the text.
  const std::vector<Case> cases = {
      {"[]", 0},
      {" \t\r\n[]\n", 0},
      {"{}", std::nullopt},
      {"[" + row(1), std::nullopt},
      {"[] x", std::nullopt},
      {R"([{"direcao":"Saida","deviceId":1,"inicioMs":1,"duracaoS":1,"caiu":true}])", std::nullopt},
      {R"([{"caiu":true,"duracaoS":1,"inicioMs":1,"deviceId":12345678,"direcao":"entrada"}])", 1},
      {R"([{"direcao":"saida","deviceId":1,"nome":null,"inicioMs":1,"duracaoS":1,"caiu":true,"x":[1]}])",
       1},
      {R"([{"direcao":"saida","deviceId":1,"inicioMs":1,"duracaoS":1}])", std::nullopt},
      {R"([{"direcao":"saida","deviceId":1,"deviceId":2,"inicioMs":1,"duracaoS":1,"caiu":true}])",
       std::nullopt},
      {R"([{"direcao":{"entrada":null},"deviceId":1,"inicioMs":1,"duracaoS":1,"caiu":true}])", 1},
      {R"([["saida",18446744073709551615,"B",0,0,false]])", 1},
      {R"([["saida",18446744073709551616,"B",0,0,false]])", std::nullopt},
      {R"([["saida",-1,"B",0,0,false]])", std::nullopt},
      {R"([["saida",1,"B",1.5,0,false]])", std::nullopt},
      {R"([["saida",1,"B",1e3,0,false]])", std::nullopt},
      {R"([["saida",1,null,1,0,"false"]])", std::nullopt},
      {"[" + row(1) + "," +
           R"({"direcao":"saida","deviceId":1,"nome":7,"inicioMs":1,"duracaoS":1,"caiu":true})" +
           "]",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_recentes(c.text);
    // Tests whether a size is given, not its value: "[]" expects 0 and still takes this branch.
    if (c.size) {
      ASSERT_TRUE(std::holds_alternative<std::vector<Conexao>>(r))
          << c.text << ": " << std::get<std::string>(r);
      EXPECT_EQ(std::get<std::vector<Conexao>>(r).size(), *c.size) << c.text;
    } else {
      EXPECT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
    }
  }
  auto r = parse_recentes(R"([["entrada",731406258,null,7,8,true]])");
  EXPECT_EQ(std::get<std::vector<Conexao>>(r).at(0),
            (Conexao{Direcao::entrada, 731406258, std::nullopt, 7, 8, true}));
}

TEST(RecentesFile, TwentyFiveRowsLoadAsTwentyAndTheNextChangeRewritesTwenty) {
  TempDir dir;
  std::string text = "[";
  // Start times run from 1000 down to 976, so the first twenty end at 981.
  for (int i = 0; i < 25; ++i) text += (i ? "," : "") + row(1000 - i);
  write_file(dir.path / "conexoes-recentes.json", text + "]");
  Emitted em;
  RecentConnectionsList list(em.fn());
  LogCapture logs;
  list.load(dir.path);
  auto got = list.snapshot();
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front().inicio_ms, 1000u);
  EXPECT_EQ(got.back().inicio_ms, 981u);
  EXPECT_TRUE(em.payloads.empty());  // nothing at load
  EXPECT_EQ(logs.count("warning", "ilegíveis"), 0);

  list.track(started(1, sessao::SessionRole::Controlled, 222222222, "B & _C", 5000), 9000);
  // 64999 - 5000 = 59999 ms, cut down to 59 s. Counting from the 9000 passed with the start would
  // give 55.
  list.track(ended(1, EndReason::Timeout), 64999);
  auto file = parse_recentes(read_file(dir.path / "conexoes-recentes.json"));
  const auto& saved = std::get<std::vector<Conexao>>(file);
  ASSERT_EQ(saved.size(), 20u);
  EXPECT_EQ(saved.front(), (Conexao{Direcao::entrada, 222222222, "B & _C", 5000, 59, true}));
  // The new record takes the front and pushes out 981, leaving 982 last.
  EXPECT_EQ(saved.back().inicio_ms, 982u);
  ASSERT_EQ(em.payloads.size(), 1u);
  EXPECT_EQ(em.payloads[0].size(), 20u);
  EXPECT_EQ(em.payloads[0][0]["nome"], "B & _C");
}

TEST(RecentesFile, ABadRowEmptiesTheListWithTheWarningAndTheFileStaysUntilTheNextSave) {
  TempDir dir;
  const std::string text =
      "[" + row(1) + R"(,{"direcao":"saida","deviceId":1,"inicioMs":1,"duracaoS":1}])";
  write_file(dir.path / "conexoes-recentes.json", text);
  // No callback is needed, as this test only loads.
  RecentConnectionsList list(nullptr);
  LogCapture logs;
  list.load(dir.path);
  EXPECT_TRUE(list.snapshot().empty());
  EXPECT_EQ(logs.count("warning", "últimas conexões ilegíveis; começando vazia erro="), 1);
  EXPECT_EQ(read_file(dir.path / "conexoes-recentes.json"), text);

  // An absent file is an empty list without a word, and nothing is written.
  TempDir empty;
  list.load(empty.path);
  EXPECT_EQ(logs.count("warning", "ilegíveis"), 1);
  EXPECT_FALSE(fs::exists(empty.path / "conexoes-recentes.json"));
}

TEST(RecentesFile, AReadOnlyFolderKeepsTheOldFileAndThePagesStillGetTheList) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir dir;
  const std::string old = "[" + row(1) + "]";
  write_file(dir.path / "conexoes-recentes.json", old);
  Emitted em;
  RecentConnectionsList list(em.fn());
  list.load(dir.path);
  // The folder takes no new names, but the file in it stays writable: a save that overwrote it in
  // place would succeed here and fail the checks below.
  ASSERT_EQ(::chmod(dir.path.c_str(), 0500), 0);
  LogCapture logs;
  list.track(started(2, sessao::SessionRole::Controller, 333333333, std::nullopt, 1000), 0);
  // The end, at 500, lies before the start at 1000; a plain unsigned subtraction would wrap to a
  // huge duration.
  list.track(ended(2, EndReason::UserEnded), 500);
  EXPECT_EQ(logs.count("warning", "falha ao gravar as últimas conexões erro="), 1);
  EXPECT_EQ(read_file(dir.path / "conexoes-recentes.json"), old);
  ASSERT_EQ(em.payloads.size(), 1u);
  ASSERT_EQ(em.payloads[0].size(), 2u);
  EXPECT_EQ(em.payloads[0][0]["duracaoS"], 0);  // the clock went back
  EXPECT_TRUE(em.payloads[0][0]["nome"].is_null());
  EXPECT_EQ(em.payloads[0][0]["direcao"], "saida");
  EXPECT_EQ(list.snapshot().size(), 2u);
}

TEST(RecentesTracking, EndsBecomeRecordsNewestFirstAtMostTwenty) {
  TempDir dir;
  Emitted em;
  RecentConnectionsList list(em.fn());
  list.load(dir.path);
  // `UserEnded` alone counts as not dropped; even `Cancelled` and `Unknown` set `caiu`.
  const std::vector<std::pair<EndReason, bool>> reasons = {
      {EndReason::UserEnded, false},       {EndReason::Timeout, true},
      {EndReason::PeerDisconnected, true}, {EndReason::ConnectionFailed, true},
      {EndReason::AuthFailed, true},       {EndReason::Cancelled, true},
      {EndReason::Unknown, true}};
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    const auto id = static_cast<std::uint8_t>(i + 1);
    list.track(started(id, sessao::SessionRole::Controller, 100000000 + i, std::nullopt, 0), 0);
    list.track(ended(id, reasons[i].first), 1000);
    EXPECT_EQ(list.snapshot().front().caiu, reasons[i].second) << i;
  }
  // A second end of the same session, and an end without a start, record nothing.
  list.track(ended(1, EndReason::UserEnded), 1000);
  list.track(ended(99, EndReason::UserEnded), 1000);
  EXPECT_EQ(list.snapshot().size(), reasons.size());
  // A start for a remembered session replaces it.
  list.track(started(50, sessao::SessionRole::Controller, 111111111, "velho", 0), 0);
  list.track(started(50, sessao::SessionRole::Controlled, 222222222, "novo", 0), 0);
  list.track(ended(50, EndReason::UserEnded), 0);
  EXPECT_EQ(list.snapshot().front(), (Conexao{Direcao::entrada, 222222222, "novo", 0, 0, false}));
  // Twenty more records, devices 100 to 119, push out the eight made above.
  for (std::uint8_t id = 100; id < 120; ++id) {
    list.track(started(id, sessao::SessionRole::Controller, id, std::nullopt, id), 0);
    list.track(ended(id, EndReason::UserEnded), 0);
  }
  auto all = list.snapshot();
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(all.front().device_id, 119u);
  EXPECT_EQ(all.back().device_id, 100u);
  EXPECT_EQ(std::get<std::vector<Conexao>>(
                parse_recentes(read_file(dir.path / "conexoes-recentes.json"))),
            all);
}

TEST(RecentesTracking, ClearKeepsSessionsInProgressAndWritesAnEmptyArray) {
  TempDir dir;
  Emitted em;
  RecentConnectionsList list(em.fn());
  list.load(dir.path);
  list.track(started(1, sessao::SessionRole::Controller, 1, std::nullopt, 0), 0);
  list.track(ended(1, EndReason::UserEnded), 0);
  list.track(started(2, sessao::SessionRole::Controlled, 2, "Zé", 0), 0);
  list.clear();
  EXPECT_EQ(read_file(dir.path / "conexoes-recentes.json"), "[]");
  // One payload for the end of session 1 and one for the clear; the two starts emit nothing.
  ASSERT_EQ(em.payloads.size(), 2u);
  EXPECT_EQ(em.payloads[1], nlohmann::json::array());
  list.track(ended(2, EndReason::PeerDisconnected), 3000);
  // Compared as exact text: this pins the key order, the compact form and "Zé" written as plain
  // UTF-8, not escaped.
  EXPECT_EQ(
      read_file(dir.path / "conexoes-recentes.json"),
      R"([{"direcao":"entrada","deviceId":2,"nome":"Zé","inicioMs":0,"duracaoS":3,"caiu":true}])");
}

}  // namespace
}  // namespace ondix::app
