// The sharing thread on a real X server (Xvfb), with xclip as the other program.
// gtest before Xlib: Xlib's macros (None, Bool, …) break gtest's templates.
#include <gtest/gtest.h>

#include "input/clipboard/clipboard_sync.h"
#include "tests/xvfb/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <thread>

namespace ondix::clipboard {
namespace {

using namespace std::chrono_literals;

class XClip {
 public:
  explicit XClip(std::string display) : display_(std::move(display)) {}
  // xclip takes the clipboard with `text` and keeps it until another program takes it.
  void copy(const std::string& text) {
    const std::string cmd =
        "DISPLAY=" + display_ + " xclip -selection clipboard -i >/dev/null 2>&1";
    FILE* p = ::popen(cmd.c_str(), "w");
    ASSERT_TRUE(p);
    std::fwrite(text.data(), 1, text.size(), p);
    ASSERT_EQ(::pclose(p), 0);
    // xclip's parent returns before its child owns the selection: wait (bounded) until it does,
    // so that copies happen in the test's order.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (paste() != text && std::chrono::steady_clock::now() < until) {
    }
  }
  std::string paste(const std::string& target = "UTF8_STRING") {
    const std::string cmd =
        "DISPLAY=" + display_ + " xclip -selection clipboard -o -t " + target + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  }

 private:
  std::string display_;
};

// A password manager: owns the clipboard with a text and the secret marker.
class SecretOwner {
 public:
  SecretOwner(const std::string& display, std::string text, std::string hint = "secret")
      : text_(std::move(text)), hint_(std::move(hint)) {
    d_ = XOpenDisplay(display.c_str());
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    XSetSelectionOwner(d_, clipboard_, win_, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~SecretOwner() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }
  // Waits (at most `bound`) until it has handed out its mark and then its text.
  bool wait_read(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, bound, [&] { return text_after_hint_; });
  }

 private:
  void serve() {
    const Atom targets = XInternAtom(d_, "TARGETS", False),
               utf8 = XInternAtom(d_, "UTF8_STRING", False),
               hint = XInternAtom(d_, "x-kde-passwordManagerHint", False);
    while (!stop_) {
      if (XPending(d_) == 0) {
        pollfd p{ConnectionNumber(d_), POLLIN, 0};
        ::poll(&p, 1, 20);
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type != SelectionRequest) continue;
      const auto& r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection = {SelectionNotify, 0,        True,       d_,    r.requestor,
                          r.selection,     r.target, r.property, r.time};
      if (r.target == targets) {
        const Atom list[] = {targets, utf8, hint};
        XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 3);
      } else if (r.target == utf8 || r.target == hint) {
        const std::string value = r.target == utf8 ? text_ : hint_;
        XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size()));
        std::lock_guard lock(m_);
        hint_served_ = hint_served_ || r.target == hint;
        text_after_hint_ = text_after_hint_ || (hint_served_ && r.target == utf8);
        cv_.notify_all();
      } else {
        reply.xselection.property = None;
      }
      XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
      XFlush(d_);
    }
  }
  ::Display* d_ = nullptr;
  Window win_ = None;
  Atom clipboard_ = None;
  std::string text_, hint_;
  std::mutex m_;
  std::condition_variable cv_;
  bool hint_served_ = false, text_after_hint_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An owner slow to answer: it holds the clipboard with an ordinary text, and when asked for its
// list of formats it first has `on_targets` run (another program takes the clipboard there),
// then answers once it has lost the clipboard, as a program answering 20-100 ms late does while
// a password manager copies.
class LateTargetsOwner {
 public:
  LateTargetsOwner(const std::string& display, std::function<void()> on_targets)
      : on_targets_(std::move(on_targets)) {
    d_ = XOpenDisplay(display.c_str());
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    XSetSelectionOwner(d_, clipboard_, win_, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~LateTargetsOwner() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }
  // Waits (at most `bound`) until it has answered a request for its formats after losing the
  // clipboard.
  bool wait_answered_late(std::chrono::milliseconds bound) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, bound, [&] { return answered_late_; });
  }

 private:
  // The next event within a bound; false at the bound or when stopped.
  bool next_event(XEvent& e, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!stop_ && XPending(d_) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 20)));
    }
    if (stop_) return false;
    XNextEvent(d_, &e);
    return true;
  }
  void serve() {
    const Atom targets = XInternAtom(d_, "TARGETS", False),
               utf8 = XInternAtom(d_, "UTF8_STRING", False);
    while (!stop_) {
      XEvent e;
      if (!next_event(e, 100ms) || e.type != SelectionRequest) continue;
      const XSelectionRequestEvent r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection = {SelectionNotify, 0,        True,       d_,    r.requestor,
                          r.selection,     r.target, r.property, r.time};
      if (r.target == targets) {
        if (on_targets_) std::exchange(on_targets_, nullptr)();
        bool cleared = false;
        for (XEvent c; !cleared && next_event(c, 10s);) cleared = c.type == SelectionClear;
        const Atom list[] = {targets, utf8};
        XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 2);
        XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
        XFlush(d_);
        std::lock_guard lock(m_);
        answered_late_ = cleared;
        cv_.notify_all();
        continue;
      } else if (r.target == utf8) {
        const std::string value = "texto lento";
        XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size()));
      } else {
        reply.xselection.property = None;
      }
      XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
      XFlush(d_);
    }
  }
  ::Display* d_ = nullptr;
  Window win_ = None;
  Atom clipboard_ = None;
  std::function<void()> on_targets_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool answered_late_ = false;
  std::thread thread_;
};

// What the sharing thread handed to the session.
struct Outbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> sent;
  std::vector<std::size_t> too_large;

  ClipboardOutlet outlet() {
    ClipboardOutlet o;
    o.send = [this](protocol::ControlMessage msg) {
      std::lock_guard lock(m);
      sent.push_back(std::get<protocol::ClipboardText>(msg).text);
      cv.notify_all();
    };
    o.too_large = [this](std::size_t bytes) {
      std::lock_guard lock(m);
      too_large.push_back(bytes);
      cv.notify_all();
    };
    return o;
  }
  bool wait(std::size_t sends, std::size_t reports = 0) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s,
                       [&] { return sent.size() >= sends && too_large.size() >= reports; });
  }
};

TEST(ClipboardX11, SharesTextBothWaysWithoutEchoOrSecrets) {
  auto server = testing::Xvfb::start(320, 240);
  XClip xclip(server->display_name());
  xclip.copy("inicial");

  auto clipboard = SystemClipboard::create_x11(server->display_name());
  ASSERT_TRUE(clipboard.ok()) << clipboard.error();
  EXPECT_TRUE(clipboard.value()->listens());
  Outbox out;
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto sync =
      start_clipboard_thread(ClipboardRole::Host, flag, out.outlet(), std::move(clipboard.value()));
  ASSERT_TRUE(sync);

  // A local copy is sent; the text there at the start was not.
  const std::string local = "olá, área de transferência ✓";
  xclip.copy(local);
  ASSERT_TRUE(out.wait(1));
  EXPECT_EQ(out.sent[0], local);

  // A text from the peer becomes the clipboard's content, offered as UTF-8 text.
  sync->on_text("do controlador");
  std::string pasted;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until;) {
    if ((pasted = xclip.paste()) == "do controlador") break;
  }
  EXPECT_EQ(pasted, "do controlador");
  const std::string targets = xclip.paste("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;

  // A password manager's secret is not sent, also where its mark ends with a newline or a NUL;
  // the next ordinary copy is, and is the next send.
  const std::string marks[] = {"secret", "secret\n", std::string("secret\0", 7)};
  for (const std::string& hint : marks) {
    SecretOwner secret(server->display_name(), "senha-" + std::to_string(hint.size()), hint);
    ASSERT_TRUE(secret.wait_read(10s));  // the thread asked for its mark and its text
  }
  xclip.copy("público");
  ASSERT_TRUE(out.wait(2));
  EXPECT_EQ(out.sent[1], "público");  // neither "do controlador" (echo) nor a "senha-…"

  // Too long to share: reported with its size, not sent.
  xclip.copy(std::string(kMaxClipboardText + 1, 'x'));
  ASSERT_TRUE(out.wait(2, 1));
  EXPECT_EQ(out.too_large[0], kMaxClipboardText + 1);
  xclip.copy("fim");
  ASSERT_TRUE(out.wait(3, 1));
  EXPECT_EQ(out.sent, (std::vector<std::string>{local, "público", "fim"}));
  sync.reset();
}

// The hint check and the text read are two requests: an owner that answers the first late, while
// a password manager takes the clipboard, must not lend its "no hint" to the secret. Neither
// text of that read is sent; the password manager's own read keeps its secret here.
TEST(ClipboardX11, AnOwnerAnsweringLateWhileAPasswordManagerCopiesLendsItNoHintCheck) {
  auto server = testing::Xvfb::start(320, 240);
  XClip xclip(server->display_name());
  xclip.copy("inicial");
  auto clipboard = SystemClipboard::create_x11(server->display_name());
  ASSERT_TRUE(clipboard.ok()) << clipboard.error();
  Outbox out;
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto sync =
      start_clipboard_thread(ClipboardRole::Host, flag, out.outlet(), std::move(clipboard.value()));
  ASSERT_TRUE(sync);

  std::unique_ptr<SecretOwner> secret;
  {
    LateTargetsOwner late(server->display_name(), [&] {
      secret = std::make_unique<SecretOwner>(server->display_name(), "senha-secreta-123");
    });
    // The thread asks the late owner for its formats; the secret takes the clipboard meanwhile.
    ASSERT_TRUE(late.wait_answered_late(10s));
  }
  xclip.copy("público");
  ASSERT_TRUE(out.wait(1));
  EXPECT_EQ(out.sent, std::vector<std::string>{"público"});
  sync.reset();
}

}  // namespace
}  // namespace ondix::clipboard
