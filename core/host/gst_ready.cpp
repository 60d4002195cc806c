#include "core/host/gst_ready.h"

#include <gst/gst.h>
#include <pthread.h>

#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/channels.h"
#include "core/base/log.h"

namespace ondix::host {

namespace {

spdlog::logger& ready_logger() {
  static auto& l = ondix::log::get("ondix_core::host");
  return l;
}

// One waiter of `gstreamer_ready`: the readiness and the waiter's bound may both answer it, from
// different threads; the first answer counts.
struct Waiter {
  std::mutex mutex;
  rt::OneShotSender<bool> reply;
  void answer(bool ready) {
    std::lock_guard lock(mutex);
    reply.send(ready);
  }
};

struct Readiness {
  std::mutex mutex;
  bool started = false;
  std::optional<bool> outcome;  // set once the work has ended: whether GStreamer is usable
  std::condition_variable ended;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

Readiness& readiness() {
  static auto* r = new Readiness;  // never destroyed: the thread may outlive static destructors
  return *r;
}

// The elements of a session, each of whose plugin is loaded here instead of on the first offer.
constexpr const char* kSessionElements[] = {"appsrc",    "capsfilter", "rtph264pay",
                                            "webrtcbin", "nicesrc",    "dtlsdec",
                                            "srtpenc",   "sctpenc",    "rtpbin"};

bool ready_gstreamer() {
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    ready_logger().error("GStreamer não iniciou erro={}",
                         error && error->message ? error->message : "?");
    if (error) g_error_free(error);
    return false;
  }
  for (const char* name : kSessionElements) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory) {
      ready_logger().warn("elemento do GStreamer ausente nome={}", name);
      continue;
    }
    if (GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory)))
      gst_object_unref(loaded);
    gst_object_unref(factory);
  }
  // A DTLS element made without a certificate of its own makes the one the process's sessions
  // share (an RSA key: up to seconds of one core on a busy machine).
  if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(dtls);
  return true;
}

void run_readiness() {
  pthread_setname_np(pthread_self(), "ondix-gst");
  const auto started = std::chrono::steady_clock::now();
  const bool ok = ready_gstreamer();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  if (ok) ready_logger().info("GStreamer pronto ms={}", ms);
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    auto& r = readiness();
    std::lock_guard lock(r.mutex);
    r.outcome = ok;
    waiters.swap(r.waiters);
  }
  readiness().ended.notify_all();
  for (auto& w : waiters) w->answer(ok);
}

}  // namespace

void start_gstreamer() {
  auto& r = readiness();
  {
    std::lock_guard lock(r.mutex);
    if (r.started) return;
    r.started = true;
  }
  std::thread(run_readiness).detach();
}

bool wait_gstreamer_settled(std::chrono::milliseconds bound) {
  auto& r = readiness();
  std::unique_lock lock(r.mutex);
  return r.ended.wait_for(lock, bound, [&] { return !r.started || r.outcome.has_value(); });
}

Task<bool> gstreamer_ready(boost::asio::any_io_executor ex, std::chrono::milliseconds bound) {
  start_gstreamer();
  auto [tx, rx] = rt::make_oneshot<bool>(ex);
  auto waiter = std::make_shared<Waiter>();
  waiter->reply = std::move(tx);
  {
    auto& r = readiness();
    std::lock_guard lock(r.mutex);
    if (r.outcome) co_return *r.outcome;
    r.waiters.push_back(waiter);
  }
  boost::asio::steady_timer timer(ex, bound);
  timer.async_wait([waiter](boost::system::error_code ec) {
    if (!ec) waiter->answer(false);
  });
  const auto ready = co_await rx.receive();
  timer.cancel();
  co_return ready.value_or(false);
}

}  // namespace ondix::host
