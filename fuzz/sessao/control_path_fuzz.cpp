// The controller's control path fed with what the host's data channel may carry: control texts
// with or without a sequence number, in any order, repeated, or arbitrary bytes, at a call that is
// ready, authenticating or authenticated. Before authentication the texts reach the real
// controller authentication.
//
// Input: one byte choosing the call's stage, then records of a flag byte (bit 0: the text has a
// sequence number; bit 1: the text is arbitrary, else one of a table picked by the next byte), a
// 2-byte sequence number when there is one, and for an arbitrary text a length byte and the text.
//
// Checked after every record: nothing held lies at or behind the next expected number, at most
// the bound is held, the next number never goes back; a call never becomes authenticated from
// anything a host without the keys can say; an authenticated call hands the file messages on in
// exactly the order of their sequence numbers, as a plain model of the hold-back predicts.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/sessao/state_machine.h"
#include "core/base/log.h"
#include "core/protocol/control_message.h"

using namespace ondix;
using namespace ondix::app::sessao;
using Stage = OutgoingCall::Stage;

namespace {

class Env final : public StepEnv {
 public:
  std::uint64_t now_millis() override { return 1'700'000'000'000; }
  std::optional<std::uint64_t> lockout_remaining() override { return std::nullopt; }
  bool auto_accept_allowed(DeviceId) override { return false; }
  std::shared_ptr<TimerHandle> start_expiry(const SessionId&) override { return nullptr; }
  bool route_file_control(const SessionId&, protocol::ControlMessage message) override {
    routed.push_back(message.index());
    return true;
  }
  std::vector<std::size_t> routed;
};

std::string sdp(char fill) {
  std::string fp;
  for (int i = 0; i < 32; ++i) {
    if (i) fp += ':';
    fp += fill;
    fp += fill;
  }
  return "v=0\r\na=fingerprint:sha-256 " + fp + "\r\n";
}

const std::vector<std::string>& table() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    for (const auto& m : std::vector<protocol::ControlMessage>{
             protocol::ClipboardText{"a"}, protocol::FileCancel{1}, protocol::FsRoots{},
             protocol::PakeMsg{}, protocol::PakeConfirm{}, protocol::AuthResult{},
             protocol::DisplaySelect{1}})
      t.push_back(protocol::serialize_control_message(m));
    t.push_back("{");
    return t;
  }();
  return texts;
}

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  bool more() const { return pos < size; }
  std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    log::install(log::Filter::parse_lenient("off"), false);
    return true;
  }();
  (void)quiet;
  Input in{data, size};
  const Stage stages[] = {Stage::Ready, Stage::Authenticating, Stage::Authenticated};
  const Stage start = stages[in.byte() % 3];

  SessionId id;
  id.bytes[0] = 0x5E;
  SessionState s;
  s.status.fase = FaseServidor::Online;
  s.identity = OwnIdentity{DeviceId{111111111}, "Eu"};
  s.call.emplace();
  s.call->target = DeviceId{123456789};
  s.call->session_id = id;
  s.call->stage = start;
  s.call->offer_sdp = sdp('A');
  s.call->answer_sdp = sdp('B');
  s.call->offer_delivered = true;
  Env env;

  // The model of the hold-back (used while the call is authenticated from the start).
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::string> held;
  std::vector<std::size_t> expected;
  bool ended = false;
  auto deliver = [&](const std::string& text) {
    auto parsed = protocol::parse_control_message_text(text);
    if (parsed && parsed.value().index() >= protocol::kFirstFileSessionKind)
      expected.push_back(parsed.value().index());
  };

  while (in.more() && s.call) {
    const std::uint8_t flags = in.byte();
    std::optional<std::uint64_t> seq;
    if (flags & 1) seq = std::uint64_t{in.byte()} | std::uint64_t{in.byte()} << 8;
    std::string text;
    if (flags & 2) {
      const std::size_t n = in.byte();
      for (std::size_t k = 0; k < n && in.more(); ++k) text.push_back(static_cast<char>(in.byte()));
    } else {
      text = table()[in.byte() % table().size()];
    }

    if (!seq) {
      deliver(text);
    } else if (*seq >= next) {
      if (held.size() < kMaxEarlyControl) {
        held[*seq] = text;
        for (auto it = held.find(next); it != held.end(); it = held.find(next)) {
          deliver(it->second);
          held.erase(it);
          ++next;
        }
      } else {
        ended = true;
      }
    }

    const std::uint64_t before = s.call->next_seq;
    Outbox out;
    if (control_received_step(s, env, id, seq, std::move(text), out)) __builtin_trap();
    if (!s.call) break;
    const auto& c = *s.call;
    if (c.next_seq < before) __builtin_trap();
    if (c.early.size() > kMaxEarlyControl) __builtin_trap();
    if (!c.early.empty() && c.early.begin()->first <= c.next_seq) __builtin_trap();
    if (start != Stage::Authenticated && c.stage == Stage::Authenticated) __builtin_trap();
    if (start == Stage::Authenticated) {
      if (ended || c.next_seq != next || c.early.size() != held.size()) __builtin_trap();
      if (env.routed != expected) __builtin_trap();
    }
  }
  // The model ends the call exactly when the step did.
  if (start == Stage::Authenticated && ended != !s.call) __builtin_trap();
  return 0;
}
