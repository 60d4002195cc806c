// A password manager's secret on a real GNOME Wayland desktop: a GTK 4 program copies with the
// hint (tests/wayland/copy_with_hint.py) while the clipboard thread shares the clipboard as a
// host session's does. Runs inside the headless session of wayland_session_test.cpp's binary.
#include "capture/wayland/remote_desktop.h"
#include "core/base/spawn.h"
#include "input/clipboard/clipboard_sync.h"
#include "input/clipboard/system_clipboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace ondix::input {
namespace {

using namespace std::chrono_literals;

constexpr auto kCopyBound = std::chrono::seconds(20);

// copy_with_hint.py, with its event lines read as they come.
class Copier {
 public:
  explicit Copier(const std::string& text, std::optional<std::string> hint = std::nullopt) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2 falhou");
    std::vector<std::string> argv{"/usr/bin/python3", ONDIX_TEST_COPY_WITH_HINT, text};
    if (hint) argv.push_back(*hint);
    proc::ChildStdio stdio;
    stdio.in = in[0];
    stdio.out = out[1];
    auto pid = proc::spawn_program(argv, stdio);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (!pid) throw std::runtime_error("copy_with_hint.py: " + pid.error());
    pid_ = *pid;
  }
  // It quits when its input closes; its output ends with it. A stuck one is killed.
  ~Copier() {
    ::close(in_);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string ignored;
    while (read_line(ignored, deadline)) {
    }
    if (std::chrono::steady_clock::now() >= deadline) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }
  Copier(const Copier&) = delete;
  Copier& operator=(const Copier&) = delete;

  // Waits (at most `bound`) for a line that starts with `prefix`; the lines before it are
  // consumed. False on timeout.
  bool wait_for(const std::string& prefix, std::chrono::milliseconds bound = kCopyBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string line;
    while (read_line(line, deadline))
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  bool read_line(std::string& line, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  int pid_ = -1, in_ = -1, out_ = -1;
  std::string buffer_;
};

// What the clipboard thread handed to the session.
struct SentTexts {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> sent;

  clipboard::ClipboardOutlet outlet() {
    clipboard::ClipboardOutlet o;
    o.send = [this](protocol::ControlMessage msg) {
      std::lock_guard lock(m);
      sent.push_back(std::get<protocol::ClipboardText>(msg).text);
      cv.notify_all();
    };
    return o;
  }
  bool wait(std::size_t sends) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, kCopyBound, [&] { return sent.size() >= sends; });
  }
};

// The copier takes the clipboard at a key pressed in its window, which has the keyboard. A claim
// with an input serial older than the current owner's is ignored by the compositor: pressed
// again until the compositor asks the copier for `asked` (the clipboard thread reads it).
bool copy_at_a_key(capture::RemoteDesktopSession& session, Copier& copier,
                   const std::string& asked) {
  constexpr std::uint32_t kKeyLeftShift = 42;
  for (int i = 0; i < 10; ++i) {
    if (!session.keyboard_keycode(kKeyLeftShift, true) ||
        !session.keyboard_keycode(kKeyLeftShift, false) || !copier.wait_for("copied"))
      return false;
    if (copier.wait_for("asked " + asked, 2s)) return true;
  }
  return false;
}

// GTK 4 offers the hint type beside the text and then hands over nothing for it; when the
// program ends, mutter keeps its text and offers it alone. Neither its text nor that copy leaves
// this computer; the next program's ordinary text does, and is the only thing sent.
TEST(WaylandClipboardSecret, TextAPasswordManagerMarksSecretNeverLeaves) {
  auto opened = capture::open_remote_desktop_session({});
  ASSERT_TRUE(opened) << opened.error().message();
  auto session = std::move(*opened);
  auto board = clipboard::SystemClipboard::create_wayland(session);
  ASSERT_TRUE(board) << board.error();
  SentTexts out;
  auto sync = clipboard::start_clipboard_thread(clipboard::ClipboardRole::Host,
                                                std::make_shared<std::atomic<bool>>(true),
                                                out.outlet(), std::move(*board));
  ASSERT_TRUE(sync);

  {
    Copier secret("senha-secreta-123", "secret");
    ASSERT_TRUE(secret.wait_for("ready"));
    // The thread asks for the hint and then for the text (the compositor asked for the text
    // once before, for its own copy).
    ASSERT_TRUE(copy_at_a_key(*session, secret, "x-kde-passwordManagerHint"));
    ASSERT_TRUE(secret.wait_for("asked text/plain"));
  }
  {
    Copier plain("texto comum");
    ASSERT_TRUE(plain.wait_for("ready"));
    ASSERT_TRUE(copy_at_a_key(*session, plain, "text/plain"));
    ASSERT_TRUE(out.wait(1));
  }
  std::lock_guard lock(out.m);
  EXPECT_EQ(out.sent, std::vector<std::string>{"texto comum"});
}

// Read as the clipboard thread reads, one change at a time: the program's own offer and then
// mutter's copy of its text, which comes with no hint, are both secret.
TEST(WaylandClipboardSecret, MuttersCopyOfASecretTextIsSecretToo) {
  auto opened = capture::open_remote_desktop_session({});
  ASSERT_TRUE(opened) << opened.error().message();
  auto session = std::move(*opened);
  auto made = clipboard::SystemClipboard::create_wayland(session);
  ASSERT_TRUE(made) << made.error();
  auto& board = **made;
  const std::string secret_text = "senha-secreta-123";
  // Reads each change until `done` holds for what the clipboard holds then; no read of the
  // secret text may say it can be shared.
  auto read_until = [&](const std::function<bool(const clipboard::OwnerContent&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kCopyBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!board.wait_change(std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now())))
        continue;
      const auto read = board.read_owner_content();
      if (read.text && read.text->text == secret_text)
        EXPECT_NE(read.sharing, clipboard::Sharing::Allowed);
      if (done(read)) return read;
    }
    return clipboard::OwnerContent{};
  };
  {
    Copier secret(secret_text, "secret");
    ASSERT_TRUE(secret.wait_for("ready"));
    // Mutter asks every new owner for its text, to keep a copy: the claim was taken.
    ASSERT_TRUE(copy_at_a_key(*session, secret, "text/plain"));
    const auto read = read_until([&](const clipboard::OwnerContent& r) {
      return r.text && r.text->text == secret_text && r.sharing != clipboard::Sharing::Unsure;
    });
    EXPECT_EQ(read.sharing, clipboard::Sharing::Secret);
  }
  // "No owner", then mutter's copy: read until a read of one owner found the copy there.
  const auto kept = read_until([&](const clipboard::OwnerContent& r) {
    const auto offer = session->selection_offer();
    return r.sharing != clipboard::Sharing::Unsure && r.text && offer && !offer->kept_from.empty();
  });
  ASSERT_TRUE(kept.text);
  EXPECT_EQ(kept.text->text, secret_text);
  EXPECT_EQ(kept.sharing, clipboard::Sharing::Secret);
}

}  // namespace
}  // namespace ondix::input
