/*
 * Links the device in three steps, each needing the one before: fetch a challenge, sign its nonce
 * and user ID, send the proof. The first failure ends the coroutine with its error.
 */
#include "core/conta/link.h"

#include "core/base/log.h"

namespace ondix::conta {

// `id` is held by value, so the identity outlives each suspension; `client` is a reference and
// must outlive the task.
Task<AccountResult<void>> link_this_device(AccountClient& client,
                                           std::shared_ptr<const identity::DeviceIdentity> id) {
  // Also makes the later `*id->device_id` valid.
  if (!id || !id->device_id)
    co_return err(AccountClientError::from_identity(
        {identity::IdentityError::Kind::NotRegistered, {}, {}, 0}));
  auto challenge = co_await request_link_challenge(client);
  if (!challenge) co_return err(std::move(challenge.error()));
  auto signature = identity::sign_link_challenge(*id, challenge->nonce, challenge->user_id);
  if (!signature) co_return err(AccountClientError::from_identity(std::move(signature.error())));
  auto sent = co_await send_link_proof(client, *id->device_id, challenge->nonce, *signature);
  if (!sent) co_return sent;
  log::get("ondix_core::conta")
      .info("dispositivo vinculado à conta device_id={}", id->device_id->value);
  co_return AccountResult<void>{};
}

}  // namespace ondix::conta
