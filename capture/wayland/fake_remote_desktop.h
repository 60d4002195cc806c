// A scripted RemoteDesktopSession for tests of its users (injector, clipboard): fixed streams
// and grant, a desktop clipboard in memory, and a record of every call it receives. The test
// plays the compositor: `emit_owner_changed` and `emit_transfer` call the selection handlers as
// the session's own thread would. Safe to use from several threads.
#pragma once

#include "capture/wayland/remote_desktop.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace ondix::capture {

class FakeRemoteDesktop final : public RemoteDesktopSession {
 public:
  // One call the compositor received, in a form a test compares as a whole.
  struct Call {
    enum class Kind { Motion, Button, Axis, Key } kind = Kind::Motion;
    std::string stream;  // Motion: the stream's object path
    double x = 0, y = 0;
    std::uint32_t code = 0;  // Button: BTN_*; Key: the evdev code
    bool pressed = false;    // Button, Key; Axis: horizontal
    std::int32_t steps = 0;  // Axis
    friend bool operator==(const Call&, const Call&) = default;
  };
  static Call motion(std::string stream, double x, double y) {
    return {Call::Kind::Motion, std::move(stream), x, y, 0, false, 0};
  }
  static Call button(std::uint32_t code, bool pressed) {
    return {Call::Kind::Button, {}, 0, 0, code, pressed, 0};
  }
  static Call axis(bool horizontal, std::int32_t steps) {
    return {Call::Kind::Axis, {}, 0, 0, 0, horizontal, steps};
  }
  static Call key(std::uint32_t evdev, bool pressed) {
    return {Call::Kind::Key, {}, 0, 0, evdev, pressed, 0};
  }

  explicit FakeRemoteDesktop(std::vector<CompositorStream> streams, InputGrant grant = {true, true})
      : streams_(std::move(streams)), grant_(grant) {}

  // Test side.
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(m_);
    calls_.clear();
  }
  // Another program copies `text` (nothing: a non-text content), offering `other_types` (type,
  // content) beside it, and the compositor says so.
  void desktop_copies(std::optional<std::string> text,
                      std::vector<std::pair<std::string, std::string>> other_types = {}) {
    {
      std::lock_guard lock(m_);
      desktop_text_ = text;
      desktop_other_ = std::move(other_types);
      announced_ = false;
      ++offer_serial_;
      offer_types_.clear();
      if (text) offer_types_.push_back("text/plain;charset=utf-8");
      for (const auto& [type, content] : desktop_other_) offer_types_.push_back(type);
      kept_from_.clear();
    }
    emit_owner_changed(text.has_value());
  }
  // The owner ends and the compositor takes the clipboard over with a copy of its text alone,
  // as mutter does: "no owner", then an owner of that text, which the second announcement says.
  void owner_ends_and_compositor_keeps_text() {
    {
      std::lock_guard lock(m_);
      desktop_other_.clear();
      offer_serial_ += 2;
      kept_from_ = std::exchange(offer_types_, {"text/plain;charset=utf-8"});
    }
    emit_owner_changed(false);
    emit_owner_changed(true);
  }
  // `fn` runs once, at the start of the next read of the text (as another program copying
  // while the one before is read).
  void before_next_text_read(std::function<void()> fn) {
    std::lock_guard lock(m_);
    before_text_read_ = std::move(fn);
  }
  // Reads of the types beside the text fail from now on (the owner never writes them).
  void fail_other_reads() {
    std::lock_guard lock(m_);
    other_reads_fail_ = true;
  }
  void emit_owner_changed(bool has_text) {
    if (auto h = handlers(); h.owner_changed) h.owner_changed(has_text);
  }
  void emit_transfer(std::uint32_t serial) {
    if (auto h = handlers(); h.transfer) h.transfer(serial);
  }
  int announcements() {
    std::lock_guard lock(m_);
    return announcements_;
  }
  // Waits (at most `bound`) for the answer to transfer `serial`.
  std::optional<std::string> wait_written(
      std::uint32_t serial, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    std::unique_lock lock(m_);
    std::optional<std::string> out;
    cv_.wait_for(lock, bound, [&] {
      for (const auto& [s, text] : written_)
        if (s == serial) out = text;
      return out.has_value();
    });
    return out;
  }
  bool handlers_set() {
    std::lock_guard lock(m_);
    return static_cast<bool>(handlers_.owner_changed) || static_cast<bool>(handlers_.transfer);
  }
  std::size_t last_read_limit() {
    std::lock_guard lock(m_);
    return last_read_limit_;
  }

  // RemoteDesktopSession.
  const std::vector<CompositorStream>& streams() const override { return streams_; }
  int pipewire_fd() const override { return -1; }
  InputGrant input_grant() const override { return grant_; }
  std::string_view kind() const override { return "fake"; }

  Result<void, std::string> pointer_motion_absolute(const CompositorStream& stream, double x,
                                                    double y) override {
    return record(motion(stream.object_path, x, y));
  }
  Result<void, std::string> pointer_button(std::uint32_t evdev_button, bool pressed) override {
    return record(button(evdev_button, pressed));
  }
  Result<void, std::string> pointer_axis_discrete(bool horizontal, std::int32_t steps) override {
    return record(axis(horizontal, steps));
  }
  Result<void, std::string> keyboard_keycode(std::uint32_t evdev, bool pressed) override {
    return record(key(evdev, pressed));
  }

  bool has_clipboard() const override { return clipboard_; }
  Result<void, std::string> set_selection_text() override {
    std::lock_guard lock(m_);
    if (closed_) return err(std::string("sessão encerrada"));
    ++announcements_;
    announced_ = true;
    ++offer_serial_;
    offer_types_ = {"text/plain;charset=utf-8", "text/plain"};
    kept_from_.clear();
    return {};
  }
  Result<std::optional<std::string>, std::string> read_selection_text(std::size_t limit) override {
    std::function<void()> before;
    {
      std::lock_guard lock(m_);
      before = std::exchange(before_text_read_, nullptr);
    }
    if (before) before();
    std::lock_guard lock(m_);
    if (closed_) return err(std::string("sessão encerrada"));
    last_read_limit_ = limit;
    if (announced_ || !desktop_text_) return std::optional<std::string>{};
    return std::optional<std::string>{desktop_text_->substr(0, limit)};
  }
  Result<std::optional<std::string>, std::string> read_selection(const std::string& mime,
                                                                 std::size_t limit) override {
    std::lock_guard lock(m_);
    if (closed_) return err(std::string("sessão encerrada"));
    if (announced_) return std::optional<std::string>{};
    for (const auto& [type, content] : desktop_other_) {
      if (type != mime) continue;
      if (other_reads_fail_)
        return err(std::string("SelectionRead: o conteúdo não chegou a tempo"));
      return std::optional<std::string>{content.substr(0, limit)};
    }
    return std::optional<std::string>{};
  }
  std::optional<SelectionOffer> selection_offer() override {
    std::lock_guard lock(m_);
    if (!clipboard_ || closed_ || offer_serial_ == 0) return std::nullopt;
    return SelectionOffer{offer_serial_, announced_, offer_types_, kept_from_};
  }
  void set_selection_handlers(SelectionHandlers h) override {
    std::lock_guard lock(m_);
    handlers_ = std::move(h);
  }
  Result<void, std::string> write_selection_text(std::uint32_t serial,
                                                 const std::string& text) override {
    std::lock_guard lock(m_);
    if (closed_) return err(std::string("sessão encerrada"));
    written_.emplace_back(serial, text);
    cv_.notify_all();
    return {};
  }
  bool closed() const override {
    std::lock_guard lock(m_);
    return closed_;
  }

  bool clipboard_ = true;

 private:
  Result<void, std::string> record(Call c) {
    std::lock_guard lock(m_);
    if (closed_) return err(std::string("sessão encerrada"));
    calls_.push_back(std::move(c));
    return {};
  }
  SelectionHandlers handlers() {
    std::lock_guard lock(m_);
    return handlers_;
  }

  const std::vector<CompositorStream> streams_;
  const InputGrant grant_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<Call> calls_;
  SelectionHandlers handlers_;
  std::optional<std::string> desktop_text_;
  std::vector<std::pair<std::string, std::string>> desktop_other_;
  bool other_reads_fail_ = false;
  std::uint64_t offer_serial_ = 0;  // announcements of an owner so far
  std::vector<std::string> offer_types_, kept_from_;
  std::function<void()> before_text_read_;
  bool announced_ = false;  // this side holds the clipboard
  int announcements_ = 0;
  std::vector<std::pair<std::uint32_t, std::string>> written_;
  std::size_t last_read_limit_ = 0;
};

}  // namespace ondix::capture
