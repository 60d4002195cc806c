// Test helper: runs one account coroutine on a runtime and waits for it, with a bound.
#pragma once

#include "core/base/runtime.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>

namespace ondix::conta::testing {

// Results have no empty state, which a future needs: the task's result travels in an optional.
template <class T>
rt::Task<std::optional<T>> optional_of(rt::Task<T> task) {
  co_return co_await std::move(task);
}

template <class T>
T run_task(rt::Runtime& runtime, rt::Task<T> task) {
  auto f = boost::asio::co_spawn(runtime.executor(), optional_of(std::move(task)),
                                 boost::asio::use_future);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return std::move(*f.get());
}

}  // namespace ondix::conta::testing
