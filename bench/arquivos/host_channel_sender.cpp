// The sending end of the bare "file" channel measured by arquivos.bench.mjs and canal.bench.mjs
// (through canais.mjs): the host's peer connection exactly as the program builds it for a
// controlled session, talking to a page in Chromium through JSON lines (the script relays them
// with playwright):
//   stdout {"oferta": sdp}              once the peer is ready
//   stdin  {"resposta": sdp}            the page's answer, with every candidate in it
//   stdout {"candidato": {...}}         each local candidate (candidate, sdpMLineIndex)
//   stdout {"aberto": true}             once "file" is open
//   stdin  {"fim": true}                closes the peer and ends the program
// The first message the page sends on "file" starts the run: as many messages of
// ondix::arquivos::kMaxBlockMessage bytes as carry `bytes` of block payload, under the host file
// service's flow control (before each message the buffered amount is read; above kPauseAbove
// sending pauses until a low-mark report finds it at or below kResumeAtOrBelow; and once the page
// has reported what it has taken, sending holds at ondix::arquivos::kFileWindow until the next
// report). Then
//   stdout {"enviado": seconds, "mensagens": n}
// Every "fs.roots" that arrives on "control" is answered at once with an empty
// "fs.roots.result" (the benchmark's round-trip probe).
//
//   host_channel_sender [bytes=1073741824]
//
// ONDIX_BENCH_JANELA=<bytes> sends under that window instead of ondix::arquivos::kFileWindow (to
// measure others).
//
// ONDIX_BENCH_TRACO=<file> writes a packet-timing trace there, one line per event, each starting
// with the wall clock in microseconds (the page's performance.timeOrigin + now() is on the same
// clock), and numbers each block in its first 8 bytes so the page can tell them apart. Events:
//   app-blk i, app-rep taken, app-ctl-rx, app-ctl-tx: this program's event loop (a block handed
//     to the channel, a report taken, a probe taken, its reply handed to the channel);
//   enc-in pad bytes [i], enc-in-post pad: a message into sctpenc and usrsctp's taking it;
//   enc-out n tsn sid ppid flags [i]: a DATA chunk in sctpenc's n-th packet out (only the chunks
//     of "control", ppid 51, and the first and last chunk of each block);
//   udp-out n: the UDP send of sctpenc's n-th packet done (for the packets enc-out lists);
//   dec-in n tsn sid ppid flags arrived: a "control" chunk in the n-th packet into sctpdec, with
//     the time its record came out of nicesrc; sack cum: a SACK into sctpdec;
//   dec-out pad bytes: a message out of sctpdec.
// bench/arquivos/traco.mjs reads it with the page's half.
#include <gst/gst.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>

#include "core/arquivos/file_block.h"
#include "core/arquivos/file_window.h"
#include "core/arquivos/host_file_service.h"
#include "core/base/channels.h"
#include "core/base/runtime.h"
#include "core/host/host_peer.h"

using namespace ondix;
using Json = nlohmann::json;

namespace {

std::mutex out_mutex;

// The trace (ONDIX_BENCH_TRACO). Hooks run on GStreamer's threads; lines go through one lock.
std::FILE* trace_file = nullptr;
std::mutex trace_mutex;

void trace_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
long long now_us();

void trace_line(const char* fmt, ...) {
  const long long us = now_us();
  std::lock_guard lock(trace_mutex);
  std::fprintf(trace_file, "%lld ", us);
  va_list args;
  va_start(args, fmt);
  std::vfprintf(trace_file, fmt, args);
  va_end(args);
  std::fputc('\n', trace_file);
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

const char* factory_of(GstObject* o) {
  if (!o || !GST_IS_ELEMENT(o)) return "";
  GstElementFactory* f = gst_element_get_factory(GST_ELEMENT(o));
  return f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
}

enum class Side { None, EncIn, EncOut, DecIn, DecOut, DtlsOut, NiceOut };

Side side_of(GstPad* pad) {
  const char* own = factory_of(GST_OBJECT_PARENT(pad));
  if (std::strcmp(own, "sctpenc") == 0) return Side::EncOut;
  if (std::strcmp(own, "sctpdec") == 0) return Side::DecOut;
  if (std::strcmp(own, "dtlsenc") == 0) return Side::DtlsOut;
  if (std::strcmp(own, "nicesrc") == 0) return Side::NiceOut;
  GstPad* peer = GST_PAD_PEER(pad);
  if (!peer) return Side::None;
  const char* f = factory_of(GST_OBJECT_PARENT(peer));
  if (std::strcmp(f, "sctpenc") == 0) return Side::EncIn;
  if (std::strcmp(f, "sctpdec") == 0) return Side::DecIn;
  return Side::None;
}

// Packets are numbered on each side of DTLS, which turns each SCTP packet into one application
// data record in order: the n-th packet out of sctpenc is the n-th record out of dtlsenc, the
// n-th record out of nicesrc is the n-th packet into sctpdec.
std::uint64_t enc_packets = 0;   // sctpenc's src task only
std::uint64_t dtls_records = 0;  // dtlsenc's src task only
std::uint64_t dec_packets = 0;   // dtlsdec's thread only
std::uint64_t nice_records = 0;  // nicesrc's thread only
// The packets out of sctpenc whose UDP send is traced (in order), and the arrival of the last
// records from nicesrc (by number, modulo the ring's size).
std::mutex wanted_mutex;
std::deque<std::uint64_t> wanted;
constexpr std::size_t kRing = 1 << 16;
std::vector<std::atomic<long long>> nice_ring(kRing);

long long now_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// What the push-post of this thread's last push has to report.
thread_local int pending_post = 0;  // 1: enc-in of a control message; 3: a traced UDP send
thread_local std::uint64_t pending_record = 0;

// The DATA (0) and I-DATA (64) chunks of an SCTP packet; `number`: the packet's on its side.
void trace_packet(Side side, std::uint64_t number, const std::uint8_t* p, std::size_t n) {
  bool wanted_send = false;
  for (std::size_t at = 12; at + 4 <= n;) {
    const std::uint8_t type = p[at], flags = p[at + 1];
    const std::size_t len = (std::size_t{p[at + 2]} << 8) | p[at + 3];
    if (len < 4 || at + len > n) break;
    const std::uint8_t* c = p + at;
    if ((type == 0 && len >= 16) || (type == 64 && len >= 20)) {
      const std::uint32_t tsn = be32(c + 4);
      const unsigned sid = (unsigned{c[8]} << 8) | c[9];
      const std::size_t head = type == 0 ? 16 : 20;
      const bool begin = flags & 2, end = flags & 1;
      // I-DATA carries the ppid only in the first fragment.
      const std::uint32_t ppid = type == 0 ? be32(c + 12) : (begin ? be32(c + 16) : 0);
      const auto num = static_cast<unsigned long long>(number);
      if (side == Side::EncOut) {
        if (ppid == 51) {
          wanted_send = true;
          trace_line("enc-out %llu %u %u %u %u", num, tsn, sid, ppid, flags);
        } else if (begin && len >= head + 8) {
          trace_line("enc-out %llu %u %u %u %u %llu", num, tsn, sid, ppid, flags,
                     static_cast<unsigned long long>(le64(c + head)));
        } else if (end) {
          wanted_send = true;
          trace_line("enc-out %llu %u %u %u %u", num, tsn, sid, ppid, flags);
        }
      } else if (ppid == 51) {
        const long long arrived = nice_ring[number % kRing].load();
        trace_line("dec-in %llu %u %u %u %u %lld", num, tsn, sid, ppid, flags, arrived);
      }
    } else if (type == 3 && side == Side::DecIn && len >= 8) {
      trace_line("sack %u", be32(c + 4));
    }
    at += (len + 3) & ~std::size_t{3};
  }
  if (wanted_send) {
    std::lock_guard lock(wanted_mutex);
    wanted.push_back(number);
  }
}

void trace_buffer(GstPad* pad, GstBuffer* buffer) {
  const Side side = side_of(pad);
  if (side == Side::None) return;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  const auto* p = map.data;
  const std::size_t n = map.size;
  const char* name = GST_OBJECT_NAME(side == Side::EncIn ? GST_PAD_PEER(pad) : pad);
  // A DTLS application data record (content type 23).
  const bool record = n > 0 && p[0] == 23;
  if (side == Side::EncIn) {
    if (n >= ondix::arquivos::kBlockHeader + 1 && n != ondix::arquivos::kMaxBlockMessage) {
      trace_line("enc-in %s %zu", name, n);
      pending_post = 1;
    } else if (n >= 8) {
      trace_line("enc-in %s %zu %llu", name, n, static_cast<unsigned long long>(le64(p)));
    }
  } else if (side == Side::DecOut) {
    if (n != ondix::arquivos::kFileReportSize) trace_line("dec-out %s %zu", name, n);
  } else if (side == Side::DtlsOut) {
    if (record) {
      const std::uint64_t number = ++dtls_records;
      std::lock_guard lock(wanted_mutex);
      while (!wanted.empty() && wanted.front() < number) wanted.pop_front();
      if (!wanted.empty() && wanted.front() == number) {
        wanted.pop_front();
        pending_post = 3;
        pending_record = number;
      }
    }
  } else if (side == Side::NiceOut) {
    if (record) {
      const std::uint64_t number = ++nice_records;
      nice_ring[number % kRing].store(now_us());
    }
  } else if (n >= 12) {
    trace_packet(side, side == Side::EncOut ? ++enc_packets : ++dec_packets, p, n);
  }
  gst_buffer_unmap(buffer, &map);
}

void on_push_pre(GObject*, GstClockTime, GstPad* pad, GstBuffer* buffer) {
  trace_buffer(pad, buffer);
}
void on_push_list_pre(GObject*, GstClockTime, GstPad* pad, GstBufferList* list) {
  for (guint i = 0; i < gst_buffer_list_length(list); ++i)
    trace_buffer(pad, gst_buffer_list_get(list, i));
}
void on_push_post(GObject*, GstClockTime, GstPad* pad, GstFlowReturn) {
  if (pending_post == 1) trace_line("enc-in-post %s", GST_OBJECT_NAME(GST_PAD_PEER(pad)));
  if (pending_post == 3)
    trace_line("udp-out %llu", static_cast<unsigned long long>(pending_record));
  pending_post = 0;
}

void start_trace(const char* path) {
  trace_file = std::fopen(path, "w");
  if (!trace_file) return;
  gst_init(nullptr, nullptr);
  const GType type =
      g_type_register_static_simple(GST_TYPE_TRACER, "OndixBenchTrace", sizeof(GstTracerClass),
                                    nullptr, sizeof(GstTracer), nullptr, GTypeFlags{});
  auto* tracer = GST_TRACER(g_object_new(type, nullptr));
  gst_tracing_register_hook(tracer, "pad-push-pre", G_CALLBACK(on_push_pre));
  gst_tracing_register_hook(tracer, "pad-push-list-pre", G_CALLBACK(on_push_list_pre));
  gst_tracing_register_hook(tracer, "pad-push-post", G_CALLBACK(on_push_post));
  gst_tracing_register_hook(tracer, "pad-push-list-post", G_CALLBACK(on_push_post));
}

void say(const Json& j) {
  std::lock_guard lock(out_mutex);
  std::cout << j.dump() << std::endl;
}

struct Run {
  std::shared_ptr<host::HostSession> session;
  std::uint64_t messages = 0;
  // Low-mark reports of "file", from the event loop to the sender.
  rt::Queue<int> low;
  // The page's reports of what it has taken, from the event loop to the sender.
  rt::Queue<std::uint64_t> reports;
  bool started = false;
  explicit Run(boost::asio::any_io_executor ex) : low(ex, 64), reports(ex, 1024) {}
};

rt::Task<void> send_all(std::shared_ptr<Run> run) {
  std::vector<std::uint8_t> message(ondix::arquivos::kMaxBlockMessage, 0x5a);
  const auto start = std::chrono::steady_clock::now();
  const char* size = std::getenv("ONDIX_BENCH_JANELA");
  ondix::arquivos::FileSendWindow window(size ? std::stoull(size) : ondix::arquivos::kFileWindow);
  for (std::uint64_t i = 0; i < run->messages; ++i) {
    while (run->reports.try_receive([&](rt::error_code ec, std::uint64_t r) {
      if (!ec) window.report(r);
    })) {
    }
    while (window.full()) {
      auto r = co_await rt::receive(run->reports);
      if (!r) co_return;
      window.report(*r);
    }
    auto queued = co_await run->session->data_channel_buffered_amount();
    if (!queued) break;
    if (*queued > ondix::arquivos::kPauseAbove) {
      while (queued && *queued > ondix::arquivos::kResumeAtOrBelow) {
        if (!co_await rt::receive(run->low)) co_return;
        queued = co_await run->session->data_channel_buffered_amount();
      }
      if (!queued) break;
    }
    window.sent(message.size());
    if (trace_file) {
      for (int b = 0; b < 8; ++b) message[b] = static_cast<std::uint8_t>(i >> (8 * b));
      trace_line("app-blk %llu", static_cast<unsigned long long>(i));
    }
    auto sent = co_await run->session->send_binary(host::DataChannelKind::File, message);
    if (!sent) {
      say({{"erro", sent.error().text()}});
      co_return;
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  say({{"enviado", secs}, {"mensagens", run->messages}});
}

rt::Task<void> events(std::shared_ptr<host::HostEventQueue> q, std::shared_ptr<Run> run,
                      boost::asio::any_io_executor ex) {
  for (;;) {
    auto e = co_await rt::receive(*q);
    if (!e) co_return;
    if (auto* c = std::get_if<host::ev::LocalIceCandidate>(&*e)) {
      say({{"candidato",
            {{"candidate", c->candidate.candidate},
             {"sdpMLineIndex", c->candidate.sdp_mline_index.value_or(0)}}}});
    } else if (auto* o = std::get_if<host::ev::ChannelOpen>(&*e)) {
      if (o->kind == host::DataChannelKind::File) say({{"aberto", true}});
    } else if (auto* b = std::get_if<host::ev::FileBytes>(&*e)) {
      if (auto taken = ondix::arquivos::read_file_report(b->bytes)) {
        if (trace_file) trace_line("app-rep %llu", static_cast<unsigned long long>(*taken));
        (void)run->reports.try_send(rt::error_code{}, *taken);
      } else if (!run->started) {
        run->started = true;
        boost::asio::co_spawn(ex, send_all(run), boost::asio::detached);
      }
    } else if (std::holds_alternative<host::ev::FileBufferedLow>(*e)) {
      (void)run->low.try_send(rt::error_code{}, 1);
    } else if (auto* m = std::get_if<host::ev::Control>(&*e)) {
      if (std::holds_alternative<protocol::FsRoots>(m->message)) {
        if (trace_file) trace_line("app-ctl-rx");
        (void)co_await run->session->send_control_message(protocol::FsRootsResult{});
        if (trace_file) trace_line("app-ctl-tx");
      }
    }
  }
}

template <class T>
T wait(boost::asio::any_io_executor ex, rt::Task<T> task) {
  // Through an optional: the future needs a default-constructible value.
  auto f = boost::asio::co_spawn(
      ex,
      [t = std::move(task)]() mutable -> rt::Task<std::optional<T>> {
        co_return co_await std::move(t);
      },
      boost::asio::use_future);
  return std::move(*f.get());
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t bytes = argc > 1 ? std::stoull(argv[1]) : std::uint64_t{1} << 30;
  if (const char* path = std::getenv("ONDIX_BENCH_TRACO")) start_trace(path);
  rt::Runtime runtime;
  auto ex = runtime.executor();
  auto created = wait(ex, host::create_host_peer_connection(ex, host::HostPeerOptions{}));
  if (!created) {
    say({{"erro", created.error().text()}});
    return 1;
  }
  auto run = std::make_shared<Run>(ex);
  run->session = created->session;
  run->messages =
      (bytes + ondix::arquivos::kMaxBlockPayload - 1) / ondix::arquivos::kMaxBlockPayload;
  boost::asio::co_spawn(ex, events(created->events, run, ex), boost::asio::detached);
  auto offer = wait(ex, run->session->create_offer());
  if (!offer) {
    say({{"erro", offer.error().text()}});
    return 1;
  }
  say({{"oferta", *offer}});
  std::string line;
  while (std::getline(std::cin, line)) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.contains("resposta")) {
      auto set = wait(ex, run->session->set_answer(j["resposta"].get<std::string>()));
      if (!set) say({{"erro", set.error().text()}});
    } else if (j.contains("fim")) {
      break;
    }
  }
  (void)wait(ex, run->session->close());
  run->low.close();
  run->reports.close();
  created->events->close();
  runtime.stop();
  runtime.join();
  if (trace_file) {
    std::lock_guard lock(trace_mutex);
    std::fclose(trace_file);
    trace_file = nullptr;
  }
  return 0;
}
