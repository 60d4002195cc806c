// What the signaling integration tests share: a runtime, blocking waits with bounds,
// registered identities, and an event recorder for a signaling client.
#pragma once

#include "core/base/runtime.h"
#include "core/identity/identity.h"
#include "core/signaling/client.h"
#include "core/signaling/registration.h"
#include "tests/double/service_double.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace ondix::signaling::testing {

using namespace std::chrono_literals;
using ondix::testing::ServiceDouble;

inline constexpr auto kBound = 10s;  // upper bound of every wait on an event

class MemoryRecords : public identity::DeviceRecordStore {
 public:
  std::optional<identity::DeviceRecord> record;
  bool fail_save = false;
  Result<std::optional<identity::DeviceRecord>, identity::IdentityError> load() override {
    return record;
  }
  Result<void, identity::IdentityError> save(const identity::DeviceRecord& r) override {
    if (fail_save)
      return err(identity::IdentityError{identity::IdentityError::Kind::RecordIo, "disco cheio",
                                         "dispositivo.json", 0});
    record = r;
    return {};
  }
};

// Runs a coroutine on the runtime and waits for its result.
template <class T>
T run_on(boost::asio::any_io_executor ex, boost::asio::awaitable<T> task) {
  // use_future needs a default-constructible result: carry it in an optional.
  auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(t));
  };
  auto fut = boost::asio::co_spawn(ex, wrapped(std::move(task)), boost::asio::use_future);
  if (fut.wait_for(kBound) != std::future_status::ready)
    throw std::runtime_error("tempo de teste esgotado");
  return std::move(*fut.get());
}
inline void run_on(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) {
  auto fut = boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future);
  if (fut.wait_for(kBound) != std::future_status::ready)
    throw std::runtime_error("tempo de teste esgotado");
  fut.get();
}
template <class T>
T run(rt::Runtime& runtime, boost::asio::awaitable<T> task) {
  return run_on(runtime.executor(), std::move(task));
}
inline void run(rt::Runtime& runtime, boost::asio::awaitable<void> task) {
  run_on(runtime.executor(), std::move(task));
}

inline identity::DeviceIdentity fresh_identity(std::string name = "Teste") {
  auto key = identity::generate_device_key();
  return identity::DeviceIdentity{std::nullopt, std::move(name), std::move(*key)};
}

// A new key registered with the double.
inline std::shared_ptr<identity::DeviceIdentity> registered_identity(rt::Runtime& runtime,
                                                                     ServiceDouble& service,
                                                                     std::string name = "Teste") {
  auto id = std::make_shared<identity::DeviceIdentity>(fresh_identity(std::move(name)));
  MemoryRecords records;
  auto client = build_api_http_client(*parse_server_url(service.base_url()));
  auto r = run(runtime, register_device(*client, *id, records, "0.2.11"));
  if (!r) throw std::runtime_error(r.error().text());
  return id;
}

inline SignalingConfig quick_config(const ServiceDouble& service) {
  SignalingConfig c;
  c.server_url = *parse_server_url(service.base_url());
  c.ping_interval = 5s;
  c.idle_timeout = 20s;
  c.connect_timeout = 5s;
  c.auth_timeout = 5s;
  c.backoff_base = 20ms;
  c.backoff_max = 100ms;
  c.close_bound = 500ms;
  return c;
}

// Collects every event of one client on a runtime task; tests wait for the next with a bound.
class Recorder {
 public:
  Recorder(rt::Runtime& runtime, std::unique_ptr<SignalingEvents> events)
      : state_(std::make_shared<State>()) {
    boost::asio::co_spawn(
        runtime.executor(),
        [](std::shared_ptr<State> s,
           std::unique_ptr<SignalingEvents> ev) -> boost::asio::awaitable<void> {
          for (;;) {
            auto e = co_await ev->next();
            std::lock_guard lock(s->mutex);
            if (!e) {
              s->ended = true;
              s->cv.notify_all();
              co_return;
            }
            s->queue.push_back(std::move(*e));
            s->cv.notify_all();
          }
        }(state_, std::move(events)),
        boost::asio::detached);
  }

  // The next event, or nullopt when none came within the bound (or the queue ended).
  std::optional<SignalingEvent> next(
      std::chrono::milliseconds bound =
          std::chrono::duration_cast<std::chrono::milliseconds>(kBound)) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, bound, [&] { return !state_->queue.empty() || state_->ended; });
    if (state_->queue.empty()) return std::nullopt;
    auto e = std::move(state_->queue.front());
    state_->queue.pop_front();
    return e;
  }
  // Skips events until a status of `kind` (returned), failing on timeout.
  std::optional<SignalingStatus> until_status(SignalingStatus::Kind kind) {
    while (auto e = next()) {
      if (auto* s = std::get_if<SignalingStatus>(&*e); s && s->kind == kind) return *s;
    }
    ADD_FAILURE() << "estado esperado não chegou";
    return std::nullopt;
  }
  // The next server message of type T, skipping statuses; fails on anything else.
  template <class T>
  std::optional<T> until_message() {
    while (auto e = next()) {
      if (auto* m = std::get_if<ServerMessage>(&*e)) {
        if (auto* t = std::get_if<T>(m)) return *t;
        ADD_FAILURE() << "mensagem inesperada: " << tag_of(*m);
        return std::nullopt;
      }
    }
    ADD_FAILURE() << "mensagem esperada não chegou";
    return std::nullopt;
  }
  bool ended() {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, kBound, [&] { return state_->ended; });
  }
  // Every event that has arrived so far, without waiting.
  std::vector<SignalingEvent> drain() {
    std::lock_guard lock(state_->mutex);
    std::vector<SignalingEvent> out(std::make_move_iterator(state_->queue.begin()),
                                    std::make_move_iterator(state_->queue.end()));
    state_->queue.clear();
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<SignalingEvent> queue;
    bool ended = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ondix::signaling::testing
