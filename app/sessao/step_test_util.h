// Helpers of the step tables: readable one-line descriptions of outbox entries (session IDs
// written as S, or S2 for the second one), and message builders.
#pragma once

#include "app/sessao/state_machine.h"

#include <string>
#include <vector>

namespace ondix::app::sessao::testing {

// IDs made here differ in the last byte alone, so sid(1) and sid(2) are distinct but fixed from
// run to run.
inline SessionId sid(std::uint8_t n) {
  SessionId id;
  id.bytes[0] = 0x5E;
  id.bytes[15] = n;
  return id;
}
inline const SessionId S = sid(1);
inline const SessionId S2 = sid(2);
inline constexpr DeviceId T{123456789};
inline constexpr DeviceId OWN{111111111};
inline constexpr DeviceId PEER{222222222};

// Replaces every occurrence of the two known IDs. Searching from the start each time still ends,
// because the short names can't contain an ID. Other IDs, such as sid(3), stay in full.
inline std::string mask(std::string text) {
  for (auto [id, name] : {std::pair{S, "S"}, std::pair{S2, "S2"}}) {
    std::string t = session_id_text(id);
    for (auto p = text.find(t); p != std::string::npos; p = text.find(t))
      text.replace(p, t.size(), name);
  }
  return text;
}

// Tries the effect kinds one after another. A kind without a branch becomes "?", so it still takes
// up a place in the expected list.
inline std::string describe(const SessionEffect& e) {
  if (auto* ev = std::get_if<UiEvent>(&e)) return mask(ev->name + " " + ev->payload.dump());
  if (auto* m = std::get_if<ServiceMessage>(&e)) {
    // Goes through the real serializer and parses the result, so the tests compare what would be
    // sent. OrderedJson keeps the written key order, whereas the keys of UI payloads come out
    // sorted.
    auto frame = OrderedJson::parse(signaling::serialize_client_envelope(SessionId{}, m->message));
    return mask(frame["type"].get<std::string>() + " " + frame["payload"].dump());
  }
  if (auto* h = std::get_if<HostSignalEffect>(&e)) {
    switch (h->signal.kind) {
      case HostSignal::Kind::Answer:
        return "host answer " + h->signal.sdp;
      case HostSignal::Kind::Candidate:
        return "host candidate " + h->signal.candidate.candidate;
      case HostSignal::Kind::Stop:
        return "host stop";
    }
  }
  if (auto* i = std::get_if<SetIndicator>(&e)) return i->on ? "indicator on" : "indicator off";
  if (std::holds_alternative<ReleaseIndicator>(e)) return "indicator release";
  if (auto* r = std::get_if<RecentRecord>(&e)) {
    // Indexed by the event type, so the order must match its enumerators.
    static constexpr const char* kTipos[] = {"iniciada", "conexao", "encerrada"};
    return std::string("recent ") + kTipos[static_cast<int>(r->event.tipo)];
  }
  if (auto* st = std::get_if<StartHostSession>(&e))
    return mask("start host " + session_id_text(st->ready.session_id));
  if (auto* j = std::get_if<PasswordJob>(&e))
    return mask("password job " + session_id_text(j->session_id));
  return "?";
}

inline std::vector<std::string> describe(const Outbox& out) {
  std::vector<std::string> v;
  for (const auto& e : out) v.push_back(describe(e));
  return v;
}

inline signaling::SessionReady ready(SessionId id, SessionRole role, DeviceId peer,
                                     std::vector<IceServer> servers = {}) {
  signaling::SessionReady r;
  r.session_id = id;
  r.role = role;
  r.peer_id = peer;
  r.ice_servers = std::move(servers);
  return r;
}
// The default name is why requests built without one show "deNome":"Ana".
inline signaling::SessionIncoming incoming(SessionId id, DeviceId from, std::string name = "Ana") {
  return signaling::SessionIncoming{id, from, std::move(name), std::nullopt};
}

}  // namespace ondix::app::sessao::testing
