/*
 * Runs the elevated side in this process against a channel that the test itself plays, and checks
 * the exit status, the raw reply and the settings left on disk. Where a conversation takes place,
 * the configurator runs on a second thread, because it blocks while the test accepts, writes a
 * frame and reads the answer. The fixture's options make root the asking user and the test process
 * the listening parent, and the refusal cases then each break one condition of a good channel. A
 * forked listener is used where the socket must belong to another uid. The last two tests need
 * neither a channel nor root.
 */
#include "app/nao_assistido/configurator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>

#include "core/nao_assistido/request.h"
#include "core/nao_assistido/testing/log_capture.h"
#include "core/nao_assistido/testing/temp_folder.h"
#include "core/nao_assistido/unique_fd.h"

namespace ondix::app::nao_assistido {
namespace {

using namespace std::chrono_literals;
using namespace ondix::nao_assistido;
using ondix::nao_assistido::testing::LogCapture;
using ondix::nao_assistido::testing::TempFolder;

// Captured lines read "<level> <target>: <message>", so a check that includes this name pins the
// logger and the level too.
const std::string kTarget = "ondix_viewer::app::nao_assistido";

// The ordinary side's end of a channel, played by the test.
class TestServer {
 public:
  // Returns with the socket already listening, so a configurator started afterwards finds the
  // channel complete.
  TestServer(const std::filesystem::path& base, const std::string& name) {
    const auto folder = channel_folder(base, name);
    std::filesystem::create_directory(folder);
    // create_directory's mode depends on the umask, and the configurator wants exactly 0700.
    EXPECT_EQ(chmod(folder.c_str(), 0700), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, channel_socket_path(base, name).c_str());
    fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes a connect against the backlog, so the copy may connect before
    // accept_one is called.
    EXPECT_EQ(listen(fd_.get(), 1), 0);
  }
  UniqueFd accept_one() {
    pollfd p{fd_.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    return UniqueFd(accept(fd_.get(), nullptr, nullptr));
  }

 private:
  // Closing the listener leaves the socket file and its folder on disk, so a second server under
  // the same name would fail to bind; each use takes a fresh name.
  UniqueFd fd_;
};

class Configurator : public ::testing::Test {
 protected:
  // Root is needed because the tests change owners and uids, and uid 0 is what the fixture
  // presents as the asking user.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // Nothing in the fixture creates this folder, so settings found there were written by the code
    // under test.
    options_.paths.base = tmp_.path() / "ondix-viewer";
    options_.channel_base = tmp_.path();
    options_.is_elevated = [] { return true; };
    // The test process is both the user who asked and the listening parent.
    options_.asking_uid = [] { return std::optional<uid_t>(0); };
    // TestServer listens in this very process; the default, getppid, would name whatever started
    // the tests.
    options_.parent = [] { return getpid(); };
  }
  // The other thread reads options_ through this, so a test must not change the options until the
  // future is ready.
  std::future<int> run(const std::string& name) {
    return std::async(std::launch::async,
                      [this, name] { return run_elevated_configurator(name, options_); });
  }
  // Sends `frame` raw and returns the configurator's status with the reply it wrote, if any.
  std::pair<int, std::string> exchange(const std::string& raw_frame) {
    const auto name = make_channel_name();
    TestServer server(tmp_.path(), name);
    // Started only once the server listens, since a copy that finds no channel ends with 4.
    auto status = run(name);
    auto client = server.accept_one();
    // The bytes go out as given, header included, so a test can send a header that does not match
    // its body.
    EXPECT_FALSE(
        write_all(client.get(),
                  {reinterpret_cast<const std::uint8_t*>(raw_frame.data()), raw_frame.size()}, 5s));
    // Stays empty when read_frame gives an error instead of a frame, as when the copy closes
    // without answering.
    std::string reply;
    auto frame = read_frame(client.get(), 10s);
    if (auto* b = std::get_if<SecretBytes>(&frame)) {
      reply.assign(reinterpret_cast<const char*>(b->data()), b->size());
    }
    return {status.get(), reply};
  }
  // Puts the four-byte length, lowest byte first, before the body: 300 bytes give 2C 01 00 00.
  static std::string framed(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char(n >> 24)};
    return out + body;
  }

  TempFolder tmp_;
  ElevatedOptions options_;
};

TEST_F(Configurator, ArgumentMustBeAChannelName) {
  LogCapture logs({kTarget});
  // Thirty-two digits make a full suffix; substr(1) below leaves 31, so that case fails by length
  // alone, and the next one by its prefix alone.
  const std::string hex(32, 'b');
  for (const std::optional<std::string>& arg :
       {std::optional<std::string>(),
        std::optional<std::string>("ondix-viewer-cfg-" + hex.substr(1)),
        std::optional<std::string>("outro-prefixo-cfg-" + hex), std::optional<std::string>("")}) {
    EXPECT_EQ(run_elevated_configurator(arg, options_), 2);
  }
  EXPECT_TRUE(logs.contains("warning " + kTarget + ": processo elevado sem pipe válido"));
}

TEST_F(Configurator, NotElevatedIsThree) {
  LogCapture logs({kTarget});
  options_.is_elevated = [] { return false; };
  // The name is valid but has no channel behind it, so 3 instead of 4 shows that elevation is
  // checked before the channel is opened.
  EXPECT_EQ(run_elevated_configurator(make_channel_name(), options_), 3);
  EXPECT_TRUE(logs.contains("configuração do não assistido sem elevação"));
}

TEST_F(Configurator, MissingChannelIsFour) {
  LogCapture logs({kTarget});
  EXPECT_EQ(run_elevated_configurator(make_channel_name(), options_), 4);
  // The text stops before the system's own error message, which follows the colon.
  EXPECT_TRUE(logs.contains("falha no processo elevado erro=abrir o pipe: ")) << logs.text();
}

TEST_F(Configurator, OversizedRequestIsAnsweredWithNothing) {
  LogCapture logs({kTarget});
  // The header reads 1 + 65536 = 65537. The explicit length of 4 keeps the zero bytes, at which a
  // plain C string would end. Only two body bytes follow, so the refusal rests on the announced
  // length.
  const auto [status, reply] = exchange(std::string("\x01\x00\x01\x00", 4) + "{}");
  EXPECT_EQ(status, 4);
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(logs.contains("erro=pedido grande demais"));
}

TEST_F(Configurator, ChannelClosedMidRequestIsFour) {
  const auto name = make_channel_name();
  TestServer server(tmp_.path(), name);
  auto status = run(name);
  {
    // The block closes the connection before the status is awaited; left open, the copy would
    // still be waiting for the rest of the frame.
    auto client = server.accept_one();
    // Announces ten bytes and delivers two.
    const std::uint8_t partial[6] = {10, 0, 0, 0, '{', '"'};
    ASSERT_FALSE(write_all(client.get(), partial, 1s));
  }
  EXPECT_EQ(status.get(), 4);
}

TEST_F(Configurator, RequestsAreAppliedAndAnswered) {
  std::string largest = R"({"ligar":false,"idsAutorizados":[]})";
  // Trailing spaces do not change the JSON, so the padded request stays valid while its size is
  // exactly the limit, which must still be accepted.
  largest.resize(kMaxFrameBytes, ' ');
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string reply;
  };
  // A request that arrives whole but is refused ends with 1 and a reply, unlike a broken frame,
  // which ends with 4. That holds for an empty body too: its header of four zeros is a complete
  // frame.
  const Case cases[] = {
      {"largest frame", largest, 0, R"({"ok":true,"codigo":null,"detalhe":null})"},
      {"not a request", R"({"ligar":true})", 1,
       R"({"ok":false,"codigo":"interno","detalhe":"pedido inválido"})"},
      {"short password", R"({"ligar":true,"senha":"curta","idsAutorizados":[]})", 1,
       R"({"ok":false,"codigo":"senha_curta","detalhe":"senha fixa curta"})"},
      {"bad profile", R"({"ligar":false,"idsAutorizados":[],"perfil":"a/b"})", 1,
       R"({"ok":false,"codigo":"interno","detalhe":"perfil inválido"})"},
      {"empty frame", "", 1, R"({"ok":false,"codigo":"interno","detalhe":"pedido inválido"})"},
  };
  for (const auto& c : cases) {
    const auto [status, reply] = exchange(framed(c.body));
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(reply, c.reply) << c.what;
  }
  // The first case wrote the settings; the refusals after it must leave them readable.
  EXPECT_TRUE(
      std::holds_alternative<UnattendedConfig>(read_unattended_file(options_.paths, std::nullopt)));
}

// A listener in a child process that binds the channel as root and then listens as `uid`: the
// kernel gives the connecting side the credentials of the listen() call.
class ForeignListener {
 public:
  ForeignListener(const std::filesystem::path& socket_path, uid_t uid) {
    // Two pipes tie the child to the test: one byte on ready says that it is listening, and the
    // closing of hold tells it to end.
    int ready[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    int hold[2];
    EXPECT_EQ(pipe2(hold, O_CLOEXEC), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // While the child kept its own copy of the write end, its read on hold would never see the
      // end of the pipe.
      close(hold[1]);
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Done while still root, because the 0700 folder belongs to root and the other uid could not
      // create the socket in it.
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
      // The group goes first, since a process that has given up uid 0 may no longer change its gid
      // freely. The raw call affects the calling thread only, which after fork is the child's
      // single one.
      if (syscall(SYS_setresgid, uid, uid, uid) != 0) _exit(1);
      if (syscall(SYS_setresuid, uid, uid, uid) != 0) _exit(1);
      if (listen(fd, 1) != 0) _exit(1);
      char c = 'p';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      // Holds the socket until the test lets go; whatever connects is read and dropped.
      while (read(hold[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    // With this end closed, a child that dies early makes the read below return 0 instead of
    // blocking.
    close(ready[1]);
    close(hold[0]);
    hold_.reset(hold[1]);
    char c = 0;
    // Blocks until the child listens, so the channel is ready when the constructor returns.
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
  }
  ~ForeignListener() {
    // Must come before waitpid: the child ends only when this end of the pipe closes.
    hold_.reset();
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  UniqueFd hold_;
};

// Anything but the asking user's own 0700 folder, with the copy's parent listening as that user,
// ends the copy with 4 before a byte is read or written.
TEST_F(Configurator, RefusesChannelsNotOfTheAskingUserAndParent) {
  // Any uid other than 0, the asking user here, would do.
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* what;
    // Damages a channel that was set up correctly; null leaves it as it is.
    std::function<void(const std::filesystem::path& folder)> spoil;
    bool foreign_listener = false;
    bool other_parent = false;
  };
  const Case cases[] = {
      {"folder mode 0755", [](const auto& f) { ASSERT_EQ(chmod(f.c_str(), 0755), 0); }},
      {"folder mode 0770", [](const auto& f) { ASSERT_EQ(chmod(f.c_str(), 0770), 0); }},
      {"folder of another user",
       [](const auto& f) { ASSERT_EQ(chown(f.c_str(), kOther, kOther), 0); }},
      {"folder is a link to a good one",
       [](const auto& f) {
         // The link's target keeps the right mode and owner, so only its being a link can cause
         // the refusal.
         const auto real = f.parent_path() / "real";
         std::filesystem::rename(f, real);
         std::filesystem::create_directory_symlink(real, f);
       }},
      {"listener of another user", nullptr, true},
      {"listener is not the parent", nullptr, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs({kTarget});
    const auto name = make_channel_name();
    const auto folder = channel_folder(tmp_.path(), name);
    // One of the two is filled in each pass, and both end with the pass.
    std::optional<TestServer> server;
    std::optional<ForeignListener> foreign;
    if (c.foreign_listener) {
      std::filesystem::create_directory(folder);
      ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
      foreign.emplace(channel_socket_path(tmp_.path(), name), kOther);
      // Only the uid differs: the listener is the expected process.
      const pid_t pid = foreign->pid();
      options_.parent = [pid] { return pid; };
    } else {
      server.emplace(tmp_.path(), name);
      options_.parent = [] { return getpid(); };
    }
    // Overrides the choice above: the test's own parent is not the process that listens.
    if (c.other_parent) options_.parent = [] { return getppid(); };
    if (c.spoil) c.spoil(folder);
    // Called on this thread, as nobody accepts or answers: the refusal has to come without any
    // exchange.
    EXPECT_EQ(run_elevated_configurator(name, options_), 4);
    EXPECT_TRUE(logs.contains("falha no processo elevado erro=abrir o pipe: "));
    EXPECT_FALSE(std::holds_alternative<UnattendedConfig>(
        read_unattended_file(options_.paths, std::nullopt)));
  }
  // The same channel made right is served.
  options_.parent = [] { return getpid(); };
  // Shows that the 4s above come from what each case spoiled and not from the fixture's options.
  const auto [status, reply] = exchange(framed(R"({"ligar":false,"idsAutorizados":[]})"));
  EXPECT_EQ(status, 0);
}

TEST(ConfiguratorPkexecUid, OnlyAPlainDecimalUidIsTaken) {
  const char* saved = std::getenv("PKEXEC_UID");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
  const std::optional<std::string> before =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  // The refused texts include forms that strtoul would take: a leading space, a sign, trailing
  // letters. 4294967295 is uid_t(-1), which system calls read as "no uid", and 99999999999 does
  // not fit in 32 bits.
  const std::pair<const char*, std::optional<uid_t>> cases[] = {
      {"1000", 1000u},
      {"0", 0u},
      {"65534", 65534u},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"4294967295", std::nullopt},
      {"99999999999", std::nullopt},
      {"+5", std::nullopt},
  };
  for (const auto& [text, uid] : cases) {
    setenv("PKEXEC_UID", text, 1);
    EXPECT_EQ(uid_from_pkexec(), uid) << text;
  }
  unsetenv("PKEXEC_UID");
  EXPECT_EQ(uid_from_pkexec(), std::nullopt);
  if (before) setenv("PKEXEC_UID", before->c_str(), 1);
}

// The product entry point keeps its defaults: a bad name never reaches the settings.
TEST(ConfiguratorEntry, ProductEntryRefusesBadNames) {
  // Gives 2 with or without root, so the name is checked before the elevation.
  EXPECT_EQ(run_elevated_configurator(std::nullopt), 2);
  EXPECT_EQ(run_elevated_configurator(std::string("ondix-canal")), 2);
}

}  // namespace
}  // namespace ondix::app::nao_assistido
