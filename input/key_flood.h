// For tests: a controller that presses and releases one key as fast as it can post the commands,
// on a thread of its own, until it is told to end its session (it then lets go of the handle).
#pragma once

#include "input/input_thread.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace ondix::input {

class KeyFlood {
 public:
  explicit KeyFlood(InputHandle handle, std::uint16_t key = 0x04)
      : thread_([this, key, handle = std::move(handle)]() mutable {
          long n = 0;
          for (; !stop_.load(); ++n) {
            send_input_command(handle, cmd::Key{key, true});
            send_input_command(handle, cmd::Key{key, false});
          }
          { auto ending = std::move(handle); }  // the session ends
          ended_.set_value(n);
        }) {}
  KeyFlood(const KeyFlood&) = delete;
  KeyFlood& operator=(const KeyFlood&) = delete;
  ~KeyFlood() {
    stop_.store(true);
    thread_.join();
  }

  // Ends the session; false when the controller's thread did not get there within `bound`.
  bool end(std::chrono::milliseconds bound) {
    stop_.store(true);
    return presses_.wait_for(bound) == std::future_status::ready;
  }
  // How many presses were posted, once the session has ended.
  long presses() { return presses_.get(); }

 private:
  std::atomic<bool> stop_{false};
  std::promise<long> ended_;
  std::shared_future<long> presses_ = ended_.get_future().share();
  std::thread thread_;
};

}  // namespace ondix::input
