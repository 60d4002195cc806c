// Two in-process applications (session core, server task, real signaling client) talking
// through the loopback service double. The host session and the web views are played by the
// test: the host session is a fake that sends its offer and candidates and records the signals
// it receives; the controller's web view is the test calling the commands.
#pragma once

#include "app/sessao/commands.h"
#include "app/sessao/fakes.h"
#include "app/sessao/server_task.h"
#include "core/base/base64.h"
#include "core/base/runtime.h"
#include "tests/double/service_double.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <deque>

namespace ondix::app::sessao::testing {

using namespace std::chrono_literals;
inline constexpr auto kBound = 10s;

template <class T>
T run(rt::Runtime& r, rt::Task<T> task) {
  auto wrapped = [](rt::Task<T> t) -> rt::Task<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(t));
  };
  auto fut = boost::asio::co_spawn(r.executor(), wrapped(std::move(task)), boost::asio::use_future);
  if (fut.wait_for(kBound) != std::future_status::ready) throw std::runtime_error("tempo esgotado");
  return std::move(*fut.get());
}
inline void run(rt::Runtime& r, rt::Task<void> task) {
  auto fut = boost::asio::co_spawn(r.executor(), std::move(task), boost::asio::use_future);
  if (fut.wait_for(kBound) != std::future_status::ready) throw std::runtime_error("tempo esgotado");
  fut.get();
}

// An SDP whose DTLS fingerprint is 32 bytes of `b`.
inline std::string sdp_with_fingerprint(std::uint8_t b) {
  std::string fp;
  for (int i = 0; i < 32; ++i) fp += fmt::format("{}{:02X}", i ? ":" : "", b);
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\na=fingerprint:sha-256 " + fp + "\r\n";
}

// The identity store of one application: the same registered key on every load.
class TestBackend final : public ServerBackend {
 public:
  TestBackend(rt::Runtime& r, std::string url, identity::DeviceId id, std::string name);
  std::optional<std::string> check_server_url() override { return std::nullopt; }
  rt::Task<std::variant<identity::DeviceIdentity, std::string>> load_identity(bool) override {
    auto key = identity::SigningKey::from_seed(seed_);
    co_return identity::DeviceIdentity{id_, name_, std::move(*key)};
  }
  rt::Task<std::optional<RegistrationFailure>> register_device(identity::DeviceIdentity&) override {
    co_return RegistrationFailure{};
  }
  rt::Task<std::optional<RegistrationFailure>> reregister_device(
      identity::DeviceIdentity&) override {
    co_return RegistrationFailure{};
  }
  std::variant<SignalingSession, std::string> spawn_signaling(
      std::shared_ptr<const identity::DeviceIdentity> id) override;

  std::vector<std::uint8_t> seed_;
  std::string public_b64;

 private:
  rt::Runtime& runtime_;
  std::string url_;
  identity::DeviceId id_;
  std::string name_;
};

// A host session's queue as seen by the fake host: everything that reached it, in order.
class HostQueue final : public HostSignalSink {
 public:
  bool send(HostSignal s) override {
    {
      std::lock_guard lock(m_);
      if (closed_) return false;
      signals_.push_back(std::move(s));
      if (signals_.back().kind == HostSignal::Kind::Stop) closed_ = true;
    }
    cv_.notify_all();
    return true;
  }
  bool wait_kind(HostSignal::Kind k, std::size_t n = 1) {
    return fake::wait_until(m_, cv_, [&] {
      std::size_t c = 0;
      for (const auto& s : signals_) c += s.kind == k;
      return c >= n;
    });
  }
  std::vector<HostSignal> all() {
    std::lock_guard lock(m_);
    return signals_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<HostSignal> signals_;
  bool closed_ = false;
};

// The host session of the controlled application: publishes its queue, sends its offer, one
// candidate and the end of gathering.
class FakeHostSessions final : public HostSessions {
 public:
  void start(std::shared_ptr<AppState> app, SessionReady ready) override;
  std::shared_ptr<HostQueue> queue = std::make_shared<HostQueue>();
  std::atomic<int> started{0};
};

struct App {
  identity::DeviceId id;
  std::shared_ptr<fake::RecordingUiShell> ui = std::make_shared<fake::RecordingUiShell>();
  std::shared_ptr<fake::ManualClock> clock;
  std::shared_ptr<FakeHostSessions> hosts = std::make_shared<FakeHostSessions>();
  std::shared_ptr<fake::RecordingFiles> files = std::make_shared<fake::RecordingFiles>();
  std::shared_ptr<fake::RecordingRecents> recents = std::make_shared<fake::RecordingRecents>();
  // The recent-connections list the application uses instead of `recents`, when a fixture sets
  // it before SetUp.
  std::shared_ptr<RecentConnections> recents_used;
  std::shared_ptr<AppState> state;
  std::shared_ptr<TestBackend> backend;
};

class TwoApps : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void start_app(App& app, identity::DeviceId id, std::string name);
  // Calls a, waits for b's request; returns its session ID.
  SessionId place_call(App& a, App& b);
  // Runs the controller's web view and the host's authentication until both sides started.
  void connect_and_authenticate(const SessionId& sid);

  ondix::testing::ServiceDouble service{[] {
    ondix::testing::ServiceDouble::Options o;
    o.request_timeout = 60s;
    return o;
  }()};
  rt::Runtime runtime{2, 1};
  App ctl;   // the controller
  App host;  // the controlled side
  // The controlled side's host-session hook instead of the fake, when a fixture sets it before
  // SetUp.
  std::shared_ptr<HostSessions> host_sessions;
};

}  // namespace ondix::app::sessao::testing
