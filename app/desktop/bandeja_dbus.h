// A StatusNotifierItem with its com.canonical.dbusmenu menu on the session bus, served by GDBus
// from a thread of its own ("ondix-bandeja") with its own main context.
//
// The item is exported at once and registered with the StatusNotifierWatcher whenever one is on
// the bus (at start or later; again after a watcher restarts). `set` may be called from any
// thread: it replaces what the item shows and signals the change. The handlers run on the
// item's thread and must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ondix::app {

struct TrayPixels {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // four bytes per pixel, rows top to bottom
  bool operator==(const TrayPixels&) const = default;
};
// IconPixmap's form: ARGB32 in network byte order (A, R, G, B for each pixel).
std::vector<std::uint8_t> to_argb_network(const TrayPixels& p);
// Plain text as the tooltip's body travels: tray hosts read that body as markup (links and
// images included), so "&", "<", ">", '"' and "'" go as entities and the text shows as it stands.
std::string tooltip_markup_text(std::string_view text);

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string label;
  bool operator==(const TrayMenuItem&) const = default;
};

struct TrayView {
  std::string title;    // "Ondix Viewer"
  std::string tooltip;  // the status line, plain text
  TrayPixels icon;
  std::vector<TrayMenuItem> menu;
};

class TrayIcon {
 public:
  struct Handlers {
    std::function<void()> activate;                     // a left click
    std::function<void(const std::string& id)> menu;    // a menu item chosen
    std::function<void(bool registered)> registration;  // a watcher took or lost the item
  };
  // None, with the reason in `error`, when no session bus can be reached.
  static std::unique_ptr<TrayIcon> create(Handlers handlers, TrayView initial, std::string& error);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void set(TrayView view);
  bool registered() const;
  // The well-known name the item is exported under.
  std::string bus_name() const;

  struct Impl;

 private:
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ondix::app
