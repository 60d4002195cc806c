// The account token on a real Secret Service: gnome-keyring on a private session bus (see
// core/identity/run_with_keyring.sh), in its in-memory "session" collection.
#include "core/conta/conta_test_util.h"
#include "core/conta/token_store.h"

#include "core/identity/config.h"
#include "core/identity/key_store.h"

#include <gtest/gtest.h>

namespace ondix::conta {
namespace {

struct Client {
  Client(rt::Runtime& runtime, const std::optional<std::string>& profile) {
    auto base = signaling::parse_server_url("http://127.0.0.1:9/");
    store = std::make_shared<identity::SecretServiceKeyStore>(
        std::string(config::kAppId), account_token_user(profile), "session");
    client = *account_http_client(*base, store, runtime.blocking_pool());
  }
  std::shared_ptr<identity::SecretServiceKeyStore> store;
  std::shared_ptr<AccountClient> client;
};

TEST(AccountTokenKeyring, SessionsSurviveAndProfilesStayApart) {
  ASSERT_FALSE(identity::SecretServiceKeyStore::service_absent());
  rt::Runtime runtime(1, 1);
  const auto run = [&](auto task) { return testing::run_task(runtime, std::move(task)); };

  Client plain(runtime, std::nullopt);
  ASSERT_TRUE(run(store_account_token(*plain.client, SecretString("tok-a"), 60)).ok());

  // A new run of the program finds the session in the store.
  Client restarted(runtime, std::nullopt);
  EXPECT_FALSE(has_account_session(*restarted.client));
  auto loaded = run(load_account_token(*restarted.client));
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_TRUE(*loaded);
  EXPECT_EQ(session_token(*restarted.client)->view(), "tok-a");

  // A profile has its own entry: it neither reads nor deletes the plain program's.
  Client profile(runtime, "perfil2");
  EXPECT_FALSE(*run(load_account_token(*profile.client)));
  ASSERT_TRUE(run(store_account_token(*profile.client, SecretString("tok-b"), 60)).ok());
  ASSERT_TRUE(run(clear_account_token(*profile.client)).ok());
  EXPECT_FALSE(profile.store->get()->has_value());
  ASSERT_TRUE(plain.store->get()->has_value());

  // Replacing the token replaces the entry; clearing leaves nothing, and clearing again is fine.
  ASSERT_TRUE(run(store_account_token(*plain.client, SecretString("tok-c"), 60)).ok());
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>((*plain.store->get())->data()), 5),
            "tok-c");
  ASSERT_TRUE(run(clear_account_token(*restarted.client)).ok());
  EXPECT_FALSE(plain.store->get()->has_value());
  EXPECT_TRUE(run(clear_account_token(*restarted.client)).ok());
  EXPECT_FALSE(*run(load_account_token(*plain.client)));
  EXPECT_FALSE(has_account_session(*plain.client));
}

}  // namespace
}  // namespace ondix::conta
