#include "capture/wayland/fake_remote_desktop.h"
#include "input/clipboard/system_clipboard.h"

#include <gtest/gtest.h>

#include <thread>

namespace ondix::clipboard {
namespace {

using namespace std::chrono_literals;
using capture::FakeRemoteDesktop;

std::shared_ptr<FakeRemoteDesktop> fake_session() {
  capture::CompositorStream s;
  s.width = 1280;
  s.height = 800;
  return std::make_shared<FakeRemoteDesktop>(std::vector<capture::CompositorStream>{s});
}

class WaylandClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = fake_session();
    auto made = SystemClipboard::create_wayland(session_);
    ASSERT_TRUE(made) << made.error();
    clipboard_ = std::move(*made);
  }
  std::shared_ptr<FakeRemoteDesktop> session_;
  std::unique_ptr<SystemClipboard> clipboard_;
};

TEST_F(WaylandClipboardTest, AnotherProgramsCopyIsAChangeWhoseTextCanBeRead) {
  EXPECT_TRUE(clipboard_->listens());
  EXPECT_FALSE(clipboard_->wait_change(0ms));
  EXPECT_FALSE(clipboard_->read_text());  // nobody offers text

  // The compositor's thread reports the copy while the clipboard thread waits.
  std::thread desktop([&] { session_->desktop_copies("olá, área"); });
  EXPECT_TRUE(clipboard_->wait_change(10s));
  desktop.join();
  auto text = clipboard_->read_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "olá, área");
  EXPECT_EQ(text->size, text->text.size());
  EXPECT_TRUE(text->complete);
  EXPECT_EQ(clipboard_->read_owner_content().sharing, Sharing::Allowed);
  EXPECT_FALSE(clipboard_->wait_change(0ms));  // reported once

  session_->desktop_copies(std::nullopt);  // an image, say
  EXPECT_TRUE(clipboard_->wait_change(0ms));
  EXPECT_FALSE(clipboard_->read_text());
}

TEST_F(WaylandClipboardTest, TextTooLongOrNotUtf8IsNotTakenAsText) {
  session_->desktop_copies(std::string(70'000, 'x'));
  ASSERT_TRUE(clipboard_->wait_change(0ms));
  auto big = clipboard_->read_text();
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->complete);
  EXPECT_TRUE(big->text.empty());
  EXPECT_GT(big->size, 64u * 1024);
  EXPECT_EQ(session_->last_read_limit(), 64u * 1024 + 1);  // never the whole of it

  session_->desktop_copies(std::string("\xff\xfe", 2));
  ASSERT_TRUE(clipboard_->wait_change(0ms));
  EXPECT_FALSE(clipboard_->read_text());
}

TEST_F(WaylandClipboardTest, WrittenTextIsAnnouncedAndHandedToEachRequestWhileWaiting) {
  ASSERT_TRUE(clipboard_->write_text("do controlador"));
  EXPECT_EQ(session_->announcements(), 1);
  auto own = clipboard_->read_text();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->text, "do controlador");

  // Two programs paste; the requests are answered on the clipboard thread, which sees no change.
  std::atomic<bool> stop = false;
  std::thread clipboard_thread([&] {
    while (!stop) EXPECT_FALSE(clipboard_->wait_change(50ms));
  });
  session_->emit_transfer(7);
  session_->emit_transfer(8);
  EXPECT_EQ(session_->wait_written(7), "do controlador");
  EXPECT_EQ(session_->wait_written(8), "do controlador");
  stop = true;
  clipboard_thread.join();

  // Another program takes the clipboard: our text is no longer what a read gives.
  session_->desktop_copies("de outro programa");
  auto now = clipboard_->read_text();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->text, "de outro programa");
  EXPECT_TRUE(clipboard_->wait_change(0ms));
  EXPECT_EQ(clipboard_->read_text()->text, "de outro programa");
}

// A password manager offers "x-kde-passwordManagerHint" beside the text; "secret" there keeps
// the text on this computer, as on X11, and so does a hint that is offered but not handed over.
TEST_F(WaylandClipboardTest, TextMarkedSecretByItsOwnerIsNotShared) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> other_types;
    bool unreadable;
    Sharing sharing;
  };
  const Case cases[] = {
      {"plain text", {}, false, Sharing::Allowed},
      {"another type beside it", {{"text/html", "secret"}}, false, Sharing::Allowed},
      {"hint secret", {{"x-kde-passwordManagerHint", "secret"}}, false, Sharing::Secret},
      {"hint secret and a newline",
       {{"x-kde-passwordManagerHint", "secret\n"}},
       false,
       Sharing::Secret},
      {"hint secret and a NUL",
       {{"x-kde-passwordManagerHint", "secret\0"s}},
       false,
       Sharing::Secret},
      {"hint of another value", {{"x-kde-passwordManagerHint", "public"}}, false, Sharing::Allowed},
      {"hint that only begins with secret",
       {{"x-kde-passwordManagerHint", "secrets"}},
       false,
       Sharing::Allowed},
      // GTK 4 offers the type, then fails to write it: the read ends with nothing.
      {"hint offered empty", {{"x-kde-passwordManagerHint", ""}}, false, Sharing::Secret},
      {"hint never handed over", {{"x-kde-passwordManagerHint", "secret"}}, true, Sharing::Secret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session_ = fake_session();
    auto made = SystemClipboard::create_wayland(session_);
    ASSERT_TRUE(made) << made.error();
    clipboard_ = std::move(*made);
    if (c.unreadable) session_->fail_other_reads();
    session_->desktop_copies("senha-secreta-123", c.other_types);
    ASSERT_TRUE(clipboard_->wait_change(0ms));
    const OwnerContent content = clipboard_->read_owner_content();
    EXPECT_EQ(content.sharing, c.sharing);
    ASSERT_TRUE(content.text);
    EXPECT_EQ(content.text->text, "senha-secreta-123");
  }
  // Our own text, held on the clipboard, is never the owner's secret.
  ASSERT_TRUE(clipboard_->write_text("do controlador"));
  EXPECT_EQ(clipboard_->read_owner_content().sharing, Sharing::Allowed);
}

// Mutter keeps the text of a program that ends and offers it alone, without the hint: the
// secret stays one; an ordinary text kept that way stays shareable.
TEST_F(WaylandClipboardTest, TheCompositorsCopyOfASecretIsASecret) {
  session_->desktop_copies("senha-secreta-123", {{"x-kde-passwordManagerHint", "secret"}});
  ASSERT_TRUE(clipboard_->wait_change(0ms));
  EXPECT_EQ(clipboard_->read_owner_content().sharing, Sharing::Secret);
  session_->owner_ends_and_compositor_keeps_text();
  ASSERT_TRUE(clipboard_->wait_change(0ms));
  auto kept = clipboard_->read_owner_content();
  EXPECT_EQ(kept.sharing, Sharing::Secret);
  ASSERT_TRUE(kept.text);
  EXPECT_EQ(kept.text->text, "senha-secreta-123");

  session_->desktop_copies("texto comum");
  ASSERT_TRUE(clipboard_->wait_change(0ms));
  EXPECT_EQ(clipboard_->read_owner_content().sharing, Sharing::Allowed);
  session_->owner_ends_and_compositor_keeps_text();
  ASSERT_TRUE(clipboard_->wait_change(0ms));
  EXPECT_EQ(clipboard_->read_owner_content().sharing, Sharing::Allowed);
}

// The compositor reads whoever owns the clipboard when it gets each read: a password manager
// that copies between the hint check and the text read must not lend the earlier owner's
// "no hint" to its secret. Nor is an owner trusted before the compositor has announced one.
TEST_F(WaylandClipboardTest, AnOwnerThatChangesDuringTheReadOrIsUnknownIsNotShared) {
  EXPECT_EQ(clipboard_->read_owner_content().sharing, Sharing::Unsure);

  session_->desktop_copies("texto comum");
  ASSERT_TRUE(clipboard_->wait_change(0ms));
  session_->before_next_text_read([&] {
    session_->desktop_copies("senha-secreta-123", {{"x-kde-passwordManagerHint", "secret"}});
  });
  auto read = clipboard_->read_owner_content();
  ASSERT_TRUE(read.text);
  EXPECT_EQ(read.text->text, "senha-secreta-123");
  EXPECT_EQ(read.sharing, Sharing::Unsure);
  // The change is reported, and the new owner's read says what it is.
  ASSERT_TRUE(clipboard_->wait_change(0ms));
  EXPECT_EQ(clipboard_->read_owner_content().sharing, Sharing::Secret);
}

TEST(WaylandClipboardCreation, ASessionWithoutClipboardOrClosedGivesNone) {
  EXPECT_FALSE(SystemClipboard::create_wayland(nullptr));
  auto without = fake_session();
  without->clipboard_ = false;
  EXPECT_FALSE(SystemClipboard::create_wayland(without));
  auto closed = fake_session();
  closed->close();
  EXPECT_FALSE(SystemClipboard::create_wayland(closed));
}

TEST(WaylandClipboardCreation, AClosedSessionRefusesWritesAndTheHandlersGoWithTheClipboard) {
  auto session = fake_session();
  auto clipboard = SystemClipboard::create_wayland(session);
  ASSERT_TRUE(clipboard);
  EXPECT_TRUE(session->handlers_set());
  session->close();
  EXPECT_FALSE((*clipboard)->write_text("x"));
  EXPECT_FALSE((*clipboard)->read_text());
  clipboard->reset();
  EXPECT_FALSE(session->handlers_set());
}

}  // namespace
}  // namespace ondix::clipboard
