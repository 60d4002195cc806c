// How a window's one-time launch code reaches its browser: over the browser's DevTools
// connection, never on a command line (every local user can read those).
//
// A window starts on its start address, the launch path without a code, which the bridge refuses
// like any request without the secret. The shell watches the page targets of every browser it
// started; a page that shows a start address is attached and sent (Page.navigate) to the same
// address with a code issued at that moment. The browser starts that navigation itself, with no
// initiator, so the SameSite=Strict cookie that the launch path sets goes along with its redirect
// to the page. Once the page is there, the entry of the refused start address (loaded when the
// code came after it) is dropped from the window's history, so going back cannot land on it, and
// the page is let go. A page target gets one code at most.
//
// A browser that hands its window to one already running with the same data folder ends at once;
// the window then appears on that browser's connection and is sent on there. Such a window takes
// the running browser's size, not the one on its own command line, so a window sent on is also
// given its own size over the connection, and again once its page is there where the browser
// changed it back; its place stays where the browser (or the compositor) put it. A browser that
// never answers leaves its window on the start address; nothing waits for it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/devtools_pipe.h"

namespace ondix::shell {

// Where a window that waits for its page goes: its launch address, with a code issued now, and
// its size in logical pixels (0: the browser's own).
struct WindowLaunch {
  std::string url;
  int width = 0, height = 0;
};
// The launch of the window whose start address is `url`; none when no window waits for its page
// there. Called on the connection's strand.
using LaunchCodeIssuer = std::function<std::optional<WindowLaunch>(std::string_view url)>;

// Sends, from now on, every page of `browser` that shows a start address of the bridge at
// `origin` ("http://127.0.0.1:PORT") to its launch address, as above.
void send_windows_to_their_pages(const std::shared_ptr<DevToolsPipe>& browser, std::string origin,
                                 LaunchCodeIssuer issue);

}  // namespace ondix::shell
