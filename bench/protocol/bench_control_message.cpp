// Messages per second for writing and reading control messages, against nlohmann's plain
// dump()/parse() of the same JSON text as the baseline. The mix is one key, one mouse button,
// one cursor shape with a 4 KiB PNG and one 500-entry listing page.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "core/protocol/control_message.h"

namespace {

using namespace ondix::protocol;

std::vector<ControlMessage> make_messages() {
  std::mt19937 rng(7);
  Bytes png(4096);
  for (auto& b : png) b = static_cast<std::uint8_t>(rng());
  FsListResult page{7, "/home/ana/Documentos", {}, std::string("3100") + std::string(16, 'a')};
  for (int i = 0; i < 500; ++i) {
    page.entries.push_back(FsEntry{"arquivo de exemplo n\xC2\xBA " + std::to_string(i) + ".txt",
                                   i % 10 == 0, static_cast<std::uint64_t>(i) * 4093,
                                   1700000000 + i});
  }
  return {Key{4, true}, MouseButton{MouseButtonKind::Left, true, 0.4321f, 0.875f},
          CursorShape{0x1234abcd, 32, 32, 3, 5, std::move(png)}, std::move(page)};
}

const std::vector<ControlMessage>& messages() {
  static const auto m = make_messages();
  return m;
}
const std::vector<std::string>& texts() {
  static const auto t = [] {
    std::vector<std::string> v;
    for (const auto& m : messages()) v.push_back(serialize_control_message(m));
    return v;
  }();
  return t;
}
const std::vector<nlohmann::json>& trees() {
  static const auto t = [] {
    std::vector<nlohmann::json> v;
    for (const auto& s : texts()) v.push_back(nlohmann::json::parse(s));
    return v;
  }();
  return t;
}

// range(0): index of one message, or 4 for the whole mix.
template <class F>
void run(benchmark::State& state, F&& one) {
  const auto which = static_cast<std::size_t>(state.range(0));
  std::int64_t items = 0;
  for (auto _ : state) {
    if (which < 4) {
      one(which);
      ++items;
    } else {
      for (std::size_t i = 0; i < 4; ++i) one(i);
      items += 4;
    }
  }
  state.SetItemsProcessed(items);
}

void Write(benchmark::State& state) {
  run(state, [](std::size_t i) {
    std::string out = serialize_control_message(messages()[i]);
    benchmark::DoNotOptimize(out);
  });
}
void Read(benchmark::State& state) {
  run(state, [](std::size_t i) {
    auto r = parse_control_message(texts()[i]);
    benchmark::DoNotOptimize(r);
  });
}
void NlohmannDump(benchmark::State& state) {
  run(state, [](std::size_t i) {
    std::string out = trees()[i].dump();
    benchmark::DoNotOptimize(out);
  });
}
void NlohmannParse(benchmark::State& state) {
  run(state, [](std::size_t i) {
    auto j = nlohmann::json::parse(texts()[i]);
    benchmark::DoNotOptimize(j);
  });
}

void names(benchmark::internal::Benchmark* b) {
  // 0 key, 1 mouse.button, 2 cursor.shape, 3 fs.list.result, 4 mix
  for (int i = 0; i <= 4; ++i) b->Arg(i);
}

BENCHMARK(Write)->Apply(names);
BENCHMARK(NlohmannDump)->Apply(names);
BENCHMARK(Read)->Apply(names);
BENCHMARK(NlohmannParse)->Apply(names);

}  // namespace

BENCHMARK_MAIN();
