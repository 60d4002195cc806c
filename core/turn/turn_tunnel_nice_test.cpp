// libnice, the ICE stack under the host's webrtcbin, reaching coturn only through the tunnels:
// one agent may use relayed candidates only, the other has host candidates; both must connect
// and carry data.
#include "core/turn/turn_tunnel.h"

#include "core/base/runtime.h"
#include "core/turn/coturn_fixture.h"

#include <gtest/gtest.h>
#include <nice/agent.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace ondix::turn {
namespace {

using namespace std::chrono_literals;
using testing::Coturn;

// The agents' main loop on a thread of its own, and what the agents reported.
struct Loop {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread{[this] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  }};
  std::mutex m;
  std::condition_variable cv;
  int gathered = 0;
  int ready = 0;
  std::string received;

  ~Loop() {
    g_main_loop_quit(loop);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
  template <class P>
  bool wait(P done) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 20s, done);
  }
  // Runs `f` on the loop's thread and waits for it.
  template <class F>
  void run(F f) {
    std::promise<void> done;
    auto job = [&] {
      f();
      done.set_value();
    };
    using Job = decltype(job);
    g_main_context_invoke(
        context,
        [](gpointer p) -> gboolean {
          (*static_cast<Job*>(p))();
          return G_SOURCE_REMOVE;
        },
        &job);
    done.get_future().wait();
  }
};

struct Agent {
  NiceAgent* agent = nullptr;
  guint stream = 0;
};

Agent make_agent(Loop& loop, bool controlling, std::optional<std::uint16_t> relay_port) {
  Agent a;
  loop.run([&] {
    a.agent = nice_agent_new(loop.context, NICE_COMPATIBILITY_RFC5245);
    g_object_set(a.agent, "controlling-mode", controlling, "ice-tcp", FALSE, "upnp", FALSE,
                 "force-relay", relay_port.has_value(), NULL);
    NiceAddress local;
    nice_address_init(&local);
    nice_address_set_from_string(&local, "127.0.0.1");
    nice_agent_add_local_address(a.agent, &local);
    a.stream = nice_agent_add_stream(a.agent, 1);
    if (relay_port)
      nice_agent_set_relay_info(a.agent, a.stream, 1, "127.0.0.1", *relay_port, Coturn::kUser,
                                Coturn::kPassword, NICE_RELAY_TYPE_TURN_UDP);
    g_signal_connect(a.agent, "candidate-gathering-done",
                     G_CALLBACK(+[](NiceAgent*, guint, gpointer p) {
                       auto* l = static_cast<Loop*>(p);
                       std::lock_guard lock(l->m);
                       ++l->gathered;
                       l->cv.notify_all();
                     }),
                     &loop);
    g_signal_connect(a.agent, "component-state-changed",
                     G_CALLBACK(+[](NiceAgent*, guint, guint, guint state, gpointer p) {
                       auto* l = static_cast<Loop*>(p);
                       std::lock_guard lock(l->m);
                       if (state == NICE_COMPONENT_STATE_READY) ++l->ready;
                       l->cv.notify_all();
                     }),
                     &loop);
    nice_agent_attach_recv(
        a.agent, a.stream, 1, loop.context,
        [](NiceAgent*, guint, guint, guint len, gchar* buf, gpointer p) {
          auto* l = static_cast<Loop*>(p);
          std::lock_guard lock(l->m);
          l->received.append(buf, len);
          l->cv.notify_all();
        },
        &loop);
    nice_agent_gather_candidates(a.agent, a.stream);
  });
  return a;
}

// Hands `from`'s credentials and candidates to `to`; the number of relayed ones is returned.
int introduce(Loop& loop, const Agent& from, const Agent& to) {
  int relayed = 0;
  loop.run([&] {
    gchar *ufrag = nullptr, *pwd = nullptr;
    nice_agent_get_local_credentials(from.agent, from.stream, &ufrag, &pwd);
    nice_agent_set_remote_credentials(to.agent, to.stream, ufrag, pwd);
    g_free(ufrag);
    g_free(pwd);
    GSList* candidates = nice_agent_get_local_candidates(from.agent, from.stream, 1);
    for (GSList* i = candidates; i; i = i->next)
      relayed += static_cast<NiceCandidate*>(i->data)->type == NICE_CANDIDATE_TYPE_RELAYED;
    nice_agent_set_remote_candidates(to.agent, to.stream, 1, candidates);
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  });
  return relayed;
}

TEST(TurnTunnelLibnice, RelayOnlyAgentConnectsThroughTcpAndTlsTunnels) {
  Coturn coturn;
  rt::Runtime rt(2, 1);
  const std::string urls[] = {
      "turn:127.0.0.1:" + std::to_string(coturn.port()) + "?transport=tcp",
      "turns:localhost:" + std::to_string(coturn.tls_port()),
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    TunnelOptions options;
    options.extra_roots.push_back(coturn.ca_der());
    auto started =
        start_turn_tunnels(rt.executor(), {{{url}, Coturn::kUser, Coturn::kPassword}}, options);
    ASSERT_TRUE(started.ok());
    Loop loop;
    Agent relay_only = make_agent(loop, true, started->tunnels->info(0).local_port);
    Agent plain = make_agent(loop, false, std::nullopt);
    ASSERT_TRUE(loop.wait([&] { return loop.gathered == 2; }));
    EXPECT_GE(introduce(loop, relay_only, plain), 1);
    introduce(loop, plain, relay_only);
    ASSERT_TRUE(loop.wait([&] { return loop.ready == 2; }));

    const std::string hello = "ola pelo relay";
    loop.run([&] {
      nice_agent_send(relay_only.agent, relay_only.stream, 1, static_cast<guint>(hello.size()),
                      hello.data());
    });
    EXPECT_TRUE(loop.wait([&] { return loop.received == hello; }));
    EXPECT_GE(started->tunnels->info(0).streams_opened, 1u);
    loop.run([&] {
      g_object_unref(relay_only.agent);
      g_object_unref(plain.agent);
    });
  }
}

}  // namespace
}  // namespace ondix::turn
