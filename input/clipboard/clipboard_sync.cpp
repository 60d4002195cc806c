/*
 * Runs one thread that carries clipboard text both ways between this computer and a peer. Received
 * texts enter through a single mutex-guarded slot, which the thread empties before it looks for
 * local changes; those are read, filtered and passed to the outlet. Both directions share the hash
 * of the last text handled, so a text written for the peer is not taken for a new local copy. The
 * shared flag is loaded again at each decision, and destruction sets a closing mark, then joins.
 */
#include "input/clipboard/clipboard_sync.h"

#include "core/base/log.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace ondix::clipboard {
namespace {

using namespace std::chrono_literals;

spdlog::logger& logger() {
  static auto& l = log::get("ondix_viewer::app::arquivos::prancheta");
  return l;
}

// `b` must stay within 1 to 63: a count of 0 would shift right by 64, which is undefined for a
// 64-bit value.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

class Sync final : public ClipboardSync {
 public:
  Sync(ClipboardRole role, std::shared_ptr<const std::atomic<bool>> flag, ClipboardOutlet outlet,
       std::unique_ptr<SystemClipboard> clipboard)
      : role_(role),
        flag_(std::move(flag)),
        outlet_(std::move(outlet)),
        clipboard_(std::move(clipboard)) {}

  // The lock is released before the join because the thread needs the same mutex to see `closed_`
  // and to finish; holding it here would deadlock.
  ~Sync() override {
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "ondix-prancheta");
      run();
    });
  }

  void on_text(std::string text) override {
    if (text.size() > kMaxClipboardText) {
      logger().warn("clipboard.text recebido acima do limite; descartado len={} limite={}",
                    text.size(), kMaxClipboardText);
      return;
    }
    std::lock_guard lock(m_);
    // Only the newest text can end up on the clipboard: one waiting for the thread is replaced,
    // so a peer that sends faster than the clipboard takes them cannot grow a queue.
    if (!ended_) received_ = std::move(text);
  }

 private:
  // The next received text; nothing when none waits. Sets `disconnected` once the owner let go.
  std::optional<std::string> take(bool& disconnected) {
    // The slot is checked before `closed_`, so a text already waiting at closing time is still
    // handled before the loop ends.
    std::lock_guard lock(m_);
    if (received_) return std::exchange(received_, std::nullopt);
    disconnected = closed_;
    return std::nullopt;
  }

  void write_local(const std::string& text) {
    auto written = clipboard_->write_text(text);
    if (written)
      logger().info("clipboard.text recebido e gravado len={}", text.size());
    else
      logger().warn("falha ao gravar a área de transferência erro={} len={}", written.error(),
                    text.size());
  }

  void receive(std::string text) {
    auto current = clipboard_->read_text();
    if (!flag_->load()) {
      if (role_ == ClipboardRole::Controlador) {
        logger().info("clipboard.text recebido; gravado quando a janela da sessão focar len={}",
                      text.size());
        pending_ = std::move(text);
      } else {
        logger().info("clipboard.text descartado: área de transferência desligada len={}",
                      text.size());
      }
      return;
    }
    // A text arriving with the flag on supersedes one kept for later; left in place, the older
    // text would overwrite this one when the flag next turns on.
    pending_.reset();
    const std::uint64_t h = clipboard_text_hash(text);
    // The write is skipped only if the clipboard was read whole and both it and the last handled
    // text match. After a local copy of something else the hashes differ, so the same peer text is
    // written again.
    if (current && current->complete && last_hash_ == h &&
        clipboard_text_hash(current->text) == h) {
      logger().info("clipboard.text recebido (igual ao atual) len={}", text.size());
    } else {
      write_local(text);
    }
    last_hash_ = h;  // also after a failed write
  }

  void send_changed(std::optional<ClipboardContent> content, bool flag) {
    if (!content) return;
    // With the hash forgotten, the next readable text counts as new, even if it equals the one
    // handled before the large copy.
    if (!content->complete) {
      // Too large to fetch: it can be neither compared nor sent.
      last_hash_.reset();
      if (flag) report_too_large(content->size);
      return;
    }
    const std::uint64_t h = clipboard_text_hash(content->text);
    // A text seen while the flag is off is still remembered, so turning the flag on and copying
    // the same text again does not send it.
    if (last_hash_ == h || !flag) {
      last_hash_ = h;
      return;
    }
    // Stored ahead of the size checks, so an oversized text is reported once and not again when
    // the same text is copied anew.
    last_hash_ = h;
    const std::size_t len = content->text.size();
    if (len > kMaxClipboardText) {
      report_too_large(len);
      return;
    }
    protocol::ControlMessage message = protocol::ClipboardText{std::move(content->text)};
    const std::string json = protocol::serialize_control_message(message);
    // Escaping can expand a text that passed the first limit: 20,000 bytes of 0x01 become six
    // characters each, 120,000 in all, over 65,536. The string only serves this measurement; the
    // outlet gets the message object.
    if (json.size() > kMaxClipboardMessage) {
      logger().warn(
          "texto da área de transferência grande demais; não sincronizado len={} serializado={} "
          "limite={}",
          len, json.size(), kMaxClipboardMessage);
      if (outlet_.too_large) outlet_.too_large(len);
      return;
    }
    logger().info("clipboard.text enviado len={}", len);
    if (outlet_.send) outlet_.send(std::move(message));
  }

  void report_too_large(std::size_t len) {
    logger().warn(
        "texto da área de transferência acima do limite; não sincronizado len={} limite={}", len,
        kMaxClipboardText);
    if (outlet_.too_large) outlet_.too_large(len);
  }

  void run() {
    const bool listens = clipboard_->listens();
    if (!listens) logger().warn("sem XFixes; consultando a área de transferência a cada 250 ms");
    // If this read fails or is incomplete, no hash is set and the first complete text reported as
    // a change counts as new.
    if (auto start = clipboard_->read_text(); start && start->complete)
      last_hash_ = clipboard_text_hash(start->text);
    bool previous_flag = flag_->load();
    logger().debug("área de transferência sincronizada papel={}",
                   role_ == ClipboardRole::Controlador ? "Controlador" : "Host");
    for (;;) {
      bool disconnected = false;
      while (auto text = take(disconnected)) receive(std::move(*text));
      if (disconnected) break;

      const bool flag = flag_->load();
      // Acts only when the flag goes from false to true. The hash is stored as well, so the change
      // caused by this write is not sent back.
      if (flag && !previous_flag && pending_) {
        write_local(*pending_);
        last_hash_ = clipboard_text_hash(*pending_);
        pending_.reset();
      }
      // Updated before the wait, whose timeout skips the rest of the pass; otherwise a quiet pass
      // would lose a change of the flag.
      previous_flag = flag;

      // The timeout also bounds how long a received text, a flag change or closing goes unnoticed
      // while the clipboard is idle.
      if (!clipboard_->wait_change(listens ? 50ms : 250ms)) continue;
      OwnerContent content = clipboard_->read_owner_content();
      if (content.sharing == Sharing::Secret) {
        // Remembered, so that the same text offered again without the mark (a copy the
        // compositor keeps of it) is not sent either.
        if (content.text && content.text->complete)
          last_hash_ = clipboard_text_hash(content.text->text);
        logger().info("área de transferência marcada como sensível; não sincronizada");
        continue;
      }
      if (content.sharing == Sharing::Unsure) {
        // Not known to be what one owner holds: a change during the read is reported next and
        // read anew.
        logger().info(
            "área de transferência trocou de dono durante a leitura ou tem dono desconhecido; não "
            "sincronizada");
        continue;
      }
      // The flag as it is now, not as it was before the wait: a text copied just after sharing
      // was switched off stays here.
      send_changed(std::move(content.text), flag_->load());
    }
    logger().debug("área de transferência: fim da sincronização");
    // The clipboard is destroyed on the thread that used it and before the lock is taken, so
    // `on_text` is not held up by it. Once `ended_` is set, later texts are dropped.
    pending_.reset();
    clipboard_.reset();
    std::lock_guard lock(m_);
    ended_ = true;
    received_.reset();
  }

  const ClipboardRole role_;
  const std::shared_ptr<const std::atomic<bool>> flag_;
  const ClipboardOutlet outlet_;
  std::unique_ptr<SystemClipboard> clipboard_;
  // Thread state.
  std::optional<std::uint64_t> last_hash_;
  std::optional<std::string> pending_;
  // Shared with the session.
  std::mutex m_;
  std::optional<std::string> received_;  // the newest text not yet taken
  bool closed_ = false;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace

std::uint64_t clipboard_text_hash(std::string_view text) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  const std::size_t total = text.size() + 1;  // the text and its 0xFF terminator
  auto byte = [&](std::size_t i) -> std::uint64_t {
    // The cast to unsigned keeps bytes from 0x80 up, common in UTF-8, from being sign-extended
    // into the rest of the word.
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0xFF;
  };
  std::size_t i = 0;
  for (; i + 8 <= total; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= byte(i + static_cast<std::size_t>(k)) << (8 * k);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The top byte holds the length modulo 256 and at most seven leftover bytes fill those below.
  // For "ola mundo", `total` is 10: one full word, then 'o' at shift 0, 0xFF at shift 8 and 10 at
  // shift 56.
  std::uint64_t last = static_cast<std::uint64_t>(total & 0xFF) << 56;
  for (int k = 0; i + static_cast<std::size_t>(k) < total; ++k)
    last |= byte(i + static_cast<std::size_t>(k)) << (8 * k);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::unique_ptr<ClipboardSync> start_clipboard_thread(ClipboardRole role,
                                                      std::shared_ptr<const std::atomic<bool>> flag,
                                                      ClipboardOutlet outlet,
                                                      std::unique_ptr<SystemClipboard> clipboard) {
  auto sync =
      std::make_unique<Sync>(role, std::move(flag), std::move(outlet), std::move(clipboard));
  // If the thread cannot start, `thread_` is not joinable, so destroying `sync` on return does not
  // wait.
  try {
    sync->start();
  } catch (const std::system_error& e) {
    logger().warn("falha ao iniciar a área de transferência erro={}", e.what());
    return nullptr;
  }
  return sync;
}

}  // namespace ondix::clipboard
