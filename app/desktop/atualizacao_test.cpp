// The updater against the service double, with packages signed in the test by minisign.
#include "app/desktop/atualizacao.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <sstream>

#include "app/desktop/minisign.h"
#include "app/desktop/registro_falha.h"
#include "app/sessao/commands.h"
#include "app/sessao/fakes.h"
#include "app/sessao/state_machine.h"
#include "app/sessao/step_test_util.h"
#include "core/base/base64.h"
#include "core/base/runtime.h"
#include "tests/double/service_double.h"

namespace ondix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ondix::testing::ServedFile;
using ondix::testing::ServiceDouble;
// Names the coroutine type so that run() below can deduce T from the call it is given.
template <class T>
using asio_task = boost::asio::awaitable<T>;

// A temporary folder of its own for each test, removed with all it holds when the test ends.
struct UpdateDir {
  UpdateDir() {
    std::string t = (fs::temp_directory_path() / "ondix-atualizacao-XXXXXX").string();
    // mkdtemp writes the final name over the six X in the buffer it gets and returns that same
    // buffer, which is why a mutable local string is passed; the path keeps its own copy.
    path = ::mkdtemp(t.data());
  }
  ~UpdateDir() {
    ::chmod(path.c_str(), 0700);
    std::error_code ec;
    // Folders get their write permission back before the removal, since one test leaves the
    // program's folder at 0500 and nothing inside such a folder can be unlinked. The root is
    // opened up first, because the walk starts by reading it.
    for (auto& e : fs::recursive_directory_iterator(path, ec))
      if (e.is_directory()) ::chmod(e.path().c_str(), 0700);
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// A file that cannot be opened reads as empty text and nothing is thrown, so a missing file shows
// up as a failed comparison with the expected content.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Truncates and rewrites a file that exists, keeping its inode and mode, and follows a link at
// that name. The stream is a temporary, so the bytes are flushed and the file closed before the
// next statement reads it.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Runs minisign with an argv (no shell); true when it exits with 0.
bool minisign_cli(std::vector<std::string> args) {
  // The first element of an argv is by convention the program's own name, so callers pass only the
  // options.
  args.insert(args.begin(), "minisign");
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // All three standard streams go to /dev/null: minisign can neither wait for an answer on the
    // terminal nor write into the test output.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp("minisign", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code, so WIFEXITED is asked first. When minisign is not
  // installed the exec fails, the child ends with 127 and the result is false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A key pair made by minisign in `dir`.
struct KeyPair {
  KeyPair(const fs::path& dir, const std::string& name)
      : pub(dir / (name + ".pub")), sec(dir / (name + ".sec")) {
    // -W makes a key without a password, so that sign() can use it later with no prompt.
    EXPECT_TRUE(minisign_cli({"-G", "-W", "-p", pub.string(), "-s", sec.string()}));
    std::istringstream lines(read_text(pub));
    // The public key file has two lines, an untrusted comment and then the key in Base64. Reading
    // both into `line` drops the comment and leaves the one-line form that the updater's
    // configuration takes.
    std::getline(lines, line);
    std::getline(lines, line);
  }
  // The signature file of `content` with the trusted comment "versao:<versao>".
  std::string sign(const fs::path& dir, std::string_view content, const std::string& versao,
                   bool legacy = false) const {
    // Both names are used again by each call, so the signature is handed back as text: the next
    // call in the same folder overwrites the file.
    const fs::path file = dir / "assinar.bin", sig = dir / "assinar.bin.minisig";
    write_text(file, content);
    std::vector<std::string> args = {"-S",         "-s",          sec.string(),
                                     "-m",         file.string(), "-x",
                                     sig.string(), "-t",          "versao:" + versao};
    // -l asks for the legacy format, which signs the content itself and not its BLAKE2b hash; the
    // updater has to accept both.
    if (legacy) args.push_back("-l");
    EXPECT_TRUE(minisign_cli(args));
    return read_text(sig);
  }
  fs::path pub, sec;
  std::string line;
};

// The generator's output is fixed by the standard, so a seed gives the same bytes on every run,
// and two seeds give two different packages of one length.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

ServedFile served(unsigned status, std::string body) {
  ServedFile f;
  f.status = status;
  f.body = std::move(body);
  return f;
}

// The manifest as the service publishes it. Without `notas` the key is left out altogether and not
// written as null, which is the case the end of the manifest test relies on.
std::string manifest(const std::string& versao, const std::string& url, const std::string& sig,
                     std::optional<std::string> notas = std::nullopt) {
  nlohmann::json j = {{"versao", versao}, {"url", url}, {"assinatura", sig}};
  if (notas) j["notas"] = *notas;
  return j.dump();
}

// Shared ground of the updater tests: publish() puts a signed package and its manifest on the
// service double, make() builds an updater aimed at them, run() drives one of its coroutines to
// the end, and the hooks record events and steps for the test to compare. The installed program is
// version 0.2.11, so versions above it count as updates.
class Updater : public ::testing::Test {
 protected:
  // The key pairs are made inside `dir`, which works because `dir` is declared before them and so
  // is already built.
  Updater() : key(dir.path, "chave"), other(dir.path, "outra") {
    fs::create_directories(dir.path / "bin");
    program = dir.path / "bin" / "ondix-viewer";
    write_text(program, "programa antigo");
    ::chmod(program.c_str(), 0755);
  }
  ~Updater() override {
    // The runtime's threads have to end here. Members declared after `runtime`, such as the mutex
    // and the recorded events, are destroyed before it, and a hook still running on one of its
    // threads would use them after that.
    runtime.stop();
    runtime.join();
  }

  // Builds an updater over the fixture's service and program. An empty `public_key` stands for the
  // fixture's own key; `failure` is the record of an earlier install that did not start, as setup
  // would have read it.
  std::shared_ptr<Atualizacao> make(std::string public_key = {},
                                    std::optional<UpdateFailure> failure = std::nullopt) {
    UpdaterConfig c;
    c.manifest_url = service.base_url() + "atualizacoes/latest.json";
    c.public_key = public_key.empty() ? key.line : public_key;
    c.current_version = "0.2.11";
    c.download_dir = dir.path / "baixados";
    c.program = program;
    // 4 MiB, so that the package of 5 << 20 bytes among the failed downloads goes over the limit
    // while the others stay under it.
    c.max_package = 4 << 20;
    c.idle_timeout = 5s;
    c.failure = std::move(failure);
    UpdaterHooks h;
    // The hook is copied under the lock and called after its release. An on_event that runs
    // another check makes that check emit too, and that emit needs the same mutex: calling the
    // hook with the lock held would leave both waiting for each other.
    h.emit = [this](std::string_view ev, const nlohmann::json& p) {
      std::function<void()> hook;
      {
        std::lock_guard lock(m);
        events.emplace_back(std::string(ev), p);
        hook = on_event;
      }
      if (hook) hook();
    };
    h.session_busy = [this] { return busy.load(); };
    h.prepare_exit = [this] {
      std::function<void()> hook;
      {
        std::lock_guard lock(m);
        steps.push_back("exit steps");
        hook = on_exit_steps;
      }
      if (hook) hook();
    };
    // Records what the program's file holds at the moment of the call, so a step "restart <new
    // bytes>" proves that the replacement was complete before the restart. Nothing is really
    // started, so instalar() returns to the test.
    h.restart = [this](const InstalledUpdate& u) {
      std::lock_guard lock(m);
      steps.push_back("restart " + read_text(program));
      kept = u.anterior;
    };
    return std::make_shared<Atualizacao>(runtime.executor(), runtime.blocking_pool(), c, h);
  }

  template <class T>
  T run(asio_task<T> t) {
    // The coroutine runs on the runtime's threads while the test's thread waits here. After 20
    // seconds the wait throws, so an updater that hangs fails its test and does not block the
    // whole run; an exception inside the coroutine comes out of get().
    auto f = boost::asio::co_spawn(runtime.executor(), std::move(t), boost::asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("tempo esgotado");
    return f.get();
  }

  // Announces `versao` with `body` served at /pacotes/p.bin, signed by `signer`.
  void publish(const std::string& versao, const std::string& body, ServedFile served = {},
               const KeyPair* signer = nullptr, std::string signed_version = {},
               bool legacy = false) {
    // The signature is made over `body` even when `served` brings other bytes, which is how a test
    // serves a tampered package with a genuine signature. An empty `signed_version` means the
    // announced one; a different value gives a valid signature made for another version.
    const std::string sig =
        (signer ? signer : &key)
            ->sign(dir.path, body, signed_version.empty() ? versao : signed_version, legacy);
    // An empty body in `served` means "serve what was signed", so callers can set only the status,
    // the length or the cut.
    served.body = served.body.empty() ? body : served.body;
    service.serve_file("/pacotes/p.bin", served);
    ServedFile m;
    m.content_type = "application/json";
    m.body = manifest(versao, service.base_url() + "pacotes/p.bin", sig, "• Novidade");
    service.serve_file("/atualizacoes/latest.json", m);
  }

  // Returns copies of the payloads in order of arrival. Events are never cleared within a test, so
  // a test that checks several times compares counts from before and after, or looks at the last
  // one.
  std::vector<nlohmann::json> payloads(std::string_view name) {
    std::lock_guard lock(m);
    std::vector<nlohmann::json> out;
    for (auto& [ev, p] : events)
      if (ev == name) out.push_back(p);
    return out;
  }

  // Declared first so that it is destroyed last, after the threads and the service that may still
  // use files in it.
  UpdateDir dir;
  KeyPair key, other;
  fs::path program;
  ServiceDouble service;
  // The second number gives the blocking pool a single thread, which the staging test occupies to
  // hold the package's copy back.
  rt::Runtime runtime{2, 1};
  std::mutex m;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::string> steps;
  std::function<void()> on_event;
  std::function<void()> on_exit_steps;
  std::atomic<bool> busy{false};
  // Where the replaced program was put, as the restart hook was told.
  fs::path kept;
};

// The whole path in order: check, notice, download with progress, install, exit steps, restart.
TEST_F(Updater, DownloadsWithProgressVerifiesAndInstallsOverTheProgram) {
  const std::string body = random_bytes(700 * 1024, 1);
  publish("0.3.0", body);
  auto at = make();
  EXPECT_EQ(run(at->pendente()), std::nullopt);
  // An empty answer only says that the check did not fail. What it found arrives through the event
  // and pendente().
  EXPECT_EQ(run(at->run_update_check()), std::nullopt);
  auto notice = payloads("ox:atualizacao");
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(
      notice[0],
      nlohmann::json::parse(
          R"({"versao":"0.3.0","versaoAtual":"0.2.11","notas":"• Novidade","baixada":false})"));

  EXPECT_EQ(run(at->baixar()), std::nullopt);
  // An event once at least 256 KiB more arrived, and one at the announced end.
  std::vector<std::uint64_t> seen;
  for (auto& p : payloads("ox:atualizacao-progresso")) {
    EXPECT_EQ(p["total"], body.size());
    seen.push_back(p["baixado"]);
  }
  // The body has 716800 bytes. Two steps of at least 262144 bring the count to 524288 or more, at
  // most 192512 bytes are left, too few for a third step, and the last event comes from reaching
  // the announced size.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_GE(seen[0], 262144u);
  EXPECT_GE(seen[1] - seen[0], 262144u);
  EXPECT_LT(seen[1], body.size());
  EXPECT_EQ(seen[2], body.size());
  auto info = run(at->pendente());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->baixada);
  // The held package is a file of its own until the install.
  EXPECT_EQ(read_text(program), "programa antigo");

  auto installed = run(at->instalar());
  EXPECT_FALSE(installed) << installed->detalhe.value_or("");
  EXPECT_EQ(read_text(program), body);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  // The new program has to be executable like the one it replaces, otherwise the restart would
  // have nothing it could run.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(steps, (std::vector<std::string>{"exit steps", "restart " + body}));
  // Beside the program only the replaced one is left, for the restart to put back.
  EXPECT_EQ(kept.parent_path(), program.parent_path());
  EXPECT_EQ(read_text(kept), "programa antigo");
  EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()),
            2);
}

// After the download the package is reached through the descriptor it was checked through, and
// the copy that becomes the program is checked again: another file put at its name is not
// installed, and bytes changed in the file itself stop the install.
TEST_F(Updater, TheInstalledBytesAreTheCheckedOnes) {
  const std::string body = random_bytes(300 * 1024, 7);
  // Same length as the checked package, so a comparison of sizes could not tell the two apart.
  const std::string other_bytes = random_bytes(300 * 1024, 8);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    bool installs;
  };
  const std::vector<Case> cases = {
      {"outro arquivo no nome do pacote",
       [&](const fs::path& file) {
         // The rename puts a different file at the package's name. A descriptor opened before
         // still leads to the first file, whose bytes are unchanged, so the install goes through
         // with the checked package.
         write_text(file.string() + ".outro", other_bytes);
         ASSERT_EQ(::rename((file.string() + ".outro").c_str(), file.c_str()), 0);
       },
       true},
      {"bytes trocados no próprio arquivo",
       [&](const fs::path& file) {
         // Opened without O_TRUNC and written in place: the inode stays the same, so the updater's
         // descriptor sees the new bytes too and only a second signature check can notice them.
         const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, other_bytes.data(), other_bytes.size(), 0),
                   static_cast<ssize_t>(other_bytes.size()));
         ::close(fd);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(program, "programa antigo");
    steps.clear();
    publish("0.3.0", body);
    auto at = make();
    ASSERT_EQ(run(at->run_update_check()), std::nullopt);
    ASSERT_EQ(run(at->baixar()), std::nullopt);
    std::vector<fs::path> packages;
    for (auto& e : fs::directory_iterator(dir.path / "baixados"))
      if (e.path().filename().string().starts_with("pacote-")) packages.push_back(e.path());
    // Exactly one package must be there; a file left over from the case before would make it
    // unclear which one to change.
    ASSERT_EQ(packages.size(), 1u);
    c.change(packages[0]);
    auto installed = run(at->instalar());
    if (c.installs) {
      EXPECT_FALSE(installed) << installed->detalhe.value_or("");
      // Compared inside EXPECT_TRUE so that a failure prints the short message and not 300 KiB of
      // binary data.
      EXPECT_TRUE(read_text(program) == body) << "o programa não é o pacote conferido";
      EXPECT_TRUE(steps == (std::vector<std::string>{"exit steps", "restart " + body}));
    } else {
      ASSERT_TRUE(installed);
      EXPECT_EQ(installed->codigo, CodigoErro::Interno);
      EXPECT_EQ(installed->detalhe, "assinatura do pacote não confere");
      EXPECT_EQ(read_text(program), "programa antigo");
      EXPECT_TRUE(steps.empty());
    }
    // Nothing staged is left beside the program but what the restart needs.
    for (auto& e : fs::directory_iterator(program.parent_path()))
      if (e.path() != program) {
        EXPECT_TRUE(c.installs && e.path() == kept) << e.path();
      }
    at.reset();
    // The folder is emptied between cases because the first one leaves the replaced program in it,
    // and the second expects nothing beside the program.
    fs::remove_all(program.parent_path());
    fs::create_directories(program.parent_path());
  }
}

// The failure record the watcher writes is told of once; the version it names is left out of the
// background check but offered by a check the person asks for, and a higher version is offered.
TEST_F(Updater, AVersionThatDidNotStartIsOfferedOnlyWhenThePersonAsks) {
  const fs::path downloads = dir.path / "baixados";
  fs::create_directories(downloads);
  write_text(failure_record_path(downloads), failure_record_text("0.3.0", true));
  auto first = take_update_failure(downloads);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->versao, "0.3.0");
  EXPECT_TRUE(first->avisar);
  // The first reading marks the record on disk as told, so the second finds the same version with
  // `avisar` off. The version has to survive, since the background check keeps leaving it out.
  auto second = take_update_failure(downloads);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->versao, "0.3.0");
  EXPECT_FALSE(second->avisar);
  // A failure already told is not reported again, although the updater still receives the record.
  EXPECT_EQ(make({}, second)->falha(), std::nullopt);
  // Unknown keys are passed over; a record without a version is none.
  write_text(failure_record_path(downloads), R"({"versao":"0.3.0","avisar":false,"outro":1})");
  EXPECT_EQ(take_update_failure(downloads)->versao, "0.3.0");
  write_text(failure_record_path(downloads), R"({"avisar":true})");
  EXPECT_EQ(take_update_failure(downloads), std::nullopt);

  publish("0.3.0", "pacote 0.3.0");
  auto at = make({}, first);
  ASSERT_TRUE(at->falha());
  EXPECT_EQ(at->falha()->versao, "0.3.0");
  EXPECT_EQ(run(at->run_update_check()), std::nullopt);
  // Leaving the version out is not an error: the check succeeds, nothing becomes pending and no
  // event is sent.
  EXPECT_EQ(run(at->pendente()), std::nullopt);
  EXPECT_TRUE(payloads("ox:atualizacao").empty());
  auto asked = run(at->verificar());
  auto* info = std::get_if<std::optional<InfoAtualizacao>>(&asked);
  // The answer holds either an error or an optional update. Both the pointer and the optional
  // behind it are tested, because "no update" is also a successful answer.
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->versao, "0.3.0");
  ASSERT_EQ(payloads("ox:atualizacao").size(), 1u);

  publish("0.4.0", "pacote 0.4.0");
  // The same record with 0.4.0 announced: only the version named in the record is held back, so
  // the background check offers this one.
  auto later = make({}, first);
  EXPECT_EQ(run(later->run_update_check()), std::nullopt);
  auto pending = run(later->pendente());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->versao, "0.4.0");

  // A check the person asks for gives its error back to the caller, with no notice of any kind
  // needed.
  service.serve_file("/atualizacoes/latest.json", served(500, "falhou"));
  auto failed = run(later->verificar());
  auto* error = std::get_if<CommandError>(&failed);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->codigo, CodigoErro::Interno);
}

TEST_F(Updater, FailedDownloadsAreInternalWithTheReasonAndKeepNoPackage) {
  const std::string body = random_bytes(300 * 1024, 2);
  std::string tampered = body;
  // Flips one bit at byte 1000 and leaves the length as it was, so that only the signature can
  // reveal the change.
  tampered[1000] ^= 1;
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string public_key;
  };
  // Each case spoils one thing between the manifest and the held package. In "outra versão
  // assinada" the signature itself is valid, but its trusted comment names 0.2.99 while the
  // manifest says 0.3.0; accepting it would let an old signed package be announced as a new
  // version.
  std::vector<Case> cases = {
      {"byte alterado", [&] { publish("0.3.0", body, served(200, tampered)); }, {}},
      {"outra chave", [&] { publish("0.3.0", body, {}, &other); }, {}},
      {"chave errada na build", [&] { publish("0.3.0", body); }, other.line},
      {"outra versão assinada", [&] { publish("0.3.0", body, {}, nullptr, "0.2.99"); }, {}},
      {"corpo cortado",
       [&] {
         ServedFile f;
         // The answer stops after 100000 of its 307200 bytes.
         f.cut_after = 100000;
         publish("0.3.0", body, f);
       },
       {}},
      {"404",
       [&] {
         publish("0.3.0", body);
         // Replaces only the package, and only after publish(), which would otherwise put it back.
         // The manifest stays good, so the check succeeds and the failure falls on the download.
         service.serve_file("/pacotes/p.bin", served(404, "não há"));
       },
       {}},
      {"sem Content-Length e cortado",
       [&] {
         ServedFile f;
         // With no announced length there is no total to hold the 100000 received bytes against.
         f.content_length = false;
         f.cut_after = 100000;
         publish("0.3.0", body, f);
       },
       {}},
      {"maior que o limite", [&] { publish("0.3.0", random_bytes(5 << 20, 3)); }, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto at = make(c.public_key);
    ASSERT_EQ(run(at->run_update_check()), std::nullopt);
    auto e = run(at->baixar());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->codigo, CodigoErro::Interno);
    ASSERT_TRUE(e->detalhe);
    EXPECT_FALSE(e->detalhe->empty());
    // A failed download leaves the update pending but not downloaded, so another try is possible,
    // while an install now answers as if there were nothing to install.
    EXPECT_FALSE(run(at->pendente())->baixada);
    auto i = run(at->instalar());
    ASSERT_TRUE(i);
    EXPECT_EQ(i->codigo, CodigoErro::SemAtualizacao);
    // No partial file stays behind.
    std::error_code ec;
    // With the error code, a folder that does not exist gives the end iterator and counts as 0
    // files, which is fine here as well.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(dir.path / "baixados", ec), fs::directory_iterator()),
        0);
  }
  EXPECT_EQ(read_text(program), "programa antigo");
}

TEST_F(Updater, LegacySignaturesAndAnswersWithoutALengthAreAccepted) {
  const std::string body = random_bytes(600 * 1024, 4);
  ServedFile f;
  f.content_length = false;
  publish("0.3.0", body, f, nullptr, {}, /*legacy=*/true);
  auto at = make();
  ASSERT_EQ(run(at->run_update_check()), std::nullopt);
  ASSERT_EQ(run(at->baixar()), std::nullopt);
  std::vector<std::uint64_t> seen;
  for (auto& p : payloads("ox:atualizacao-progresso")) {
    EXPECT_TRUE(p["total"].is_null());
    seen.push_back(p["baixado"]);
  }
  // No event marks the end when the size was not announced.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[0], 262144u);
  EXPECT_GE(seen[1] - seen[0], 262144u);
  EXPECT_LT(seen[1], body.size());
  EXPECT_TRUE(run(at->pendente())->baixada);
}

TEST_F(Updater, RefusedDuringASessionAndWithoutAnUpdate) {
  publish("0.3.0", "pequeno");
  auto at = make();
  auto none = run(at->baixar());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->codigo, CodigoErro::SemAtualizacao);
  ASSERT_EQ(run(at->run_update_check()), std::nullopt);
  busy = true;
  // Both calls are made while the session is on. Neither error carries a detail, since the code
  // alone says why.
  for (auto e : {run(at->baixar()), run(at->instalar())}) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->codigo, CodigoErro::SessaoEmAndamento);
    EXPECT_FALSE(e->detalhe);
  }
  // The refusal comes before any request: neither the download without an update nor the one
  // during the session reached the package.
  EXPECT_EQ(service.gets_of("/pacotes/p.bin"), 0u);
  EXPECT_TRUE(run(at->pendente()));  // still readable
  busy = false;
  ASSERT_EQ(run(at->baixar()), std::nullopt);
  // A small package with a known size gives exactly one event, at its end.
  auto p = payloads("ox:atualizacao-progresso");
  ASSERT_EQ(p.size(), 1u);
  // "pequeno" has 7 bytes, far below the 262144 of a step, so only the event at the announced end
  // is sent.
  EXPECT_EQ(p[0], nlohmann::json::parse(R"({"baixado":7,"total":7})"));
}

TEST_F(Updater, OnlyThePackageOfThePendingVersionCountsAsDownloaded) {
  publish("0.3.0", "versão 0.3.0");
  auto at = make();
  ASSERT_EQ(run(at->run_update_check()), std::nullopt);
  // While 0.3.0 downloads, a check announces 0.3.1.
  std::atomic<bool> fired{false};
  on_event = [&] {
    // The check started below emits an event of its own, which calls this hook again. exchange()
    // lets only the first call through; without it each check would start another.
    if (fired.exchange(true)) return;
    {
      publish("0.3.1", "versão 0.3.1");
      // Waits inside the emit of the download's progress, so the download cannot go on until 0.3.1
      // is the pending version.
      auto f = boost::asio::co_spawn(runtime.executor(), at->run_update_check(),
                                     boost::asio::use_future);
      ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(f.get(), std::nullopt);
    }
  };
  ASSERT_EQ(run(at->baixar()), std::nullopt);
  // Cleared before anything else emits, because the later parts of the test publish their own
  // versions and must not trigger the hook's check.
  on_event = nullptr;
  auto info = run(at->pendente());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->versao, "0.3.1");
  // The download of 0.3.0 itself ended well, but its package belongs to a version that is no
  // longer pending, so it counts neither as downloaded nor as installable.
  EXPECT_FALSE(info->baixada);
  auto e = run(at->instalar());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->codigo, CodigoErro::SemAtualizacao);
  // The next check that finds an update drops the other version's package.
  ASSERT_EQ(run(at->baixar()), std::nullopt);
  EXPECT_TRUE(run(at->pendente())->baixada);
  publish("0.3.2", "versão 0.3.2");
  ASSERT_EQ(run(at->run_update_check()), std::nullopt);
  EXPECT_FALSE(payloads("ox:atualizacao").back()["baixada"]);
  // Announcing the downloaded version again keeps it.
  ASSERT_EQ(run(at->baixar()), std::nullopt);
  ASSERT_EQ(run(at->run_update_check()), std::nullopt);
  EXPECT_TRUE(payloads("ox:atualizacao").back()["baixada"]);
}

TEST_F(Updater, AProgramFolderWeCannotWriteIsInternalBeforeTheExitSteps) {
  // Permission bits do not stop root, so the folder would stay writable and the install would
  // succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  publish("0.3.0", "novo");
  auto at = make();
  ASSERT_EQ(run(at->run_update_check()), std::nullopt);
  ASSERT_EQ(run(at->baixar()), std::nullopt);
  // 0500 still lets the folder be listed and entered but not receive new files, so the copy beside
  // the program fails. That happens before the exit steps, and the running program loses nothing.
  ASSERT_EQ(::chmod(program.parent_path().c_str(), 0500), 0);
  auto e = run(at->instalar());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->codigo, CodigoErro::Interno);
  EXPECT_NE(e->detalhe->find(program.parent_path().string()), std::string::npos) << *e->detalhe;
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(read_text(program), "programa antigo");
  // The package stays for another try.
  EXPECT_TRUE(run(at->pendente())->baixada);
}

// The install over the program's own session state, with the hooks the program gives it. The
// package is copied beside the program on the blocking pool, which the test holds, so a request
// arrives after the first busy check and before the exit steps.
TEST_F(Updater, ARequestDuringTheStagingStopsTheInstallAndLaterRequestsAreRefusedAsBusy) {
  namespace st = sessao::testing;
  // The session state runs on threads of its own, so requests are still handled while the
  // updater's blocking pool is held.
  rt::Runtime sessions{1, 1};
  auto ui = std::make_shared<sessao::fake::RecordingUiShell>();
  auto link = std::make_shared<sessao::fake::RecordingLink>();
  std::shared_ptr<sessao::AppState> state;
  {
    sessao::AppDeps deps;
    deps.executor = sessions.executor();
    deps.blocking = &sessions.blocking_pool();
    deps.ui = ui;
    deps.files = std::make_shared<sessao::fake::RecordingFiles>();
    deps.recents = std::make_shared<sessao::fake::RecordingRecents>();
    state = sessao::AppState::create(std::move(deps));
  }
  state->store_signaling_client(link);
  // Plays a request arriving from the other side, as one step of the session state.
  auto request = [&](const sessao::SessionId& id) {
    state->step([&](sessao::SessionState& s, sessao::StepEnv& env, sessao::Outbox& out) {
      sessao::handle_server_message(s, env, st::incoming(id, st::PEER), out);
    });
  };
  // The sessions refused with reason Busy, in the order sent. Refusals for other reasons, such as
  // the person's own, are left out.
  auto refused_busy = [&] {
    std::vector<std::string> out;
    for (auto& msg : link->sent())
      if (auto* r = std::get_if<signaling::SessionReject>(&msg);
          r && r->reason == signaling::RejectReason::Busy)
        out.push_back(st::mask(sessao::session_id_text(r->session_id)));
    return out;
  };
  // Set by the test when it wants to know of the next busy check. The hook swaps it for null
  // before using it, because fulfilling a promise twice throws and the updater asks more than
  // once.
  std::atomic<std::promise<void>*> on_busy_check{nullptr};
  // The hooks as the program sets them, over `state`.
  UpdaterHooks h;
  h.session_busy = [&] {
    // Read before the promise is fulfilled. The other way round the test's request could arrive
    // first, this first check would already answer busy, and the staging would never be reached.
    const bool b = sessao::session_busy(*state);
    if (auto* p = on_busy_check.exchange(nullptr)) p->set_value();
    return b;
  };
  // The hold makes later requests be refused as busy, and the release undoes it when an install
  // fails after taking it.
  h.hold_sessions = [&] { return sessao::hold_for_update(*state); };
  h.release_sessions = [&] { sessao::release_update_hold(*state); };
  h.prepare_exit = [this] {
    steps.push_back("exit steps");
    if (on_exit_steps) on_exit_steps();
  };
  h.restart = [this](const InstalledUpdate& u) {
    steps.push_back("restart " + read_text(program));
    kept = u.anterior;
  };
  // Borrows the configuration the fixture would use and replaces only the hooks.
  auto at = std::make_shared<Atualizacao>(runtime.executor(), runtime.blocking_pool(),
                                          make()->config(), h);
  auto fetch = [&](const std::string& versao) {
    publish(versao, "versão " + versao);
    ASSERT_EQ(run(at->run_update_check()), std::nullopt);
    ASSERT_EQ(run(at->baixar()), std::nullopt);
  };
  fetch("0.3.0");

  // The blocking pool's one thread waits for the test: the copy waits behind it.
  std::promise<void> checked, gate;
  // Armed only after fetch(), since the download asks about sessions too and would use the promise
  // up.
  on_busy_check = &checked;
  // Keeps the pool's only thread until gate.set_value(). If an assertion ends the test early,
  // destroying `gate` also makes the future ready, so the thread does not stay stuck.
  boost::asio::post(runtime.blocking_pool(), [f = gate.get_future().share()] { f.wait(); });
  auto installing =
      boost::asio::co_spawn(runtime.executor(), at->instalar(), boost::asio::use_future);
  ASSERT_EQ(checked.get_future().wait_for(20s), std::future_status::ready);
  request(st::S);
  // The request must have taken effect before the copy is let go, otherwise the install could win
  // the race and finish.
  ASSERT_TRUE(ui->wait_event("ox:pedido"));
  gate.set_value();
  ASSERT_EQ(installing.wait_for(20s), std::future_status::ready);
  auto e = installing.get();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->codigo, CodigoErro::SessaoEmAndamento);
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(read_text(program), "programa antigo");
  // Only the program is left in its folder: the staged copy is removed when the install is called
  // off.
  EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()),
            1);
  // The request stays, and the package stays for after it.
  EXPECT_TRUE(refused_busy().empty());
  EXPECT_TRUE(run(at->pendente())->baixada);
  // Ends the request, so that the session state is idle and the next install may go ahead.
  ASSERT_EQ(run(sessao::refuse_request(state, st::S, sessao::MotivoRecusa::UserRejected)),
            std::nullopt);

  // Past the last check the program is about to end: a request is refused as busy.
  ASSERT_EQ(run(at->instalar()), std::nullopt);
  EXPECT_EQ(steps, (std::vector<std::string>{"exit steps", "restart versão 0.3.0"}));
  request(st::S2);
  // The refusal of S is the link's first message and this one the second.
  ASSERT_TRUE(link->wait_sent(2));
  EXPECT_EQ(refused_busy(), (std::vector<std::string>{"S2"}));
  // Still only the notice of S: the person is not asked about a request that arrives when the
  // program is about to end.
  EXPECT_EQ(ui->events("ox:pedido").size(), 1u);

  // An install that fails after the check takes requests again: the exit steps leave a folder
  // with a file in it where the program was, and the rename over it fails.
  fetch("0.3.1");
  steps.clear();
  // A file cannot be renamed over a folder, so the install fails at its last step, after the hold
  // was taken and the exit steps have run.
  on_exit_steps = [this] {
    fs::remove(program);
    fs::create_directories(program / "ocupado");
  };
  auto failed = run(at->instalar());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->codigo, CodigoErro::Interno);
  EXPECT_EQ(steps, (std::vector<std::string>{"exit steps"}));
  const sessao::SessionId third = st::sid(3);
  request(third);
  // The second notice shows that the hold was released: the third request reaches the person, and
  // the busy refusals still name only S2.
  EXPECT_TRUE(ui->wait_count("ox:pedido", 2));
  EXPECT_EQ(refused_busy(), (std::vector<std::string>{"S2"}));
  sessions.stop();
  sessions.join();
}

TEST_F(Updater, ChecksAreThirtySecondsAfterStartThenSixHoursAfterEachAttempt) {
  service.serve_file("/atualizacoes/latest.json", served(500, "erro"));
  auto at = make();
  struct Wait {
    std::chrono::seconds d;
    std::size_t checks_before;
  };
  auto waits = std::make_shared<std::vector<Wait>>();
  ServiceDouble* svc = &service;
  // Takes the place of the real wait. It notes the length asked for and how many manifest requests
  // came before it, and returns at once; false, on the fourth call, ends the loop.
  UpdateSleep sleep = [waits, svc](std::chrono::seconds d) -> boost::asio::awaitable<bool> {
    waits->push_back({d, svc->gets_of("/atualizacoes/latest.json")});
    co_return waits->size() < 4;
  };
  run(check_for_update(at, sleep));
  ASSERT_EQ(waits->size(), 4u);
  // 30 seconds with no request made yet, then 21600 seconds, six hours, after each attempt. The
  // service answers 500 throughout, so a failed check counts as an attempt and does not shorten
  // the wait.
  const std::vector<std::pair<long, std::size_t>> expected = {
      {30, 0}, {21600, 1}, {21600, 2}, {21600, 3}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*waits)[i].d.count(), expected[i].first) << i;
    EXPECT_EQ((*waits)[i].checks_before, expected[i].second) << i;
  }
  EXPECT_TRUE(payloads("ox:atualizacao").empty());
}

TEST_F(Updater, ManifestAnswersAndLimits) {
  struct Case {
    std::string name;
    ServedFile manifest;
    bool error;
    bool notice;
  };
  // One signature serves all the manifests because no package is downloaded here; it only has to
  // be present and well formed.
  const std::string sig = key.sign(dir.path, "x", "0.3.0");
  const std::string url = service.base_url() + "pacotes/p.bin";
  // Not newer and 204 are quiet successes, an unusable answer is an error, and in neither case is
  // there a notice. "0.2.12-beta.1" is announced because a pre-release of 0.2.12 still stands
  // above 0.2.11.
  std::vector<Case> cases = {
      {"204", served(204, ""), false, false},
      {"mesma versão", served(200, manifest("0.2.11", url, sig)), false, false},
      {"versão menor", served(200, manifest("0.2.9", url, sig)), false, false},
      {"pré-lançamento", served(200, manifest("0.2.12-beta.1", url, sig)), false, true},
      {"404", served(404, ""), true, false},
      {"ilegível", served(200, "{versao"), true, false},
      {"sem versão", served(200, R"({"url":"x","assinatura":"y"})"), true, false},
      {"grande demais", served(200, manifest("0.3.0", url, sig, std::string(70000, 'a'))), true,
       false},
  };
  ServedFile no_length = served(200, manifest("0.3.0", url, sig, std::string(70000, 'a')));
  // Without a length to refuse in advance, the limit has to hold while the body is being read.
  no_length.content_length = false;
  cases.push_back({"grande demais sem tamanho", no_length, true, false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.serve_file("/atualizacoes/latest.json", c.manifest);
    auto at = make();
    // The fixture keeps the events of all the cases, so each one counts only what it added.
    std::size_t before = payloads("ox:atualizacao").size();
    EXPECT_EQ(run(at->run_update_check()).has_value(), c.error);
    EXPECT_EQ(payloads("ox:atualizacao").size() - before, c.notice ? 1u : 0u);
    EXPECT_EQ(run(at->pendente()).has_value(), c.notice);
  }
  // A manifest without notes gives null, never a missing key.
  auto r = parse_manifest(manifest("1.0.0", url, sig), "0.2.11");
  // Compared as text, so the order of the keys is checked along with the null.
  EXPECT_EQ(serialize_update_info(update_info_from_update(std::get<UpdateRecord>(r), false)),
            R"({"versao":"1.0.0","versaoAtual":"0.2.11","notas":null,"baixada":false})");
}

// A process number that no process has: a child's, once it was waited for.
pid_t ended_pid() {
  const pid_t p = ::fork();
  // _exit skips the exit handlers copied from the test process. The wait that follows matters too:
  // until it is collected, an ended child still holds its number and would look like a process.
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

// What is at the record's name and cannot be read as a record (something that would hold the
// start, or feed it without end, among it) is logged and removed at once, and counts as none.
TEST(UpdateFailureRecord, WhatCannotBeReadIsSetAsideWithoutWaitingOnIt) {
  UpdateDir dir;
  const fs::path record = failure_record_path(dir.path);
  write_text(dir.path / "registro-valido", failure_record_text("0.3.0", true));
  struct Case {
    std::string name;
    std::function<void()> place;
  };
  // Opening a FIFO for reading waits for a writer, and /dev/zero never ends. The link to a valid
  // record shows that links are not followed even when what they lead to could be read.
  const std::vector<Case> cases = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
      {"link para /dev/zero", [&] { fs::create_symlink("/dev/zero", record); }},
      {"link para um registro", [&] { fs::create_symlink(dir.path / "registro-valido", record); }},
      {"grande demais", [&] { write_text(record, std::string(2 << 20, ' ')); }},
      {"não é JSON", [&] { write_text(record, "{\"versao\":"); }},
      {"sem versão", [&] { write_text(record, R"({"avisar":true})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.place();
    auto read = read_failure_record(record);
    // A failed read is an error here, unlike a record that is simply absent, which is a good read
    // with nothing in it.
    EXPECT_FALSE(read);
    EXPECT_EQ(take_update_failure(dir.path), std::nullopt);
    std::error_code ec;
    // symlink_status looks at the name itself; exists() on the path would follow a link and judge
    // its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(record, ec))) << "o registro ficou";
  }
  // A folder at its name: an empty one, where no record could ever be put, is removed; one that
  // holds something is not taken away, nor one reached through a link.
  fs::create_directory(record);
  EXPECT_EQ(take_update_failure(dir.path), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
  fs::create_directories(record / "algo");
  EXPECT_EQ(take_update_failure(dir.path), std::nullopt);
  EXPECT_TRUE(fs::is_directory(record / "algo"));
  fs::remove_all(record);
  fs::create_directory(dir.path / "pasta-vazia");
  fs::create_directory_symlink(dir.path / "pasta-vazia", record);
  EXPECT_EQ(take_update_failure(dir.path), std::nullopt);
  EXPECT_TRUE(fs::is_directory(dir.path / "pasta-vazia"));
}

// The record written, read back and marked told; one from before the record knew whether the old
// program was put back reads as put back; what writes cut short left beside it is removed at start.
TEST(UpdateFailureRecord, WrittenWholeAndReadBack) {
  UpdateDir dir;
  const fs::path record = failure_record_path(dir.path);
  // No file at all: the read succeeds, so the first level has a value, and the record inside it is
  // empty.
  EXPECT_EQ(*read_failure_record(record), std::nullopt);
  for (const bool restaurada : {true, false}) {
    SCOPED_TRACE(restaurada);
    ASSERT_EQ(write_failure_record(record, {"0.3.0", true, restaurada}), std::nullopt);
    EXPECT_EQ(read_text(record), failure_record_text("0.3.0", true, restaurada));
    // Only the owner may read or write the record.
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    auto taken = take_update_failure(dir.path);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->versao, "0.3.0");
    EXPECT_TRUE(taken->avisar);
    EXPECT_EQ(taken->restaurada, restaurada);
    auto again = take_update_failure(dir.path);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->avisar);
    // Marking the record as told rewrites it, and the rewrite must carry `restaurada` along in
    // both its values.
    EXPECT_EQ(again->restaurada, restaurada);
  }
  write_text(record, R"({"versao":"0.3.0","avisar":true})");
  auto older = read_failure_record(record);
  ASSERT_TRUE(older && *older);
  EXPECT_TRUE((*older)->restaurada);

  // A link placed at the record's name is replaced, not written through.
  write_text(dir.path / "outro", "outro");
  fs::remove(record);
  fs::create_symlink(dir.path / "outro", record);
  ASSERT_EQ(write_failure_record(record, {"0.4.0", false, true}), std::nullopt);
  // The file the link led to keeps its text, which a write through the link would have replaced.
  EXPECT_EQ(read_text(dir.path / "outro"), "outro");
  EXPECT_FALSE(fs::is_symlink(record));

  const fs::path leftover = record.string() + ".0123456789abcdef.tmp";
  write_text(leftover, "{");
  // The form older versions wrote through.
  const fs::path older_leftover = record.string() + ".tmp-4321";
  write_text(older_leftover, "{");
  EXPECT_EQ(take_update_failure(dir.path)->versao, "0.4.0");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(older_leftover));
  // Covers the two leftovers placed above and also whatever the takes and writes of this test used
  // on the way.
  for (auto& e : fs::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(UpdateLeftovers, NamesOfThisProcessOrOfNoRunningProcessAreRemoved) {
  UpdateDir dir;
  const fs::path bin = dir.path / "bin", cache = dir.path / "cache", program = bin / "ondix-viewer";
  fs::create_directories(bin);
  fs::create_directories(cache);
  // The parent process is alive for as long as the test needs it, so its number stands for another
  // running program.
  const std::string gone = std::to_string(ended_pid()), self = std::to_string(::getpid()),
                    running = std::to_string(::getppid());
  // The process number in the name decides. One that ended, or this process itself, which has no
  // install under way at its start, makes the file a leftover. A name with no number, or with
  // another program's prefix, is left alone.
  const std::vector<std::pair<fs::path, bool>> cases = {
      {bin / (".ondix-viewer.atualizacao-" + gone + "-0"), true},
      {bin / (".ondix-viewer.atualizacao-" + gone + "-anterior"), true},
      {bin / (".ondix-viewer.atualizacao-" + self + "-anterior"), true},
      {bin / (".ondix-viewer.atualizacao-" + running + "-0"), false},  // an install under way
      {bin / ".ondix-viewer.atualizacao-x-0", false},
      {bin / (".outro.atualizacao-" + gone + "-0"), false},
      {program, false},
      {cache / ("pacote-" + gone + "-0.part"), true},
      {cache / ("pacote-" + gone + "-1"), true},
      {cache / ("pacote-" + running + "-0.part"), false},
      {cache / "pacote-.part", false},
  };
  for (auto& [path, removed] : cases) write_text(path, "x");
  // Five of the eleven names are marked as removed, and the count returned must agree with what
  // disappears.
  EXPECT_EQ(remove_update_leftovers(program, cache), 5u);
  for (auto& [path, removed] : cases) EXPECT_EQ(fs::exists(path), !removed) << path;
}

TEST(UpdateVersions, SemanticVersionOrder) {
  // Numeric parts compare as numbers, so alpha.10 is above alpha.9, and build data after "+" does
  // not count. The last four are not valid versions; read leniently they would stand above 0.2.11,
  // so false shows that they are refused.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"0.3.0", "0.2.11", true},
      {"0.2.11", "0.2.11", false},
      {"0.2.10", "0.2.11", false},
      {"1.0.0", "0.99.99", true},
      {"0.2.12-rc.1", "0.2.11", true},
      {"0.2.11-rc.1", "0.2.11", false},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"1.0.0-beta", "1.0.0-alpha.9", true},
      {"1.0.0-alpha.10", "1.0.0-alpha.9", true},
      {"1.0.0+build.5", "1.0.0", false},
      {"1.0", "0.2.11", false},
      {"01.0.0", "0.2.11", false},
      {"v1.0.0", "0.2.11", false},
      {"1.0.0-", "0.2.11", false},
  };
  for (auto& [a, b, above] : cases) EXPECT_EQ(version_above(a, b), above) << a << " > " << b;
}

TEST(UpdateSignature, KeyFormsAndFieldOfTheTrustedComment) {
  UpdateDir dir;
  KeyPair k(dir.path, "k");
  auto line = minisign::parse_public_key(k.line);
  ASSERT_TRUE(std::holds_alternative<minisign::PublicKey>(line));
  // The whole key file in Base64 names the same key. (Its length varies: minisign writes the key
  // ID in its comment without leading zeros.)
  std::string file = read_text(k.pub);
  const std::string b64 = base64_encode(file);
  auto whole = minisign::parse_public_key(b64);
  ASSERT_TRUE(std::holds_alternative<minisign::PublicKey>(whole));
  EXPECT_EQ(std::get<minisign::PublicKey>(whole).key, std::get<minisign::PublicKey>(line).key);
  // A text cut short is an error and never a key.
  EXPECT_FALSE(std::holds_alternative<minisign::PublicKey>(minisign::parse_public_key("RWQ")));
  EXPECT_EQ(minisign::signed_version("timestamp:1\tfile:x versao:0.3.0"), "0.3.0");
  // The version must begin a field of its own. Here it is part of the file name's field, so a file
  // name cannot supply it.
  EXPECT_EQ(minisign::signed_version("timestamp:1\tfile:versao:0.3.0"), std::nullopt);
  // A changed trusted comment breaks the global signature.
  const std::string sig = k.sign(dir.path, "conteúdo", "0.3.0");
  auto parsed = std::get<minisign::Signature>(minisign::parse_signature(sig));
  write_text(dir.path / "c", "conteúdo");
  // An empty result means that the file and the trusted comment both verified; below, with the
  // file unchanged, only the comment can cause the error.
  EXPECT_EQ(minisign::verify_file(std::get<minisign::PublicKey>(line), parsed, dir.path / "c"),
            std::nullopt);
  parsed.trusted_comment = "versao:9.9.9";
  EXPECT_TRUE(minisign::verify_file(std::get<minisign::PublicKey>(line), parsed, dir.path / "c"));
}

}  // namespace
}  // namespace ondix::app
