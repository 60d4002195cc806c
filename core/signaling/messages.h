// The signaling protocol's messages and their frame (envelope).
//
// A frame is one WebSocket text frame holding {"id": UUID, "type": tag, "payload": record}.
// The program writes the eight client messages and reads the ten server messages. Messages
// are plain values; nothing here is shared or locked.
#pragma once

#include "core/base/result.h"
#include "core/identity/device_id.h"
#include "core/identity/identity.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ondix::signaling {

using identity::AuthResponse;
using identity::DeviceId;

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  // A fresh version-4 UUID from the system's cryptographic generator.
  static Uuid random_v4();
  // Accepts 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, or the
  // "urn:uuid:" form; hex digits of either case.
  static std::optional<Uuid> parse(std::string_view text);
  // Lowercase hyphenated, 36 characters.
  std::string to_string() const;
  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;
};
using SessionId = Uuid;

enum class SdpType { Offer, Answer };
enum class SessionRole { Controller, Controlled };
enum class EndReason {
  UserEnded,
  Cancelled,
  AuthFailed,
  PeerDisconnected,
  ConnectionFailed,
  Timeout,
  Unknown
};
enum class SessionErrorCode {
  TargetOffline,
  TargetBusy,
  Rejected,
  RateLimited,
  Timeout,
  NotFound,
  SelfTarget,
  Busy,
  Internal,
  Unknown
};
enum class AuthErrorCode { UnknownDevice, InvalidSignature, UpgradeRequired, Replaced, Unknown };
enum class RejectReason { UserRejected, Timeout, Busy, Locked, Unknown };
enum class PhotoType { Jpeg, Png, Webp, Unknown };

// Wire strings.
std::string_view to_string(SdpType v);
std::string_view to_string(SessionRole v);
std::string_view to_string(EndReason v);
std::string_view to_string(SessionErrorCode v);
std::string_view to_string(AuthErrorCode v);
std::string_view to_string(RejectReason v);
// Debug names (UnknownDevice, …; Offer, Answer) for log records.
std::string_view debug_name(AuthErrorCode v);
std::string_view debug_name(SdpType v);

struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  bool operator==(const IceCandidate&) const = default;
};
struct Photo {
  PhotoType content_type = PhotoType::Unknown;
  std::vector<std::uint8_t> data;
  bool operator==(const Photo&) const = default;
};
struct RequesterAccount {
  std::string display_name;
  std::optional<Photo> photo;
  bool operator==(const RequesterAccount&) const = default;
};
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  bool operator==(const IceServer&) const = default;
};

// Both directions.
struct SignalSdp {
  SessionId session_id;
  SdpType sdp_type = SdpType::Offer;
  std::string sdp;
  bool operator==(const SignalSdp&) const = default;
};
struct SignalIce {
  SessionId session_id;
  IceCandidate candidate;
  bool operator==(const SignalIce&) const = default;
};
struct SessionEnd {
  SessionId session_id;
  EndReason reason = EndReason::Unknown;
  bool operator==(const SessionEnd&) const = default;
};

// Client messages.
struct SessionRequest {
  DeviceId target_id;
};
struct SessionAccept {
  SessionId session_id;
  bool auto_accept = false;  // "auto"
};
struct SessionReject {
  SessionId session_id;
  RejectReason reason = RejectReason::Unknown;
};
struct SessionAuthenticated {
  SessionId session_id;
};
using ClientMessage = std::variant<AuthResponse, SessionRequest, SessionAccept, SessionReject,
                                   SignalSdp, SignalIce, SessionEnd, SessionAuthenticated>;

// Server messages.
struct AuthChallenge {
  std::vector<std::uint8_t> nonce;
};
struct AuthOk {
  DeviceId device_id;
};
struct AuthError {
  AuthErrorCode code = AuthErrorCode::Unknown;
};
struct SessionPending {
  SessionId session_id;
  DeviceId target_id;
};
struct SessionIncoming {
  SessionId session_id;
  DeviceId from_id;
  std::string from_name;
  std::optional<RequesterAccount> from_account;
};
struct SessionReady {
  SessionId session_id;
  SessionRole role = SessionRole::Controller;
  DeviceId peer_id;
  std::vector<IceServer> ice_servers;
  bool relay_only = false;
};
struct SessionError {
  std::optional<SessionId> session_id;
  SessionErrorCode code = SessionErrorCode::Unknown;
};
using ServerMessage =
    std::variant<AuthChallenge, AuthOk, AuthError, SessionPending, SessionIncoming, SessionReady,
                 SignalSdp, SignalIce, SessionEnd, SessionError>;

std::string_view tag_of(const ClientMessage& m);
std::string_view tag_of(const ServerMessage& m);

// One complete client frame, compact, keys "id", "type", "payload" in this order. Throws only
// when a string is not valid UTF-8 (the writer's error text is the exception's).
std::string serialize_client_envelope(const Uuid& id, const ClientMessage& message);

struct ServerEnvelope {
  Uuid id;
  ServerMessage message;
};
// Reads one received text frame. Any failure makes the whole frame unreadable; the error is a
// readable description (the device-ID rule's own text for a bad device ID).
Result<ServerEnvelope, std::string> parse_envelope(std::string_view frame);

// The UI's JSON object for one ICE server (absent username/credential left out).
std::string serialize_ice_server(const IceServer& server);

}  // namespace ondix::signaling
