// The desktop's clipboard in a Wayland session, through the selection of the host session's
// remote-desktop session (no Wayland client may watch or take the clipboard without focus).
#include "input/clipboard/system_clipboard.h"

#include "capture/wayland/remote_desktop.h"
#include "core/base/utf8.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace ondix::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

// Fetched in one piece; anything longer is only known to be too long (as on X11).
constexpr std::size_t kWaylandFetchBytes = 64 * 1024;
// Enough of a password manager's hint to compare it.
constexpr std::size_t kHintBytes = 64;

// What the session's thread tells the clipboard thread.
struct SelectionEvents {
  std::mutex m;
  std::condition_variable cv;
  bool changed = false;                // another program took the clipboard
  std::deque<std::uint32_t> requests;  // transfers of our text still to answer
};

class WaylandClipboard final : public SystemClipboard {
 public:
  explicit WaylandClipboard(capture::SharedRemoteDesktop session)
      : session_(std::move(session)), events_(std::make_shared<SelectionEvents>()) {
    // The handlers hold the events weakly: the session may outlive this object.
    std::weak_ptr<SelectionEvents> weak = events_;
    capture::RemoteDesktopSession::SelectionHandlers h;
    h.owner_changed = [weak](bool) {
      if (auto e = weak.lock()) {
        std::lock_guard lock(e->m);
        e->changed = true;
        e->cv.notify_all();
      }
    };
    h.transfer = [weak](std::uint32_t serial) {
      if (auto e = weak.lock()) {
        std::lock_guard lock(e->m);
        e->requests.push_back(serial);
        e->cv.notify_all();
      }
    };
    session_->set_selection_handlers(std::move(h));
  }
  ~WaylandClipboard() override { session_->set_selection_handlers({}); }

  bool listens() const override { return true; }

  bool wait_change(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      std::deque<std::uint32_t> requests;
      bool changed = false;
      {
        std::unique_lock lock(events_->m);
        events_->cv.wait_until(lock, deadline,
                               [&] { return events_->changed || !events_->requests.empty(); });
        requests.swap(events_->requests);
        changed = std::exchange(events_->changed, false);
      }
      answer(requests);
      if (changed) {
        // Another program holds the clipboard now: the compositor asks it, no longer us.
        own_.reset();
        return true;
      }
      if (Clock::now() >= deadline) return false;
    }
  }

  std::optional<ClipboardContent> read_text() override {
    if (own_ && !taken_by_another()) return ClipboardContent{*own_, own_->size(), true};
    auto read = session_->read_selection_text(kWaylandFetchBytes + 1);
    if (!read || !*read) return std::nullopt;
    std::string& text = **read;
    if (text.size() > kWaylandFetchBytes) return ClipboardContent{{}, text.size(), false};
    if (!utf8::valid(text)) return std::nullopt;
    const std::size_t size = text.size();
    return ClipboardContent{std::move(text), size, true};
  }

  // The same rule as on X11: a password manager offers its hint type beside the text, and its
  // content "secret" marks the text. An owner that offers the hint but does not hand it over
  // (GTK 4 offers the type and then fails to write it: the read ends empty) is not trusted with
  // a secret, nor is the compositor's copy of such an owner's text. The compositor reads whoever
  // owns the clipboard when it handles each read: what was read counts only when no other owner
  // was announced from before the first read to after the last.
  OwnerContent read_owner_content() override {
    if (own_ && !taken_by_another())
      return {ClipboardContent{*own_, own_->size(), true}, Sharing::Allowed};
    const auto before = session_->selection_offer();
    if (!before || before->ours) return {};
    auto offers = [](const std::vector<std::string>& types) {
      return std::find(types.begin(), types.end(), kPasswordHintType) != types.end();
    };
    Sharing sharing = Sharing::Allowed;
    if (offers(before->kept_from)) {
      sharing = Sharing::Secret;
    } else if (offers(before->mime_types)) {
      auto hint = session_->read_selection(kPasswordHintType, kHintBytes);
      if (!hint || !*hint || (*hint)->empty() || marks_secret(**hint)) sharing = Sharing::Secret;
    }
    OwnerContent out{read_text(), sharing};
    const auto after = session_->selection_offer();
    if (!after || after->serial != before->serial) out.sharing = Sharing::Unsure;
    return out;
  }

  Result<void, std::string> write_text(std::string text) override {
    std::optional<std::string> previous = std::exchange(own_, std::move(text));
    // Held before announcing: the compositor may ask for it at once.
    if (auto r = session_->set_selection_text(); !r) {
      own_ = std::move(previous);
      return err(r.error());
    }
    return {};
  }

 private:
  // A change not yet reported by `wait_change` (which drops our text then).
  bool taken_by_another() {
    std::lock_guard lock(events_->m);
    return events_->changed;
  }

  void answer(const std::deque<std::uint32_t>& requests) {
    // A request that comes after another program took the clipboard gets an empty text: the
    // compositor waits for an answer to each one.
    for (std::uint32_t serial : requests)
      (void)session_->write_selection_text(serial, own_ ? *own_ : std::string());
  }

  capture::SharedRemoteDesktop session_;
  std::shared_ptr<SelectionEvents> events_;
  std::optional<std::string> own_;  // our text while we hold the clipboard
};

}  // namespace

Result<std::unique_ptr<SystemClipboard>, std::string> SystemClipboard::create_wayland(
    capture::SharedRemoteDesktop session) {
  if (!session) return err(std::string("sem sessão de área de trabalho remota"));
  if (!session->has_clipboard())
    return err(std::string("a sessão do compositor não oferece a área de transferência"));
  if (session->closed())
    return err(std::string("sessão de área de trabalho remota encerrada pelo compositor"));
  return std::unique_ptr<SystemClipboard>(std::make_unique<WaylandClipboard>(std::move(session)));
}

}  // namespace ondix::clipboard
