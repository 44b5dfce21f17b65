// Group 4 coding against libtiff's on the same bitmaps, and the signature conversion.
#include "libnorvik/core/kd_fax4.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/core/kd_sigcap.h"
#include "libnorvik/core/kd_tiff.h"
#include "libnorvik/core/tests/sigimage_fixtures.h"

#include <benchmark/benchmark.h>

namespace {

// 0: a rendered 1024 x 768 signature; 1: 1024 x 768 of noise at density 0.5.
const sigfix::Image& bitmap(std::int64_t which) {
  // Built once on first use and kept for the whole process, so making the fixtures is never timed.
  // `which` comes from state.range(0), and only 0 and 1 are registered.
  static const sigfix::Image images[] = {sigfix::rendered_signature(1),
                                         sigfix::noise("dense noise", 1024, 768, 0.5, 1)};
  return images[which];
}

// Set after the timed loop. Argument 0 is labelled "signature" and any other value "dense noise",
// matching the order of the images above.
void set_label(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "signature" : "dense noise"); }

void BM_Fax4Encode(benchmark::State& state) {
  const auto& img = bitmap(state.range(0));
  // The last argument is true here and in the decode benchmarks, so code encoded this way decodes
  // there with the same setting.
  for (auto _ : state) benchmark::DoNotOptimize(KD_encode_image_fax4(img.bits, img.width, img.height, true));
  set_label(state);
}
BENCHMARK(BM_Fax4Encode)->Arg(0)->Arg(1);

// A whole file in memory: libtiff cannot encode without one.
void BM_LibtiffFax4Encode(benchmark::State& state) {
  const auto& img = bitmap(state.range(0));
  // The result is a whole in-memory file, not bare code, so this is compared with
  // BM_BitstringToTiff rather than BM_Fax4Encode.
  for (auto _ : state) benchmark::DoNotOptimize(sigfix::libtiff_write(img, {}));
  set_label(state);
}
BENCHMARK(BM_LibtiffFax4Encode)->Arg(0)->Arg(1);

// The same work as libtiff's above: code and file.
void BM_BitstringToTiff(benchmark::State& state) {
  const auto& img = bitmap(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(KD_helper_bitstring_to_tiffimage(img.bits, img.width, img.height));
  set_label(state);
}
BENCHMARK(BM_BitstringToTiff)->Arg(0)->Arg(1);

void BM_Fax4Decode(benchmark::State& state) {
  const auto& img = bitmap(state.range(0));
  // Encoded once before the loop and dereferenced at once, so only decoding is timed.
  const auto code = *KD_encode_image_fax4(img.bits, img.width, img.height, true);
  for (auto _ : state) benchmark::DoNotOptimize(KD_decode_image_fax4(code, img.width, img.height, true));
  set_label(state);
}
BENCHMARK(BM_Fax4Decode)->Arg(0)->Arg(1);

void BM_LibtiffFax4Decode(benchmark::State& state) {
  const auto& img = bitmap(state.range(0));
  // The libtiff file is written once. Each iteration decodes it again into `out`, which has the
  // size of the source bitmap's bits.
  sigfix::LibtiffStripReader reader(sigfix::libtiff_write(img, {}));
  base::Bytes out(img.bits.size());
  for (auto _ : state) {
    // A failed read marks the run as errored instead of timing a partial decode.
    if (!reader.read(out)) state.SkipWithError("libtiff could not decode");
    benchmark::DoNotOptimize(out.data());
  }
  set_label(state);
}
BENCHMARK(BM_LibtiffFax4Decode)->Arg(0)->Arg(1);

const base::Bytes& points_2000() {
  // Fixed arguments, so every run converts the same 2000-point stream. It is encoded once and
  // shared by both signature benchmarks.
  static const base::Bytes points = sigfix::encode_points(sigfix::random_strokes(2000, 11));
  return points;
}

void BM_SigcapToImage2000Points(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sigcaputil_sigcap_to_image(0, points_2000(), 0));
}
BENCHMARK(BM_SigcapToImage2000Points);

void BM_TiffParseSignature(benchmark::State& state) {
  // The conversion's output is parsed in the loop. The label reports its size in bytes.
  const auto tiff = *sigcaputil_sigcap_to_image(0, points_2000(), 0);
  for (auto _ : state) benchmark::DoNotOptimize(K_TIFF_Parse(tiff));
  state.SetLabel(std::to_string(tiff.size()) + " bytes");
}
BENCHMARK(BM_TiffParseSignature);

}  // namespace
