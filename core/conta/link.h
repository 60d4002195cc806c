// CONTRACT: linking this computer's device ID to the signed-in account. The service hands out a
// challenge; the device signs the link payload (a fixed 21-byte prefix, the challenge's nonce of
// 16..64 bytes, the account's 16-byte ID, the device ID as 8 bytes big-endian) with its Ed25519
// device key and sends the proof. Nothing is retried and no state changes here. Log target
// `ondix_core::conta`.
#pragma once

#include "core/conta/api.h"

#include <memory>

namespace ondix::conta {

// `identity` is the published device identity (read-only while shared); null or without a device
// ID: `Identity` (not registered) and nothing is sent. A nonce outside 16..64 bytes is refused
// (`Identity`) before the proof is sent.
Task<AccountResult<void>> link_this_device(
    AccountClient& client, std::shared_ptr<const identity::DeviceIdentity> identity);

}  // namespace ondix::conta
