// Plays a controller against the controlled computer's file service: each input line is either
// one control message as JSON text ("fs.list", "fs.roots", "file.offer", "file.get", ...) or,
// after a 'B', one binary message of the "file" channel (a block, or a report of the bytes
// taken). Checks that every answer fits one data-channel message and that every message sent on
// "file" is a well-framed block or a report; the service must end once its inbox is gone.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "core/arquivos/file_block.h"
#include "core/arquivos/file_window.h"
#include "core/arquivos/host_file_service.h"
#include "core/base/log.h"
#include "core/protocol/control_message.h"

using namespace ondix::arquivos;
namespace protocol = ondix::protocol;

namespace {

constexpr std::size_t kMaxChannelMessage = 65536;

struct Channels : HostFileChannels {
  ondix::rt::Task<std::optional<std::string>> send_control(
      const protocol::ControlMessage& m) override {
    if (protocol::serialize_control_message(m).size() > kMaxChannelMessage) std::abort();
    co_return std::nullopt;
  }
  ondix::rt::Task<std::optional<std::string>> send_file(std::vector<std::uint8_t> b) override {
    if (!read_file_block(b) && !read_file_report(b)) std::abort();
    co_return std::nullopt;
  }
  ondix::rt::Task<std::variant<std::uint64_t, std::string>> file_buffered_amount() override {
    co_return std::uint64_t{0};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = [] {
    for (const char* target : {"ondix_viewer::app::arquivos::host",
                               "ondix_viewer::app::arquivos::motor", "ondix_viewer::app::arquivos",
                               "ondix_core::files::receptor", "ondix_core::files::registro",
                               "ondix_core::files::remetente", "ondix_core::files::disco"})
      ondix::log::get(target).set_level(spdlog::level::off);
    std::string t = (std::filesystem::temp_directory_path() / "fuzz-host-files-XXXXXX").string();
    std::string made(::mkdtemp(t.data()));
    std::filesystem::create_directories(made + "/recebidos");
    std::ofstream(made + "/a.txt") << "conteúdo";
    return made;
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return true;
  }();
  (void)cleanup;
  static boost::asio::io_context io;
  static boost::asio::thread_pool pool(2);

  auto ended = std::make_shared<std::atomic<bool>>(false);
  HostFileParams p;
  p.partner_name = "controlador";
  p.receive_folder = dir + "/recebidos";
  p.session_id = "00000000-0000-4000-8000-0000000000f1";
  p.file_log = std::make_shared<FileLog>();
  p.registry = std::make_shared<TransferRegistry>();
  // Browsing stays in the fixture: listing the live /tmp or /proc would make each input's time
  // depend on the machine.
  p.roots = {dir};
  p.stop_clipboard = [ended] { ended->store(true); };
  {
    auto inbox =
        HostFileService::start(std::move(p), std::make_shared<Channels>(), io.get_executor(), pool);
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      HostFileInput input;
      if (!line.empty() && line.front() == 'B') {
        const auto* b = reinterpret_cast<const std::uint8_t*>(line.data() + 1);
        input.item = HostFileInput::FileData{std::vector<std::uint8_t>(b, b + line.size() - 1)};
      } else {
        auto m = protocol::parse_control_message_text(line);
        if (!m || m->index() < protocol::kFirstFileSessionKind) continue;
        input.item = HostFileInput::Received{std::move(*m)};
      }
      if (!inbox.try_send(std::move(input))) break;
      io.restart();
      io.poll();
    }
  }
  // The last inbox end is gone: the service drains, ends and lets go of everything.
  while (!ended->load()) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/recebidos", ec))
    std::filesystem::remove_all(e.path(), ec);
  return 0;
}
