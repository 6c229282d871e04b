// Encode+frame and decode of one event(frame) message, as the broker's fan-out and the
// readers do it for every received frame. Figures are nanoseconds per message.

#include <benchmark/benchmark.h>

#include <vector>

#include "PellixProtocol/Framing.h"

using namespace PellixProtocol;

namespace {

PellixMessage eventMessage(std::size_t dataBytes) {
  CANCore::CANPayload data;
  for (std::size_t i = 0; i < dataBytes; ++i) data.push_back(static_cast<std::uint8_t>(i * 7));
  CANCore::CANFrame frame(0x18DAF110, true, false, dataBytes > 8, dataBytes > 8, false, data, 123456789);
  frame.sharedTimestamp = 987654321;
  return PellixMessage::Event{CANCore::CANEvent{frame}};
}

// One frame encoded and framed into a fresh buffer (what the broker hands to every recipient).
void EncodeAndFrameEvent(benchmark::State& state) {
  const PellixMessage message = eventMessage(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto bytes = PellixFraming::frame(message);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EncodeAndFrameEvent)->Arg(8)->Arg(64);

// Appending into a reused outbox buffer (no allocation per message).
void AppendFrameEventToOutbox(benchmark::State& state) {
  const PellixMessage message = eventMessage(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> outbox;
  outbox.reserve(1 << 16);
  for (auto _ : state) {
    if (outbox.size() > 60000) outbox.clear();
    PellixFraming::appendFrame(message, outbox);
    benchmark::DoNotOptimize(outbox.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AppendFrameEventToOutbox)->Arg(8)->Arg(64);

// PellixMessage::decode of one message body.
void DecodeEvent(benchmark::State& state) {
  const auto bytes = eventMessage(static_cast<std::size_t>(state.range(0))).encoded();
  for (auto _ : state) {
    auto message = PellixMessage::decode(bytes);
    benchmark::DoNotOptimize(&message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DecodeEvent)->Arg(8)->Arg(64);

// A reader's path: 64 KiB reads of a stream of framed events through the frame decoder.
void FrameDecoderEventStream(benchmark::State& state) {
  const auto framed = PellixFraming::frame(eventMessage(static_cast<std::size_t>(state.range(0))));
  std::vector<std::uint8_t> stream;
  while (stream.size() + framed.size() <= 65536) stream.insert(stream.end(), framed.begin(), framed.end());
  const std::size_t perChunk = stream.size() / framed.size();
  // Cut the stream so that each read ends inside a frame, as socket reads do.
  const std::size_t cut = stream.size() - framed.size() / 2;
  PellixFrameDecoder decoder;
  std::size_t messages = 0;
  for (auto _ : state) {
    auto first = decoder.push(std::span(stream).subspan(0, cut));
    auto second = decoder.push(std::span(stream).subspan(cut));
    messages += first.size() + second.size();
    benchmark::DoNotOptimize(first.data());
  }
  if (messages != perChunk * state.iterations()) state.SkipWithError("lost messages");
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.counters["ns_per_message"] = benchmark::Counter(
      static_cast<double>(messages), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(FrameDecoderEventStream)->Arg(8)->Arg(64);

// The same with one result vector reused for every read (its memory is kept).
void FrameDecoderEventStreamReusedVector(benchmark::State& state) {
  const auto framed = PellixFraming::frame(eventMessage(static_cast<std::size_t>(state.range(0))));
  std::vector<std::uint8_t> stream;
  while (stream.size() + framed.size() <= 65536) stream.insert(stream.end(), framed.begin(), framed.end());
  const std::size_t cut = stream.size() - framed.size() / 2;
  PellixFrameDecoder decoder;
  std::vector<PellixMessage> received;
  std::size_t messages = 0;
  for (auto _ : state) {
    received.clear();
    decoder.push(std::span(stream).subspan(0, cut), received);
    decoder.push(std::span(stream).subspan(cut), received);
    messages += received.size();
    benchmark::DoNotOptimize(received.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.counters["ns_per_message"] = benchmark::Counter(
      static_cast<double>(messages), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(FrameDecoderEventStreamReusedVector)->Arg(8)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
