// What RtpReorder::push costs a packet of one camera's stream: packets of a payload size each (a
// 1080p program stream's are some 1,400 bytes, an audio frame's a few hundred), one a millisecond,
// in order or with one in twenty trading places with the next, as a network that reorders does.
//   build/bench/bench_rtp_reorder [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "media/rtp_reorder.h"

namespace {

using zeri::media::RtpReorder;

// Payloads that differ from each other as a camera's do.
std::vector<std::vector<std::uint8_t>> payloads(std::size_t size) {
    std::mt19937 random(7);
    std::vector<std::vector<std::uint8_t>> all(64, std::vector<std::uint8_t>(size));
    for (auto& payload : all)
        for (auto& byte : payload) byte = static_cast<std::uint8_t>(random());
    return all;
}

void push(benchmark::State& state, bool swapped) {
    const auto pool = payloads(static_cast<std::size_t>(state.range(0)));
    std::uint64_t handed_on = 0;
    RtpReorder reorder([&handed_on](std::uint16_t, RtpReorder::Bytes payload) { handed_on += payload.size(); });
    auto now = RtpReorder::Clock::now();
    std::uint32_t n = 0;
    for (auto _ : state) {
        // One in twenty comes after its successor.
        std::uint32_t i = n;
        if (swapped && n % 20 == 0) i = n + 1;
        if (swapped && n % 20 == 1) i = n - 1;
        ++n;
        now += std::chrono::milliseconds(1);
        const auto& payload = pool[i % pool.size()];
        benchmark::DoNotOptimize(reorder.push(static_cast<std::uint16_t>(i), i * 90u, payload, now));
    }
    benchmark::DoNotOptimize(handed_on);
    state.SetItemsProcessed(state.iterations());
}

void BM_PushInOrder(benchmark::State& state) { push(state, false); }
void BM_PushSwapped(benchmark::State& state) { push(state, true); }

}  // namespace

BENCHMARK(BM_PushInOrder)->Arg(200)->Arg(1400);
BENCHMARK(BM_PushSwapped)->Arg(1400);

BENCHMARK_MAIN();
