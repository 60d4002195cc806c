// The CLIPBOARD selection of a private X server as another program uses it: xclip copies (and
// keeps owning the selection until someone else takes it; `copy` returns once it does) and pastes;
// a watcher of its own lets a test wait for the next change instead of polling blindly.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "input/clipboard/system_clipboard.h"

namespace ondix::testing {

class XClip {
 public:
  explicit XClip(std::string display) : display_(std::move(display)) {
    auto w = clipboard::SystemClipboard::create_x11(display_);
    if (w) watcher_ = std::move(*w);
  }
  bool copy(const std::string& text) {
    const std::string cmd =
        "DISPLAY=" + display_ + " xclip -selection clipboard -i >/dev/null 2>&1";
    FILE* p = ::popen(cmd.c_str(), "w");
    if (!p) return false;
    std::fwrite(text.data(), 1, text.size(), p);
    if (::pclose(p) != 0) return false;
    // xclip's parent returns before its child owns the selection: wait until it does, so that
    // copies happen in the test's order.
    return wait_for_text(text);
  }
  std::string paste() {
    const std::string cmd =
        "DISPLAY=" + display_ + " xclip -selection clipboard -o -t UTF8_STRING 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  // True once the clipboard holds `text`, looking again after every change (bounded).
  bool wait_for_text(const std::string& text,
                     std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (paste() == text) return true;
      if (std::chrono::steady_clock::now() >= until || !watcher_) return false;
      watcher_->wait_change(std::chrono::milliseconds(200));
    }
  }

 private:
  std::string display_;
  std::unique_ptr<clipboard::SystemClipboard> watcher_;
};

}  // namespace ondix::testing
