#include "core/signaling/messages.h"

#include <gtest/gtest.h>

namespace ondix::signaling {
namespace {

constexpr const char* kSid = "0f8fad5b-d9cb-469f-a165-70867728950e";

Uuid sid() { return *Uuid::parse(kSid); }

std::string frame(const std::string& type, const std::string& payload) {
  return std::string(R"({"id":")") + kSid + R"(","type":)" + type + R"(,"payload":)" + payload +
         "}";
}

template <class T>
const T* read_as(const std::string& text) {
  static std::optional<ServerEnvelope> keep;
  auto r = parse_envelope(text);
  if (!r) {
    ADD_FAILURE() << text << " -> " << r.error();
    return nullptr;
  }
  keep = std::move(*r);
  auto* m = std::get_if<T>(&keep->message);
  EXPECT_NE(m, nullptr) << text;
  return m;
}

TEST(Writer, ClientFramesInOrderAndCompact) {
  const Uuid id = sid();
  struct Case {
    ClientMessage msg;
    std::string payload;
  } cases[] = {
      {SessionRequest{DeviceId{123456789}}, R"({"target_id":123456789})"},
      {SessionAccept{sid(), false}, std::string(R"({"session_id":")") + kSid + R"("})"},
      {SessionAccept{sid(), true}, std::string(R"({"session_id":")") + kSid + R"(","auto":true})"},
      {SessionReject{sid(), RejectReason::Locked},
       std::string(R"({"session_id":")") + kSid + R"(","reason":"locked"})"},
      {SignalSdp{sid(), SdpType::Answer, "v=0\r\n"},
       std::string(R"({"session_id":")") + kSid + R"(","sdp_type":"answer","sdp":"v=0\r\n"})"},
      {SignalIce{sid(), IceCandidate{"candidate:1", std::nullopt, std::nullopt, std::nullopt}},
       std::string(R"({"session_id":")") + kSid +
           R"(","candidate":{"candidate":"candidate:1","sdp_mid":null,"sdp_mline_index":null,"username_fragment":null}})"},
      {SignalIce{sid(), IceCandidate{"c", "0", 1, "uf"}},
       std::string(R"({"session_id":")") + kSid +
           R"(","candidate":{"candidate":"c","sdp_mid":"0","sdp_mline_index":1,"username_fragment":"uf"}})"},
      {SessionEnd{sid(), EndReason::PeerDisconnected},
       std::string(R"({"session_id":")") + kSid + R"(","reason":"peer_disconnected"})"},
      {SessionAuthenticated{sid()}, std::string(R"({"session_id":")") + kSid + R"("})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_client_envelope(id, c.msg),
              std::string(R"({"id":")") + kSid + R"(","type":")" + std::string(tag_of(c.msg)) +
                  R"(","payload":)" + c.payload + "}");
  }
  AuthResponse ar{DeviceId{123456789}, {}, 1};
  const auto text = serialize_client_envelope(id, ar);
  EXPECT_EQ(text.rfind(R"({"id":)", 0), 0u);
  EXPECT_NE(text.find(R"("payload":{"device_id":123456789,"signature":"AAAA)"), std::string::npos);
  EXPECT_NE(text.find(R"(=","protocol_version":1})"), std::string::npos);
}

TEST(Uuids, FormsAndFreshness) {
  for (const char* t : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
                        "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                        "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    auto u = Uuid::parse(t);
    ASSERT_TRUE(u) << t;
    EXPECT_EQ(u->to_string(), kSid);
  }
  for (const char* t :
       {"0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb-469f-a165-70867728950e0",
        "g f8fad5b-d9cb-469f-a165-70867728950e", "(0f8fad5b-d9cb-469f-a165-70867728950e)", ""})
    EXPECT_FALSE(Uuid::parse(t)) << t;
  const auto a = Uuid::random_v4(), b = Uuid::random_v4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.to_string()[14], '4');
}

TEST(Envelope, ReaderCases) {
  const std::string sess = std::string(R"({"session_id":")") + kSid + R"(","reason":"timeout"})";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {frame(R"("session.end")", sess), true},
      {std::string(R"({"payload":)") + sess + R"(,"id":")" + kSid + R"(","type":"session.end"})",
       true},
      {std::string(R"({"id":")") + kSid +
           R"(","x":{"a":[1,null]},"type":"session.end","y":null,"payload":)" + sess + "}",
       true},
      {frame(R"("session.end")", sess) + " \n\t\r", true},
      {frame(R"(8)", sess), true},
      {std::string(R"({"type":"session.end","payload":)") + sess + "}", false},  // no id
      {std::string(R"({"id":")") + kSid + R"(","id":")" + kSid +
           R"(","type":"session.end","payload":)" + sess + "}",
       false},
      {std::string(R"({"id":5,"type":"session.end","payload":)") + sess + "}", false},
      {frame(R"("session.end")", sess) + "{}", false},
      {frame(R"("session.end")", sess) + "x", false},
      {std::string(R"({"id":")") + kSid +
           R"(","type":"session.end","type":"session.end","payload":)" + sess + "}",
       false},
      {std::string(R"({"id":")") + kSid + R"(","type":"session.end","payload":)" + sess +
           R"(,"payload":)" + sess + "}",
       false},
      {std::string(R"({"id":")") + kSid + R"(","type":"session.end"})", false},
      {std::string(R"({"id":")") + kSid + R"(","payload":)" + sess + "}", false},
      {frame(R"("session.nope")", sess), false},
      {frame(R"(10)", sess), false},
      {frame(R"("session.end")", "[]"), false},
      {frame(R"("session.end")", "5"), false},
      {"[1]", false},
      {"", false},
      {"{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_envelope(c.text).ok(), c.ok) << c.text;
  // Error texts quote an excerpt of the offending value; a cut inside a multi-byte character
  // must not break the text formatting (found by fuzzing).
  std::string accents = "a";
  for (int i = 0; i < 40; ++i) accents += "é";
  for (const auto& t :
       {frame("\"" + accents + "\"", sess),
        frame(R"("session.end")", R"({"session_id":")" + accents + R"(","reason":0})")}) {
    auto r = parse_envelope(t);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("\\x"), std::string::npos) << r.error();
  }
}

TEST(Envelope, NestingLimit) {
  auto nested = [](int levels) {  // the envelope itself counts as one level
    std::string extra;
    for (int i = 0; i < levels - 1; ++i) extra += "[";
    for (int i = 0; i < levels - 1; ++i) extra += "]";
    return frame(R"("session.error")", R"({"code":"busy"})").insert(1, R"("x":)" + extra + ",");
  };
  EXPECT_TRUE(parse_envelope(nested(127)));
  EXPECT_FALSE(parse_envelope(nested(128)));
}

TEST(Messages, ServerRecords) {
  if (auto* m = read_as<SessionReady>(
          frame(R"("session.ready")",
                std::string(R"({"session_id":")") + kSid +
                    R"(","role":"controlled","peer_id":123456789,"ice_servers":[]})"))) {
    EXPECT_FALSE(m->relay_only);
    EXPECT_EQ(m->role, SessionRole::Controlled);
    EXPECT_TRUE(m->ice_servers.empty());
  }
  if (auto* m = read_as<SessionReady>(frame(
          R"("session.ready")",
          std::string(R"({"session_id":")") + kSid +
              R"(","role":0,"peer_id":123456789,"relay_only":true,"ice_servers":[{"urls":[],"username":null},{"urls":["turn:a"],"username":"u","credential":"c"}]})"))) {
    EXPECT_TRUE(m->relay_only);
    ASSERT_EQ(m->ice_servers.size(), 2u);
    EXPECT_FALSE(m->ice_servers[0].username);
    EXPECT_EQ(serialize_ice_server(m->ice_servers[0]), R"({"urls":[]})");
    EXPECT_EQ(serialize_ice_server(m->ice_servers[1]),
              R"({"urls":["turn:a"],"username":"u","credential":"c"})");
  }
  if (auto* m =
          read_as<SignalIce>(frame(R"("signal.ice")", std::string(R"({"session_id":")") + kSid +
                                                          R"(","candidate":{"candidate":"c"}})"))) {
    EXPECT_EQ(m->candidate, (IceCandidate{"c", std::nullopt, std::nullopt, std::nullopt}));
  }
  if (auto* m = read_as<SessionError>(frame(R"("session.error")", R"({"code":"self_target"})"))) {
    EXPECT_FALSE(m->session_id);
    EXPECT_EQ(m->code, SessionErrorCode::SelfTarget);
  }
  if (auto* m = read_as<SessionError>(
          frame(R"("session.error")", R"({"session_id":null,"code":"whatever"})"))) {
    EXPECT_FALSE(m->session_id);
    EXPECT_EQ(m->code, SessionErrorCode::Unknown);
  }
  for (auto [reason, want] : {std::pair{std::string(R"("novo")"), EndReason::Unknown},
                              std::pair{std::string("3"), EndReason::PeerDisconnected},
                              std::pair{std::string("12"), EndReason::Unknown}}) {
    if (auto* m =
            read_as<SessionEnd>(frame(R"("session.end")", std::string(R"({"session_id":")") + kSid +
                                                              R"(","reason":)" + reason + "}"))) {
      EXPECT_EQ(m->reason, want);
    }
  }
  if (auto* m = read_as<AuthError>(frame(R"("auth.error")", R"({"code":"zzz"})"))) {
    EXPECT_EQ(m->code, AuthErrorCode::Unknown);
  }
  if (auto* m = read_as<AuthChallenge>(
          frame(R"("auth.challenge")", R"({"nonce":"AAECAwQFBgcICQoLDA0ODw=="})"))) {
    EXPECT_EQ(m->nonce.size(), 16u);
  }
  if (auto* m = read_as<SessionIncoming>(frame(
          R"("session.incoming")",
          std::string(R"({"session_id":")") + kSid +
              R"(","from_id":987654321,"from_name":"Ana","from_account":{"display_name":"Ana S","photo":{"content_type":"image/gif","data":"R0lG"}}})"))) {
    ASSERT_TRUE(m->from_account && m->from_account->photo);
    EXPECT_EQ(m->from_account->photo->content_type, PhotoType::Unknown);
    EXPECT_EQ(m->from_account->photo->data, (std::vector<std::uint8_t>{'G', 'I', 'F'}));
  }
  if (auto* m = read_as<SessionIncoming>(
          frame(R"("session.incoming")",
                std::string(R"({"session_id":")") + kSid +
                    R"(","from_id":987654321,"from_name":"Ana","from_account":null})"))) {
    EXPECT_FALSE(m->from_account);
  }
  // Array form with optional values left off at the end.
  if (auto* m = read_as<SessionPending>(
          frame(R"("session.pending")", std::string(R"([")") + kSid + R"(",123456789])"))) {
    EXPECT_EQ(m->target_id.value, 123456789u);
  }
  if (auto* m = read_as<SessionError>(frame(R"("session.error")", "[null,1]"))) {
    EXPECT_EQ(m->code, SessionErrorCode::TargetBusy);
  }
  if (auto* m =
          read_as<AuthOk>(frame(R"("auth.ok")", std::string(R"({"device_id":123456789,"x":1})")))) {
    EXPECT_EQ(m->device_id.value, 123456789u);
  }
}

TEST(Messages, UnreadableRecords) {
  const std::string s = std::string(R"("session_id":")") + kSid + R"(")";
  struct Case {
    std::string type, payload;
  } cases[] = {
      {R"("session.ready")",
       "{" + s + R"(,"role":"controller","peer_id":123456789,"ice_servers":[],"relay_only":null})"},
      {R"("session.ready")",
       "{" + s + R"(,"role":"observer","peer_id":123456789,"ice_servers":[]})"},
      {R"("session.ready")", "{" + s + R"(,"role":2,"peer_id":123456789,"ice_servers":[]})"},
      {R"("session.ready")",
       "{" + s + R"(,"role":"controller","peer_id":123456789,"ice_servers":[{"urls":"stun:x"}]})"},
      {R"("session.ready")", "{" + s + R"(,"role":"controller","peer_id":123456789})"},
      {R"("signal.sdp")", "{" + s + R"(,"sdp_type":"pranswer","sdp":""})"},
      {R"("signal.sdp")", "{" + s + R"(,"sdp_type":2,"sdp":""})"},
      {R"("signal.sdp")", "{" + s + R"(,"sdp_type":"offer","sdp":5})"},
      {R"("signal.ice")", "{" + s + R"(,"candidate":{"candidate":"c","sdp_mline_index":65536}})"},
      {R"("signal.ice")", "{" + s + R"(,"candidate":{"candidate":"c","sdp_mline_index":-1}})"},
      {R"("auth.ok")", R"({"device_id":12345678})"},
      {R"("auth.ok")", R"({"device_id":1000000000})"},
      {R"("auth.ok")", R"({"device_id":"123456789"})"},
      {R"("auth.ok")", R"({"device_id":123456789.0})"},
      {R"("auth.challenge")", R"({"nonce":"AAECAwQFBgcICQoLDA0ODw"})"},
      {R"("session.incoming")",
       "{" + s + R"(,"from_id":987654321,"from_name":"A","from_account":{}})"},
      {R"("session.end")", "{" + s + R"(,"reason":"timeout","reason":"timeout"})"},
      {R"("session.end")", R"({"session_id":"nope","reason":"timeout"})"},
      {R"("session.pending")", std::string(R"([")") + kSid + R"(",123456789,1])"},
      {R"("session.pending")", std::string(R"([")") + kSid + R"("])"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_envelope(frame(c.type, c.payload))) << c.payload;
  auto bad = parse_envelope(frame(R"("auth.ok")", R"({"device_id":12345678})"));
  EXPECT_NE(bad.error().find("ID inválido: deve ter 9 dígitos e não começar com zero"),
            std::string::npos);
}

TEST(Messages, SessionIdWrittenBackCanonical) {
  auto r = parse_envelope(frame(
      R"("session.end")", R"({"session_id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}","reason":0})"));
  ASSERT_TRUE(r);
  const auto& end = std::get<SessionEnd>(r->message);
  EXPECT_NE(serialize_client_envelope(Uuid::random_v4(), end).find(kSid), std::string::npos);
}

}  // namespace
}  // namespace ondix::signaling
