/*
 * Measures the frame layer three ways: a FrameReader fed a prebuilt stream in slices of several
 * sizes, scan_frame walking the same stream in place, and make_frame building single frames.
 * make_stream builds the input with a fixed seed, so every run and both reader benchmarks see
 * identical bytes. Each benchmark reports bytes per second and a frames/s rate counter.
 */
#include "base/frame.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

// A stream of `count` frames whose payloads are 100 to 300 printable bytes, the size of
// typical terminal replies, with a control byte (ACK) before every fourth one.
std::string make_stream(int count) {
  // The fixed seed keeps the stream identical between runs, so results stay comparable.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> len(100, 300);
  // Payload bytes are drawn from printable ASCII, 0x20 to 0x7E.
  std::uniform_int_distribution<int> ch(0x20, 0x7E);
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string payload(static_cast<std::size_t>(len(rng)), ' ');
    for (auto& c : payload) c = static_cast<char>(ch(rng));
    // Frames 0, 4, 8 and so on get a leading ACK, which makes 250 ACK bytes in a 1000-frame
    // stream.
    if (i % 4 == 0) out.push_back(static_cast<char>(base::ctl::ack));
    out += base::make_frame(payload).view();
  }
  return out;
}

constexpr int kFrames = 1000;

// The reader fed in reads of range(0) bytes (0: the whole stream at once).
void BM_FrameReader(benchmark::State& state) {
  const std::string stream = make_stream(kFrames);
  // A range of 0 feeds the whole stream in one call; a range of 1 feeds it one byte at a time,
  // which stresses partial-frame handling.
  const auto piece = state.range(0) == 0 ? stream.size() : static_cast<std::size_t>(state.range(0));
  std::int64_t frames = 0;
  for (auto _ : state) {
    base::FrameReader reader;
    // substr clamps the final slice when the stream size is not a multiple of the piece size.
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.feed(std::string_view(stream).substr(at, piece));
      // Drains every event the fed bytes complete before feeding more; need_more ends the inner
      // loop.
      for (auto e = reader.next(); e.kind != base::FrameEventKind::need_more; e = reader.next()) {
        // Only frame events are counted, so the ACKs and any other event kinds do not inflate the
        // total.
        frames += e.kind == base::FrameEventKind::frame;
        benchmark::DoNotOptimize(e);
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
  state.SetItemsProcessed(frames);
  // kIsRate divides the frame count by elapsed time, which gives frames per second.
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameReader)->Arg(0)->Arg(4096)->Arg(64)->Arg(1);

// scan_frame over a buffer in place: no payload copies.
void BM_FrameScanInPlace(benchmark::State& state) {
  const std::string stream = make_stream(kFrames);
  std::int64_t frames = 0;
  for (auto _ : state) {
    auto in = base::as_bytes(stream);
    // Each event's consumed count advances the span past the frame or control byte, so the scan
    // restarts from a fresh copy of the whole stream on every iteration.
    for (auto s = base::scan_frame(in); s.kind != base::FrameEventKind::need_more; s = base::scan_frame(in)) {
      frames += s.kind == base::FrameEventKind::frame;
      benchmark::DoNotOptimize(s.payload);
      in = in.subspan(s.consumed);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameScanInPlace);

void BM_FrameWriter(benchmark::State& state) {
  // The 100 and 300 byte sizes below are the bounds of the payloads make_stream generates.
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto frame = base::make_frame(payload);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameWriter)->Arg(100)->Arg(300);

}  // namespace
