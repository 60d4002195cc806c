// The device key in a gnome-keyring whose keyring is locked on disk, as on a machine whose login
// does not unlock it (automatic login, a keyring password of its own). Runs inside
// run_with_keyring.sh --sem-colecao: a private session bus on which this test starts the daemons
// itself, each one with a stand-in for the desktop's prompter (gcr's mock prompter, on this
// test's own connection) that answers the keyring's prompts as the test tells it.
#define GCR_API_SUBJECT_TO_CHANGE
#include "core/identity/config.h"
#include "core/identity/identity.h"
#include "core/identity/key_store.h"

#include <gcr/gcr-base.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>

namespace ondix::identity {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "ondix-teste";
constexpr DeviceId kKnownId{523922421};

// The current owner of the Secret Service's name; empty when none.
std::string secrets_owner(GDBusConnection* bus) {
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return {};
  const char* name = nullptr;
  g_variant_get(r, "(&s)", &name);
  std::string out = name;
  g_variant_unref(r);
  return out;
}

// Waits, at most `bound`, until a connection other than `before` owns the Secret Service's name:
// the daemon's starter may end before the daemon has claimed it.
bool wait_for_new_owner(const std::string& before, std::chrono::milliseconds bound) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  struct State {
    std::string before;
    bool owned = false, expired = false;
  } state{before};
  const guint watch = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", "org.freedesktop.secrets", G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
         gpointer data) {
        auto* s = static_cast<State*>(data);
        const char* owner = nullptr;
        g_variant_get(args, "(&s&s&s)", nullptr, nullptr, &owner);
        if (*owner && s->before != owner) s->owned = true;
      },
      &state, nullptr);
  GSource* timer = g_timeout_source_new(static_cast<guint>(bound.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) {
        static_cast<State*>(data)->expired = true;
        return G_SOURCE_REMOVE;
      },
      &state, nullptr);
  g_source_attach(timer, context);
  // Subscribed first, then asked: a change between the two is not missed.
  const std::string now = secrets_owner(bus);
  if (!now.empty() && now != before) state.owned = true;
  while (!state.owned && !state.expired) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_dbus_connection_signal_unsubscribe(bus, watch);
  g_object_unref(bus);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return state.owned;
}

// Run as a helper process (the environment names what to do): another program that unlocks
// the default keyring (as its own answered prompt would) or locks it, and ends. A process of its
// own, since this one's bus connection is held still meanwhile.
[[maybe_unused]] const int kOtherProgram = [] {
  const char* action = std::getenv("ONDIX_TESTE_OUTRO_PROGRAMA");
  if (action == nullptr) return 0;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  auto call = [&](const char* interface, const char* method, GVariant* args, const char* type) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                       interface, method, args, G_VARIANT_TYPE(type),
                                       G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  };
  GVariant* alias = bus ? call("org.freedesktop.Secret.Service", "ReadAlias",
                               g_variant_new("(s)", "default"), "(o)")
                        : nullptr;
  if (alias == nullptr) _exit(2);
  const char* collection = nullptr;
  g_variant_get(alias, "(&o)", &collection);
  GVariant* done = nullptr;
  if (std::string_view(action) == "bloquear") {
    const char* paths[] = {collection};
    done = call("org.freedesktop.Secret.Service", "Lock",
                g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), "(aoo)");
  } else if (GVariant* session =
                 call("org.freedesktop.Secret.Service", "OpenSession",
                      g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)")) {
    const char* session_path = nullptr;
    g_variant_get(session, "(v&o)", nullptr, &session_path);
    GVariant* password =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, std::strlen(kPassword), 1);
    GVariant* none = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
    done = call(
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o(o@ay@ays))", collection, session_path, none, password, "text/plain"),
        "()");
  }
  _exit(done != nullptr ? 0 : 1);
}();

// Makes another program lock or unlock the default keyring at one point of this process's
// conversation with the Secret Service, while that conversation is held: the first message
// `trigger` accepts.
class OtherProgramAt {
 public:
  OtherProgramAt(std::function<bool(GDBusMessage*)> trigger, const char* action)
      : trigger_(std::move(trigger)), action_(action) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    filter_ = g_dbus_connection_add_filter(bus_, &on_message, this, nullptr);
  }
  ~OtherProgramAt() {
    g_dbus_connection_remove_filter(bus_, filter_);
    g_object_unref(bus_);
  }
  bool ran() const { return status_.load() == 0; }

 private:
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer data) {
    auto* self = static_cast<OtherProgramAt*>(data);
    if (!incoming || self->armed_.load() == false || !self->trigger_(message)) return message;
    self->armed_ = false;
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    gchar** env =
        g_environ_setenv(g_get_environ(), "ONDIX_TESTE_OUTRO_PROGRAMA", self->action_, TRUE);
    gint status = -1;
    if (g_spawn_sync(nullptr, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr,
                     &status, nullptr))
      self->status_ = status;
    g_strfreev(env);
    return message;
  }

  std::function<bool(GDBusMessage*)> trigger_;
  const char* action_;
  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  std::atomic<bool> armed_{true};
  std::atomic<int> status_{-1};
};

// Counts one signal of the Secret Service from the moment it is made; `wait` turns its own main
// context until the signal has come, at most `bound`.
class SignalWatch {
 public:
  SignalWatch(const char* interface, const char* member) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    id_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, interface, member, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) { ++*static_cast<int*>(data); },
        &seen_, nullptr);
    g_main_context_pop_thread_default(context_);
  }
  ~SignalWatch() {
    g_dbus_connection_signal_unsubscribe(bus_, id_);
    g_object_unref(bus_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  bool wait(std::chrono::milliseconds bound) {
    g_main_context_push_thread_default(context_);
    bool expired = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(bound.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timer, context_);
    while (seen_ == 0 && !expired) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_main_context_pop_thread_default(context_);
    return seen_ > 0;
  }

 private:
  GMainContext* context_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint id_ = 0;
  int seen_ = 0;
};

class LockedKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    prompter_ = gcr_mock_prompter_start();
    ASSERT_NE(prompter_, nullptr);
    char tmpl[] = "/tmp/ondix-chaveiro-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The "login" keyring is made with the password, unlocked, as a desktop's login makes it.
    ASSERT_NO_FATAL_FAILURE(start_daemon(true));
  }
  void TearDown() override {
    gcr_mock_prompter_set_delay_msec(0);
    gcr_mock_prompter_stop();
    secret_service_disconnect();
    std::filesystem::remove_all(dir_);
  }

  // A daemon of its own replaces the running one: it reads the keyring from the disk, locked,
  // unless `unlock` gives it the password on its standard input. With `forget`, this process's
  // shared libsecret service, bound to the daemon that ended, is dropped.
  void start_daemon(bool unlock, bool forget = true) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    const std::string before = secrets_owner(bus);
    g_object_unref(bus);
    std::vector<const char*> argv = {"gnome-keyring-daemon", "--replace", "--components=secrets"};
    if (unlock) argv.push_back("--unlock");
    argv.push_back(nullptr);
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "XDG_DATA_HOME", (dir_ / "data").c_str(), TRUE);
    env = g_environ_setenv(env, "GNOME_KEYRING_TEST_PROMPTER", prompter_, TRUE);
    GPid pid = 0;
    gint in = -1;
    GError* e = nullptr;
    const gboolean started = g_spawn_async_with_pipes(
        nullptr, const_cast<gchar**>(argv.data()), env,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                 G_SPAWN_STDOUT_TO_DEV_NULL),
        nullptr, nullptr, &pid, &in, nullptr, nullptr, &e);
    g_strfreev(env);
    ASSERT_TRUE(started) << (e ? e->message : "");
    if (unlock) {
      ASSERT_EQ(write(in, kPassword, std::strlen(kPassword)),
                static_cast<ssize_t>(std::strlen(kPassword)));
    }
    close(in);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    g_spawn_close_pid(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(wait_for_new_owner(before, 20s)) << "o novo gnome-keyring não assumiu o nome";
    // libsecret's cached service, and its session, belong to the daemon that was replaced.
    if (forget) secret_service_disconnect();
  }

  // The keyring as a new start finds it: locked on disk.
  void restart_locked() {
    ASSERT_NO_FATAL_FAILURE(start_daemon(false));
    GError* e = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e);
    ASSERT_NE(svc, nullptr) << (e ? e->message : "");
    SecretCollection* login = secret_collection_for_alias_sync(
        svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_LOAD_ITEMS, nullptr, &e);
    ASSERT_NE(login, nullptr) << (e ? e->message : "sem coleção padrão");
    EXPECT_TRUE(secret_collection_get_locked(login));
    g_object_unref(login);
    g_object_unref(svc);
    secret_service_disconnect();
  }

  // The identity as the program loads it at start, with a bounded wait of the test's own.
  Result<DeviceIdentity, IdentityError> load(std::chrono::milliseconds store_bound) {
    return load_from(
        [store_bound] {
          return std::make_unique<SecretServiceKeyStore>(
              std::string(config::kAppId), "device-key-bloqueio", "default", store_bound);
        },
        store_bound);
  }

  // The same through the program's choice of store for a profile, with its note and key file in
  // the test's folder.
  Result<DeviceIdentity, IdentityError> load_profile(const std::string& user) {
    return load_from(
        [options = DeviceKeyStoreOptions{std::string(config::kAppId), user, "default", dir_}] {
          return make_device_key_store(options);
        },
        SecretServiceKeyStore::kAnswerBound);
  }

  Result<DeviceIdentity, IdentityError> load_from(
      std::function<std::unique_ptr<KeyStore>()> make_store, std::chrono::milliseconds bound) {
    auto task = std::make_shared<std::packaged_task<Result<DeviceIdentity, IdentityError>()>>(
        [dir = dir_, make_store = std::move(make_store)] {
          auto keys = make_store();
          DeviceRecordFile records(dir / "dispositivo.json");
          return load_or_create_identity(*keys, records);
        });
    auto answer = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (answer.wait_for(bound + 30s) != std::future_status::ready)
      return err(
          IdentityError{IdentityError::Kind::VaultFailure, "o carregamento não voltou", {}, 0});
    return answer.get();
  }

  // The first start: a new key, then the ID the service gave it.
  PublicKey register_device() {
    auto first = load(SecretServiceKeyStore::kAnswerBound);
    EXPECT_TRUE(first) << first.error().text();
    if (!first) return {};
    first->device_id = kKnownId;
    DeviceRecordFile records(dir_ / "dispositivo.json");
    EXPECT_TRUE(records.save(device_record_from_identity(*first)));
    return first->key.public_key();
  }

  const char* prompter_ = nullptr;
  std::filesystem::path dir_;
};

TEST_F(LockedKeyring, TheKeyOfALockedKeyringIsLoadedOnceItsPromptIsAnswered) {
  const PublicKey key = register_device();
  ASSERT_NO_FATAL_FAILURE(restart_locked());
  gcr_mock_prompter_expect_password_ok(kPassword, nullptr);
  auto again = load(SecretServiceKeyStore::kAnswerBound);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(gcr_mock_prompter_is_expecting()) << "o chaveiro não pediu a senha";
  EXPECT_EQ(again->key.public_key(), key) << "a chave do dispositivo foi substituída";
  EXPECT_EQ(again->device_id, kKnownId);
}

// A keyring that stays locked is an unavailable store: no new key, the old one stays, and the
// wait ends at the store's bound also where the prompt is never answered.
TEST_F(LockedKeyring, APromptCancelledOrUnansweredLeavesTheStoreUnavailableAndTheKey) {
  const PublicKey key = register_device();
  struct Case {
    const char* name;
    bool answer;  // false: the prompt is cancelled
    unsigned delay_ms;
  };
  for (const Case c : {Case{"cancelado", false, 0}, Case{"sem resposta", true, 120000}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(restart_locked());
    gcr_mock_prompter_set_delay_msec(c.delay_ms);
    if (c.answer)
      gcr_mock_prompter_expect_password_ok(kPassword, nullptr);
    else
      gcr_mock_prompter_expect_password_cancel();
    auto r = load(3000ms);
    ASSERT_FALSE(r) << "carregou sem o chaveiro desbloqueado";
    EXPECT_EQ(r.error().kind, IdentityError::Kind::VaultUnavailable) << r.error().text();
    gcr_mock_prompter_set_delay_msec(0);
  }
  ASSERT_NO_FATAL_FAILURE(restart_locked());
  gcr_mock_prompter_expect_password_ok(kPassword, nullptr);
  auto again = load(SecretServiceKeyStore::kAnswerBound);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->key.public_key(), key) << "a chave do dispositivo foi substituída";
  EXPECT_EQ(again->device_id, kKnownId);
}

// A keyring that really holds no key (a first start on it, the item deleted by its owner) gets
// one once it is unlocked.
TEST_F(LockedKeyring, AnEmptyLockedKeyringGetsANewKey) {
  ASSERT_NO_FATAL_FAILURE(restart_locked());
  gcr_mock_prompter_expect_password_ok(kPassword, nullptr);
  auto made = load(SecretServiceKeyStore::kAnswerBound);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_FALSE(made->device_id.has_value());
  SecretServiceKeyStore keys(std::string(config::kAppId), "device-key-bloqueio", "default");
  auto held = keys.get();
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_TRUE(held->has_value());
  auto key = SigningKey::from_seed((*held)->span());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key(), made->key.public_key());
}

// Where the profile's note says that the Secret Service holds the key, a key kept in another
// keyring than the default one (moved there, or the default changed since) is looked for there
// too before "no key" is believed.
TEST_F(LockedKeyring, WithTheNoteEveryLockedKeyringIsSearchedBeforeNoKey) {
  GError* e = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e);
  ASSERT_NE(svc, nullptr) << (e ? e->message : "");
  gcr_mock_prompter_expect_password_ok(kPassword, nullptr);
  SecretCollection* other = secret_collection_create_sync(
      svc, "Outro", nullptr, SECRET_COLLECTION_CREATE_NONE, nullptr, &e);
  ASSERT_NE(other, nullptr) << (e ? e->message : "");
  const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(other));
  g_object_unref(other);
  g_object_unref(svc);
  const std::vector<std::uint8_t> seed(32, 0x5A);
  ASSERT_TRUE(
      SecretServiceKeyStore(std::string(config::kAppId), "device-key-bloqueio", path).set(seed));
  auto keys =
      make_device_key_store({std::string(config::kAppId), "device-key-bloqueio", "default", dir_});
  {
    std::ofstream note(dir_ / "device-key-bloqueio.armazenamento");
    note << "secret-service\n";
  }

  ASSERT_NO_FATAL_FAILURE(restart_locked());
  gcr_mock_prompter_expect_password_ok(kPassword, nullptr);  // the default keyring
  gcr_mock_prompter_expect_password_ok(kPassword, nullptr);  // the other one
  auto held = keys->get();
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_TRUE(held->has_value()) << "a chave de outro chaveiro foi lida como ausente";
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), (*held)->data()));
  EXPECT_FALSE(gcr_mock_prompter_is_expecting());
}

// A profile whose key the Secret Service holds, started while the service has no keyring at all
// (its keyring folder out of reach) and the prompt for a new one is dismissed: the store is
// unavailable, no key file is made and the ID stays; with the keyring back, the key and the ID
// are there.
TEST_F(LockedKeyring, AKeyringGoneFromTheServiceKeepsTheNotedKeyAndItsId) {
  const std::string user = "device-key-sumiu";
  auto first = load_profile(user);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(std::filesystem::exists(dir_ / (user + ".armazenamento")));
  first->device_id = kKnownId;
  ASSERT_TRUE(
      DeviceRecordFile(dir_ / "dispositivo.json").save(device_record_from_identity(*first)));

  const auto keyrings = dir_ / "data" / "keyrings";
  const auto away = dir_ / "chaveiros-fora";
  std::filesystem::rename(keyrings, away);
  ASSERT_NO_FATAL_FAILURE(start_daemon(false));
  gcr_mock_prompter_expect_password_cancel();  // the new keyring's prompt, should one come
  auto r = load_profile(user);
  ASSERT_FALSE(r) << "carregou sem o chaveiro que guarda a chave";
  EXPECT_EQ(r.error().kind, IdentityError::Kind::VaultUnavailable) << r.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir_ / (user + ".key"))) << "a chave foi para um arquivo";
  EXPECT_TRUE(gcr_mock_prompter_is_expecting()) << "um chaveiro novo foi pedido";
  auto record = DeviceRecordFile(dir_ / "dispositivo.json").load();
  ASSERT_TRUE(record && record->has_value());
  EXPECT_EQ((*record)->device_id, kKnownId) << "o ID foi descartado";

  std::filesystem::remove_all(keyrings);
  std::filesystem::rename(away, keyrings);
  ASSERT_NO_FATAL_FAILURE(start_daemon(true));
  auto again = load_profile(user);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->key.public_key(), first->key.public_key()) << "a chave foi substituída";
  EXPECT_EQ(again->device_id, kKnownId);
}

// gnome-keyring may end while a prompt of ours is pending (it aborts when the call is cancelled
// at the bound), and the bus starts a new one at the next call: a later try in the same program
// ("Tentar de novo") reaches the new daemon and its keyring, not the one that is gone.
TEST_F(LockedKeyring, ALaterTryReachesTheKeyringDaemonThatReplacedAnEndedOne) {
  const PublicKey key = register_device();
  ASSERT_NO_FATAL_FAILURE(start_daemon(false, /*forget=*/false));
  gcr_mock_prompter_expect_password_ok(kPassword, nullptr);
  auto again = load(SecretServiceKeyStore::kAnswerBound);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->key.public_key(), key) << "a chave do dispositivo foi substituída";
  EXPECT_EQ(again->device_id, kKnownId);
}

// Another program changes the keyring's lock while the store looks for the key: one unlocks it
// just after the store's search found nothing in it (its own prompt answered then), one locks it
// again just after the store's prompt unlocked it (the keyring then prompts once more). Neither
// makes the store believe that there is no key.
TEST_F(LockedKeyring, AKeyringLockedOrUnlockedByAnotherProgramMeanwhileKeepsTheKey) {
  const PublicKey key = register_device();
  const auto empty_search = [](GDBusMessage* m) {
    GVariant* body = g_dbus_message_get_body(m);
    if (g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_RETURN || !body ||
        !g_variant_is_of_type(body, G_VARIANT_TYPE("(aoao)")))
      return false;
    GVariant* unlocked = g_variant_get_child_value(body, 0);
    GVariant* locked = g_variant_get_child_value(body, 1);
    const bool none = g_variant_n_children(unlocked) == 0 && g_variant_n_children(locked) == 0;
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    return none;
  };
  const auto prompt_done = [](GDBusMessage* m) {
    return g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_SIGNAL &&
           g_strcmp0(g_dbus_message_get_interface(m), "org.freedesktop.Secret.Prompt") == 0 &&
           g_strcmp0(g_dbus_message_get_member(m), "Completed") == 0;
  };
  struct Case {
    const char* name;
    std::function<bool(GDBusMessage*)> trigger;
    const char* action;
    int prompts;  // answered
  };
  for (const Case& c : {Case{"desbloqueado por outro", empty_search, "desbloquear", 0},
                        Case{"bloqueado de novo", prompt_done, "bloquear", 2}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(restart_locked());
    for (int i = 0; i < c.prompts; ++i) gcr_mock_prompter_expect_password_ok(kPassword, nullptr);
    Result<DeviceIdentity, IdentityError> r = err(IdentityError{});
    {
      OtherProgramAt other(c.trigger, c.action);
      r = load(SecretServiceKeyStore::kAnswerBound);
      ASSERT_TRUE(other.ran()) << "o outro programa não agiu";
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->key.public_key(), key) << "a chave do dispositivo foi substituída";
    EXPECT_EQ(r->device_id, kKnownId);
    EXPECT_FALSE(gcr_mock_prompter_is_expecting());
  }
}

// An unlock prompt nobody has answered at the bound is left open, not dismissed: gnome-keyring
// aborts at a prompt of its own dismissed by a cancelled call, and the desktop loses its keyring
// daemon. Answered later, it unlocks the keyring, and the next try loads the key at once.
TEST_F(LockedKeyring, APromptUnansweredAtTheBoundStaysOpenAndTheKeyringDaemonRuns) {
  const PublicKey key = register_device();
  ASSERT_NO_FATAL_FAILURE(restart_locked());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const std::string daemon = secrets_owner(bus);
  // Answered only after the store has stopped waiting for it.
  gcr_mock_prompter_set_delay_msec(4000);
  gcr_mock_prompter_expect_password_ok(kPassword, nullptr);
  auto r = load(1500ms);
  ASSERT_FALSE(r) << "carregou antes de o prompt ser respondido";
  EXPECT_EQ(r.error().kind, IdentityError::Kind::VaultUnavailable) << r.error().text();
  gcr_mock_prompter_set_delay_msec(0);
  auto again = load(SecretServiceKeyStore::kAnswerBound);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->key.public_key(), key) << "a chave do dispositivo foi substituída";
  EXPECT_EQ(again->device_id, kKnownId);
  EXPECT_FALSE(gcr_mock_prompter_is_expecting());
  EXPECT_EQ(secrets_owner(bus), daemon) << "o gnome-keyring terminou";
  g_object_unref(bus);
}

// A store call still open at its bound may store its secret later: until it has ended, no other
// secret is stored (a second new key would end up beside or over the first).
TEST_F(LockedKeyring, NoSecretIsStoredWhileAStoreCallPastItsBoundIsOpen) {
  ASSERT_NO_FATAL_FAILURE(restart_locked());
  SecretServiceKeyStore keys(std::string(config::kAppId), "device-key-gravacao", "default", 1500ms);
  SignalWatch created("org.freedesktop.Secret.Collection", "ItemCreated");
  // Answered long after the store has stopped waiting, and after the second call below.
  gcr_mock_prompter_set_delay_msec(8000);
  gcr_mock_prompter_expect_password_ok(kPassword, nullptr);
  const std::vector<std::uint8_t> first(32, 0x11), second(32, 0x22);
  auto stored = keys.set(first);
  ASSERT_FALSE(stored) << "gravou antes de o prompt ser respondido";
  EXPECT_EQ(stored.error().kind, IdentityError::Kind::VaultUnavailable);
  auto refused = keys.set(second);
  ASSERT_FALSE(refused) << "uma segunda chave foi gravada com a primeira pendente";
  EXPECT_EQ(refused.error().kind, IdentityError::Kind::VaultUnavailable);
  ASSERT_TRUE(created.wait(60s)) << "a primeira gravação não terminou";
  gcr_mock_prompter_set_delay_msec(0);
  auto held = keys.get();
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_TRUE(held->has_value());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), (*held)->data()));
  EXPECT_FALSE(gcr_mock_prompter_is_expecting());
}

}  // namespace
}  // namespace ondix::identity
