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

// The managed state: one optional test connection behind an asynchronous lock.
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

// `poc_iniciar`, `poc_resposta`, `poc_parar` (the dispatcher answers `poc_auto` and
// `poc_relatorio` itself). Bodies inject `PocState` as `state`.
// Threading: registered by the entry on the main thread before the shell runs; the bodies run
// as app/comandos/registro.h says (sync ones on the shell's event loop, async ones as tasks on
// the runtime, concurrently).
void register_poc_commands(CommandRegistry& registry);

}  // namespace ondix::app
