// The compositor's remote-desktop session that a host session runs through in a Wayland session.
//
// Under Wayland no client may read the desktop's pixels or move other clients' pointers: the
// compositor hands both out through a remote-desktop session with screen-cast streams tied to it.
// GNOME's mutter offers its own interfaces on the session bus (org.gnome.Mutter.RemoteDesktop and
// org.gnome.Mutter.ScreenCast), which ask nobody; other compositors go through the desktop
// portal (org.freedesktop.portal.RemoteDesktop / ScreenCast), which shows its consent dialog on
// this computer. One `RemoteDesktopSession` is opened per host session and shared by the video
// thread (frames of one stream), the input thread (pointer and keys on that stream) and the
// clipboard thread (the session's selection).
//
// Threading: every member may be called from any thread; calls are serialized inside. Input and
// selection calls block at most their bound (`kCallBound`). The session's D-Bus signals are
// handled on a thread of the session's own, which never calls back into the caller; a compositor
// that closes the session (the user stopped the sharing, the compositor ended) makes every later
// call fail and `closed()` true. Destruction stops the session on the compositor.
#pragma once

#include "capture/capture_error.h"
#include "capture/display.h"
#include "core/base/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondix::capture {

// Which road the host's capture and input take in this desktop session.
enum class DesktopRoad {
  X11,      // an X11 session: XShm/XDamage/XFixes and XTest (no compositor session)
  Wayland,  // a Wayland session: a `RemoteDesktopSession` (mutter's or the portal's)
};

// The session's environment decides: `XDG_SESSION_TYPE=wayland`, or `WAYLAND_DISPLAY` set,
// is Wayland; anything else is X11. `getenv` is the lookup (tests pass their own).
DesktopRoad desktop_road(const std::function<const char*(const char*)>& getenv);
// The same for this process's environment.
DesktopRoad desktop_road();

// One screen-cast stream: one of the compositor's monitors.
struct CompositorStream {
  DisplayId id;               // numbered as `Display::id`, in the compositor's monitor order
  std::string name;           // the connector ("Meta-0", "HDMI-1"), when the compositor says it
  std::uint32_t node = 0;     // the PipeWire node that carries its frames
  std::int32_t x = 0, y = 0;  // the monitor's place in the desktop's layout (logical pixels)
  std::uint32_t width = 0, height = 0;  // the stream's size in pixels
  bool primary = false;
  double scale = 1.0;  // the compositor's scale of the monitor (1.0 where it says none)
  // Mutter: the stream's object path, which pointer moves name. Portal: empty (moves name the
  // node).
  std::string object_path;
  // The compositor draws the pointer into the frames and sends no cursor metadata (a portal
  // that offers no "metadata" cursor mode): the capture has no pointer position or shape of
  // its own to report, and composes none over the picture.
  bool cursor_embedded = false;
};

// The mouse buttons the session sends, as Linux input event codes.
inline constexpr std::uint32_t kBtnLeft = 0x110, kBtnRight = 0x111, kBtnMiddle = 0x112;

// Which devices the compositor lets this session drive. Mutter grants all; the portal grants
// what its dialog allowed (none when the person left "allow remote interaction" off).
struct InputGrant {
  bool pointer = false;
  bool keyboard = false;
};

class RemoteDesktopSession {
 public:
  // A single call to the compositor never waits longer than this.
  static constexpr std::chrono::seconds kCallBound{5};

  virtual ~RemoteDesktopSession() = default;

  // Every monitor, each as its own stream, recorded with the pointer as stream metadata (never
  // drawn into the frames) unless the stream says `cursor_embedded`. Never empty for an open
  // session.
  virtual const std::vector<CompositorStream>& streams() const = 0;
  // A file descriptor of the PipeWire remote the streams' nodes belong to, for the portal
  // (OpenPipeWireRemote); -1 for mutter, whose nodes are on the session's default remote. The
  // session keeps ownership: a caller dup()s it.
  virtual int pipewire_fd() const = 0;
  virtual InputGrant input_grant() const = 0;
  // "mutter" or "portal", for the log.
  virtual std::string_view kind() const = 0;

  // Input. Coordinates are the stream's own pixels (0..width, 0..height). Each fails with the
  // error text when the compositor refused it or the session is closed.
  virtual Result<void, std::string> pointer_motion_absolute(const CompositorStream& stream,
                                                            double x, double y) = 0;
  virtual Result<void, std::string> pointer_button(std::uint32_t evdev_button, bool pressed) = 0;
  // One notch is one step; positive `steps` scrolls down (vertical) or right (horizontal), as
  // the compositor counts them.
  virtual Result<void, std::string> pointer_axis_discrete(bool horizontal, std::int32_t steps) = 0;
  virtual Result<void, std::string> keyboard_keycode(std::uint32_t evdev, bool pressed) = 0;

  // The session's clipboard (mutter: EnableClipboard/SetSelection/SelectionRead/SelectionWrite;
  // portal: the Clipboard interface where it exists). False when this session carries none.
  virtual bool has_clipboard() const = 0;
  // Announces that this side holds text (offered as "text/plain;charset=utf-8" and
  // "text/plain"); the compositor asks for it through `on_selection_transfer`.
  virtual Result<void, std::string> set_selection_text() = 0;
  // The desktop's clipboard text, when another program holds text there; read at most `limit`
  // bytes within the call bound. Nothing when no text is offered.
  virtual Result<std::optional<std::string>, std::string> read_selection_text(
      std::size_t limit) = 0;
  // The content another program offers on the clipboard as `mime` (a type beside its text, such
  // as a password manager's hint), at most `limit` bytes. Nothing when the offer lacks that type,
  // or no owner change was seen yet.
  virtual Result<std::optional<std::string>, std::string> read_selection(const std::string& mime,
                                                                         std::size_t limit) = 0;
  // The clipboard's owner as the compositor last announced it. SelectionRead reads whoever owns
  // the clipboard when the compositor handles it: a caller that needs what one owner offered
  // (its password manager's hint and its text) compares `serial` before and after its reads.
  struct SelectionOffer {
    // Counts the compositor's announcements of an owner; another number is another owner.
    std::uint64_t serial = 0;
    bool ours = false;                    // the text this side announced
    std::vector<std::string> mime_types;  // empty: no owner, or one that offers nothing
    // When the compositor itself took the clipboard over from an owner that went away, keeping
    // a copy of its text (mutter does, for a program that ends): that owner's types; empty
    // otherwise.
    std::vector<std::string> kept_from;
  };
  // The offer once every announcement received before this call has been handled; nothing
  // while no announcement came yet or where the session has no clipboard.
  virtual std::optional<SelectionOffer> selection_offer() { return std::nullopt; }
  // Called on the session's own thread: another program took the clipboard (`has_text`: it
  // offers text); the compositor asks for the text this side announced (answer with
  // `write_selection_text(serial, …)` from any thread).
  struct SelectionHandlers {
    std::function<void(bool has_text)> owner_changed;
    std::function<void(std::uint32_t serial)> transfer;
  };
  virtual void set_selection_handlers(SelectionHandlers handlers) = 0;
  virtual Result<void, std::string> write_selection_text(std::uint32_t serial,
                                                         const std::string& text) = 0;

  // True once the compositor closed the session or one of its streams went away.
  virtual bool closed() const = 0;
};

using SharedRemoteDesktop = std::shared_ptr<RemoteDesktopSession>;

// Opens a session on the session bus: mutter's interfaces where `org.gnome.Mutter.RemoteDesktop`
// has an owner, the desktop portal otherwise (waiting for its dialog at most `dialog_bound`).
// Errors: `PermissionDenied` when the person or the compositor refused (a declined dialog);
// `Os` when neither interface exists or a call failed, with the reason.
struct RemoteDesktopOptions {
  std::chrono::milliseconds dialog_bound{std::chrono::minutes(2)};
  // The portal's screen-cast restore token kept from an earlier session (empty: none), and
  // where the new one goes.
  std::string restore_token;
  std::function<void(const std::string&)> store_restore_token;
};
Result<SharedRemoteDesktop, CaptureError> open_remote_desktop_session(
    const RemoteDesktopOptions& options);

}  // namespace ondix::capture
