// The streaming test page's backend: `poc_iniciar` builds a test connection (webrtcbin without
// data channels, ICE servers or RTCP feedback) and answers its complete offer; `poc_resposta`
// applies the page's answer and starts the video thread with the chosen source and a sender
// task; `poc_parar` ends the test. At most one test connection exists at a time.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app/comandos/registro.h"

namespace ondix::app {

struct PocSession;

// The test's state: one optional test connection behind an asynchronous lock, held by the
// registered bodies.
class PocState {
 public:
  explicit PocState(boost::asio::any_io_executor ex);
  // Ends a running test (its video thread is told to stop; the connection is torn down).
  ~PocState();
  PocState(const PocState&) = delete;
  PocState& operator=(const PocState&) = delete;

  struct Inner;
  std::shared_ptr<Inner> inner;
};

// What the test's commands need: the runtime's executor, on which the test connection's lock
// and tasks live.
struct PocDeps {
  boost::asio::any_io_executor executor;
};

// `poc_iniciar`, `poc_resposta`, `poc_parar` over one `PocState` made here (the command layer
// answers `poc_auto` and `poc_relatorio` itself).
// Threading: registered by setup on the main thread before the shell runs; the bodies run as
// tasks on the runtime, concurrently, and take the state's asynchronous lock for every step.
void register_poc(CommandRegistry& registry, PocDeps deps);

}  // namespace ondix::app
