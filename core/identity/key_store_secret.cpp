// The Secret Service backend (libsecret).
#include "core/identity/key_store.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

// Runs one operation of the store on a thread of its own and waits for it at most `bound`.
// libsecret's blocking calls turn a main loop of their own until their answer comes, and one
// whose answer never comes (an unlock prompt nobody answers) would hold whoever made it, and with
// it the program's exit. At the bound the store is unavailable and the operation is left to end
// on its own, owning all it uses. It is not cancelled: gnome-keyring (42) aborts when a prompt
// of its own is dismissed by a cancelled call, taking the desktop's unlocked keyrings with it;
// a prompt left open still unlocks the keyring when someone answers it, for the next try.
template <class T>
Result<T, IdentityError> run_bounded(std::chrono::milliseconds bound,
                                     std::function<Result<T, IdentityError>()> operation) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<T, IdentityError>> answer;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, operation = std::move(operation)] {
    auto answer = operation();
    {
      std::lock_guard lock(shared->m);
      shared->answer.emplace(std::move(answer));
    }
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->m);
  if (!shared->cv.wait_for(lock, bound, [&] { return shared->answer.has_value(); }))
    return err(make(IdentityError::Kind::VaultUnavailable,
                    fmt::format("sem resposta do Secret Service em {} ms", bound.count())));
  return std::move(*shared->answer);
}

IdentityError call_error(GError*& e, IdentityError::Kind kind, const char* fallback) {
  return make(kind, take_message(e, fallback));
}

// Opens the service with a session for transferring secrets. Each operation opens one of its
// own rather than libsecret's shared one, which stays bound to the daemon that first answered:
// once that daemon has ended (it aborts at a prompt dismissed by another program, or is
// restarted), every later call through the shared one would fail until the program restarts.
Result<Ptr<SecretService>, IdentityError> open_service() {
  GError* e = nullptr;
  SecretService* svc = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
  if (!svc) return err(call_error(e, IdentityError::Kind::VaultUnavailable, "sem serviço"));
  return Ptr<SecretService>(svc);
}

// Whether `alias` names a collection of the service; object paths count as named.
Result<bool, IdentityError> alias_names_collection(SecretService* svc, const std::string& alias) {
  if (alias.empty() || alias.front() == '/') return true;
  GError* e = nullptr;
  if (SecretCollection* found = secret_collection_for_alias_sync(
          svc, alias.c_str(), SECRET_COLLECTION_NONE, nullptr, &e)) {
    g_object_unref(found);
    return true;
  }
  if (e) return err(call_error(e, IdentityError::Kind::VaultFailure, "alias ilegível"));
  return false;
}

// A collection alias names no collection on a service where nothing was ever stored under it
// (gnome-keyring started on demand, without the login keyring that PAM would have made): the
// service then refuses every new item. Such a collection is created the way libsecret creates
// the default one, through the service's own prompt for the new keyring's password. Object paths
// and aliases that name a collection are left as they are.
Result<void, IdentityError> ensure_alias_collection(SecretService* svc, const std::string& alias) {
  auto named = alias_names_collection(svc, alias);
  if (!named) return err(std::move(named.error()));
  if (*named) return {};
  GError* e = nullptr;
  SecretCollection* made = secret_collection_create_sync(
      svc, kNewCollectionLabel, alias.c_str(), SECRET_COLLECTION_CREATE_NONE, nullptr, &e);
  if (!made)
    return err(
        call_error(e, IdentityError::Kind::VaultNoCollection, "criação da coleção recusada"));
  g_object_unref(made);
  return {};
}

// The item's secret; nullopt when no unlocked collection holds the item. A locked collection is
// not searched at all by gnome-keyring (its items' attributes are sealed with it), so nullopt
// here does not yet mean "no entry".
Result<std::optional<SecretBytes>, IdentityError> search_item(SecretService* svc,
                                                              GHashTable* attrs) {
  GError* e = nullptr;
  GList* items = secret_service_search_sync(
      svc, schema(), attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &e);
  if (e) return err(call_error(e, IdentityError::Kind::VaultFailure, "busca falhou"));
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

// A D-Bus property read now from the service (libsecret's cached copies are updated only on a
// main loop that this store does not run).
GVariant* read_property(GDBusProxy* proxy, const char* interface, const char* name, GError** e) {
  GVariant* reply = g_dbus_proxy_call_sync(proxy, "org.freedesktop.DBus.Properties.Get",
                                           g_variant_new("(ss)", interface, name),
                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, e);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// A plain proxy of one collection, enough to read its properties and to name it to the service.
GDBusProxy* collection_proxy(SecretService* svc, const std::string& path, GError** e) {
  return g_dbus_proxy_new_sync(
      g_dbus_proxy_get_connection(G_DBUS_PROXY(svc)),
      static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                   G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
      nullptr, g_dbus_proxy_get_name(G_DBUS_PROXY(svc)), path.c_str(),
      "org.freedesktop.Secret.Collection", nullptr, e);
}

// The paths of the locked collections that may hold the item: the one that `alias` names (where
// this store puts its items), then, with `everywhere`, every other one.
Result<std::vector<std::string>, IdentityError> locked_collections(SecretService* svc,
                                                                   const std::string& alias,
                                                                   bool everywhere) {
  GError* e = nullptr;
  GVariant* all =
      read_property(G_DBUS_PROXY(svc), "org.freedesktop.Secret.Service", "Collections", &e);
  if (!all) return err(call_error(e, IdentityError::Kind::VaultFailure, "coleções ilegíveis"));
  std::vector<std::string> paths;
  GVariantIter it;
  const char* path = nullptr;
  g_variant_iter_init(&it, all);
  while (g_variant_iter_next(&it, "&o", &path)) paths.emplace_back(path);
  g_variant_unref(all);

  std::string own = alias;
  if (!alias.empty() && alias.front() != '/') {
    own.clear();
    if (SecretCollection* named = secret_collection_for_alias_sync(
            svc, alias.c_str(), SECRET_COLLECTION_NONE, nullptr, &e)) {
      own = g_dbus_proxy_get_object_path(G_DBUS_PROXY(named));
      g_object_unref(named);
    } else if (e) {
      return err(call_error(e, IdentityError::Kind::VaultFailure, "alias ilegível"));
    }
  }
  std::vector<std::string> locked;
  for (const auto& p : paths) {
    GDBusProxy* c = collection_proxy(svc, p, &e);
    if (!c) return err(call_error(e, IdentityError::Kind::VaultFailure, "coleção ilegível"));
    GVariant* value = read_property(c, "org.freedesktop.Secret.Collection", "Locked", &e);
    g_object_unref(c);
    if (!value) return err(call_error(e, IdentityError::Kind::VaultFailure, "coleção ilegível"));
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value)) {
      if (p == own)
        locked.insert(locked.begin(), p);
      else if (everywhere)
        locked.push_back(p);
    }
    g_variant_unref(value);
  }
  return locked;
}

// Unlocks one collection through the service's prompt; a prompt dismissed or refused leaves it
// locked, and what it may hold cannot be known: the store is unavailable.
Result<void, IdentityError> unlock_collection(SecretService* svc, const std::string& path) {
  GError* e = nullptr;
  GDBusProxy* c = collection_proxy(svc, path, &e);
  if (!c) return err(call_error(e, IdentityError::Kind::VaultFailure, "coleção ilegível"));
  GList* objects = g_list_append(nullptr, c);
  GList* unlocked = nullptr;
  const gint count = secret_service_unlock_sync(svc, objects, nullptr, &unlocked, &e);
  g_list_free_full(unlocked, g_object_unref);
  g_list_free_full(objects, g_object_unref);
  if (e) return err(call_error(e, IdentityError::Kind::VaultUnavailable, "desbloqueio falhou"));
  if (count < 1) return err(make(IdentityError::Kind::VaultUnavailable, "item do cofre bloqueado"));
  return {};
}

}  // namespace

SecretServiceKeyStore::SecretServiceKeyStore(std::string service, std::string user,
                                             std::string collection,
                                             std::chrono::milliseconds answer_bound,
                                             std::function<bool()> held_here)
    : service_(std::move(service)),
      user_(std::move(user)),
      collection_(std::move(collection)),
      bound_(answer_bound),
      held_here_(std::move(held_here)) {}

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
  return run_bounded<std::optional<SecretBytes>>(
      bound_,
      [service = service_, user = user_, collection = collection_,
       everywhere =
           held_here_ && held_here_()]() -> Result<std::optional<SecretBytes>, IdentityError> {
        auto svc = open_service();
        if (!svc) return err(std::move(svc.error()));
        Ptr<GHashTable> attrs(secret_attributes_build(schema(), "service", service.c_str(), "user",
                                                      user.c_str(), nullptr));
        auto found = search_item(svc->get(), attrs.get());
        if (!found || found->has_value()) return found;
        // "No entry" only once no collection that could hold it is locked.
        auto locked = locked_collections(svc->get(), collection, everywhere);
        if (!locked) return err(std::move(locked.error()));
        for (const auto& path : *locked) {
          if (auto opened = unlock_collection(svc->get(), path); !opened)
            return err(std::move(opened.error()));
          found = search_item(svc->get(), attrs.get());
          if (!found || found->has_value()) return found;
        }
        // Other programs lock and unlock the same collections meanwhile (another prompt answered
        // after the first search, a keyring locked again after its unlock): the answer is a search
        // made after the locks were read, and it holds only if nothing is locked after it either.
        found = search_item(svc->get(), attrs.get());
        if (!found || found->has_value()) return found;
        auto still = locked_collections(svc->get(), collection, everywhere);
        if (!still) return err(std::move(still.error()));
        if (!still->empty())
          return err(make(IdentityError::Kind::VaultUnavailable, "item do cofre bloqueado"));
        // The key of a profile whose key this service holds went to the collection of
        // `collection`: with no such collection (a keyring folder gone or not yet mounted, the
        // daemon started on another one) the key is out of reach, not absent.
        if (everywhere) {
          auto named = alias_names_collection(svc->get(), collection);
          if (!named) return err(std::move(named.error()));
          if (!*named)
            return err(make(IdentityError::Kind::VaultUnavailable,
                            "Secret Service sem a coleção que guarda a chave"));
        }
        return found;
      });
}

Result<void, IdentityError> SecretServiceKeyStore::set(std::span<const std::uint8_t> secret) {
  if (writing_->exchange(true))
    return err(make(IdentityError::Kind::VaultUnavailable, "gravação anterior ainda sem resposta"));
  return run_bounded<void>(
      bound_,
      [service = service_, user = user_, collection = collection_,
       seed = std::make_shared<SecretBytes>(secret),
       writing = writing_]() -> Result<void, IdentityError> {
        struct Ended {
          std::atomic<bool>& writing;
          ~Ended() { writing = false; }
        } ended{*writing};
        auto svc = open_service();
        if (!svc) return err(std::move(svc.error()));
        if (auto made = ensure_alias_collection(svc->get(), collection); !made) return made;
        Ptr<GHashTable> attrs(secret_attributes_build(schema(), "service", service.c_str(), "user",
                                                      user.c_str(), nullptr));
        Ptr<SecretValue> value(secret_value_new(reinterpret_cast<const gchar*>(seed->data()),
                                                static_cast<gssize>(seed->size()),
                                                "application/octet-stream"));
        const std::string label = service + " " + user;
        GError* e = nullptr;
        if (!secret_service_store_sync(svc->get(), schema(), attrs.get(), collection.c_str(),
                                       label.c_str(), value.get(), nullptr, &e))
          return err(call_error(e, IdentityError::Kind::VaultFailure, "gravação recusada"));
        return {};
      });
}

Result<void, IdentityError> SecretServiceKeyStore::remove() {
  return run_bounded<void>(
      bound_, [service = service_, user = user_]() -> Result<void, IdentityError> {
        auto svc = open_service();
        if (!svc) return err(std::move(svc.error()));
        Ptr<GHashTable> attrs(secret_attributes_build(schema(), "service", service.c_str(), "user",
                                                      user.c_str(), nullptr));
        GError* e = nullptr;
        if (!secret_service_clear_sync(svc->get(), schema(), attrs.get(), nullptr, &e) && e)
          return err(call_error(e, IdentityError::Kind::VaultFailure, "remoção falhou"));
        return {};
      });
}

}  // namespace ondix::identity
