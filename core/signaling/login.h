// Opening the signaling WebSocket and the challenge-response login.
#pragma once

#include "core/identity/identity.h"
#include "core/signaling/errors.h"
#include "core/signaling/ws_connection.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace ondix::signaling {

// Connects `conn` to `url` within `connect_timeout`, then runs the login under one deadline of
// `auth_timeout` from the socket's opening (challenge and result share it). On success the
// connection is open and authenticated as `own_id`. The caller may `abort` the connection at
// any time, which ends this promptly with an error.
boost::asio::awaitable<Result<void, SignalingError>> connect_and_authenticate(
    WsConnection& conn, const ServerUrl& url, const identity::DeviceIdentity& identity,
    DeviceId own_id, std::chrono::steady_clock::duration connect_timeout,
    std::chrono::steady_clock::duration auth_timeout);

// The next message received during the login, skipping what the login ignores.
boost::asio::awaitable<Result<ServerMessage, SignalingError>> auth_phase_message(
    WsConnection& conn, std::chrono::steady_clock::time_point deadline);

// The debug record "enviado" of every frame the program sends.
void log_sent_message(const Uuid& id, const ClientMessage& message);

}  // namespace ondix::signaling
