/*
 * Times the key/value frame codec on two bodies, a sale request and its approval. It measures
 * reading one whole frame and parsing its body into a caseless dictionary, and writing one frame
 * into a string. It also measures pulling every frame out of a stream of at least 1 MiB fed in
 * pieces of two sizes. Every frame carries the identifier "1234", and the single-frame benchmarks
 * report both bytes and frames processed.
 */
#include "libtrevala/kv_codec.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A swiped credit sale as the service sends it to the payment server, and an approval.
base::Dict sale_request() {
  // Besides plain pairs, the request holds an empty value and two values the writer must quote,
  // one with CR LF and one with quote marks, so quoting is part of what is timed.
  return base::Dict({{"username", "merchant01:clerk"},
                     {"password", "correct horse battery"},
                     {"action", "sale"},
                     {"amount", "104.37"},
                     {"tax", "7.29"},
                     {"ordernum", "A-20931"},
                     {"trackdata", "%B4111111111111111^CARDHOLDER/TEST^2512101000000000000000123000000?"},
                     {"cardpresent", "true"},
                     {"examount", "10.00"},
                     {"cashbackamount", ""},
                     {"timeout", "30"},
                     {"serialnum", "80912345"},
                     {"devicetype", "rba"},
                     {"description", "Lunch \"special\", table 4"},
                     {"custref", "0012345"},
                     {"clerkid", "17"},
                     {"stationid", "LANE-03"},
                     {"comments", "multi\r\nline note"},
                     {"language", "en"},
                     {"v_groupid", "group-7"}},
                    true);
}

base::Dict sale_response() {
  return base::Dict({{"code", "AUTH"},
                     {"msoft_code", "INT_SUCCESS"},
                     {"phard_code", "SUCCESS"},
                     {"verbiage", "Transaction approved"},
                     {"auth", "A71B2C"},
                     {"ttid", "91823746"},
                     {"authamount", "104.37"},
                     {"cardtype", "VISA"},
                     {"account", "XXXXXXXXXXXX1111"},
                     {"rcpt_host_ts", "052524101522"},
                     {"rcpt_entry_mode", "S"},
                     {"rcpt_resp_code", "00"},
                     {"rcpt_issuer_resp_code", "00"},
                     {"rcpt_merch_id", "6789"},
                     {"rcpt_term_id", "001"},
                     {"rcpt_batch", "117"},
                     {"rcpt_seq", "000412"},
                     {"rcpt_emv_cvm", "sig"},
                     {"mac_required", "false"},
                     {"batchnum", "117"},
                     {"avs_resp", "Y"},
                     {"cv_resp", "M"},
                     {"timestamp", "2025-05-25 10:15:22"}},
                    true);
}

std::string frame_of(const base::Dict& d) {
  // The writer's error text is ignored. The fixtures hold no framing bytes and no keys with "=",
  // CR, LF or edge spaces, so the frame is always written.
  std::string out;
  trevala::append_kv_frame(out, "1234", d);
  return out;
}

void BM_ParseFrame(benchmark::State& state, const std::string& wire) {
  for (auto _ : state) {
    // A fresh parser on each iteration, so buffering the frame is timed along with the body parse.
    // The body is a view into this parser's buffer and is read before the parser is destroyed.
    trevala::FrameParser parser;
    parser.feed(wire);
    const auto ev = parser.next();
    base::Dict d(true);
    trevala::parse_kv_body(ev.body, d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
  state.SetItemsProcessed(state.iterations());
}

void BM_WriteFrame(benchmark::State& state, const base::Dict& d) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    trevala::append_kv_frame(out, "1234", d);
    benchmark::DoNotOptimize(out);
  }
  // out still holds the last frame, which is as long as every other one.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.SetItemsProcessed(state.iterations());
}

// A stream of many frames fed in network-sized pieces, without building dictionaries.
void BM_FrameStream(benchmark::State& state) {
  std::string stream;
  const std::string one = frame_of(sale_response());
  while (stream.size() < (std::size_t{1} << 20)) stream += one;
  trevala::FrameParser parser;
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      parser.feed(std::string_view(stream).substr(i, chunk));
      // Drains every event the piece completes, errors included, before the next piece is fed.
      for (auto ev = parser.next(); ev.status != trevala::ParseStatus::incomplete; ev = parser.next()) {
        benchmark::DoNotOptimize(ev.body.data());
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

// Frames and dictionaries are built once, when the benchmarks are registered, outside the timed
// loops.
BENCHMARK_CAPTURE(BM_ParseFrame, sale_request, frame_of(sale_request()));
BENCHMARK_CAPTURE(BM_ParseFrame, sale_response, frame_of(sale_response()));
BENCHMARK_CAPTURE(BM_WriteFrame, sale_request, sale_request());
BENCHMARK_CAPTURE(BM_WriteFrame, sale_response, sale_response());
BENCHMARK(BM_FrameStream)->Arg(1448)->Arg(16384);

}  // namespace
