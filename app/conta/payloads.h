// What the account client sends the web UI: the three events' payloads and the commands' results,
// each written as compact JSON with its keys in a fixed order. Keys are Portuguese camel case;
// "omitted" keys are not written at all, "null" keys always are. No payload carries a token or a
// password. Pure functions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/conta/errors.h"
#include "core/conta/records.h"

namespace ondix::app::conta {

// The account state: signed in {logado:true, email, doisFatores, nome?, foto?}, expired
// {logado:false, motivo:"sessao_encerrada"} or signed out {logado:false}.
struct EstadoConta {
  bool logado = false;
  std::optional<std::string> email;
  std::optional<bool> dois_fatores;
  std::optional<std::string> nome;
  std::optional<std::string> foto;
  std::optional<std::string> motivo;

  static EstadoConta signed_out() { return {}; }
  static EstadoConta expired() {
    EstadoConta e;
    e.motivo = "sessao_encerrada";
    return e;
  }
};

// One address-book row (built from one `Contact` and its photo).
struct ContatoAgenda {
  std::uint64_t device_id = 0;
  std::string nome;
  bool online = false;
  std::int64_t criado_em = 0;
  std::int64_t atualizado_em = 0;
  // The photo as a data URL (null: none), one text per device ID shared by the photo cache and
  // every copy of the row.
  std::shared_ptr<const std::string> foto;
  std::optional<std::string> grupo;
};

std::string serialize_account_state(const EstadoConta& e);
// One device row: "este" is whether the row is `own` (false while `own` is unknown).
std::string serialize_device_row(const ondix::conta::DeviceSummary& d,
                                 std::optional<identity::DeviceId> own);
std::string serialize_device_rows(const ondix::conta::DeviceList& list,
                                  std::optional<identity::DeviceId> own);
std::string serialize_contact_row(const ContatoAgenda& c);
std::string serialize_contact_rows(const std::vector<ContatoAgenda>& rows);
std::string serialize_history_entry(const ondix::conta::SessionHistoryEntry& e);
std::string serialize_history_page(const ondix::conta::SessionHistory& page);
// {"etapa":"ok","conta":…} and {"etapa":"dois_fatores","expiraEm":…}.
std::string serialize_login_ok(const EstadoConta& conta);
std::string serialize_login_two_factor(std::uint64_t expira_em_ms);
std::string serialize_totp_setup(const ondix::conta::TotpSetupResponse& r);
std::string serialize_recovery_codes(const ondix::conta::TotpConfirmResponse& r);

// Sorted in place: the Unicode lower case of "nome" compared as UTF-8 bytes (a prefix first),
// then "deviceId"; stable.
void sort_agenda_rows(std::vector<ContatoAgenda>& rows);

// "expiraEm": `now_ms` plus `expires_in` seconds, the largest value on overflow.
std::uint64_t login_deadline_ms(std::uint64_t now_ms, std::uint64_t expires_in);

}  // namespace ondix::app::conta
