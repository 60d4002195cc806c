// The desktop's monitors and windows against a private Xvfb, whose windows a plain X client
// makes, names, frames and minimizes the way a browser and a window manager would.
// gtest first: Xlib's macros (None, Bool, …) would break its templates.
#include <gtest/gtest.h>

#include "capture/desktop_windows.h"
#include "tests/xvfb/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace ondix::capture {
namespace {

using testing::Xvfb;

// A second X connection, apart from the one under test. Window ids are server-wide, so an id made
// here can be compared with one the desktop returns. The calls that change something end with
// XSync, which waits until the server has processed them; without it the other connection could
// ask first and see the old state.
class Client {
 public:
  explicit Client(const std::string& name) : d_(XOpenDisplay(name.c_str())) {
    if (!d_) throw std::runtime_error("no display");
  }
  // Closing the connection also destroys the windows made over it.
  ~Client() { XCloseDisplay(d_); }

  // A top-level window at (x, y) with WM_CLASS (instance, class) and a UTF-8 title.
  Window window(int x, int y, const char* wm_class, const std::string& title, Window parent = 0) {
    Window w =
        XCreateSimpleWindow(d_, parent ? parent : DefaultRootWindow(d_), x, y, 360, 240, 0, 0, 0);
    XClassHint hint{const_cast<char*>("127.0.0.1___inicio"), const_cast<char*>(wm_class)};
    XSetClassHint(d_, w, &hint);
    // Type UTF8_STRING and format 8 are what `text_property` insists on; with another type the
    // title search would fall back to WM_NAME. The length is in bytes, so a dash or accent in the
    // title counts as more than one.
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_NAME", False),
                    XInternAtom(d_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XMapWindow(d_, w);
    XSync(d_, False);
    return w;
  }
  // A window manager's frame at (x, y) holding `client` at (4, 24) inside it.
  Window frame(Window client, int x, int y) {
    // Room for the 360x240 client at (4, 24): 4 + 360 + 4 = 368 wide, 24 + 240 + 4 = 268 high. The
    // frame gets no WM_CLASS, so searches go on into it.
    Window f = XCreateSimpleWindow(d_, DefaultRootWindow(d_), x, y, 368, 268, 0, 0, 0);
    // A mapped client is unmapped, moved and mapped again by the server; it becomes viewable once
    // the frame is mapped too.
    XReparentWindow(d_, client, f, 4, 24);
    XMapWindow(d_, f);
    XSync(d_, False);
    return f;
  }
  void unmap(Window w) {
    XUnmapWindow(d_, w);
    XSync(d_, False);
  }
  void set_wm_state(Window w, long state) {
    const Atom a = XInternAtom(d_, "WM_STATE", False);
    // Xlib takes format 32 items as longs, even where a long has 64 bits. The second item is the
    // icon window, here none.
    long data[2] = {state, 0};
    XChangeProperty(d_, w, a, a, 32, PropModeReplace, reinterpret_cast<unsigned char*>(data), 2);
    XSync(d_, False);
  }
  void set_net_wm_state(Window w, std::vector<const char*> names) {
    std::vector<long> atoms;
    for (const char* n : names) atoms.push_back(static_cast<long>(XInternAtom(d_, n, False)));
    // Replaces the whole list, so a state left out of `names` is cleared.
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    XSync(d_, False);
  }
  void destroy(Window w) {
    XDestroyWindow(d_, w);
    XSync(d_, False);
  }
  ScreenPoint position(Window w) {
    Window child = 0;
    int x = 0, y = 0;
    // The window's own origin in root coordinates, which holds for a framed window as well.
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y};
  }

 private:
  ::Display* d_;
};

// A fresh server for each test, so windows, focus and monitors never carry over.
class DesktopWindowsX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Xvfb::start(3840, 1200);
    auto made = create_desktop_windows(server_->display_name());
    ASSERT_TRUE(made) << made.error();
    desktop_ = std::move(*made);
    client_ = std::make_unique<Client>(server_->display_name());
  }
  // Declared first, so destroyed last: both connections close before their server goes away.
  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<DesktopWindows> desktop_;
  std::unique_ptr<Client> client_;
};

TEST_F(DesktopWindowsX11, MonitorsWithTheScaleAndOnePrimary) {
  server_->set_monitors({{1920, 0, 1920, 1200}, {0, 120, 1920, 1080}});
  // 120 dpi over the usual 96 gives the scale 1.25 expected on both monitors.
  server_->set_resources("Xft.dpi:\t120\n");
  auto m = desktop_->monitors();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m, (std::vector<MonitorArea>{{1920, 0, 1920, 1200, 1.25, true},
                                          {0, 120, 1920, 1080, 1.25, false}}));
}

TEST_F(DesktopWindowsX11, FindsTheWindowByClassAndTitleAndMovesIt) {
  const std::string title = "Ondix Viewer — Sessão ativa";
  // Two decoys: the right class with a title shorter than the prefix, then the right title under
  // another class. Neither may match alone.
  client_->window(0, 0, "ondix-viewer", "Ondix Viewer");
  client_->window(0, 0, "outro-programa", title);
  EXPECT_FALSE(desktop_->find_window({"ondix-viewer", title}));
  // The title is matched as a prefix, so the added ending does not hinder it.
  const Window ours = client_->window(30, 40, "ondix-viewer", title + " com Ana");
  auto found = desktop_->find_window({"ondix-viewer", title});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, ours);
  EXPECT_EQ(*desktop_->outer_position(*found), (ScreenPoint{30, 40}));
  ASSERT_TRUE(desktop_->move(*found, {-200, 900}));
  EXPECT_EQ(client_->position(ours), (ScreenPoint{-200, 900}));
  EXPECT_EQ(*desktop_->outer_position(*found), (ScreenPoint{-200, 900}));

  client_->destroy(ours);
  EXPECT_FALSE(desktop_->find_window({"ondix-viewer", title}));
  EXPECT_FALSE(desktop_->outer_position(*found));
  // This checks that the call failed, not that the window is unminimized; that answer would need a
  // dereference.
  EXPECT_FALSE(desktop_->is_minimized(*found));
}

TEST_F(DesktopWindowsX11, AFramedWindowIsFoundAndItsFrameGivesThePlace) {
  const Window client = client_->window(0, 0, "ondix-viewer", "Ondix Viewer — Sessão ativa");
  client_->frame(client, 500, 300);
  auto found = desktop_->find_window({"ondix-viewer", "Ondix Viewer — Sessão"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, client);
  // The walk up stops at the frame, whose parent is the root: (500, 300), not the client's own
  // (504, 324).
  EXPECT_EQ(*desktop_->outer_position(client), (ScreenPoint{500, 300}));
}

TEST_F(DesktopWindowsX11, SizeAndKeyboardFocus) {
  const Window client = client_->window(0, 0, "ondix-viewer", "Ondix Viewer — Sessão ativa");
  const Window frame = client_->frame(client, 500, 300);
  const Window other = client_->window(0, 600, "outro-programa", "digitando");
  EXPECT_EQ(*desktop_->size(client), (ScreenSize{360, 240}));
  ASSERT_TRUE(desktop_->resize(client, {540, 360}));
  EXPECT_EQ(*desktop_->size(client), (ScreenSize{540, 360}));
  // An empty size is refused before any X request is made.
  EXPECT_FALSE(desktop_->resize(client, {0, 360}));

  EXPECT_EQ(*desktop_->focus(), kFocusFollowsPointer);  // the server's own start
  EXPECT_FALSE(*desktop_->has_focus(client));
  // On the window, and on the frame around it, the focus is the window's; elsewhere it is not.
  for (const auto& [to, in] : std::initializer_list<std::pair<Window, bool>>{
           {client, true}, {frame, true}, {other, false}}) {
    // The server accepts focus only on a viewable window, and all three are mapped. The client
    // matches at once, the frame on the walk up from the client, and the other window on neither
    // walk.
    ASSERT_TRUE(desktop_->set_focus(to));
    EXPECT_EQ(*desktop_->focus(), to);
    EXPECT_EQ(*desktop_->has_focus(client), in) << std::hex << to;
  }
  ASSERT_TRUE(desktop_->set_focus(kFocusFollowsPointer));
  EXPECT_EQ(*desktop_->focus(), kFocusFollowsPointer);
  // Destroying the frame destroys the client inside it, so its id is stale afterwards.
  client_->destroy(frame);
  EXPECT_FALSE(desktop_->size(client));
}

// The browser's windows are known before their page names them, framed or not, and whether they
// are mapped; the class of the window with the focus tells the browser's from the others'.
TEST_F(DesktopWindowsX11, TheBrowsersWindowsTheirMapAndTheFocusClass) {
  const Window main = client_->window(0, 0, "ondix-viewer", "Ondix Viewer");
  const Window framed = client_->window(0, 0, "ondix-viewer", "127.0.0.1_/indicador.html");
  const Window frame = client_->frame(framed, 500, 300);
  const Window other = client_->window(0, 600, "outro-programa", "digitando");
  // Bottom to top: `main` lies directly below the root, while `framed` is reached through its
  // classless frame. Titles play no part.
  EXPECT_EQ(desktop_->windows_of_class("ondix-viewer"),
            (std::vector<DesktopWindowId>{main, framed}));
  EXPECT_EQ(desktop_->windows_of_class("outro-programa"), (std::vector<DesktopWindowId>{other}));
  EXPECT_EQ(*desktop_->is_viewable(framed), true);
  client_->unmap(framed);
  EXPECT_EQ(*desktop_->is_viewable(framed), false);
  EXPECT_EQ(*desktop_->is_viewable(main), true);

  EXPECT_EQ(*desktop_->focus_class(), std::nullopt);  // PointerRoot
  for (const auto& [to, cls] : std::initializer_list<std::pair<Window, const char*>>{
           {main, "ondix-viewer"}, {frame, "ondix-viewer"}, {other, "outro-programa"}}) {
    // The frame names no class and has only the root above it, so the answer comes from the client
    // inside, found even though it is unmapped by now.
    ASSERT_TRUE(desktop_->set_focus(to));
    EXPECT_EQ(*desktop_->focus_class(), std::optional<std::string>(cls)) << std::hex << to;
  }
  client_->destroy(frame);
  EXPECT_FALSE(desktop_->is_viewable(framed));
}

TEST_F(DesktopWindowsX11, MinimizedAsTheWindowManagerSaysIt) {
  const Window w = client_->window(0, 0, "ondix-viewer", "Ondix Viewer — Sessão ativa");
  // Neither property is set yet, which counts as not minimized.
  EXPECT_EQ(*desktop_->is_minimized(w), false);
  client_->set_wm_state(w, 3);  // IconicState
  EXPECT_EQ(*desktop_->is_minimized(w), true);
  client_->set_wm_state(w, 1);  // NormalState
  EXPECT_EQ(*desktop_->is_minimized(w), false);
  // WM_STATE still says normal here: the hidden atom alone is enough, wherever it stands in the
  // list.
  client_->set_net_wm_state(w, {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_HIDDEN"});
  EXPECT_EQ(*desktop_->is_minimized(w), true);
  client_->set_net_wm_state(w, {"_NET_WM_STATE_ABOVE"});
  EXPECT_EQ(*desktop_->is_minimized(w), false);
  // The window was never unmapped, so this only checks that the request succeeds.
  EXPECT_TRUE(desktop_->unminimize(w));
}

}  // namespace
}  // namespace ondix::capture
