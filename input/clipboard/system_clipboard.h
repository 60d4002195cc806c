// The desktop's clipboard as the clipboard-sharing thread sees it: plain UTF-8 text only.
//
// One object per clipboard thread. After `create_x11` or `create_wayland` returns, every member
// is called on that one thread (the X11 one owns its own X connection); no member blocks for
// longer than its time limit.
#pragma once

#include "core/base/result.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ondix::capture {
class RemoteDesktopSession;
}

namespace ondix::clipboard {

// The type a password manager offers beside a secret it copies; its content "secret" marks the
// text as one that must not leave this computer.
inline constexpr const char* kPasswordHintType = "x-kde-passwordManagerHint";

// True when the hint's content marks a secret: "secret", alone or with a newline or a NUL after
// it (as some programs write strings).
inline bool marks_secret(std::string_view hint) {
  using namespace std::string_view_literals;
  return hint == "secret"sv || hint == "secret\n"sv || hint == "secret\0"sv;
}

// What another program holds on the clipboard.
struct ClipboardContent {
  std::string text;      // UTF-8; empty when `complete` is false
  std::size_t size = 0;  // bytes of the text, or the announced size when it was not fetched
  bool complete = true;  // false: too large to be fetched in one piece (only `size` is known)
};

// Whether what another program holds on the clipboard may leave this computer.
enum class Sharing {
  Allowed,
  // Its owner marks it as a password manager's secret, or offers the mark but does not hand it
  // over.
  Secret,
  // Not known to come from one owner: the owner changed while it was read (that change is
  // reported by the next `wait_change`), or its offer is not known yet.
  Unsure,
};

// The text of one owner and what that same owner says of it.
struct OwnerContent {
  std::optional<ClipboardContent> text;  // as `read_text` gives it
  Sharing sharing = Sharing::Unsure;
};

class SystemClipboard {
 public:
  // The X11 clipboard (CLIPBOARD selection, UTF8_STRING) on `display` (empty: $DISPLAY).
  // Fails with the error text when the display cannot be opened or no window can be made.
  static Result<std::unique_ptr<SystemClipboard>, std::string> create_x11(
      const std::string& display = {});
  // A Wayland session's clipboard, through the selection of the compositor's remote-desktop
  // `session` (shared with the capture and the input). The session's own thread only queues
  // what happened; the clipboard thread answers the compositor's requests for our text inside
  // `wait_change`. Fails with the error text when the session carries no clipboard or has closed.
  static Result<std::unique_ptr<SystemClipboard>, std::string> create_wayland(
      std::shared_ptr<capture::RemoteDesktopSession> session);

  virtual ~SystemClipboard() = default;

  // True when change notifications arrive without polling (XFixes); false when the clipboard is
  // polled every 250 ms.
  virtual bool listens() const = 0;
  // Waits at most `timeout` for another program to take the clipboard; true when that happened
  // since the last call. Our own `write_text` is not a change. Requests for the text we hold
  // are answered while waiting.
  virtual bool wait_change(std::chrono::milliseconds timeout) = 0;
  // The current text: nothing when there is no owner, it offers no text, or it did not answer
  // within its time limit.
  virtual std::optional<ClipboardContent> read_text() = 0;
  // The current owner's text and its mark, read from that one owner: only `Sharing::Allowed`
  // text may be sent. Our own text, while we hold the clipboard, is allowed.
  virtual OwnerContent read_owner_content() = 0;
  // Makes `text` the clipboard's content; held (and handed out) until another program takes
  // the clipboard or this object ends.
  virtual Result<void, std::string> write_text(std::string text) = 0;
};

}  // namespace ondix::clipboard
