#include "libtagwise/tlv.h"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// Card responses as they come back from a chip read: a GET PROCESSING OPTIONS response (format 2)
// and READ RECORD responses; each is one template the parser keeps whole, or its content.
const char* const kCardBlocks[] = {
    // GPO response template 77: AIP, AFL, and with a qVSDC card the cryptogram data.
    "7781EF820220009410080101001001030118010200200101009F360200279F260811223344556677889F101F0FA501A0"
    "30000000000000000000000F0000000000000000000000000000009F6C0216009F2701805F3401015713476173900101"
    "0010D22122011143804400000F5F200F43415244484F4C4445522F564953419F4B70000102030405060708090A0B0C0D"
    "0E0F101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D"
    "3E3F404142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F606162636465666768696A6B6C6D"
    "6E6F",
    // READ RECORD content: track 2, name, dates, PAN, CDOLs, CVM list.
    "57134761739001010010D22122011143804400000F5F200F43415244484F4C4445522F564953419F1F0F313134333830"
    "3434303030303030305F24032212315F25032001015A0847617390010100105F3401019F0702FF008C159F02069F0306"
    "9F1A0295055F2A029A039C019F37048D178A029F02069F03069F1A0295055F2A029A039C019F37048E0E000000000000"
    "000042031E031F00",
    // READ RECORD content: issuer public key data.
    "9F3201039F4681B00102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F202122232425262728"
    "292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F404142434445464748494A4B4C4D4E4F505152535455565758"
    "595A5B5C5D5E5F606162636465666768696A6B6C6D6E6F707172737475767778797A7B7C7D7E7F808182838485868788"
    "898A8B8C8D8E8F909192939495969798999A9B9C9D9E9FA0A1A2A3A4A5A6A7A8A9AAABACADAEAFB09F4701039F480A01"
    "02030405060708090A",
};

// The mix a sale parses: the authorisation block and the card's responses.
void BM_ParseMix(benchmark::State& state) {
  std::vector<std::string> blocks{auth_request_hex()};
  for (const char* b : kCardBlocks) blocks.emplace_back(b);
  std::string error;
  std::size_t bytes = 0;
  for (const auto& b : blocks) {
    if (!K_tlv_parse_tlv(b, error)) throw std::runtime_error(error);
    bytes += b.size() / 2;
  }
  for (auto _ : state) {
    for (const auto& b : blocks) {
      auto d = K_tlv_parse_tlv(b, error);
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseMix);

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
