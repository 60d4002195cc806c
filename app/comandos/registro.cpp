/*
 * Keeps the command table and turns a call into one answer: find the name, wrap the call, run the
 * body, hand its outcome to the resolver. A sync body is answered before the dispatcher returns,
 * an async one from its own task. On both paths an exception derived from `std::exception` becomes
 * a text rejection.
 */
#include "app/comandos/registro.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>

#include "core/base/log.h"

namespace ondix::app {
namespace {

spdlog::logger& applog() { return log::get("ondix_viewer::app"); }

void answer(shell::Resolver& r, Outcome&& o) {
  switch (o.kind) {
    case Outcome::Kind::value:
      r.resolve(std::move(o.value));
      break;
    case Outcome::Kind::json_text:
      r.resolve_json_text(std::move(o.bytes));
      break;
    case Outcome::Kind::bytes:
      r.resolve_bytes(std::move(o.bytes));
      break;
    case Outcome::Kind::rejection:
      r.reject(std::move(o.value));
      break;
  }
}

// A body that throws is a defect; the page still gets an answer rather than a call that never
// ends.
Outcome failed(const Call& call, const std::exception& e) {
  applog().error("comando falhou comando={} erro={}", call.command(), e.what());
  return Outcome::reject(Json(std::string(e.what())));
}

}  // namespace

bool CommandRegistry::add_sync(std::string name, SyncBody body) {
  // The half left empty tells `dispatch_command` which kind of command this is.
  return entries_.emplace(std::move(name), Entry{std::move(body), nullptr}).second;
}

bool CommandRegistry::add_async(std::string name, AsyncBody body) {
  return entries_.emplace(std::move(name), Entry{nullptr, std::move(body)}).second;
}

const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

bool dispatch_command(const CommandRegistry& registry, std::shared_ptr<shell::StateRegistry> states,
                      boost::asio::any_io_executor runtime, shell::IpcCall& ipc) {
  const auto* entry = registry.find(ipc.command);
  // Leaving before anything is moved keeps `ipc` whole for the shell's own rejection.
  if (entry == nullptr) return false;
  // Taken out first: `ipc` is moved into the call next, and an async body then takes that call
  // away.
  auto resolver = ipc.resolver;
  Call call(std::move(ipc), std::move(states));
  if (entry->sync) {
    Outcome o;
    try {
      o = entry->sync(call);
    } catch (const std::exception& e) {
      o = failed(call, e);
    }
    answer(*resolver, std::move(o));
    return true;
  }
  boost::asio::co_spawn(
      runtime,
      [body = entry->async, call = std::move(call),
       resolver]() mutable -> boost::asio::awaitable<void> {
        // Copied before the call is moved into the body, because the error log below still needs
        // the name.
        const std::string name = call.command();
        Outcome o;
        try {
          o = co_await body(std::move(call));
        } catch (const std::exception& e) {
          applog().error("comando falhou comando={} erro={}", name, e.what());
          o = Outcome::reject(Json(std::string(e.what())));
        }
        answer(*resolver, std::move(o));
      },
      boost::asio::detached);
  return true;
}

}  // namespace ondix::app
