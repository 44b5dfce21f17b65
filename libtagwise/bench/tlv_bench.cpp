#include "libtagwise/tlv.h"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace {

// The ICC data of an online authorisation request, as a chip terminal hands it over: 40 tags,
// 307 bytes.
const std::pair<const char*, const char*> kAuthRequest[] = {
    {"4F", "A0000000031010"},
    {"50", "5649534120435245444954"},
    {"57", "4761739001010010D22122011143804400000F"},
    {"5A", "4761739001010010"},
    {"5F20", "43415244484F4C4445522F56495341"},
    {"5F24", "221231"},
    {"5F28", "0840"},
    {"5F2A", "0840"},
    {"5F34", "01"},
    {"82", "5C00"},
    {"84", "A0000000031010"},
    {"95", "0000008000"},
    {"9A", "240315"},
    {"9B", "E800"},
    {"9C", "00"},
    {"9F02", "000000012345"},
    {"9F03", "000000000000"},
    {"9F06", "A0000000031010"},
    {"9F07", "FF00"},
    {"9F09", "008C"},
    {"9F0D", "F040008800"},
    {"9F0E", "0010000000"},
    {"9F0F", "F040009800"},
    {"9F10", "0110A04003220000000000000000000000FF"},
    {"9F1A", "0840"},
    {"9F1E", "3132333435363738"},
    {"9F21", "101530"},
    {"9F26", "1122334455667788"},
    {"9F27", "80"},
    {"9F33", "E0F8C8"},
    {"9F34", "1E0300"},
    {"9F35", "22"},
    {"9F36", "0027"},
    {"9F37", "9BADBCAB"},
    {"9F39", "05"},
    {"9F40", "7000B0A001"},
    {"9F41", "00000123"},
    {"9F53", "52"},
    {"9F6E", "20700000"},
    {"DF8101", "0102"},
};

base::Dict auth_request() {
  base::Dict d(true);
  std::string error;
  for (const auto& [tag, value] : kAuthRequest) {
    if (!K_tlv_tag_insert_binary(d, tag, value, error)) throw std::runtime_error(std::string(tag) + ": " + error);
  }
  return d;
}

std::string auth_request_hex() {
  std::string error;
  return *K_tlv_output_tlv({}, auth_request(), error);
}

void BM_Parse(benchmark::State& state) {
  const std::string hex = auth_request_hex();
  std::string error;
  for (auto _ : state) {
    auto d = K_tlv_parse_tlv(hex, error);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hex.size() / 2));
  state.counters["block_bytes"] = static_cast<double>(hex.size() / 2);
}
BENCHMARK(BM_Parse);

void BM_OutputAll(benchmark::State& state) {
  const base::Dict d = auth_request();
  std::string error;
  for (auto _ : state) {
    auto out = K_tlv_output_tlv({}, d, error);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutputAll);

// What a driver sends on: a list with required and optional tags.
void BM_OutputList(benchmark::State& state) {
  const base::Dict d = auth_request();
  const char* list = "9F02*|9F03!|9F26*|82*|9F36*|9F10*|9F37*|95*|9A*|9C*|5F2A*|9F1A*|9F34|9F27|9F6E!|C2";
  std::string error;
  for (auto _ : state) {
    auto out = K_tlv_output_tlv(list, d, error);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutputList);

void BM_ParseOutputRoundTrip(benchmark::State& state) {
  const std::string hex = auth_request_hex();
  std::string error;
  for (auto _ : state) {
    auto d = K_tlv_parse_tlv(hex, error);
    auto out = K_tlv_output_tlv({}, *d, error);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseOutputRoundTrip);

// The device library merges each new piece of card data into the transaction's "icc".
void BM_Merge(benchmark::State& state) {
  const std::string hex = auth_request_hex();
  const std::string update = "9F2608AABBCCDDEEFF00119F2701409F360200288A023030";
  std::string error;
  for (auto _ : state) {
    auto out = K_tlv_merge_tlv(hex, update, error);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Merge);

void BM_Dump(benchmark::State& state) {
  const base::Dict d = auth_request();
  for (auto _ : state) {
    auto out = K_tlv_dump_tags(d);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Dump);

}  // namespace
