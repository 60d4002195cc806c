// The command table and the invoke handler.
//
// Each subsystem registers its commands (`add_sync` / `add_async`) before the first window loads;
// `dispatch_command` then serves every call of every window until exit. Sync bodies run on the
// delivering thread (the shell's event loop) and must stay short; async bodies run as tasks on the
// asynchronous runtime, concurrently and in no particular order. Each call's resolver is
// answered exactly once by the dispatcher, from the body's outcome.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/comandos/argumentos.h"
#include "app/comandos/resultado.h"

namespace ondix::app {

class CommandRegistry {
 public:
  using SyncBody = std::function<Outcome(Call&)>;
  using AsyncBody = std::function<boost::asio::awaitable<Outcome>(Call)>;

  // False (and nothing changes) when the name is already registered.
  bool add_sync(std::string name, SyncBody body);
  bool add_async(std::string name, AsyncBody body);

  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const { return entries_.size(); }

  struct Entry {
    SyncBody sync;
    AsyncBody async;
  };
  // Exact, case-sensitive lookup of the whole name; allocates nothing.
  const Entry* find(std::string_view name) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

// The invoke handler. Returns false when the name is not in the table (the call is left to the
// shell, which rejects it naming the command); otherwise the call is answered by its body: in
// place for a sync command, from a task on `runtime` for an async one.
bool dispatch_command(const CommandRegistry& registry, std::shared_ptr<shell::StateRegistry> states,
                      boost::asio::any_io_executor runtime, shell::IpcCall& call);

}  // namespace ondix::app
