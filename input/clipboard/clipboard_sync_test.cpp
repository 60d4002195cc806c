#include "input/clipboard/clipboard_sync.h"

#include "input/clipboard/fake_system_clipboard.h"

#include <gtest/gtest.h>

namespace ondix::clipboard {
namespace {

using namespace std::chrono_literals;
using Desk = FakeSystemClipboard::Desk;

TEST(ClipboardHash, SipHash13WithZeroKeysAndTerminator) {
  // Reference values: SipHash-1-3, keys 0, over the bytes followed by 0xFF.
  EXPECT_EQ(clipboard_text_hash(""), 3476900567878811119ULL);
  EXPECT_EQ(clipboard_text_hash("ola mundo"), 5204751710133558372ULL);
  EXPECT_NE(clipboard_text_hash("a"), clipboard_text_hash("b"));
}

// A sharing thread on a fake clipboard, with what it sent and reported.
class SyncHarness {
 public:
  explicit SyncHarness(ClipboardRole role, bool flag = true,
                       std::optional<std::string> initial = std::nullopt) {
    flag_->store(flag);
    if (initial) {
      desk->content = ClipboardContent{*initial, initial->size(), true};
    }
    ClipboardOutlet outlet;
    outlet.send = [this](protocol::ControlMessage m) {
      std::lock_guard lock(desk->m);
      sent.push_back(std::get<protocol::ClipboardText>(m).text);
    };
    outlet.too_large = [this](std::size_t bytes) {
      std::lock_guard lock(desk->m);
      too_large.push_back(bytes);
    };
    sync = start_clipboard_thread(role, flag_, outlet, std::make_unique<FakeSystemClipboard>(desk));
    EXPECT_TRUE(desk->wait_cycles(1));
  }
  void set_flag(bool value) { flag_->store(value); }
  // Lets the thread run through everything that is waiting (two full cycles).
  void settle() { ASSERT_TRUE(desk->wait_cycles(2)); }
  std::vector<std::string> sent_texts() {
    std::lock_guard lock(desk->m);
    return sent;
  }
  std::vector<std::string> written() {
    std::lock_guard lock(desk->m);
    return desk->written;
  }

  std::shared_ptr<Desk> desk = std::make_shared<Desk>();
  std::vector<std::string> sent;
  std::vector<std::size_t> too_large;
  std::unique_ptr<ClipboardSync> sync;

 private:
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(true);
};

TEST(ClipboardSync, SendsEachLocalChangeOnceButNotTheStartingText) {
  SyncHarness h(ClipboardRole::Host, true, "inicial");
  const char* copies[] = {"inicial", "um", "um", "dois", "um", "", "segredo"};
  for (const char* text : copies) {
    h.desk->copy(text, std::string_view(text) == "segredo");
    h.settle();
  }
  EXPECT_EQ(h.sent_texts(), (std::vector<std::string>{"um", "dois", "um", ""}));
}

TEST(ClipboardSync, ReceivedTextIsWrittenAndNotSentBack) {
  SyncHarness h(ClipboardRole::Host);
  h.sync->on_text("do controlador");
  h.settle();
  EXPECT_EQ(h.written(), (std::vector<std::string>{"do controlador"}));
  // The write shows up as a change; its text is the synchronised one.
  h.desk->copy("do controlador");
  h.settle();
  EXPECT_TRUE(h.sent_texts().empty());
  // Received again while the clipboard still holds it: not written again.
  h.sync->on_text("do controlador");
  h.settle();
  EXPECT_EQ(h.written().size(), 1u);
  // The clipboard changed in between: written.
  h.desk->copy("local");
  h.settle();
  h.sync->on_text("do controlador");
  h.settle();
  EXPECT_EQ(h.written().size(), 2u);
  EXPECT_EQ(h.sent_texts(), (std::vector<std::string>{"local"}));
}

TEST(ClipboardSync, TextsArrivingWhileTheClipboardIsSlowLeaveOnlyTheNewestWaiting) {
  SyncHarness h(ClipboardRole::Host);
  {
    std::lock_guard lock(h.desk->m);
    h.desk->hold_reads = true;
  }
  // The thread takes the first text and is held reading the clipboard; a burst arrives meanwhile.
  h.sync->on_text("primeiro");
  ASSERT_TRUE(h.desk->wait_read_held());
  for (int i = 0; i < 1000; ++i) h.sync->on_text("texto " + std::to_string(i));
  h.sync->on_text("último");
  h.desk->release_reads();
  h.settle();
  EXPECT_EQ(h.written(), (std::vector<std::string>{"primeiro", "último"}));
}

TEST(ClipboardSync, HostWithoutPermissionNeitherWritesNorSends) {
  SyncHarness h(ClipboardRole::Host, false);
  h.sync->on_text("recebido");
  h.desk->copy("copiado sem permissão");
  h.settle();
  h.set_flag(true);
  h.settle();
  EXPECT_TRUE(h.written().empty());
  EXPECT_TRUE(h.sent_texts().empty());
  h.desk->copy("copiado com permissão");
  h.settle();
  EXPECT_EQ(h.sent_texts(), (std::vector<std::string>{"copiado com permissão"}));
}

TEST(ClipboardSync, ControllerWritesTheLastReceivedTextWhenFocused) {
  SyncHarness h(ClipboardRole::Controlador, false);
  h.sync->on_text("primeiro");
  h.sync->on_text("segundo");
  h.settle();
  EXPECT_TRUE(h.written().empty());
  h.set_flag(true);
  h.settle();
  EXPECT_EQ(h.written(), (std::vector<std::string>{"segundo"}));
}

TEST(ClipboardSync, SizeLimits) {
  SyncHarness h(ClipboardRole::Host);
  // Received: 61,441 bytes are dropped before the thread, 61,440 are written.
  h.sync->on_text(std::string(kMaxClipboardText + 1, 'r'));
  h.sync->on_text(std::string(kMaxClipboardText, 'r'));
  h.settle();
  ASSERT_EQ(h.written().size(), 1u);
  EXPECT_EQ(h.written()[0].size(), kMaxClipboardText);

  // Local: the limit itself is sent; one byte more, or a message that escaping makes too long,
  // is reported with the text's length.
  h.desk->copy(std::string(kMaxClipboardText, 'a'));
  h.settle();
  h.desk->copy(std::string(kMaxClipboardText + 1, 'b'));
  h.settle();
  h.desk->copy(std::string(20000, '\x01'));
  h.settle();
  {
    std::lock_guard lock(h.desk->m);
    h.desk->content = ClipboardContent{{}, 5'000'000, false};  // announced, never fetched
    h.desk->change_pending = true;
  }
  h.settle();
  ASSERT_EQ(h.sent_texts().size(), 1u);
  EXPECT_EQ(h.sent_texts()[0].size(), kMaxClipboardText);
  std::lock_guard lock(h.desk->m);
  EXPECT_EQ(h.too_large, (std::vector<std::size_t>{kMaxClipboardText + 1, 20000, 5'000'000}));
}

TEST(ClipboardSync, EndingTheSessionEndsTheThread) {
  SyncHarness h(ClipboardRole::Host);
  h.sync.reset();  // joins
  std::lock_guard lock(h.desk->m);
  const int waits = h.desk->waits;
  EXPECT_GE(waits, 1);
}

}  // namespace
}  // namespace ondix::clipboard
