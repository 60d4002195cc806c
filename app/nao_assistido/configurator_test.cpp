#include "app/nao_assistido/configurator.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "app/entry.h"
#include "core/unattended/request.h"
#include "core/unattended/testing/log_capture.h"
#include "core/unattended/testing/temp_folder.h"
#include "core/unattended/unique_fd.h"

namespace ondix::app::nao_assistido {
namespace {

using namespace std::chrono_literals;
using namespace unattended;
using unattended::testing::LogCapture;
using unattended::testing::TempFolder;

const std::string kTarget = "ondix_viewer::app::nao_assistido";

// The ordinary side's end of a channel, played by the test.
class TestServer {
 public:
  TestServer(const std::filesystem::path& base, const std::string& name) {
    std::filesystem::create_directory(channel_folder(base, name));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, channel_socket_path(base, name).c_str());
    fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_.get(), 1), 0);
  }
  UniqueFd accept_one() {
    pollfd p{fd_.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    return UniqueFd(accept(fd_.get(), nullptr, nullptr));
  }

 private:
  UniqueFd fd_;
};

class Configurator : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    options_.paths.base = tmp_.path() / "ondix-viewer";
    options_.channel_base = tmp_.path();
    options_.is_elevated = [] { return true; };
  }
  std::future<int> run(const std::string& name) {
    return std::async(std::launch::async,
                      [this, name] { return run_elevated_configurator(name, options_); });
  }
  // Sends `frame` raw and returns the configurator's status with the reply it wrote, if any.
  std::pair<int, std::string> exchange(const std::string& raw_frame) {
    const auto name = make_channel_name();
    TestServer server(tmp_.path(), name);
    auto status = run(name);
    auto client = server.accept_one();
    EXPECT_FALSE(
        write_all(client.get(),
                  {reinterpret_cast<const std::uint8_t*>(raw_frame.data()), raw_frame.size()}, 5s));
    std::string reply;
    auto frame = read_frame(client.get(), 10s);
    if (auto* b = std::get_if<SecretBytes>(&frame)) {
      reply.assign(reinterpret_cast<const char*>(b->data()), b->size());
    }
    return {status.get(), reply};
  }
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
  EXPECT_EQ(run_elevated_configurator(make_channel_name(), options_), 3);
  EXPECT_TRUE(logs.contains("configuração do não assistido sem elevação"));
}

TEST_F(Configurator, MissingChannelIsFour) {
  LogCapture logs({kTarget});
  EXPECT_EQ(run_elevated_configurator(make_channel_name(), options_), 4);
  EXPECT_TRUE(logs.contains("falha no processo elevado erro=abrir o pipe: ")) << logs.text();
}

TEST_F(Configurator, OversizedRequestIsAnsweredWithNothing) {
  LogCapture logs({kTarget});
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
    auto client = server.accept_one();
    const std::uint8_t partial[6] = {10, 0, 0, 0, '{', '"'};
    ASSERT_FALSE(write_all(client.get(), partial, 1s));
  }
  EXPECT_EQ(status.get(), 4);
}

TEST_F(Configurator, RequestsAreAppliedAndAnswered) {
  std::string largest = R"({"ligar":false,"idsAutorizados":[]})";
  largest.resize(kMaxFrameBytes, ' ');
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string reply;
  };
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
  EXPECT_TRUE(
      std::holds_alternative<UnattendedConfig>(read_unattended_file(options_.paths, std::nullopt)));
}

// The product entry point keeps its defaults: a bad name never reaches the settings.
TEST(ConfiguratorEntry, ProductEntryRefusesBadNames) {
  EXPECT_EQ(app::run_elevated_configurator(std::nullopt), 2);
  EXPECT_EQ(app::run_elevated_configurator(std::string("ondix-canal")), 2);
}

}  // namespace
}  // namespace ondix::app::nao_assistido
