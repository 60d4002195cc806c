// A private session bus for a test (a dbus-daemon of its own that starts no service on demand),
// and a helper process on it that says "ready" once it serves.
//
//   ondix::testing::PrivateBus bus;                       // ended by destruction
//   ondix::testing::ReadyProcess portal({"python3", script, "--address", bus.address()});
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ondix::testing {

class PrivateBus {
 public:
  static constexpr std::chrono::seconds kBound{20};
  // Starts the daemon and reads its address. Throws std::runtime_error on failure.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Ends the daemon now (its clients see the bus go away).
  void stop();
  const std::string& address() const { return address_; }

 private:
  int pid_ = -1;
  std::string address_;
};

// A process whose first line on standard output is "ready" once it can be used. Destruction
// ends it (SIGTERM, then SIGKILL after a bound) and reaps it.
class ReadyProcess {
 public:
  static constexpr std::chrono::seconds kBound{20};
  // Throws std::runtime_error when it cannot start or says anything else first.
  explicit ReadyProcess(const std::vector<std::string>& argv);
  ~ReadyProcess();
  ReadyProcess(const ReadyProcess&) = delete;
  ReadyProcess& operator=(const ReadyProcess&) = delete;

 private:
  int pid_ = -1;
};

}  // namespace ondix::testing
