/*
 * Turns account records into the compact JSON texts sent to the UI. The serializers chain calls on
 * Obj, which writes members straight into one string, and array_of joins already serialized items,
 * so larger payloads are built by embedding smaller ones as raw JSON. Two helpers stand beside
 * them: one orders address-book rows for display, the other computes a login deadline without
 * overflow.
 */
#include "app/conta/payloads.h"

#include <algorithm>
#include <limits>

#include "app/conta/estado.h"
#include "core/conta/api.h"

namespace ondix::app::conta {

namespace {

// One JSON object written member by member, in call order. Texts that are not valid UTF-8 (none
// reach here: they come from the strict reader or from the page's JSON) are written with the
// replacement character instead of being dropped.
class Obj {
 public:
  // `mark_` points just past the colon, so a value that was refused halfway is cut back to there
  // and the replacement character is written in its place. The key stays and the object remains
  // well formed.
  Obj& text(std::string_view key, std::string_view v) {
    start(key);
    if (!ondix::conta::append_json_string(out_, v)) {
      out_.resize(mark_);
      ondix::conta::append_json_string(out_, "\xEF\xBF\xBD");
    }
    return *this;
  }
  Obj& opt_text(std::string_view key, const std::optional<std::string>& v) {
    return v ? text(key, *v) : *this;
  }
  Obj& opt_text(std::string_view key, const std::shared_ptr<const std::string>& v) {
    return v ? text(key, *v) : *this;
  }
  Obj& text_or_null(std::string_view key, const std::optional<std::string>& v) {
    return v ? text(key, *v) : raw(key, "null");
  }
  Obj& boolean(std::string_view key, bool v) { return raw(key, v ? "true" : "false"); }
  template <class N>
  Obj& number(std::string_view key, N v) {
    return raw(key, std::to_string(v));
  }
  template <class N>
  Obj& number_or_null(std::string_view key, const std::optional<N>& v) {
    return v ? number(key, *v) : raw(key, "null");
  }
  // `json` goes in unescaped, so it must already be one complete JSON value, such as a number,
  // `null` or the output of another serializer.
  Obj& raw(std::string_view key, std::string_view json) {
    start(key);
    out_ += json;
    return *this;
  }
  // Closes the object and moves the text out, so it must be the last call on the object. With no
  // member written there is no opening brace yet, hence the full `{}`.
  std::string done() {
    out_ += out_.empty() ? "{}" : "}";
    return std::move(out_);
  }

 private:
  // The empty buffer doubles as the sign of the first member: that one gets the opening brace,
  // later ones a comma. Every member must pass through here for this to hold.
  void start(std::string_view key) {
    out_ += out_.empty() ? '{' : ',';
    ondix::conta::append_json_string(out_, key);
    out_ += ':';
    mark_ = out_.size();
  }
  std::string out_;
  std::size_t mark_ = 0;
};

// `write` must return complete, non-empty JSON, because a length above 1 is what shows that an
// item precedes and a comma is due. An empty list gives `[]`.
template <class List, class Write>
std::string array_of(const List& items, Write write) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += write(item);
  }
  return out + "]";
}

}  // namespace

// Empty optionals leave their key out, so the signed-out state is just {"logado":false} and the
// expired one adds only `motivo`.
std::string serialize_account_state(const EstadoConta& e) {
  Obj o;
  o.boolean("logado", e.logado).opt_text("email", e.email);
  if (e.dois_fatores) o.boolean("doisFatores", *e.dois_fatores);
  return o.opt_text("nome", e.nome).opt_text("foto", e.foto).opt_text("motivo", e.motivo).done();
}

std::string serialize_device_row(const DeviceSummary& d, std::optional<identity::DeviceId> own) {
  return Obj()
      .number("deviceId", d.device_id.value)
      .text("nome", d.name)
      .text("so", os_kind_text(d.os))
      .text("versao", d.version)
      .boolean("online", d.online)
      .number_or_null("vistoEm", d.last_seen_at)
      .number_or_null("vinculadoEm", d.linked_at)
      .boolean("este", own && *own == d.device_id)
      .done();
}

std::string serialize_device_rows(const DeviceList& list, std::optional<identity::DeviceId> own) {
  return array_of(list.devices,
                  [&](const DeviceSummary& d) { return serialize_device_row(d, own); });
}

std::string serialize_contact_row(const ContatoAgenda& c) {
  return Obj()
      .number("deviceId", c.device_id)
      .text("nome", c.nome)
      .boolean("online", c.online)
      .number("criadoEm", c.criado_em)
      .number("atualizadoEm", c.atualizado_em)
      .opt_text("foto", c.foto)
      .opt_text("grupo", c.grupo)
      .done();
}

std::string serialize_contact_rows(const std::vector<ContatoAgenda>& rows) {
  return array_of(rows, serialize_contact_row);
}

// Times and the end reason that are not known are written as `null`, so each entry has the same
// nine keys.
std::string serialize_history_entry(const SessionHistoryEntry& e) {
  return Obj()
      .text("sessionId", uuid_text(e.session_id))
      .number("deId", e.from_device.value)
      .text("deNome", e.from_name)
      .number("paraId", e.to_device.value)
      .text("paraNome", e.to_name)
      .number("inicio", e.started_at)
      .number_or_null("conectadaEm", e.connected_at)
      .number_or_null("fimEm", e.ended_at)
      .text_or_null("motivoFim", e.end_reason)
      .done();
}

std::string serialize_history_page(const SessionHistory& page) {
  return Obj()
      .raw("sessoes", array_of(page.sessions, serialize_history_entry))
      .number_or_null("proximoOffset", page.next_offset)
      .done();
}

std::string serialize_login_ok(const EstadoConta& conta) {
  return Obj().text("etapa", "ok").raw("conta", serialize_account_state(conta)).done();
}

std::string serialize_login_two_factor(std::uint64_t expira_em_ms) {
  return Obj().text("etapa", "dois_fatores").number("expiraEm", expira_em_ms).done();
}

std::string serialize_totp_setup(const TotpSetupResponse& r) {
  return Obj().text("segredo", r.secret.view()).text("otpauthUri", r.otpauth_uri.view()).done();
}

std::string serialize_recovery_codes(const TotpConfirmResponse& r) {
  return Obj()
      .raw("codigos", array_of(r.recovery_codes,
                               [](const SecretString& c) {
                                 // array_of adds nothing but brackets and commas, so each code is
                                 // quoted and escaped here.
                                 std::string s;
                                 ondix::conta::append_json_string(s, c.view());
                                 return s;
                               }))
      .done();
}

// Lower-cases each name once instead of in every comparison, sorts indices, then moves the rows
// into place. For bia/7, Ana/9, ana/3 the keys are bia, ana, ana; the tie falls to the device ID
// and the order becomes indices 2, 1, 0. Byte order puts accented initials after z.
void sort_agenda_rows(std::vector<ContatoAgenda>& rows) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(unicode_lower(rows[i].nome), i);
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
    const int c = keys[a].first.compare(keys[b].first);
    if (c != 0) return c < 0;
    return rows[a].device_id < rows[b].device_id;
  });
  std::vector<ContatoAgenda> sorted;
  sorted.reserve(rows.size());
  // Rows are moved only after sorting, since the comparator still reads their device IDs.
  for (auto i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

// Both steps are checked before they are computed: first the multiplication by 1000, then the
// addition. With now_ms 1000000 and expires_in 300, `add` is 300000 and the result 1300000.
std::uint64_t login_deadline_ms(std::uint64_t now_ms, std::uint64_t expires_in) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (expires_in > kMax / 1000) return kMax;
  const std::uint64_t add = expires_in * 1000;
  return now_ms > kMax - add ? kMax : now_ms + add;
}

}  // namespace ondix::app::conta
