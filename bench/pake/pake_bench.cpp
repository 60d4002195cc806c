// One full assisted handshake with both sides in-process, and one Argon2id derivation at the
// default cost. The handshake also reports the scalar multiplications each side performs: the
// floor any SPAKE2 implementation of this exchange pays.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "core/base/log.h"
#include "core/pake/controller_pake.h"
#include "core/pake/host_pake.h"

namespace {

using namespace ondix::pake;

void quiet() {
  static const bool once = [] {
    ondix::log::install(ondix::log::Filter::parse_lenient("off"), false);
    return true;
  }();
  (void)once;
}

void send(Messages& to, const PakeResult<AuthStep>& r) {
  if (!r.ok()) std::abort();
  for (const auto& m : step_messages(r.value())) to.push_back(m);
}

void BM_AssistedHandshake(benchmark::State& state) {
  quiet();
  LockoutGuard lockout(Lockout{}, [] { return std::uint64_t{1'700'000'000}; });
  Fingerprint host_fp{}, controller_fp{};
  host_fp.fill(1);
  controller_fp.fill(2);
  std::array<std::uint8_t, 16> salt{};
  std::uint64_t host_mults = 0, controller_mults = 0;
  for (auto _ : state) {
    auto t0 = spake2_scalarmult_count();
    HostPake host(DecoyVerifier{salt, kDefaultArgon2Params}, 1, 2, host_fp, controller_fp, lockout);
    Messages sink;
    send(sink, host.mark_started());
    auto t1 = spake2_scalarmult_count();
    ControllerPake controller(2, 1, controller_fp, host_fp);
    Messages to_host, to_controller;
    send(to_host, controller.start_assisted());
    auto t2 = spake2_scalarmult_count();
    send(to_controller, host.handle(to_host.at(0)));
    auto t3 = spake2_scalarmult_count();
    Messages confirm;
    for (const auto& m : to_controller) send(confirm, controller.handle(m));
    auto t4 = spake2_scalarmult_count();
    send(sink, host.handle(confirm.at(0)));
    auto done = host.accept_local(AcceptedBy::LocalUser);
    Messages verdict;
    send(verdict, done);
    auto t5 = spake2_scalarmult_count();
    for (const auto& m : verdict) send(sink, controller.handle(m));
    auto t6 = spake2_scalarmult_count();
    host_mults = (t1 - t0) + (t3 - t2) + (t5 - t4);
    controller_mults = (t2 - t1) + (t4 - t3) + (t6 - t5);
    benchmark::DoNotOptimize(verdict);
  }
  state.counters["scalarmult_host"] = static_cast<double>(host_mults);
  state.counters["scalarmult_controller"] = static_cast<double>(controller_mults);
}
BENCHMARK(BM_AssistedHandshake)->Unit(benchmark::kMicrosecond);

void BM_Argon2idDefault(benchmark::State& state) {
  const std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string_view pw = "uma senha fixa de teste";
  for (auto _ : state) {
    auto r = argon2id_derive({reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()}, salt,
                             kDefaultArgon2Params);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Argon2idDefault)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Baselines from the same run: one Ed25519 variable-base scalar multiplication (the floor of the
// handshake is 4 of them on the controller and 6 on the host, see the counters above) and the
// same Argon2id cost through libsodium's optimised implementation (p = 1 only, which is why the
// verifier uses the reference library).
void BM_BaselineScalarMult(benchmark::State& state) {
  unsigned char scalar[32], point[32], out[32];
  crypto_core_ed25519_scalar_random(scalar);
  crypto_scalarmult_ed25519_base_noclamp(point, scalar);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult_ed25519_noclamp(out, scalar, point));
  }
}
BENCHMARK(BM_BaselineScalarMult)->Unit(benchmark::kMicrosecond);

// The fixed-base product (x·G), one per SPAKE2 start: the controller's floor is 1 of these and
// 3 variable-base products, the host's 2 and 4.
void BM_BaselineScalarMultBase(benchmark::State& state) {
  unsigned char scalar[32], out[32];
  crypto_core_ed25519_scalar_random(scalar);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult_ed25519_base_noclamp(out, scalar));
  }
}
BENCHMARK(BM_BaselineScalarMultBase)->Unit(benchmark::kMicrosecond);

void BM_BaselineArgon2idLibsodium(benchmark::State& state) {
  const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string_view pw = "uma senha fixa de teste";
  unsigned char out[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_pwhash(out, sizeof out, pw.data(), pw.size(), salt, 3,
                                           std::size_t{65536} * 1024,
                                           crypto_pwhash_ALG_ARGON2ID13));
  }
}
BENCHMARK(BM_BaselineArgon2idLibsodium)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
