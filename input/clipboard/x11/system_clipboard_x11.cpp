// The CLIPBOARD selection through Xlib, on a connection and a hidden window of its own.
#include "input/clipboard/system_clipboard.h"

#include "capture/x11/x11_display.h"
#include "core/base/utf8.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <thread>

namespace ondix::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using capture::x11::DisplayPtr;
using capture::x11::ErrorTrap;

// An owner that does not answer a conversion within this time counts as having no text.
constexpr std::chrono::milliseconds kConvertLimit{1000};
constexpr std::chrono::milliseconds kPollInterval{250};
// Fetched in one piece; anything longer is only measured (it cannot be shared anyway).
constexpr long kFetchBytes = 64 * 1024;

struct Fetched {
  Atom type = None;
  int format = 0;
  std::string bytes;
  std::size_t size = 0;  // whole property (or announced INCR) size in bytes
};

class X11Clipboard final : public SystemClipboard {
 public:
  X11Clipboard(DisplayPtr display, Window window) : dpy_(std::move(display)), win_(window) {
    ::Display* d = dpy_.get();
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    incr_ = XInternAtom(d, "INCR", False);
    property_ = XInternAtom(d, "ONDIX_PRANCHETA", False);
    hint_ = XInternAtom(d, kPasswordHintType, False);
    int error_base = 0;
    if (XFixesQueryExtension(d, &xfixes_event_, &error_base)) {
      XFixesSelectSelectionInput(d, win_, clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      listens_ = true;
    } else {
      owner_seen_ = XGetSelectionOwner(d, clipboard_);
    }
    XFlush(d);
  }
  ~X11Clipboard() override {
    ErrorTrap trap(dpy_.get());
    XDestroyWindow(dpy_.get(), win_);
    (void)trap.sync("XDestroyWindow");
  }

  bool listens() const override { return listens_; }

  bool wait_change(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (capture::x11::is_broken(dpy_.get())) {
        std::this_thread::sleep_until(deadline);  // nothing to watch any more
        return false;
      }
      pump();
      if (!listens_ && Clock::now() >= next_poll_) poll_owner();
      if (changed_) {
        changed_ = false;
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      if (!listens_)
        left = std::min(
            left, std::chrono::duration_cast<std::chrono::milliseconds>(next_poll_ - Clock::now()) +
                      std::chrono::milliseconds(1));
      wait_input(left);
    }
  }

  std::optional<ClipboardContent> read_text() override {
    pump();
    ::Display* d = dpy_.get();
    const Window owner = XGetSelectionOwner(d, clipboard_);
    if (owner == None) return std::nullopt;
    if (owner == win_ && own_) return ClipboardContent{*own_, own_->size(), true};
    return fetch_text(CurrentTime);
  }

  // The hint check and the text read are separate requests, each answered by whoever owns the
  // clipboard when it gets there: an owner that answers late while another takes the clipboard
  // would lend its list of formats to the other's text. So both requests carry the time the
  // owner took the clipboard (XFixes says it), only answers to that time count, and the owner
  // must be the same, with no new ownership notified, once the text is in.
  OwnerContent read_owner_content() override {
    pump();
    ::Display* d = dpy_.get();
    const Window owner = XGetSelectionOwner(d, clipboard_);
    pump();  // notifications from before that answer
    if (owner == None) return {std::nullopt, Sharing::Allowed};
    if (owner == win_ && own_)
      return {ClipboardContent{*own_, own_->size(), true}, Sharing::Allowed};
    const std::uint64_t changes = owner_changes_;
    const Time time = listens_ && owner_notified_ == owner ? owner_time_ : CurrentTime;

    Sharing sharing = Sharing::Allowed;
    auto targets = convert(targets_, time);
    // An owner that cannot even list its formats is not trusted with a secret.
    if (!targets || targets->format != 32) sharing = Sharing::Secret;
    bool hinted = false;
    for (std::size_t i = 0; targets && i + sizeof(long) <= targets->bytes.size();
         i += sizeof(long)) {
      long atom = 0;
      std::memcpy(&atom, targets->bytes.data() + i, sizeof atom);
      hinted = hinted || static_cast<Atom>(atom) == hint_;
    }
    if (hinted) {
      auto hint = convert(hint_, time);
      if (!hint || hint->bytes.empty() || marks_secret(hint->bytes)) sharing = Sharing::Secret;
    }
    OwnerContent out{fetch_text(time), sharing};

    const Window after = XGetSelectionOwner(d, clipboard_);
    pump();
    if (after != owner || owner_changes_ != changes) out.sharing = Sharing::Unsure;
    return out;
  }

  Result<void, std::string> write_text(std::string text) override {
    ::Display* d = dpy_.get();
    if (text.size() + 1024 > static_cast<std::size_t>(XMaxRequestSize(d)) * 4)
      return err(std::string("XSetSelectionOwner: texto grande demais para uma resposta"));
    ErrorTrap trap(d);
    XSetSelectionOwner(d, clipboard_, win_, CurrentTime);
    const bool ours = XGetSelectionOwner(d, clipboard_) == win_;
    if (auto e = trap.sync("XSetSelectionOwner")) return err(*e);
    if (!ours)
      return err(std::string("XSetSelectionOwner: outro programa manteve a área de transferência"));
    own_ = std::move(text);
    owner_seen_ = win_;
    return {};
  }

 private:
  std::optional<ClipboardContent> fetch_text(Time time) {
    auto fetched = convert(utf8_, time);
    if (!fetched || fetched->format != 8) return std::nullopt;
    if (fetched->type == incr_ || fetched->size > fetched->bytes.size())
      return ClipboardContent{{}, fetched->size, false};
    if (!utf8::valid(fetched->bytes)) return std::nullopt;
    const std::size_t size = fetched->bytes.size();
    return ClipboardContent{std::move(fetched->bytes), size, true};
  }

  void wait_input(std::chrono::milliseconds left) {
    pollfd p{ConnectionNumber(dpy_.get()), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }

  // Handles every event that has arrived.
  void pump() {
    ::Display* d = dpy_.get();
    while (!capture::x11::is_broken(d) && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      handle(e);
    }
  }

  void handle(XEvent& e) {
    if (e.type == SelectionRequest) {
      serve(e.xselectionrequest);
    } else if (e.type == SelectionClear && e.xselectionclear.selection == clipboard_) {
      own_.reset();
    } else if (listens_ && e.type == xfixes_event_ + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
      if (n.selection != clipboard_) return;
      ++owner_changes_;
      owner_notified_ = n.subtype == XFixesSetSelectionOwnerNotify ? n.owner : None;
      owner_time_ = n.selection_timestamp;
      // Taking the clipboard ourselves is no change to report.
      if (!(n.subtype == XFixesSetSelectionOwnerNotify && n.owner == win_)) changed_ = true;
    }
  }

  void poll_owner() {
    next_poll_ = Clock::now() + kPollInterval;
    const Window owner = XGetSelectionOwner(dpy_.get(), clipboard_);
    if (owner != owner_seen_ && owner != win_) changed_ = true;
    owner_seen_ = owner;
  }

  // Answers a request for the text we hold: the list of formats or the UTF-8 text, nothing else.
  void serve(const XSelectionRequestEvent& r) {
    ::Display* d = dpy_.get();
    XEvent reply{};
    auto& s = reply.xselection;
    s.type = SelectionNotify;
    s.display = d;
    s.requestor = r.requestor;
    s.selection = r.selection;
    s.target = r.target;
    s.time = r.time;
    s.property = None;
    const Atom property = r.property != None ? r.property : r.target;  // obsolete clients give none
    ErrorTrap trap(d);  // the requestor may be gone already
    if (own_ && r.selection == clipboard_ && r.owner == win_) {
      if (r.target == targets_) {
        const Atom list[] = {targets_, utf8_};
        XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 2);
        s.property = property;
      } else if (r.target == utf8_) {
        XChangeProperty(d, r.requestor, property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(own_->data()),
                        static_cast<int>(own_->size()));
        s.property = property;
      }
    }
    XSendEvent(d, r.requestor, False, NoEventMask, &reply);
    (void)trap.sync("SelectionNotify");
  }

  // Asks the owner for `target` as of `time` and reads the answer to that request (an answer
  // for another time is a late one to an earlier request), serving other events meanwhile.
  std::optional<Fetched> convert(Atom target, Time time) {
    ::Display* d = dpy_.get();
    XDeleteProperty(d, win_, property_);
    XConvertSelection(d, clipboard_, target, property_, win_, time);
    XFlush(d);
    const auto deadline = Clock::now() + kConvertLimit;
    for (;;) {
      if (capture::x11::is_broken(d)) return std::nullopt;
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == SelectionNotify && e.xselection.requestor == win_ &&
            e.xselection.selection == clipboard_ && e.xselection.target == target &&
            e.xselection.time == time) {
          if (e.xselection.property == None) return std::nullopt;
          return read_property();
        }
        handle(e);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      wait_input(left);
    }
  }

  std::optional<Fetched> read_property() {
    ::Display* d = dpy_.get();
    Fetched out;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    ErrorTrap trap(d);
    const int rc = XGetWindowProperty(d, win_, property_, 0, kFetchBytes / 4, True, AnyPropertyType,
                                      &out.type, &out.format, &items, &after, &data);
    const bool failed = trap.sync("XGetWindowProperty").has_value();
    if (rc != Success || failed || out.type == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    // Xlib hands 32-bit items as longs.
    const std::size_t unit =
        out.format == 32 ? sizeof(long) : static_cast<std::size_t>(out.format / 8);
    out.bytes.assign(reinterpret_cast<const char*>(data), items * unit);
    out.size = out.bytes.size() + after;
    if (out.type == incr_ && out.format == 32 && items >= 1) {
      long announced = 0;
      std::memcpy(&announced, data, sizeof announced);
      out.size = announced > 0 ? static_cast<std::size_t>(announced) : 0;
      out.format = 8;
      out.bytes.clear();
    }
    XFree(data);
    if (after > 0) XDeleteProperty(d, win_, property_);
    return out;
  }

  DisplayPtr dpy_;
  Window win_;
  Atom clipboard_ = None, utf8_ = None, targets_ = None, incr_ = None, property_ = None,
       hint_ = None;
  int xfixes_event_ = 0;
  bool listens_ = false;
  bool changed_ = false;
  std::optional<std::string> own_;  // our text while we hold the clipboard
  Window owner_seen_ = None;        // polling mode
  // XFixes: notifications of a new owner (or none) so far, and the last one's owner and the
  // time it took the clipboard.
  std::uint64_t owner_changes_ = 0;
  Window owner_notified_ = None;
  Time owner_time_ = CurrentTime;
  Clock::time_point next_poll_{};
};

}  // namespace

Result<std::unique_ptr<SystemClipboard>, std::string> SystemClipboard::create_x11(
    const std::string& display) {
  auto opened = capture::x11::open_display(display);
  if (!opened) return err(std::string(opened.error()));
  DisplayPtr d = std::move(opened.value());
  ErrorTrap trap(d.get());
  const Window window =
      XCreateSimpleWindow(d.get(), DefaultRootWindow(d.get()), 0, 0, 1, 1, 0, 0, 0);
  if (auto e = trap.sync("XCreateSimpleWindow")) return err(*e);
  return std::unique_ptr<SystemClipboard>(std::make_unique<X11Clipboard>(std::move(d), window));
}

}  // namespace ondix::clipboard
