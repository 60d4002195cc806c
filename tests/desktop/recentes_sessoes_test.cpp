// Two applications through the service double, each with the real recent-connections list in a
// folder of its own: the records of two sessions, one ended by the user and one dropped.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/desktop/recentes.h"
#include "tests/sessao/two_apps.h"

namespace ondix::app::sessao::testing {
namespace {

namespace fs = std::filesystem;
using app::Conexao;
using app::Direcao;

// Runs two sessions between a controller and a host and checks what each side's recent-connections
// list keeps in memory, on disk and in its emitted events. The fixture gives each application a
// list loaded from its own temporary folder, and the list's callback collects payloads under that
// side's mutex. The test ends one session from the controller and one from the host, and lets both
// sides settle before it reads any list.
struct Folder {
  Folder() {
    std::string t = (fs::temp_directory_path() / "ondix-recentes-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

std::vector<Conexao> file_list(const fs::path& folder) {
  std::ifstream in(folder / "conexoes-recentes.json", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  auto r = app::parse_recentes(s.str());
  // ADD_FAILURE records the parse error without stopping; the std::get below then throws, because
  // the variant holds the error string.
  if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
  return std::get<std::vector<Conexao>>(r);
}

class RecentSessions : public TwoApps {
 protected:
  RecentSessions() {
    for (auto* side : {&ctl_side, &host_side}) {
      side->list = std::make_shared<app::RecentConnectionsList>(
          [side](std::string_view event, const Json& payload) {
            std::lock_guard lock(side->m);
            if (event == "ox:recentes") side->emitted.push_back(payload);
          });
      side->list->load(side->folder.path);
    }
    ctl.recents_used = ctl_side.list;
    host.recents_used = host_side.list;
  }
  struct Side {
    Folder folder;
    std::shared_ptr<app::RecentConnectionsList> list;
    std::mutex m;
    std::vector<Json> emitted;
  };
  Side ctl_side, host_side;

  SessionId run_session() {
    SessionId sid = place_call(ctl, host);
    EXPECT_EQ(run(runtime, accept_request(host.state, sid)), std::nullopt);
    connect_and_authenticate(sid);
    return sid;
  }
  void settle() {
    run(runtime, ctl.state->effects_idle());
    run(runtime, host.state->effects_idle());
  }
};

TEST_F(RecentSessions, AnEndedAndADroppedSessionAreRecordedOnBothSides) {
  SessionId first = run_session();
  std::uint64_t started_ctl = 0;
  for (const auto& e : ctl.ui->events("ox:sessao"))
    if (e["tipo"] == "iniciada") started_ctl = e["iniciadaEm"];
  // 2500 ms is recorded as a duration of 2: whole seconds, with the remainder dropped.
  ctl.clock->advance(std::chrono::milliseconds(2500));
  ASSERT_EQ(run(runtime, end_session_locally(ctl.state, first)), std::nullopt);
  // The controller ends the session, so the host must have seen the end before its effects are
  // worth waiting for.
  ASSERT_TRUE(
      host.ui->wait_event("ox:sessao", [](const Json& j) { return j["tipo"] == "encerrada"; }));
  settle();
  // The next call's request and events are told apart from the first's.
  ctl.ui->clear();
  host.ui->clear();

  SessionId second = run_session();
  // Only the host is given PeerDisconnected, so its record must say dropped; the controller's
  // record is checked below against the reason its own interface received.
  run(runtime,
      end_controlled_session(host.state, second, EndReason::PeerDisconnected, Origem::Local));
  const std::string second_text = session_id_text(second);
  // Matching the session id as well as the type keeps an end event of another session from
  // satisfying the wait.
  auto ended_second = [&](const Json& j) {
    return j["tipo"] == "encerrada" && j["sessionId"] == second_text;
  };
  ASSERT_TRUE(ctl.ui->wait_event("ox:sessao", ended_second));
  settle();
  std::string ctl_reason;
  for (const auto& e : ctl.ui->events("ox:sessao"))
    if (ended_second(e)) ctl_reason = e["motivo"];

  auto c = ctl_side.list->snapshot();
  auto h = host_side.list->snapshot();
  // Fatal checks, since the indexing below needs both records.
  ASSERT_EQ(c.size(), 2u);
  ASSERT_EQ(h.size(), 2u);
  // Newest first: the dropped session, then the one the controller's user ended.
  EXPECT_EQ(c[1], (Conexao{Direcao::saida, 222222222, std::nullopt, started_ctl, 2, false}));
  EXPECT_EQ(h[1].direcao, Direcao::entrada);
  EXPECT_EQ(h[1].device_id, 111111111u);
  EXPECT_EQ(h[1].nome, "Controlador");
  EXPECT_FALSE(h[1].caiu);
  EXPECT_TRUE(h[0].caiu);
  // Only "user_ended" counts as a normal end; with any other reason the record must be marked as
  // dropped.
  EXPECT_EQ(c[0].caiu, ctl_reason != "user_ended");
  EXPECT_EQ(c[0].direcao, Direcao::saida);
  EXPECT_EQ(file_list(ctl_side.folder.path), c);
  EXPECT_EQ(file_list(host_side.folder.path), h);
  std::lock_guard lock(ctl_side.m);
  // One payload per recorded session: loading the empty folder emitted none.
  ASSERT_EQ(ctl_side.emitted.size(), 2u);
  EXPECT_EQ(ctl_side.emitted[1].size(), 2u);
}

}  // namespace
}  // namespace ondix::app::sessao::testing
