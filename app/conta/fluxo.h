// The account client's operations shared by the commands, the sign-in flow and the start-up
// loader: signing in, the profile and its photo, the device list and the automatic link, the
// address book with its cache and contact photos, and the loader with its 30-second refreshes.
// Every failure that reaches the service goes through `account_command_failed` (estado.h) unless
// stated otherwise. All take the shared state; none holds a lock across a request.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/conta/estado.h"
#include "core/conta/api.h"

namespace ondix::app::conta {

// A JSON text for the UI, or the error body.
using Answer = ondix::Result<std::string, AccountErrorBody>;
using Rows = ondix::Result<std::vector<ContatoAgenda>, AccountErrorBody>;

inline AccountErrorBody internal_error() { return {"internal", std::nullopt}; }

// -- sign-in and profile -------------------------------------------------------------------------

// POST auth/login with the normalized address: {"etapa":"ok",…} after storing the token, reading
// the profile, telling the UI and linking this device; {"etapa":"dois_fatores",…} with the
// challenge kept in the view.
rt::Task<Answer> account_login(AccountStatePtr st, std::string email, const SecretString& password);
// After a token was stored: the sign-in reset with `email`, the profile, "ox:conta-estado", the
// automatic link; the state that was emitted. `two_factor`: the sign-in passed a second step, so
// the account has two-step verification on; the view says so even when the profile cannot be read.
// Nothing when the service ended the session while the profile was read: the UI was then told it
// is signed out, and nothing else is emitted.
rt::Task<std::optional<EstadoConta>> finish_sign_in(AccountStatePtr st, std::string email,
                                                    bool two_factor);
// GET me and the photo; a failed profile read gives the view as it is. Nothing when the session
// ended meanwhile (as `fetch_account_photo`).
rt::Task<std::optional<EstadoConta>> refresh_profile(AccountStatePtr st);
// Applies a profile record to the view and brings the photo up to date; the signed-in state, or
// nothing when the service ended the session during the photo read (the UI was told so by the
// failure path; the caller emits and answers nothing signed in).
rt::Task<std::optional<EstadoConta>> fetch_account_photo(AccountStatePtr st, const Me& me);
// The answer of a command whose session the service ended while it ran.
inline AccountErrorBody session_ended_error() { return {"unauthorized", std::nullopt}; }
// A picture accepted by the photo check whose format matches its named type, as a data URL.
std::optional<std::string> accepted_photo_url(const Photo& photo);

// -- devices
// ---------------------------------------------------------------------------------------

rt::Task<Answer> load_device_rows(AccountStatePtr st);
rt::Task<void> refresh_devices(AccountStatePtr st);
rt::Task<void> auto_link_device(AccountStatePtr st);

// -- address book
// ----------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kAgendaFresh{20};

// The contact's photo as a data URL shared with the cache (null: none).
rt::Task<std::shared_ptr<const std::string>> fetch_contact_photo(
    AccountStatePtr st, std::uint64_t device_id, std::optional<std::int64_t> updated_at);
rt::Task<Rows> fetch_contacts(AccountStatePtr st);
// One row per device ID (the first of the service's rows that name it), at most kMaxAgendaRows.
// `generation`: the state's generation when the contacts were asked for; rows of an older one
// are answered but not cached.
rt::Task<std::vector<ContatoAgenda>> build_agenda_rows(AccountStatePtr st,
                                                       const std::vector<Contact>& contacts,
                                                       std::uint64_t generation);
rt::Task<Rows> load_agenda(AccountStatePtr st, bool atualizar);
// The row of `contact`; a loaded address book of the same generation gets it too.
rt::Task<ContatoAgenda> upsert_agenda_row(AccountStatePtr st, const Contact& contact,
                                          std::uint64_t generation);
// Removes the rows of `device_id` from a loaded address book and emits the rest.
rt::Task<void> remove_agenda_row(AccountStatePtr st, std::uint64_t device_id);
rt::Task<Rows> finish_group_change(AccountStatePtr st, AccountResult<ContactList> outcome,
                                   std::uint64_t generation);

// -- start-up
// ----------------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kRefreshPeriod{30};

// Resumes a stored session, then refreshes the device list on every tick that finds a session
// and the address book on every second such tick. Runs until the program ends.
rt::Task<void> account_session_loader(AccountStatePtr st,
                                      std::chrono::steady_clock::duration period = kRefreshPeriod);

}  // namespace ondix::app::conta
