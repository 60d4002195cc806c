// The Secret Service backend (libsecret).
#include "core/identity/key_store.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ondix::identity {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"com.ondix.viewer.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// The label of a collection this store creates; the desktop's keyring manager shows it.
constexpr const char* kNewCollectionLabel = "Chaveiro padrão";

IdentityError make(IdentityError::Kind kind, std::string detail) {
  return IdentityError{kind, std::move(detail), {}, 0};
}

std::string take_message(GError*& e, const char* fallback) {
  std::string text = e && e->message ? e->message : fallback;
  if (e) g_clear_error(&e);
  return text;
}

struct Unref {
  void operator()(SecretService* s) const { g_object_unref(s); }
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
template <class T>
using Ptr = std::unique_ptr<T, Unref>;

// Cancels the libsecret calls of one operation once `bound` has passed without an answer: a
// service that never replies, or an unlock prompt that no one can see, must not hold the
// caller (and the program's exit) forever.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds bound) : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this, bound] {
      std::unique_lock lock(m_);
      if (!cv_.wait_for(lock, bound, [&] { return done_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() {
    std::lock_guard lock(m_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread timer_;
};

// The error of a failed call: no answer in time is an unavailable store, like a missing one.
IdentityError call_error(Deadline& deadline, GError*& e, IdentityError::Kind kind,
                         const char* fallback, std::chrono::milliseconds bound) {
  if (deadline.expired()) {
    g_clear_error(&e);
    return make(IdentityError::Kind::VaultUnavailable,
                fmt::format("sem resposta do Secret Service em {} ms", bound.count()));
  }
  return make(kind, take_message(e, fallback));
}

// Opens the service with a session for transferring secrets.
Result<Ptr<SecretService>, IdentityError> open_service(Deadline& deadline,
                                                       std::chrono::milliseconds bound) {
  GError* e = nullptr;
  SecretService* svc =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &e);
  if (!svc)
    return err(
        call_error(deadline, e, IdentityError::Kind::VaultUnavailable, "sem serviço", bound));
  return Ptr<SecretService>(svc);
}

// A collection alias names no collection on a service where nothing was ever stored under it
// (gnome-keyring started on demand, without the login keyring that PAM would have made): the
// service then refuses every new item. Such a collection is created the way libsecret creates
// the default one, through the service's own prompt for the new keyring's password. Object paths
// and aliases that name a collection are left as they are.
Result<void, IdentityError> ensure_alias_collection(SecretService* svc, const std::string& alias,
                                                    Deadline& deadline,
                                                    std::chrono::milliseconds bound) {
  if (alias.empty() || alias.front() == '/') return {};
  GError* e = nullptr;
  if (SecretCollection* found = secret_collection_for_alias_sync(
          svc, alias.c_str(), SECRET_COLLECTION_NONE, deadline.cancellable(), &e)) {
    g_object_unref(found);
    return {};
  }
  if (e)
    return err(call_error(deadline, e, IdentityError::Kind::VaultFailure, "alias ilegível", bound));
  SecretCollection* made =
      secret_collection_create_sync(svc, kNewCollectionLabel, alias.c_str(),
                                    SECRET_COLLECTION_CREATE_NONE, deadline.cancellable(), &e);
  if (!made)
    return err(call_error(deadline, e, IdentityError::Kind::VaultNoCollection,
                          "criação da coleção recusada", bound));
  g_object_unref(made);
  return {};
}

}  // namespace

SecretServiceKeyStore::SecretServiceKeyStore(std::string service, std::string user,
                                             std::string collection,
                                             std::chrono::milliseconds answer_bound)
    : service_(std::move(service)),
      user_(std::move(user)),
      collection_(std::move(collection)),
      bound_(answer_bound) {}

bool SecretServiceKeyStore::service_absent() {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!bus) {
    g_clear_error(&e);
    return true;
  }
  auto has = [&](const char* method, const char* type) -> std::optional<bool> {
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        std::string_view(method) == "NameHasOwner" ? g_variant_new("(s)", "org.freedesktop.secrets")
                                                   : nullptr,
        G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!r) {
      g_clear_error(&e);
      return std::nullopt;
    }
    bool found = false;
    if (std::string_view(type) == "(b)") {
      gboolean b = FALSE;
      g_variant_get(r, "(b)", &b);
      found = b;
    } else {
      GVariantIter* it = nullptr;
      const char* name = nullptr;
      g_variant_get(r, "(as)", &it);
      while (g_variant_iter_loop(it, "&s", &name))
        if (std::string_view(name) == "org.freedesktop.secrets") found = true;
      g_variant_iter_free(it);
    }
    g_variant_unref(r);
    return found;
  };
  auto owned = has("NameHasOwner", "(b)");
  auto activatable = has("ListActivatableNames", "(as)");
  g_object_unref(bus);
  // A bus that cannot answer is a failing service, not an absent one.
  if (!owned || !activatable) return false;
  return !*owned && !*activatable;
}

Result<std::optional<SecretBytes>, IdentityError> SecretServiceKeyStore::get() {
  Deadline deadline(bound_);
  auto svc = open_service(deadline, bound_);
  if (!svc) return err(std::move(svc.error()));
  Ptr<GHashTable> attrs(secret_attributes_build(schema(), "service", service_.c_str(), "user",
                                                user_.c_str(), nullptr));
  GError* e = nullptr;
  GList* items = secret_service_search_sync(
      svc->get(), schema(), attrs.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      deadline.cancellable(), &e);
  if (e)
    return err(call_error(deadline, e, IdentityError::Kind::VaultFailure, "busca falhou", bound_));
  if (!items) return std::optional<SecretBytes>{};
  Result<std::optional<SecretBytes>, IdentityError> out = std::optional<SecretBytes>{};
  auto* item = static_cast<SecretItem*>(items->data);
  if (secret_item_get_locked(item)) {
    out = err(make(IdentityError::Kind::VaultUnavailable, "item do cofre bloqueado"));
  } else if (Ptr<SecretValue> value{secret_item_get_secret(item)}) {
    gsize len = 0;
    const gchar* bytes = secret_value_get(value.get(), &len);
    out = std::optional<SecretBytes>(SecretBytes(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes), len)));
  } else {
    out = err(make(IdentityError::Kind::VaultFailure, "segredo não carregado"));
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

Result<void, IdentityError> SecretServiceKeyStore::set(std::span<const std::uint8_t> secret) {
  Deadline deadline(bound_);
  auto svc = open_service(deadline, bound_);
  if (!svc) return err(std::move(svc.error()));
  if (auto made = ensure_alias_collection(svc->get(), collection_, deadline, bound_); !made)
    return made;
  Ptr<GHashTable> attrs(secret_attributes_build(schema(), "service", service_.c_str(), "user",
                                                user_.c_str(), nullptr));
  Ptr<SecretValue> value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()),
                                          "application/octet-stream"));
  const std::string label = service_ + " " + user_;
  GError* e = nullptr;
  if (!secret_service_store_sync(svc->get(), schema(), attrs.get(), collection_.c_str(),
                                 label.c_str(), value.get(), deadline.cancellable(), &e))
    return err(
        call_error(deadline, e, IdentityError::Kind::VaultFailure, "gravação recusada", bound_));
  return {};
}

Result<void, IdentityError> SecretServiceKeyStore::remove() {
  Deadline deadline(bound_);
  auto svc = open_service(deadline, bound_);
  if (!svc) return err(std::move(svc.error()));
  Ptr<GHashTable> attrs(secret_attributes_build(schema(), "service", service_.c_str(), "user",
                                                user_.c_str(), nullptr));
  GError* e = nullptr;
  if (!secret_service_clear_sync(svc->get(), schema(), attrs.get(), deadline.cancellable(), &e) &&
      e)
    return err(
        call_error(deadline, e, IdentityError::Kind::VaultFailure, "remoção falhou", bound_));
  return {};
}

}  // namespace ondix::identity
