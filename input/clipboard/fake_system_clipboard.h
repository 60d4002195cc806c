// A clipboard in memory for tests of the sharing thread. The test thread changes it through
// `Desk` while the clipboard thread uses the `SystemClipboard` side.
#pragma once

#include "input/clipboard/system_clipboard.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace ondix::clipboard {

class FakeSystemClipboard final : public SystemClipboard {
 public:
  // What the desktop holds and did; shared between the test and the clipboard thread.
  struct Desk {
    std::mutex m;
    std::condition_variable cv;
    std::optional<ClipboardContent> content;
    bool is_private = false;
    bool change_pending = false;
    bool fail_writes = false;
    std::vector<std::string> written;  // every text written by the clipboard thread
    int waits = 0;                     // calls of wait_change, so a test can wait for a cycle
    // While set, read_text waits (at most 10 s) until it is cleared: a clipboard owner that is
    // slow to answer. `reads_held` counts the reads that waited.
    bool hold_reads = false;
    int reads_held = 0;

    // Another program copies `text` (a change notification follows).
    void copy(std::string text, bool secret = false) {
      std::lock_guard lock(m);
      content = ClipboardContent{text, text.size(), true};
      is_private = secret;
      change_pending = true;
      cv.notify_all();
    }
    // Waits until a read of the thread is held by `hold_reads`.
    bool wait_read_held(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
      std::unique_lock lock(m);
      return cv.wait_for(lock, bound, [&] { return reads_held > 0; });
    }
    void release_reads() {
      std::lock_guard lock(m);
      hold_reads = false;
      cv.notify_all();
    }
    // Waits until the thread has gone through `cycles` more waits.
    bool wait_cycles(int cycles, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
      std::unique_lock lock(m);
      const int target = waits + cycles;
      return cv.wait_for(lock, bound, [&] { return waits >= target; });
    }
  };

  explicit FakeSystemClipboard(std::shared_ptr<Desk> desk, bool listens = true)
      : desk_(std::move(desk)), listens_(listens) {}

  bool listens() const override { return listens_; }
  bool wait_change(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(desk_->m);
    ++desk_->waits;
    desk_->cv.notify_all();
    desk_->cv.wait_for(lock, timeout, [&] { return desk_->change_pending; });
    return std::exchange(desk_->change_pending, false);
  }
  std::optional<ClipboardContent> read_text() override {
    std::unique_lock lock(desk_->m);
    if (desk_->hold_reads) {
      ++desk_->reads_held;
      desk_->cv.notify_all();
      desk_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !desk_->hold_reads; });
    }
    return desk_->content;
  }
  OwnerContent read_owner_content() override {
    auto text = read_text();
    std::lock_guard lock(desk_->m);
    return {std::move(text), desk_->is_private ? Sharing::Secret : Sharing::Allowed};
  }
  Result<void, std::string> write_text(std::string text) override {
    std::lock_guard lock(desk_->m);
    if (desk_->fail_writes) return err(std::string("recusado"));
    desk_->written.push_back(text);
    desk_->content = ClipboardContent{text, text.size(), true};
    desk_->is_private = false;
    desk_->cv.notify_all();
    return {};
  }

 private:
  std::shared_ptr<Desk> desk_;
  bool listens_;
};

}  // namespace ondix::clipboard
