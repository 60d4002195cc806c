// The Secret Service backend against a service that takes every call and never answers (run on
// a private session bus of its own, where this test owns the service's name).
#include "core/identity/identity.h"
#include "core/identity/key_store.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace ondix::identity {
namespace {

using namespace std::chrono_literals;

// Stands in for the service by owning its bus name on a connection whose filter discards method
// calls, so callers run into their own timeout instead of getting an error reply. A setup failure
// ends up in `error_`, which the test must find empty before it goes on.
class SilentSecretService {
 public:
  SilentSecretService() {
    GError* e = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (address == nullptr) {
      error_ = e ? e->message : "sem barramento";
      g_clear_error(&e);
      return;
    }
    // A connection of its own, since the one `g_bus_get_sync` returns is shared across the
    // process: the filter and the close in the destructor must not touch other users of the bus.
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    g_free(address);
    if (conn_ == nullptr) {
      error_ = e ? e->message : "sem conexão";
      g_clear_error(&e);
      return;
    }
    // Installed before the name is requested, so no call sent to the name can arrive unfiltered.
    g_dbus_connection_add_filter(conn_, &swallow_calls, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (r == nullptr) {
      error_ = e ? e->message : "RequestName falhou";
      g_clear_error(&e);
      return;
    }
    guint32 answer = 0;
    g_variant_get(r, "(u)", &answer);
    g_variant_unref(r);
    // 1 means this connection now owns the name; with queueing refused, a name already held gives
    // 3 and sets the error.
    if (answer != 1) error_ = "o nome já tem dono";
  }
  ~SilentSecretService() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  const std::string& error() const { return error_; }

 private:
  // Every call made to this connection is dropped unanswered.
  static GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                     gpointer) {
    // Replies and signals pass, or the answer to `RequestName` would be lost too. The filter owns
    // the message, so dropping it means releasing it and returning null; passed on, an unhandled
    // call would get an error reply from GDBus.
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* conn_ = nullptr;
  std::string error_;
};

TEST(SilentSecretService, NoAnswerInTimeIsAnUnavailableStoreNeverNoEntry) {
  SilentSecretService service;
  ASSERT_EQ(service.error(), "");
  EXPECT_FALSE(SecretServiceKeyStore::service_absent());
  SecretServiceKeyStore store("com.ondix.viewer.teste", "device-key", "session", 300ms);

  auto got = std::async(std::launch::async, [&] { return store.get(); });
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  auto read = got.get();
  // A success holding no value would mean "no entry", on which a caller makes a new key.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, IdentityError::Kind::VaultUnavailable);
  // The text carries the bound given to the constructor, 300 ms; change both together.
  EXPECT_EQ(read.error().detail, "sem resposta do Secret Service em 300 ms");

  const std::vector<std::uint8_t> seed(32, 9);
  auto stored = std::async(std::launch::async, [&] { return store.set(seed); });
  ASSERT_EQ(stored.wait_for(20s), std::future_status::ready);
  auto written = stored.get();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, IdentityError::Kind::VaultUnavailable);
}

}  // namespace
}  // namespace ondix::identity
