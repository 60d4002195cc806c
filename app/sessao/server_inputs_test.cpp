/*
 * Checks how `next` orders and filters what reaches a queue of two entries: stored retries and
 * timers must get through when it is full, and entries of another generation must be dropped. The
 * fixture runs the coroutines on a real runtime and blocks the test thread on their futures; the
 * tests compare kind and generation.
 */
#include "app/sessao/server_inputs.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <vector>

namespace ondix::app::sessao {
namespace {

using namespace std::chrono_literals;
using InputKind = ServerInput::Kind;

struct Taken {
  InputKind kind;
  std::uint64_t generation;
  bool operator==(const Taken&) const = default;
};

class ServerInputsTest : public ::testing::Test {
 protected:
  ~ServerInputsTest() override {
    // Stopped and joined before the members go: `inputs` is destroyed ahead of `runtime`, and a
    // worker must not still be using its queue.
    runtime.stop();
    runtime.join();
  }
  template <class T>
  T run(rt::Task<T> task) {
    auto f = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
  ServerInput event(std::uint64_t generation) {
    ServerInput in;
    in.kind = InputKind::Event;
    in.generation = generation;
    in.event = signaling::SignalingEvent{signaling::SignalingStatus{}};
    return in;
  }
  std::vector<Taken> take(std::uint64_t generation, int n) {
    std::vector<Taken> out;
    for (int i = 0; i < n; ++i) {
      auto in = run(inputs.next(generation));
      out.push_back({in.kind, in.generation});
    }
    return out;
  }

  rt::Runtime runtime{1, 1};
  ServerInputs inputs{runtime.executor(), 2};
};

TEST_F(ServerInputsTest, RetriesAndTimersSurviveAFullQueue) {
  ASSERT_TRUE(run(inputs.push_event(event(1))));
  ASSERT_TRUE(run(inputs.push_event(event(1))));
  // The queue is full: neither wake-up finds room.
  inputs.retry();
  inputs.retry();
  inputs.timer_fired(1);
  EXPECT_EQ(take(1, 4), (std::vector<Taken>{{InputKind::Retry, 0},
                                            {InputKind::Timer, 1},
                                            {InputKind::Event, 1},
                                            {InputKind::Event, 1}}));
  // Two retries before the task looked count as one; a later one is taken again.
  inputs.retry();
  ASSERT_TRUE(run(inputs.push_event(event(1))));
  // This retry found room, so its wake-up lies ahead of the event. The flag yields the Retry; the
  // second `next` skips the wake-up and returns the event.
  EXPECT_EQ(take(1, 2), (std::vector<Taken>{{InputKind::Retry, 0}, {InputKind::Event, 1}}));
}

TEST_F(ServerInputsTest, StaleTimersAndEventsAreDropped) {
  ASSERT_TRUE(run(inputs.push_event(event(1))));
  ASSERT_TRUE(run(inputs.push_event(event(2))));
  inputs.timer_fired(1);  // an older wait's timer
  EXPECT_EQ(take(2, 1), (std::vector<Taken>{{InputKind::Event, 2}}));
  // A timer that ends while the task waits wakes it.
  auto waiting = boost::asio::co_spawn(runtime.executor(), inputs.next(3), boost::asio::use_future);
  // Either order works: if `next(3)` has not started it finds the flag at its first look,
  // otherwise the wake-up entry makes it look again.
  inputs.timer_fired(3);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  const auto in = waiting.get();
  EXPECT_EQ((Taken{in.kind, in.generation}), (Taken{InputKind::Timer, 3}));
}

}  // namespace
}  // namespace ondix::app::sessao
