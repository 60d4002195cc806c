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
  SecretOwner(const std::string& display, std::string text) : text_(std::move(text)) {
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
        const std::string value = r.target == utf8 ? text_ : "secret";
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
  std::string text_;
  std::atomic<bool> stop_{false};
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

  // A password manager's secret is not sent; the next ordinary copy is, and is the next send.
  {
    SecretOwner secret(server->display_name(), "senha123");
    xclip.copy("público");
  }
  ASSERT_TRUE(out.wait(2));
  EXPECT_EQ(out.sent[1], "público");  // neither "do controlador" (echo) nor "senha123"

  // Too long to share: reported with its size, not sent.
  xclip.copy(std::string(kMaxClipboardText + 1, 'x'));
  ASSERT_TRUE(out.wait(2, 1));
  EXPECT_EQ(out.too_large[0], kMaxClipboardText + 1);
  xclip.copy("fim");
  ASSERT_TRUE(out.wait(3, 1));
  EXPECT_EQ(out.sent, (std::vector<std::string>{local, "público", "fim"}));
  sync.reset();
}

}  // namespace
}  // namespace ondix::clipboard
