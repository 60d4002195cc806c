/*
 * Checks the tray's logic without a bus: events are fed to a status and the resulting line and
 * menu are compared, the badge is read back pixel by pixel, and the exit sequence runs with steps
 * that only record their names. The exit test drives the real coroutine on a small runtime and
 * reads its log through a sink attached for the duration. The cases in the status table build on
 * one another, so their order matters.
 */
#include "app/desktop/bandeja.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "app/desktop/bandeja_saida.h"
#include "core/base/log.h"
#include "core/base/runtime.h"

namespace ondix::app {
namespace {

using nlohmann::json;
constexpr const char* kSid = "0b7e7c2a-54c1-4f37-9f0e-2b1a3c4d5e6f";

// Builds a session start event; the defaults give the one form that puts a session in the tray,
// the controlled role with a valid id.
json started(json parceiro, const char* papel = "controlled", const char* sid = kSid) {
  return {{"tipo", "iniciada"}, {"papel", papel}, {"sessionId", sid}, {"parceiro", parceiro}};
}

TEST(Tray, StatusLinesFollowTheEvents) {
  TrayStatus s;
  EXPECT_EQ(tray_tooltip(s), "Ondix Viewer\nConectando…");
  struct Step {
    const char* event;
    json payload;
    bool changes;
    std::string line;
  };
  // One status runs through all the rows, so each expected line depends on those before it. A null
  // or negative deviceId keeps the known number, and a fase that is not text falls back to
  // "Conectando…". While a session is active its line hides the server's. Only an end event with
  // the session's own id removes it, and the line then returns to "Conectando…", left by the row
  // with fase 3.
  const std::vector<Step> steps = {
      {"ox:servidor", {{"fase", "online"}}, true, "Online"},
      {"ox:identidade", {{"deviceId", 123456789}}, true, "Online — ID 123 456 789"},
      {"ox:identidade", {{"deviceId", nullptr}}, false, "Online — ID 123 456 789"},
      {"ox:identidade", {{"deviceId", -4}}, false, "Online — ID 123 456 789"},
      {"ox:servidor", {{"fase", "reconectando"}}, true, "Conectando…"},
      {"ox:servidor", {{"fase", "offline"}}, true, "Offline"},
      {"ox:servidor", {{"fase", 3}}, true, "Conectando…"},
      {"ox:chamada", {{"fase", "online"}}, false, "Conectando…"},
      {"ox:sessao", started({{"id", 731406258}, {"nome", "A & B"}}, "controller"), false,
       "Conectando…"},
      {"ox:sessao", started({{"id", 731406258}, {"nome", "A & B"}}, "controlled", "não-é-uuid"),
       false, "Conectando…"},
      {"ox:sessao", started({{"id", 731406258}, {"nome", "  \t "}}), true,
       "Sessão ativa: ID 731 406 258"},
      {"ox:sessao", started({{"nome", nullptr}}), true, "Sessão ativa: parceiro"},
      {"ox:sessao", started({{"id", 1}, {"nome", " Ana\nMaria\t"}}), true,
       "Sessão ativa: Ana Maria"},
      {"ox:sessao",
       {{"tipo", "encerrada"}, {"sessionId", "11111111-2222-3333-4444-555555555555"}},
       false,
       "Sessão ativa: Ana Maria"},
      {"ox:sessao", {{"tipo", "encerrada"}, {"sessionId", kSid}}, true, "Conectando…"},
  };
  for (const auto& st : steps) {
    // The return value tells whether the event changed anything; rows that expect false must also
    // leave the line as it was.
    EXPECT_EQ(apply_tray_event(s, st.event, st.payload), st.changes) << st.event << st.payload;
    EXPECT_EQ(tray_status_line(s), st.line) << st.event << st.payload;
  }
}

TEST(Tray, NamesAreCleanedAndCutAndTheMenuEscapesItsMarker) {
  EXPECT_EQ(format_device_id(731406258), "731 406 258");
  EXPECT_EQ(format_device_id(1234), "1 234");
  EXPECT_EQ(format_device_id(0), "0");
  const std::string forty = "ááááááááááááááááááááááááááááááááááááááá1";  // 40 characters
  EXPECT_EQ(truncate_tray_name(forty), forty);
  // The limit counts characters, not bytes: the 40 characters above take 79 bytes and pass whole.
  // With a 41st, the first 39 stay and "…" takes the last place, so the result is again 40 long.
  EXPECT_EQ(truncate_tray_name(forty + "2"), forty.substr(0, forty.size() - 1) + "…");
  // The literal is split because a hex escape takes every hex digit that follows, and "b" and "c"
  // are hex digits. The bytes c2 85 are one control character in UTF-8, so it becomes one space,
  // as 7f does.
  EXPECT_EQ(truncate_tray_name("a\x7f"
                               "b\xc2\x85"
                               "c"),
            "a b c");

  TrayStatus s;
  std::vector<std::string> labels;
  for (const auto& m : build_tray_menu(s))
    labels.push_back(m.id.empty() ? "—" : m.id + ":" + m.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"abrir:Abrir o Ondix Viewer", "—",
                                              "sobre:Sobre o Ondix Viewer", "sair:Sair"}));
  // The underscore is doubled only in the menu's label, where a single one marks the access key;
  // the status line keeps the name as it is.
  ASSERT_TRUE(apply_tray_event(s, "ox:sessao", started({{"id", 1}, {"nome", "A & B_C"}})));
  EXPECT_EQ(tray_status_line(s), "Sessão ativa: A & B_C");
  labels.clear();
  for (const auto& m : build_tray_menu(s))
    labels.push_back(m.id.empty() ? "—" : m.id + ":" + m.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"abrir:Abrir o Ondix Viewer", "—",
                                              "encerrar:Encerrar sessão com A & B__C", "—",
                                              "sobre:Sobre o Ondix Viewer", "sair:Sair"}));
}

// The fill differs from both badge colours in every channel, so a pixel the badge left alone can
// be told from a painted one.
TrayPixels solid(std::uint32_t w, std::uint32_t h) {
  TrayPixels p{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) p.rgba.insert(p.rgba.end(), {10, 20, 30, 40});
  return p;
}
// x and y must lie inside the image, as nothing checks them. In a 32 wide image, (22, 22) starts
// at byte (22 * 32 + 22) * 4 = 2904.
std::array<int, 4> at(const TrayPixels& p, std::uint32_t x, std::uint32_t y) {
  const auto* q = &p.rgba[(y * p.width + x) * 4];
  return {q[0], q[1], q[2], q[3]};
}

TEST(Tray, SessionBadgeGeometryAndColours) {
  // 1 by 1: the only pixel lies outside the ring.
  EXPECT_EQ(draw_session_badge(solid(1, 1)), solid(1, 1));
  EXPECT_EQ(draw_session_badge(TrayPixels{}), TrayPixels{});
  // 32 by 32: r = 7.04, R = 8.96, centre (22.54, 22.54).
  auto b = draw_session_badge(solid(32, 32));
  const std::array<int, 4> green{0, 225, 164, 255}, white{255, 255, 255, 255}, kept{10, 20, 30, 40};
  EXPECT_EQ(at(b, 22, 22), green);
  // Distances run from the badge's centre to the pixel's middle: 28.5 - 22.54 = 5.96. Up to r =
  // 7.04 a pixel is green, from there to R = 8.96 white, and beyond that it keeps its colour, so x
  // = 29 and x = 30 straddle the inner edge and x = 13 lies just outside the outer one.
  EXPECT_EQ(at(b, 28, 22), green);  // d = 5.96
  EXPECT_EQ(at(b, 29, 22), green);  // d = 6.96
  EXPECT_EQ(at(b, 30, 22), white);  // d = 7.96
  EXPECT_EQ(at(b, 22, 30), white);
  EXPECT_EQ(at(b, 31, 31), kept);  // the corner
  EXPECT_EQ(at(b, 13, 22), kept);  // d = 9.04
  EXPECT_EQ(at(b, 0, 0), kept);
  // Network order for IconPixmap: alpha first.
  auto argb = to_argb_network(TrayPixels{1, 1, {1, 2, 3, 4}});
  EXPECT_EQ(argb, (std::vector<std::uint8_t>{4, 1, 2, 3}));
  const auto icon = default_app_icon();
  EXPECT_EQ(icon.rgba.size(), 64u * 64u * 4u);
  EXPECT_EQ(at(icon, 0, 0)[3], 0);      // transparent corner
  EXPECT_EQ(at(icon, 32, 32)[3], 255);  // the screens
}

// Collects the tray logger's messages while it lives, the last 64 at most. The logger is shared
// and its list of sinks is changed without a lock, so create this before the logging work starts
// and destroy it after that work has ended.
class TrayLogCapture {
 public:
  TrayLogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    sink_->set_pattern("%l %v");
    logger().sinks().push_back(sink_);
  }
  // Takes out this object's own sink only; left in place, it would go on collecting the messages
  // of later tests.
  ~TrayLogCapture() {
    auto& sinks = logger().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    // The formatter ends each message with a line break, which would spoil comparison with plain
    // text.
    for (auto& l : out)
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return out;
  }
  static spdlog::logger& logger() { return log::get("ondix_viewer::app::bandeja"); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST(Tray, ExitFinishesTheRecordingEndsTheSessionCancelsTheCallWaitsAndExits) {
  rt::Runtime runtime{1, 1};
  // The second pass makes both steps report an error: the order of the steps must stay the same
  // and only the log may grow.
  for (bool failing : {false, true}) {
    std::vector<std::string> done;
    TrayExitSteps s;
    // The recording's finish is awaited: it ends on another turn of the loop, before the session.
    s.finish_recording = [&]() -> boost::asio::awaitable<void> {
      done.push_back("gravação");
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
      done.push_back("gravação salva");
    };
    s.end_session = [&]() -> boost::asio::awaitable<std::optional<std::string>> {
      done.push_back("sessão");
      co_return failing ? std::optional<std::string>("falhou") : std::nullopt;
    };
    s.cancel_call = [&]() -> boost::asio::awaitable<std::optional<std::string>> {
      done.push_back("chamada");
      co_return failing ? std::optional<std::string>("falhou") : std::nullopt;
    };
    s.wait = [&](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
      done.push_back("espera " + std::to_string(d.count()));
      co_return;
    };
    s.exit = [&](int code) { done.push_back("sai " + std::to_string(code)); };
    TrayLogCapture logs;
    // The steps refer to locals of this loop, so get() has to block until the coroutine has
    // finished. It also rethrows whatever the coroutine threw.
    boost::asio::co_spawn(runtime.executor(), run_tray_exit(s), boost::asio::use_future).get();
    EXPECT_EQ(done, (std::vector<std::string>{"gravação", "gravação salva", "sessão", "chamada",
                                              "espera 400", "sai 0"}));
    const auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "info saindo pela bandeja");
    // The opening line alone, or that line plus one warning for each of the two failing steps.
    EXPECT_EQ(lines.size(), failing ? 3u : 1u);
    if (failing) {
      EXPECT_EQ(lines[1], "warning falha ao encerrar a sessão ao sair erro=falhou");
      EXPECT_EQ(lines[2], "warning falha ao cancelar a chamada ao sair erro=falhou");
    }
  }
  // Without the application state or a recorder: straight to the exit.
  std::vector<std::string> done;
  // With end_session empty, neither the call's cancelling nor the wait may run, so "espera" must
  // not appear.
  TrayExitSteps s;
  s.wait = [&](std::chrono::milliseconds) -> boost::asio::awaitable<void> {
    done.push_back("espera");
    co_return;
  };
  s.exit = [&](int code) { done.push_back("sai " + std::to_string(code)); };
  boost::asio::co_spawn(runtime.executor(), run_tray_exit(s), boost::asio::use_future).get();
  EXPECT_EQ(done, (std::vector<std::string>{"sai 0"}));
  runtime.stop();
  runtime.join();
}

}  // namespace
}  // namespace ondix::app
