/*
 * Checks the channels and the runtime by running real coroutines and threads against each other.
 * The usual path is for a test to build its own Runtime, hand a coroutine to run(), which blocks
 * the test's thread until the result arrives, and compare what came out. Tests that must see a
 * coroutine still waiting spawn it themselves and look at its future. Coroutines refer to objects
 * in the test body, so they must not run on past them.
 */
#include "core/base/channels.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <string>

#include "core/base/log.h"
#include "core/base/runtime.h"

namespace ondix::rt {
namespace {

using namespace std::chrono_literals;

// Runs `task` on the runtime and waits for its result, bounded.
template <class T>
T run(Runtime& rt, Task<T> task) {
  auto f = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  if (f.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    // There is no T to return, and the unfinished coroutine may still refer to locals of the test
    // that unwinding would destroy.
    std::abort();
  }
  return f.get();
}

TEST(Queue, DropsTheNewestWhenFull) {
  Runtime rt(2, 2);
  Queue<int> q(rt.executor(), 2);
  auto& log = log::get("ondix_core::teste");
  EXPECT_TRUE(push_or_warn(q, 1, log, "fila cheia; mensagem descartada"));
  EXPECT_TRUE(push_or_warn(q, 2, log, "fila cheia; mensagem descartada"));
  EXPECT_FALSE(push_or_warn(q, 3, log, "fila cheia; mensagem descartada"));
  // The coroutine reaches its captures through the closure object, a temporary that lives until
  // this statement ends; run() blocks until the coroutine is done, so the closure lasts long
  // enough.
  auto got = run(rt, [&]() -> Task<std::vector<int>> {
    std::vector<int> out;
    out.push_back(*co_await receive(q));
    out.push_back(*co_await receive(q));
    q.close();
    auto end = co_await receive(q);
    out.push_back(end ? *end : -1);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, -1}));
}

TEST(Queue, ManyProducersLoseNothingWithinCapacity) {
  Runtime rt(4, 2);
  constexpr int kProducers = 8, kEach = 500;
  // Room for all 8 * 500 = 4000 values, so no push may be refused even if nothing is received
  // until the producers have ended.
  Queue<int> q(rt.executor(), kProducers * kEach);
  auto& log = log::get("ondix_core::teste");
  std::vector<std::thread> producers;
  std::atomic<int> refused{0};
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        if (!push_or_warn(q, p * kEach + i, log, "cheia")) ++refused;
    });
  for (auto& t : producers) t.join();
  EXPECT_EQ(refused.load(), 0);
  auto sum = run(rt, [&]() -> Task<long> {
    long s = 0;
    // Takes exactly as many values as were pushed, since the queue is not closed; a lost one would
    // leave this waiting until run() gives up. The producers push 0 to 3999 once each, so the sum
    // is 4000 * 3999 / 2 = 7998000.
    for (int i = 0; i < kProducers * kEach; ++i) s += *co_await receive(q);
    co_return s;
  }());
  const long n = kProducers * kEach;
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(OneShot, DeliversOneReplyOrReportsTheSenderGone) {
  Runtime rt(2, 2);
  {
    auto [tx, rx] = make_oneshot<std::string>(rt.executor());
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("aceito")); });
    EXPECT_EQ(run(rt, rx.receive()), std::optional<std::string>("aceito"));
    t.join();
  }
  {
    auto [tx, rx] = make_oneshot<int>(rt.executor());
    { auto dropped = std::move(tx); }
    // The sender died at the end of the inner block without sending, which must end the wait with
    // an empty optional.
    EXPECT_EQ(run(rt, rx.receive()), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<int>(rt.executor());
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx, rx] = make_oneshot<int>(rt.executor());
    EXPECT_TRUE(tx.send(7));
    EXPECT_FALSE(tx.send(8));
    EXPECT_EQ(rx.try_receive(), std::optional<int>(7));
  }
}

TEST(OneShot, SenderAndReceiverEndingOnDifferentThreads) {
  Runtime rt(4, 2);
  // Repeated because the outcome depends on timing: even rounds receive the value, odd rounds
  // destroy the receiver at about the time of the send.
  for (int i = 0; i < 2000; ++i) {
    auto [tx, rx] = make_oneshot<std::string>(rt.executor());
    std::thread sender(
        [tx = std::move(tx), i]() mutable { tx.send(std::string(64, 'a' + i % 26)); });
    if (i % 2 == 0) {
      auto got = run(rt, rx.receive());
      ASSERT_TRUE(got.has_value());
    } else {
      auto gone = std::move(rx);  // the receiver goes away while the sender may be sending
    }
    sender.join();
  }
}

TEST(Notify, StoresOnePermit) {
  Runtime rt(2, 2);
  Notify n(rt.executor());
  n.notify_one();
  n.notify_one();  // still one permit
  std::atomic<int> woken{0};
  // co_spawn is given the lambda itself, not its result, and keeps it for as long as the coroutine
  // runs, so the captures stay reachable after this statement.
  auto first = asio::co_spawn(
      rt.executor(),
      [&]() -> Task<void> {
        co_await n.notified();
        ++woken;
        co_await n.notified();  // waits for the next notification
        ++woken;
      },
      asio::use_future);
  // The stored permit lets the first wait through at once; a second stored permit would finish the
  // coroutine here and bring woken to 2.
  EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(woken.load(), 1);
  n.notify_one();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(woken.load(), 2);
}

TEST(Broadcast, EverySubscriberGetsEveryValueAndLearnsWhatItMissed) {
  Runtime rt(2, 2);
  Broadcast<int> b(rt.executor(), 2);
  auto r1 = b.subscribe();
  auto r2 = b.subscribe();
  EXPECT_EQ(b.send(1), 2u);
  EXPECT_EQ(b.send(2), 2u);
  EXPECT_EQ(b.send(3), 0u);  // both buffers full
  auto a = run(rt, r1.recv());
  EXPECT_EQ(a.value, std::optional<int>(1));
  // The value 3 was dropped while 1 and 2 were buffered, and the loss is reported with the next
  // value read, not at the place of the gap.
  EXPECT_EQ(a.missed, 1u);
  EXPECT_EQ(run(rt, r2.recv()).value, std::optional<int>(1));
  { auto gone = std::move(r2); }
  EXPECT_EQ(run(rt, r1.recv()).value, std::optional<int>(2));
  EXPECT_EQ(b.send(4), 1u);  // the dropped subscriber no longer counts
  b.close();
  EXPECT_EQ(run(rt, r1.recv()).value, std::optional<int>(4));
  EXPECT_EQ(run(rt, r1.recv()).value, std::nullopt);
}

TEST(Watch, ReceiversSeeTheNewestValue) {
  Runtime rt(4, 2);
  Watch<std::string> w(rt.executor(), "desconectado");
  auto r = w.subscribe();
  EXPECT_EQ(r.borrow_and_mark(), "desconectado");
  w.send("conectando");
  w.send("online");  // only the newest is seen
  EXPECT_EQ(run(rt, r.changed()), std::optional<std::string>("online"));

  auto waiting = asio::co_spawn(rt.executor(), r.changed(), asio::use_future);
  // The changed() above already consumed "online", so with no newer value this one has to wait.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  std::thread t([&] { w.send("offline"); });
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::optional<std::string>("offline"));
  t.join();
  w.close();
  EXPECT_EQ(run(rt, r.changed()), std::nullopt);
  EXPECT_EQ(w.borrow(), "offline");
}

TEST(RunBlocking, ResumesOnTheCallersExecutorWithTheResultOrTheError) {
  Runtime rt(2, 2);
  auto ids = run(rt, [&]() -> Task<std::pair<bool, bool>> {
    // running_in_this_thread tells whether the current thread is running the context, so it must
    // be false inside a job on the pool and true again once the coroutine has resumed.
    const bool job_on_runtime = co_await run_blocking(
        rt.blocking_pool(), [&] { return rt.context().get_executor().running_in_this_thread(); });
    const bool back_on_runtime = rt.context().get_executor().running_in_this_thread();
    co_return std::pair{job_on_runtime, back_on_runtime};
  }());
  EXPECT_FALSE(ids.first);
  EXPECT_TRUE(ids.second);

  // An exception from the job is carried across the threads and thrown again at the co_await.
  auto error = run(rt, [&]() -> Task<std::string> {
    try {
      co_await run_blocking(rt.blocking_pool(),
                            []() -> int { throw std::runtime_error("falhou"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(error, "falhou");

  run(rt, [&]() -> Task<void> { co_await run_blocking(rt.blocking_pool(), [] {}); }());
}

TEST(RunBlocking, ManyConcurrentJobs) {
  Runtime rt(4, 4);
  std::atomic<int> done{0};
  std::vector<std::future<void>> all;
  for (int i = 0; i < 200; ++i)
    all.push_back(asio::co_spawn(
        rt.executor(),
        [&, i]() -> Task<void> {
          const int v = co_await run_blocking(rt.blocking_pool(), [i] { return i * 2; });
          if (v == i * 2) ++done;
        },
        asio::use_future));
  for (auto& f : all) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(done.load(), 200);
}

TEST(Watch, ManyWritersAndReadersEndOnTheLastValue) {
  Runtime rt(4, 2);
  Watch<int> w(rt.executor(), 0);
  constexpr int kReaders = 6, kWriters = 4, kEach = 300;
  std::vector<std::future<int>> readers;
  for (int r = 0; r < kReaders; ++r) {
    auto rx = w.subscribe();
    readers.push_back(asio::co_spawn(
        rt.executor(),
        [rx = std::move(rx)]() mutable -> Task<int> {
          // Intermediate values may be skipped, so only the last one is kept; changed() gives an
          // empty optional after the close, which ends the loop.
          int last = -1;
          while (auto v = co_await rx.changed()) last = *v;
          co_return last;
        },
        asio::use_future));
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t)
    writers.emplace_back([&] {
      for (int i = 1; i <= kEach; ++i) w.send(i);
    });
  for (auto& t : writers) t.join();
  // Sent after the writers have joined, so -7 is surely the last value; the close right after must
  // not hide it from readers that have not seen it yet.
  w.send(-7);
  w.close();
  for (auto& f : readers) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), -7);
  }
}

TEST(Broadcast, ConcurrentSendersReachEverySubscriber) {
  Runtime rt(4, 2);
  constexpr int kSenders = 4, kEach = 250;
  // One more than the 4 * 250 = 1000 values sent, so no reader can miss one however late it runs.
  Broadcast<int> b(rt.executor(), kSenders * kEach + 1);
  std::vector<std::future<long>> readers;
  for (int r = 0; r < 3; ++r) {
    auto rx = b.subscribe();
    readers.push_back(asio::co_spawn(
        rt.executor(),
        [rx = std::move(rx)]() mutable -> Task<long> {
          long sum = 0;
          for (;;) {
            auto got = co_await rx.recv();
            if (!got.value) co_return sum;
            sum += *got.value;
          }
        },
        asio::use_future));
  }
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t)
    senders.emplace_back([&] {
      for (int i = 1; i <= kEach; ++i) b.send(i);
    });
  for (auto& t : senders) t.join();
  b.close();
  for (auto& f : readers) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    // Each sender contributes 1 + ... + 250 = 31375, so every reader ends on 4 * 31375 = 125500.
    EXPECT_EQ(f.get(), long{kSenders} * kEach * (kEach + 1) / 2);
  }
}

TEST(RunBlocking, ConsumesANamedJobThatOwnsMemory) {
  Runtime rt(2, 2);
  std::vector<int> data(1000, 3);
  auto sum = run(rt, [&]() -> Task<long> {
    auto job = [v = data]() {
      long s = 0;
      for (int x : v) s += x;
      return s;
    };
    co_return co_await run_blocking(rt.blocking_pool(), job);
  }());
  EXPECT_EQ(sum, 3000);
}

}  // namespace
}  // namespace ondix::rt

namespace ondix::rt {
namespace {

using namespace std::chrono_literals;

// A job stuck in a blocking call (a credential store waiting for a prompt no one sees) must not
// hold the runtime's end; the job may still finish afterwards without harm.
TEST(Runtime, JoinDoesNotWaitForAStuckBlockingJob) {
  // Declared outside the runtime's block because the job outlives the runtime; the job also holds
  // its own shares of released and finished.
  std::promise<void> started, release;
  auto released = release.get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  auto job_done = finished->get_future();
  {
    Runtime rt(1, 1);
    asio::co_spawn(
        rt.executor(),
        [&, released, finished]() -> Task<void> {
          auto job = [&started, released, finished] {
            started.set_value();
            released.wait_for(30s);
            finished->set_value();
          };
          co_await run_blocking(rt.blocking_pool(), job);
        },
        asio::detached);
    started.get_future().wait();
    rt.stop();
    auto joined = std::async(std::launch::async, [&] { return rt.join(100ms); });
    ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(joined.get());
    // The runtime is still usable as an object after giving up on its pool.
    rt.stop();
    EXPECT_TRUE(rt.join(100ms));
  }
  // The runtime is destroyed by now; the job wakes up only here and must still be able to finish.
  release.set_value();
  ASSERT_EQ(job_done.wait_for(10s), std::future_status::ready);
}

TEST(Runtime, JoinWaitsForBlockingJobsThatEndInTime) {
  std::atomic<bool> ran{false};
  Runtime rt(1, 1);
  std::promise<void> started;
  asio::post(rt.blocking_pool(), [&] {
    started.set_value();
    ran = true;
  });
  // Waits only for the start, so ran may still be unset when stop() is called; join() has to wait
  // for the rest of the job.
  started.get_future().wait();
  rt.stop();
  EXPECT_TRUE(rt.join());
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace ondix::rt
