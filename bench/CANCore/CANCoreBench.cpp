// The per-frame costs of the receive path: metering a frame, taking a snapshot and asking a
// filter box.
#include <benchmark/benchmark.h>

#include "CANCore/CANChannelStats.h"
#include "CANCore/CANFilter.h"

using namespace CANCore;

namespace {

CANFrame eightBytes(std::uint32_t id) { return CANFrame(id, false, false, false, false, false, {1, 2, 3, 4, 5, 6, 7, 8}); }

// Frames 125 µs apart (8000 frames/s): the window holds 8000 entries and every record trims one.
void BM_MeterRecordRx(benchmark::State& state) {
  CANStatsMeter meter(1.0, CANFrame::StuffingModel::worstCase);
  const CANFrame frame = eightBytes(0x123);
  std::uint64_t now = 1'000'000'000;
  for (auto _ : state) {
    meter.recordRx(frame, now);
    now += 125'000;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeterRecordRx);

void BM_MeterSnapshot(benchmark::State& state) {
  CANStatsMeter meter(1.0, CANFrame::StuffingModel::worstCase);
  const CANFrame frame = eightBytes(0x123);
  std::uint64_t now = 1'000'000'000;
  for (int i = 0; i < 8000; ++i) {
    meter.recordRx(frame, now);
    now += 125'000;
  }
  for (auto _ : state) benchmark::DoNotOptimize(meter.snapshot(500000, now));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeterSnapshot);

// A frame that no filter passes: the whole list is scanned.
void BM_FilterBoxPasses(benchmark::State& state) {
  CANFilterBox box;
  std::vector<CANFilter> filters;
  for (std::int64_t i = 0; i < state.range(0); ++i) filters.push_back(CANFilter::exact(static_cast<std::uint32_t>(i)));
  box.set(filters);
  const CANFrame frame = eightBytes(0x7FF);
  for (auto _ : state) benchmark::DoNotOptimize(box.passes(frame));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterBoxPasses)->Arg(1)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
