/*
 * Runs the file commands through the real registry and dispatcher, with a recording UI in place of
 * the page, so that one thread can play both the page and the partner. A test starts a call, and
 * the harness then turns its io_context until the resolver has stored the answer. What the page
 * would forward to the partner is read back from the recorded UI calls, and partner messages are
 * injected straight into AppFiles. Commands that depend on a session answer sem_sessao until
 * open() has run. Disk work goes to a separate pool, so its results show up only while the loop is
 * being turned.
 */
#include "app/arquivos/comandos.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "app/arquivos/arquivos_app.h"
#include "app/arquivos/lotes.h"
#include "app/sessao/fakes.h"
#include "core/arquivos/file_block.h"
#include "tests/xvfb/xclip.h"
#include "tests/xvfb/xvfb.h"

namespace ondix::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::ControlMessage;

constexpr const char* kSid = "123e4567-e89b-42d3-a456-426614174000";

// The stored answer of one call. The default kind, dropped, is also what a test sees when no
// answer came in time, so checking the kind tells a silent command from one that answered null.
struct Answer {
  shell::IpcAnswer::Kind kind = shell::IpcAnswer::Kind::dropped;
  Json value;
  std::string bytes;
};

// The file commands through the dispatcher, over a real files context whose UI is recorded.
struct Harness {
  asio::io_context io;
  asio::thread_pool blocking{2};
  CommandRegistry registry;
  std::shared_ptr<shell::StateRegistry> states = std::make_shared<shell::StateRegistry>();
  std::shared_ptr<sessao::fake::RecordingUiShell> ui =
      std::make_shared<sessao::fake::RecordingUiShell>();
  std::shared_ptr<AppFiles> files;
  fs::path dir;

  Harness() {
    // Registration comes before AppFiles exists, which works because bodies look it up among the
    // managed states when a call is dispatched. It must be managed before the first call.
    register_arquivos(registry, ArquivosDeps{});
    files = std::make_shared<AppFiles>(ui, io.get_executor(), blocking);
    states->manage(files);
    // The process id and the test name keep test processes running side by side out of each
    // other's folder. Leftovers under the same name are cleared first, since tests count entries
    // and offers.
    dir = fs::path(::testing::TempDir()) /
          ("arquivos-cmd-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    // Present in every test's folder, so a listing of dir has one entry more than the test created
    // itself.
    fs::create_directories(dir / "pasta");
  }
  ~Harness() {
    // Ends the session even if the test already did, then turns the loop for a full 100 ms, as the
    // condition is never true, to let the closing work finish.
    files->open_file_session("encerrada", kSid, "controller");
    run_until([] { return false; }, 100ms);
    files.reset();
    // The pool is joined before the folder is deleted, so no disk task is still using files there,
    // and before the members it may refer to are destroyed.
    blocking.join();
    fs::remove_all(dir);
  }

  // Turns the loop in 5 ms slices until done() holds or the bound passes. It does not report a
  // timeout, so the caller has to check the condition again. done() is evaluated between slices,
  // outside any handler, which is why a condition may itself make a call and so nest another
  // run_until.
  void run_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
    // Without the guard, run_for would return at once whenever no handler is pending, and the wait
    // would become a busy loop.
    auto work = asio::make_work_guard(io);
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < until) {
      // Once a guard is released with no work left, the context counts as stopped and would run
      // nothing more; restart clears that for the next slice.
      io.restart();
      io.run_for(5ms);
    }
  }

  std::shared_ptr<std::optional<Answer>> start_call(const std::string& name, shell::IpcCall c) {
    // Shared with the resolver, because the answer may arrive long after this function has
    // returned. It stays empty until then.
    auto answer = std::make_shared<std::optional<Answer>>();
    c.window = "main";
    c.command = name;
    c.resolver = std::make_shared<shell::Resolver>([answer](shell::IpcAnswer a) {
      *answer = Answer{a.kind, std::move(a.value), std::move(a.bytes)};
    });
    // Checks only that the dispatcher knew the command. Refused arguments still count as
    // dispatched and arrive as a rejection through the resolver.
    EXPECT_TRUE(dispatch_command(registry, states, io.get_executor(), c)) << name;
    return answer;
  }
  // Returns without waiting, so a test can keep several requests in flight or answer one as the
  // partner before collecting its result.
  std::shared_ptr<std::optional<Answer>> start(const std::string& name, Json args) {
    shell::IpcCall c;
    c.payload = std::move(args);
    return start_call(name, std::move(c));
  }
  Answer wait(const std::shared_ptr<std::optional<Answer>>& a) {
    run_until([&] { return a->has_value(); });
    return a->value_or(Answer{});
  }
  Answer call(const std::string& name, Json args = Json::object()) {
    return wait(start(name, std::move(args)));
  }
  // Sends bytes plus headers instead of JSON arguments, the form the block and drop commands take.
  Answer call_raw(const std::string& name, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers) {
    shell::IpcCall c;
    c.payload = shell::RawBody{std::move(body), std::move(headers)};
    return wait(start_call(name, std::move(c)));
  }

  void open() { files->open_file_session("iniciada", kSid, "controller"); }

  // The control messages sent to the partner through the page, in order.
  std::vector<ControlMessage> sent() const {
    // Rebuilt from the whole UI record at each call, so indexes stay stable as messages are added.
    // A message the protocol parser refuses makes value() throw and fails the test.
    std::vector<ControlMessage> out;
    for (const auto& c : ui->calls())
      if (c.op == "main" && c.event == "ox:control-enviar")
        out.push_back(
            protocol::parse_control_message_text(c.payload["mensagem"].get<std::string>()).value());
    return out;
  }
  // Waits for at least n messages, not exactly n. Tests that must rule out extra ones compare the
  // size separately.
  bool wait_sent(std::size_t n) {
    run_until([&] { return sent().size() >= n; });
    return sent().size() >= n;
  }
  void from_partner(ControlMessage m) {
    ASSERT_TRUE(files->route_file_control(*sessao::SessionId::parse(kSid), std::move(m)));
  }
  fs::path file(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the path is handed out.
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  }
};

// Compared as whole JSON, so a match also shows that the error carried no detalhe.
Json err(const char* codigo) { return Json{{"codigo", codigo}}; }

TEST(AppFileCommands, ArgumentsAndCodesWithoutASession) {
  Harness h;
  struct Row {
    const char* command;
    Json args;
    Json rejection;  // a string: the dispatcher's refusal; an object: the body's error
  };
  // A missing key or a negative id is refused before the body runs, hence the text rejections. An
  // empty path list still answers sem_sessao, so the session is checked even when there is nothing
  // to send. The local listing needs no session and reports on the path itself: empty is
  // not_found, relative is not_allowed, and an unusable cursor is not_found.
  const std::vector<Row> rows = {
      {"ox_arquivo_enviar", Json::object(),
       "invalid args `caminhos` for command `ox_arquivo_enviar`: command ox_arquivo_enviar "
       "missing required key caminhos"},
      {"ox_arquivo_enviar", {{"caminhos", Json::array()}}, err("sem_sessao")},
      {"ox_arquivo_baixar",
       {{"caminhosRemotos", {"/x"}}, {"destinoLocal", "/"}},
       err("sem_sessao")},
      {"ox_transferencia_cancelar",
       {{"id", -1}},
       "invalid args `id` for command `ox_transferencia_cancelar`: invalid value: integer `-1`, "
       "expected u32"},
      {"ox_transferencia_cancelar", {{"id", 1}}, err("sem_sessao")},
      {"ox_fs_raizes_remotas", Json::object(), err("sem_sessao")},
      {"ox_fs_listar_remoto", {{"caminho", "/"}}, err("sem_sessao")},
      {"ox_fs_listar_local", {{"caminho", ""}}, err("not_found")},
      {"ox_fs_listar_local", {{"caminho", "relativo/x"}}, err("not_allowed")},
      {"ox_fs_listar_local", {{"caminho", "/"}, {"cursor", "zz"}}, err("not_found")},
      {"ox_arquivo_puxar", {{"sessionId", kSid}, {"max", 10}}, err("sem_sessao")},
      {"ox_abrir_pasta", {{"id", 1}}, err("sem_sessao")},
      {"ox_prancheta_permitir", {{"sessionId", kSid}, {"permitir", false}}, err("sem_sessao")},
  };
  for (const auto& row : rows) {
    const Answer a = h.call(row.command, row.args);
    EXPECT_EQ(a.kind, shell::IpcAnswer::Kind::rejection) << row.command << " " << row.args;
    EXPECT_EQ(a.value, row.rejection) << row.command << " " << row.args;
  }
  // These queries have an answer without a session: empty lists, and a clipboard permission that
  // starts as true.
  EXPECT_EQ(h.call("ox_transferencias_listar").value, Json::array());
  EXPECT_EQ(h.call("ox_prancheta_estado").value, true);
  EXPECT_EQ(h.call("ox_arquivos_registro").value, Json::array());
  const Answer blocks = h.call_raw("ox_arquivo_blocos", "", {{"x-ox-sessao", kSid}});
  EXPECT_EQ(blocks.value, err("sem_sessao"));
}

TEST(AppFileCommands, LocalBrowsingListsAFolderPageAndTheRoots) {
  Harness h;
  h.file("b.txt", "12345");
  // The trailing slash is there on purpose: the page must come back under the path without it.
  const Answer page = h.call("ox_fs_listar_local", {{"caminho", h.dir.string() + "/"}});
  ASSERT_EQ(page.kind, shell::IpcAnswer::Kind::value) << page.value;
  EXPECT_EQ(page.value["caminho"], h.dir.string());
  ASSERT_EQ(page.value["entradas"].size(), 2u);
  // By name b.txt would come before pasta, so this order shows that folders are listed first.
  EXPECT_EQ(page.value["entradas"][0]["nome"], "pasta");
  EXPECT_EQ(page.value["entradas"][0]["pasta"], true);
  EXPECT_EQ(page.value["entradas"][1]["tamanho"], 5);
  EXPECT_TRUE(page.value["proximoCursor"].is_null());
  const Answer roots = h.call("ox_fs_raizes_locais");
  ASSERT_EQ(roots.kind, shell::IpcAnswer::Kind::value) << roots.value;
  EXPECT_TRUE(roots.value.is_array());
}

TEST(AppFileCommands, UploadIgnoresFoldersAndMissingPathsAndOffersTheFile) {
  Harness h;
  h.open();
  const auto f = h.file("a.bin", std::string(40000, 'x'));
  fs::create_symlink(f, h.dir / "link.bin");
  const Answer a =
      h.call("ox_arquivo_enviar", {{"caminhos",
                                    {(h.dir / "pasta").string(), (h.dir / "nada").string(),
                                     f.string(), (h.dir / "link.bin").string()}}});
  ASSERT_EQ(a.kind, shell::IpcAnswer::Kind::value) << a.value;
  // The link and its target are two transfers with their own ids, although both read the same
  // file. The skipped paths do not fail the call; they come back with a reason, in the order
  // given.
  ASSERT_EQ(a.value["ids"].size(), 2u);
  const std::uint32_t id = a.value["ids"][0];
  EXPECT_NE(id, 0u);
  EXPECT_NE(a.value["ids"][1], id);
  EXPECT_EQ(a.value["ignorados"],
            (Json{{{"caminho", (h.dir / "pasta").string()}, {"motivo", "pasta"}},
                  {{"caminho", (h.dir / "nada").string()}, {"motivo", "not_found"}}}));
  ASSERT_TRUE(h.wait_sent(2));
  const auto offer = std::get<protocol::FileOffer>(h.sent()[0]);
  EXPECT_EQ(offer.size, 40000u);
  EXPECT_EQ(std::get<protocol::FileOffer>(h.sent()[1]).size, 40000u);  // the link's target

  // The partner accepts the first: the pull carries its blocks, then its "file.done".
  h.from_partner(protocol::FileAccept{offer.transfer_id, 0});
  // Pulling before the transfer has started could give an empty reply, which the loop below takes
  // as the end of the data.
  h.run_until([&] {
    auto list = h.call("ox_transferencias_listar").value;
    for (const auto& r : list)
      if (r["id"] == offer.transfer_id && r["estado"] == "transferindo") return true;
    return false;
  });
  std::string reply;
  // An empty reply means nothing is queued; the limit of ten pulls keeps a reply that never
  // empties from hanging the test.
  for (int i = 0; i < 10; ++i) {
    const Answer p = h.call("ox_arquivo_puxar", {{"sessionId", kSid}, {"max", 524288}});
    ASSERT_EQ(p.kind, shell::IpcAnswer::Kind::bytes);
    if (p.bytes.empty()) break;
    reply += p.bytes;
  }
  std::uint64_t payload = 0;
  bool done = false;
  // Each record is one kind byte, a 4-byte length in the machine's byte order, then that many
  // bytes. In a block record 8 of those bytes are not file data: a length of 1008 adds 1000 to the
  // payload.
  for (std::size_t at = 0; at + 5 <= reply.size();) {
    const auto kind = static_cast<std::uint8_t>(reply[at]);
    std::uint32_t len = 0;
    std::memcpy(&len, reply.data() + at + 1, 4);
    ASSERT_LE(at + 5 + len, reply.size());
    if (kind == kPullBlock) payload += len - 8;
    if (kind == kPullControl)
      done = done || std::holds_alternative<protocol::FileDone>(
                         protocol::parse_control_message_text(reply.substr(at + 5, len)).value());
    at += 5 + len;
  }
  EXPECT_EQ(payload, 40000u);
  EXPECT_TRUE(done);
}

// Clears the capabilities that bypass permission bits from this thread's effective set (threads
// started from it inherit that), so that a test running as root meets an unreadable file; puts
// them back at the end.
class WithoutDacOverride {
 public:
  // Changes only the calling thread, as Linux keeps capabilities per thread. If either system call
  // fails, dropped_ stays false and the destructor leaves everything alone.
  WithoutDacOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // Version 3 splits the capability set over two 32-bit halves, so cap / 32 picks the half and
    // cap % 32 the bit. CAP_DAC_OVERRIDE is 1 and clears bit 1 of the first half. The permitted
    // set is kept, which is what allows the effective bits to be raised again later.
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  // Must run on the thread that built the object, since the capabilities are restored for the
  // calling thread.
  ~WithoutDacOverride() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  // Zero-initialized, so its pid is 0, which means the calling thread.
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

TEST(AppFileCommands, AnUploadThatCannotBeOpenedKeepsItsReason) {
  WithoutDacOverride unprivileged;  // before the harness: its blocking threads inherit it
  Harness h;
  h.open();
  const auto fifo = h.dir / "fila";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO is not a regular file: refused before any transfer is made.
  auto a = h.call("ox_arquivo_enviar", {{"caminhos", {fifo.string()}}});
  // The motive pasta therefore covers whatever is not a regular file, not just folders.
  EXPECT_EQ(a.value["ignorados"][0]["motivo"], "pasta");
  // A file that cannot be read fails its transfer with access_denied, not io_error.
  const auto locked = h.file("trancado.bin", "segredo");
  fs::permissions(locked, fs::perms::none);
  // Probes whether the permission bits really bind here. If the file still opens, the failure
  // under test cannot be produced and the test is skipped.
  if (const int fd = ::open(locked.c_str(), O_RDONLY); fd >= 0) {
    ::close(fd);
    GTEST_SKIP() << "running with read rights everywhere";
  }
  a = h.call("ox_arquivo_enviar", {{"caminhos", {locked.string()}}});
  // The upload still gets an id: the open failure shows up afterwards as the transfer's state. The
  // FIFO made no transfer, so this one is the first in the list.
  const std::uint32_t id = a.value["ids"][0];
  h.run_until([&] { return h.call("ox_transferencias_listar").value[0]["estado"] == "falhou"; });
  const auto list = h.call("ox_transferencias_listar").value;
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["motivo"], "access_denied");
  // The file is opened before it is offered, so the partner never hears of an upload that could
  // not start.
  EXPECT_TRUE(h.sent().empty());
}

TEST(AppFileCommands, DownloadsWaitBeyondFourAndCancelTellsThePartnerOnlyWhenItKnows) {
  Harness h;
  h.open();
  // The destination is an existing file rather than a folder, so the whole request is refused and
  // leaves no transfer behind, as the list of six below confirms.
  EXPECT_EQ(h.call("ox_arquivo_baixar",
                   {{"caminhosRemotos", {"/r/a"}}, {"destinoLocal", h.file("f", "x").string()}})
                .value,
            err("not_found"));
  const Answer a = h.call("ox_arquivo_baixar",
                          {{"caminhosRemotos", {"/r/1", "/r/2/", "/r/3", "/r/4", "/r/5", "//"}},
                           {"destinoLocal", h.dir.string()}});
  ASSERT_EQ(a.value["ids"].size(), 6u);
  EXPECT_EQ(a.value["ignorados"], Json::array());
  ASSERT_TRUE(h.wait_sent(4));
  EXPECT_EQ(h.sent().size(), 4u);
  const auto list = h.call("ox_transferencias_listar").value;
  ASSERT_EQ(list.size(), 6u);
  // The local name is the last component of the remote path, ignoring a trailing slash: /r/2/
  // gives 2. A path made only of slashes has no such component and gives an empty name.
  EXPECT_EQ(list[1]["nome"], "2");
  EXPECT_EQ(list[5]["nome"], "");
  // The fifth waits in the queue: cancelling it sends nothing.
  const std::uint32_t queued = a.value["ids"][4];
  EXPECT_EQ(h.call("ox_transferencia_cancelar", {{"id", queued}}).value, nullptr);
  EXPECT_EQ(h.sent().size(), 4u);
  // The first was asked for. Named under another session it is not this one's: refused, the
  // partner hears nothing and the transfer goes on.
  const std::uint32_t asked = a.value["ids"][0];
  // A well-formed id that is not the open session, so the refusal comes from the session mismatch
  // and not from parsing.
  const char* other = "00000000-0000-4000-8000-000000000009";
  for (const char* command : {"ox_transferencia_cancelar", "ox_abrir_pasta"})
    EXPECT_EQ(h.call(command, {{"id", asked}, {"sessionId", other}}).value, err("sem_sessao"))
        << command;
  EXPECT_EQ(h.sent().size(), 4u);
  EXPECT_EQ(h.call("ox_transferencias_listar").value[0]["estado"], "aguardando");
  // Named under its own session: cancelled, and the partner is told.
  EXPECT_EQ(h.call("ox_transferencia_cancelar", {{"id", asked}, {"sessionId", kSid}}).value,
            nullptr);
  ASSERT_TRUE(h.wait_sent(5));
  EXPECT_EQ(h.sent()[4], ControlMessage(protocol::FileCancel{asked}));
  // Its slot freed: the sixth request leaves through the pull.
  const Answer p = h.call("ox_arquivo_puxar", {{"sessionId", kSid}, {"max", 1}});
  // Even with max 1 the reply holds a complete control record, 5 bytes of header and then the
  // message, so a small max does not cut a message in two.
  ASSERT_GE(p.bytes.size(), 5u);
  EXPECT_EQ(p.bytes[0], static_cast<char>(kPullControl));
  const auto get =
      std::get<protocol::FileGet>(protocol::parse_control_message_text(p.bytes.substr(5)).value());
  EXPECT_EQ(get.transfer_id, a.value["ids"][5]);
  // Twice: nothing more.
  EXPECT_EQ(h.call("ox_transferencia_cancelar", {{"id", asked}}).value, nullptr);
  // Leaves time for a stray message to appear. The count of five also shows that the request taken
  // by the pull was not sent a second time through the page event.
  h.run_until([] { return false; }, 50ms);
  EXPECT_EQ(h.sent().size(), 5u);
}

TEST(AppFileCommands, RemoteBrowsingWaitsForThePartnersAnswer) {
  Harness h;
  h.open();
  // Started without waiting, because the answer depends on the partner's reply, which this same
  // thread has to supply.
  auto page = h.start("ox_fs_listar_remoto", {{"caminho", "/home/u"}});
  ASSERT_TRUE(h.wait_sent(1));
  const auto req = std::get<protocol::FsList>(h.sent()[0]);
  EXPECT_EQ(req.request_id, 1u);
  // The reply is matched to the waiting request by its id, so the id received is echoed.
  h.from_partner(
      protocol::FsListResult{req.request_id, "/home/u", {{"a.txt", false, 9, 0}}, std::nullopt});
  const Answer a = h.wait(page);
  ASSERT_EQ(a.kind, shell::IpcAnswer::Kind::value) << a.value;
  EXPECT_EQ(a.value["entradas"][0]["nome"], "a.txt");
  // The listed size is the expected size of a download of that path.
  h.call("ox_arquivo_baixar",
         {{"caminhosRemotos", {"/home/u/a.txt"}}, {"destinoLocal", h.dir.string()}});
  ASSERT_TRUE(h.wait_sent(2));

  // Two roots requests share one "fs.roots"; an "fs.error" with id 0 answers both.
  auto r1 = h.start("ox_fs_raizes_remotas", Json::object());
  auto r2 = h.start("ox_fs_raizes_remotas", Json::object());
  ASSERT_TRUE(h.wait_sent(3));
  // A short grace period in which a second request for the roots would have shown up.
  h.run_until([] { return false; }, 20ms);
  EXPECT_EQ(h.sent().size(), 3u);
  EXPECT_TRUE(std::holds_alternative<protocol::FsRoots>(h.sent()[2]));
  h.from_partner(protocol::FsError{0, protocol::FsErrorCode::NotAllowed});
  EXPECT_EQ(h.wait(r1).value, err("not_allowed"));
  EXPECT_EQ(h.wait(r2).value, err("not_allowed"));

  // No answer: tempo_esgotado; the session ending ends a waiting request at once.
  h.files->timeouts.answered = 30ms;
  EXPECT_EQ(h.call("ox_fs_listar_remoto", {{"caminho", "/x"}}).value, err("tempo_esgotado"));
  // Longer than the 10 s a test waits, so the answer below can only come from the session ending,
  // not from this timeout.
  h.files->timeouts.answered = 60s;
  auto waiting = h.start("ox_fs_listar_remoto", {{"caminho", "/y"}});
  // Five messages: the three above, the listing of /x that timed out, and this one of /y.
  ASSERT_TRUE(h.wait_sent(5));
  h.files->open_file_session("encerrada", kSid, "controller");
  EXPECT_EQ(h.wait(waiting).value, err("sem_sessao"));
  EXPECT_EQ(h.call("ox_fs_raizes_remotas").value, err("sem_sessao"));
}

TEST(AppFileCommands, BlockBatchesCheckTheSessionHeaderAndTheirFraming) {
  Harness h;
  h.open();
  // The same id as kSid in upper case and braces. It must be accepted, which shows that the header
  // is parsed as a UUID and not compared as text.
  const std::string braced = "{123E4567-E89B-42D3-A456-426614174000}";
  struct Row {
    std::vector<std::pair<std::string, std::string>> headers;
    Json answer;
  };
  // The session is settled before the body matters: a missing, malformed or unknown id gives
  // sem_sessao. The row ending in a lone 0xC3 byte has the right length of 36 but is not valid
  // UTF-8, and must be refused like the others rather than break the answer.
  const std::vector<Row> rows = {
      {{}, err("sem_sessao")},
      {{{"x-ox-sessao", "nao-uuid"}}, err("sem_sessao")},
      {{{"x-ox-sessao", "123e4567-e89b-42d3-a456-42661417400\xc3"}}, err("sem_sessao")},
      {{{"x-ox-sessao", "00000000-0000-4000-8000-000000000000"}}, err("sem_sessao")},
      {{{"x-ox-sessao", braced}}, nullptr},
      {{{"x-ox-sessao", kSid}}, nullptr},
  };
  for (const auto& row : rows) {
    const Answer a = h.call_raw("ox_arquivo_blocos", "", row.headers);
    EXPECT_EQ(a.value, row.answer);
  }
  // A JSON body.
  EXPECT_EQ(h.call("ox_arquivo_blocos", Json::object()).value,
            (Json{{"codigo", "interno"}, {"detalhe", "corpo binário esperado"}}));
  // A zero-length record, a block for no transfer, then a truncated record: all accepted.
  std::string body(4, '\0');
  // 4 zero bytes and 12 of data make the 16 announced in the length prefix, which is
  // little-endian.
  std::string block(4, '\0');
  block += std::string(12, 'b');
  const char len[4] = {16, 0, 0, 0};
  body.append(len, 4).append(block);
  // Announces 100 bytes but only 10 follow.
  const char cut[4] = {100, 0, 0, 0};
  body.append(cut, 4).append(10, 'c');
  EXPECT_EQ(h.call_raw("ox_arquivo_blocos", body, {{"x-ox-sessao", kSid}}).value, nullptr);
  EXPECT_EQ(h.call_raw("ox_arquivo_blocos", "abc", {{"x-ox-sessao", kSid}}).value, nullptr);
  // A pull with nothing queued, and with max 0.
  EXPECT_EQ(h.call("ox_arquivo_puxar", {{"sessionId", kSid}, {"max", 0}}).bytes, "");
  // A fractional max is refused as an argument, while 0 is valid and simply returns nothing.
  EXPECT_EQ(h.call("ox_arquivo_puxar", {{"sessionId", kSid}, {"max", 1.5}}).kind,
            shell::IpcAnswer::Kind::rejection);
  EXPECT_EQ(h.call("ox_arquivo_puxar",
                   {{"sessionId", "00000000-0000-4000-8000-000000000000"}, {"max", 10}})
                .value,
            err("sem_sessao"));
}

TEST(AppFileCommands, BatchFramingTable) {
  struct Row {
    std::string body;
    std::vector<std::size_t> lengths;
    BatchEnd end;
  };
  // Builds one record that announces n bytes and carries have, so the two can be made to disagree.
  auto rec = [](std::uint32_t n, std::size_t have) {
    std::string s(reinterpret_cast<const char*>(&n), 4);
    return s + std::string(have, 'x');
  };
  // Fewer than 4 bytes at the end are Leftover; a full prefix whose data falls short is Truncated.
  // Records before the bad tail are still delivered: 3 of 3 bytes, then 10 of 100, reports the
  // length 3 and Truncated. The largest 32-bit length checks that the bounds test does not wrap
  // around.
  const std::vector<Row> rows = {
      {"", {}, BatchEnd::Complete},
      {"abc", {}, BatchEnd::Leftover},
      {rec(0, 0), {0}, BatchEnd::Complete},
      {rec(3, 3) + rec(2, 2), {3, 2}, BatchEnd::Complete},
      {rec(3, 3) + "zz", {3}, BatchEnd::Leftover},
      {rec(3, 3) + rec(100, 10), {3}, BatchEnd::Truncated},
      {rec(0xffffffffu, 4), {}, BatchEnd::Truncated},
  };
  for (const auto& row : rows) {
    std::vector<std::size_t> got;
    const auto end = walk_block_batch(
        std::span(reinterpret_cast<const std::uint8_t*>(row.body.data()), row.body.size()),
        [&](auto m) { got.push_back(m.size()); });
    EXPECT_EQ(got, row.lengths);
    EXPECT_EQ(end, row.end);
  }
}

// Files dropped on the page: pieces in order into a private folder, the staged path sent like any
// other file; refused names, pieces out of order, another session's token, a file over the bound;
// the session's end removes what it staged.
TEST(AppFileCommands, DroppedFilesAreStagedPrivatelyInOrderAndRemovedWithTheSession) {
  Harness h;
  // Replaces the staging area with one under the test folder and a bound of 1000 bytes, before any
  // piece arrives.
  h.files->staging = std::make_shared<DropStaging>(h.dir / "soltos", 1000);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  auto piece = [&](std::string body, std::string nome, std::uint64_t total, std::uint64_t offset,
                   std::string token = {}, std::string sid = kSid) {
    Headers hs{{"x-ox-sessao", sid},
               {"x-ox-nome", nome},
               {"x-ox-tamanho", std::to_string(total)},
               {"x-ox-deslocamento", std::to_string(offset)}};
    // The first piece carries no token; its answer supplies the one that later pieces must
    // present.
    if (!token.empty()) hs.emplace_back("x-ox-deposito", token);
    return h.call_raw("ox_arquivo_depositar", std::move(body), std::move(hs));
  };
  EXPECT_EQ(piece("abc", "a.txt", 3, 0).value, err("sem_sessao"));
  h.open();

  // The name arrives percent-encoded and decodes to a path climbing two folders; only its last
  // component may survive. The total is 11: 6 bytes here, then 5 at offset 6.
  const Answer first = piece("hello ", "..%2F..%2Frelat%C3%B3rio.txt", 11, 0);
  ASSERT_EQ(first.kind, shell::IpcAnswer::Kind::value) << first.value;
  const std::string token = first.value["deposito"];
  // The path is given only once the last byte has arrived, so an incomplete file cannot be sent.
  EXPECT_FALSE(first.value.contains("caminho"));
  const Answer last = piece("world", "..%2F..%2Frelat%C3%B3rio.txt", 11, 6, token);
  ASSERT_EQ(last.kind, shell::IpcAnswer::Kind::value) << last.value;
  const fs::path staged = last.value["caminho"].get<std::string>();
  EXPECT_EQ(staged.filename(), "relat\xc3\xb3rio.txt");
  // Two levels up, because each dropped file gets a subfolder of its own; equal names therefore do
  // not collide.
  EXPECT_EQ(staged.parent_path().parent_path(), h.dir / "soltos");
  std::ifstream in(staged, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello world");
  struct stat st {};
  ASSERT_EQ(::stat((h.dir / "soltos").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the folder and the file are for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The staged file goes out like a chosen one.
  const Answer sent = h.call("ox_arquivo_enviar", {{"caminhos", {staged.string()}}});
  ASSERT_EQ(sent.value["ids"].size(), 1u) << sent.value;
  ASSERT_TRUE(h.wait_sent(1));
  EXPECT_EQ(std::get<protocol::FileOffer>(h.sent()[0]).name, "relat\xc3\xb3rio.txt");

  struct Row {
    const char* what;
    std::function<Answer()> call;
    Json rejection;
  };
  // Leaves a deposit half done, 2 of 4 bytes, for the rows below to work on.
  const Answer open2 = piece("12", "b.bin", 4, 0);
  const std::string token2 = open2.value["deposito"];
  // The order matters, as the last rows share token2. The attempt from another session must leave
  // the deposit alive, otherwise the out-of-order piece would answer not_found instead of interno.
  // That piece, at offset 3 where 2 was due, discards the deposit, so even the correct offset then
  // finds nothing. The 2000-byte file is refused on its declared size, before any data.
  const std::vector<Row> rows = {
      {"nome vazio", [&] { return piece("", "", 0, 0); }, err("not_allowed")},
      {"nome ..", [&] { return piece("", "%2E%2E", 0, 0); }, err("not_allowed")},
      {"acima do limite", [&] { return piece("", "grande.bin", 2000, 0); }, err("not_allowed")},
      {"primeiro pedaço sem começo", [&] { return piece("x", "c.bin", 4, 2); }, err("interno")},
      {"ficha de outra sessão",
       [&] { return piece("34", "b.bin", 4, 2, token2, "123e4567-e89b-42d3-a456-426614174999"); },
       err("sem_sessao")},
      {"ficha desconhecida", [&] { return piece("34", "b.bin", 4, 2, std::string(32, 'a')); },
       err("not_found")},
      {"fora de ordem", [&] { return piece("4", "b.bin", 4, 3, token2); }, err("interno")},
      {"depois de descartado", [&] { return piece("34", "b.bin", 4, 2, token2); },
       err("not_found")},
  };
  for (const auto& row : rows) {
    const Answer a = row.call();
    EXPECT_EQ(a.kind, shell::IpcAnswer::Kind::rejection) << row.what;
    EXPECT_EQ(a.value, row.rejection) << row.what;
  }

  // The session ends: its staged files go.
  h.files->open_file_session("encerrada", kSid, "controller");
  // Removal is not finished when the session call returns, so the loop is turned until the file is
  // gone.
  h.run_until([&] { return !fs::exists(staged); });
  EXPECT_FALSE(fs::exists(staged));
  // The per-file subfolders go too, including that of the discarded deposit; the staging root
  // itself remains.
  EXPECT_TRUE(fs::is_empty(h.dir / "soltos"));
}

// Counts exact matches of the text, so that a repeated send shows up as 2 and an echo as 1.
std::size_t clipboard_sends(const std::vector<ControlMessage>& sent, const std::string& text) {
  std::size_t n = 0;
  for (const auto& m : sent)
    if (auto* c = std::get_if<protocol::ClipboardText>(&m); c && c->text == text) ++n;
  return n;
}

TEST(AppFileClipboard, TheControllersSessionSharesTheClipboardThroughThePage) {
  auto x = ondix::testing::Xvfb::start(64, 64);
  ondix::testing::XClip clip(x->display_name());
  // Placed on a private X display before the session opens, to show later that old clipboard
  // content is not sent.
  ASSERT_TRUE(clip.copy("antes da sessão"));
  Harness h;
  // The display and the focus flag are set before open(), so the session starts its clipboard
  // sharing with both in place.
  h.files->clipboard_display = x->display_name();
  h.files->context().main_window_focused->store(true);
  h.open();

  // The partner's text is written while the main window has the focus.
  h.from_partner(protocol::ClipboardText{"do host"});
  h.run_until([&] { return clip.paste() == "do host"; });
  ASSERT_EQ(clip.paste(), "do host");
  // A local copy leaves through the page as a control message, once; the partner's text and
  // the one there before the session never do.
  ASSERT_TRUE(clip.copy("copiado no controlador"));
  // Stops at the first send. The checks below use one snapshot, which also covers an echo of the
  // partner's text sent before this copy.
  h.run_until([&] { return clipboard_sends(h.sent(), "copiado no controlador") == 1; });
  const auto sent = h.sent();
  EXPECT_EQ(clipboard_sends(sent, "copiado no controlador"), 1u);
  EXPECT_EQ(clipboard_sends(sent, "antes da sessão"), 0u);
  EXPECT_EQ(clipboard_sends(sent, "do host"), 0u);
}

}  // namespace
}  // namespace ondix::app
