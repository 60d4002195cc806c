// Runs inside run_with_keyring.sh: a private session bus with gnome-keyring. The tests of
// `NoDefaultCollection` run there with --sem-colecao (a keyring started by the bus, with no
// collection), the others without.
#include "core/base/log.h"
#include "core/identity/config.h"
#include "core/identity/key_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <filesystem>

namespace ondix::identity {
namespace {

TEST(SecretServiceKeyStore, RoundTripInSessionCollection) {
  ASSERT_FALSE(SecretServiceKeyStore::service_absent());
  SecretServiceKeyStore store(std::string(config::kAppId), "device-key-teste1", "session");
  auto none = store.get();
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());
  std::vector<std::uint8_t> seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7);
  seed[5] = 0;  // raw bytes, not text
  auto stored = store.set(seed);
  ASSERT_TRUE(stored) << stored.error().text();
  auto got = store.get();
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->has_value());
  ASSERT_EQ((*got)->size(), 32u);
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), (*got)->data()));
  // Overwriting keeps one entry.
  seed[0] = 0xEE;
  ASSERT_TRUE(store.set(seed));
  EXPECT_EQ((**store.get())[0], 0xEE);
  // Profiles are separate entries.
  SecretServiceKeyStore other(std::string(config::kAppId), "device-key-teste2", "session");
  EXPECT_FALSE(other.get()->has_value());
  ASSERT_TRUE(store.remove());
  ASSERT_TRUE(store.remove());
  EXPECT_FALSE(store.get()->has_value());
}

TEST(SecretServiceKeyStore, SelectionUsesSecretServiceAndNoFile) {
  char tmpl[] = "/tmp/ondix-keysel-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto store =
      make_device_key_store({std::string(config::kAppId), "device-key-sel", "session", dir});
  std::vector<std::uint8_t> seed(32, 3);
  ASSERT_TRUE(store->set(seed));
  EXPECT_FALSE(std::filesystem::exists(dir / "device-key-sel.key"));
  EXPECT_TRUE(std::filesystem::exists(dir / "device-key-sel.armazenamento"));
  EXPECT_EQ((**store->get())[0], 3);
  ASSERT_TRUE(store->remove());
  std::filesystem::remove_all(dir);
}

// A locked collection must read as an error, never as "no entry" (which would make the
// program create a new key and lose the device ID).
TEST(SecretServiceKeyStore, LockedCollectionIsNeverAMissingEntry) {
  SecretServiceKeyStore store(std::string(config::kAppId), "device-key-bloqueio", "session");
  ASSERT_TRUE(store.set(std::vector<std::uint8_t>(32, 9)));
  GError* e = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
  ASSERT_NE(svc, nullptr);
  SecretCollection* session = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_SESSION,
                                                               SECRET_COLLECTION_NONE, nullptr, &e);
  ASSERT_NE(session, nullptr) << (e ? e->message : "");
  GList* objects = g_list_append(nullptr, session);
  const gint locked = secret_service_lock_sync(svc, objects, nullptr, nullptr, &e);
  g_list_free(objects);
  if (locked <= 0) {
    g_clear_error(&e);
    g_object_unref(session);
    g_object_unref(svc);
    GTEST_SKIP() << "o gnome-keyring não bloqueia a coleção de sessão";
  }
  // The store may unlock the collection (the session collection needs no prompt) and read the
  // key, or fail; it must never report the entry as missing.
  auto got = store.get();
  if (got.ok()) {
    ASSERT_TRUE(got->has_value()) << "uma coleção bloqueada foi lida como entrada ausente";
    EXPECT_EQ((**got)[0], 9);
  } else {
    EXPECT_TRUE(got.error().kind == IdentityError::Kind::VaultUnavailable ||
                got.error().kind == IdentityError::Kind::VaultFailure);
  }
  g_object_unref(session);
  g_object_unref(svc);
}

TEST(SecretServiceKeyStore, MissingCollectionIsAFailureNotSuccess) {
  SecretServiceKeyStore store(std::string(config::kAppId), "device-key-x",
                              "/org/freedesktop/secrets/collection/nao_existe");
  auto r = store.set(std::vector<std::uint8_t>(32, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IdentityError::Kind::VaultFailure);
}

// The device key of a profile on a Secret Service whose "default" alias names no collection, and
// which cannot make one (its prompt has no display): the key goes to the profile's key file with
// a warning, and the next start finds it there.
TEST(NoDefaultCollection, TheDeviceKeyGoesToTheFileAndStaysThere) {
  ASSERT_FALSE(SecretServiceKeyStore::service_absent());
  GError* e = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
  ASSERT_NE(svc, nullptr) << (e ? e->message : "");
  SecretCollection* none = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &e);
  ASSERT_EQ(none, nullptr) << "o chaveiro de teste já tem a coleção padrão";
  g_clear_error(&e);

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto& logger = log::get("ondix_core::identity");
  logger.sinks().push_back(sink);
  char tmpl[] = "/tmp/ondix-semcolecao-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const DeviceKeyStoreOptions options{std::string(config::kAppId), "device-key-semcolecao",
                                      "default", dir};
  DeviceRecordFile records(dir / "dispositivo.json");
  auto first = [&] {
    auto store = make_device_key_store(options);
    return load_or_create_identity(*store, records);
  }();
  logger.sinks().pop_back();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir / "device-key-semcolecao.key"));
  std::string lines;
  for (const auto& l : sink->last_formatted()) lines += l;
  EXPECT_NE(lines.find("chave do dispositivo em arquivo local (Secret Service sem coleção padrão)"),
            std::string::npos)
      << lines;

  auto store = make_device_key_store(options);
  auto again = load_or_create_identity(*store, records);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->key.public_key(), first->key.public_key());
  // Nothing of the key is in the Secret Service.
  SecretServiceKeyStore vault(std::string(config::kAppId), "device-key-semcolecao", "session");
  auto held = vault.get();
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_FALSE(held->has_value());

  g_object_unref(svc);
  std::filesystem::remove_all(dir);
}

// The store itself reports the missing collection as such, after it tried to make it.
TEST(NoDefaultCollection, TheStoreSaysThatNoCollectionHoldsTheItem) {
  SecretServiceKeyStore store(std::string(config::kAppId), "device-key-sem", "default");
  auto r = store.set(std::vector<std::uint8_t>(32, 4));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IdentityError::Kind::VaultNoCollection) << r.error().text();
  // Other collections still take items.
  SecretServiceKeyStore session(std::string(config::kAppId), "device-key-sem", "session");
  ASSERT_TRUE(session.set(std::vector<std::uint8_t>(32, 4)));
  ASSERT_TRUE(session.remove());
}

}  // namespace
}  // namespace ondix::identity
