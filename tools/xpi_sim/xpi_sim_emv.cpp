// The terminal's EMV tables: the D-commands of the configuration upload, each record cut into
// its fields by their widths and stored by command, answered "D" <command> "00".
#include "xpi_sim_handlers.h"

#include <string>
#include <vector>

namespace xpisim {

namespace {

// The widths of a record's fields in order; 0 takes the rest. Binary fields are kept as bytes.
struct Layout {
  std::string_view command;
  bool length_prefixed;
  std::vector<std::size_t> widths;
};

const std::vector<Layout>& layouts() {
  static const std::vector<Layout> kLayouts = {
      {"D16", false, {2, 3}},
      // index, NULs, description, RID, key file name (RID.CSN), NULs, index bytes, NULs
      {"D15", true, {2, 4, 36, 11, 14, 18, 4, 31}},
      // AID record: RID index, AID index, AID, partial byte, NULs, version twice, description
      {"D13", false, {2, 2, 32, 1, 3, 6, 6, 16}},
      {"D17", true, {3, 32, 2, 2, 2, 1, 1, 1, 3}},
      {"D19", true, {3, 20, 12, 12, 12, 10, 10, 10, 8, 2, 6, 10, 3, 3}},
      {"D14", true, {2, 2, 2, 2, 2, 4, 4, 2, 2, 4, 12, 12, 12, 66, 66, 4, 4, 4, 2, 4, 2, 8, 12, 4, 6, 4, 9,
                     16, 14, 3, 2, 4, 2, 2, 3, 2, 3, 2, 6, 2, 84}},
      {"D21", true, {3, 2, 2, 2, 2, 2, 2, 2, 20, 12, 12, 2}},
      {"D23", true, {2, 12, 12, 6, 10, 10, 10, 2, 2, 2, 12, 12, 2}},
      {"D25", false, {16}},
  };
  return kLayouts;
}

// A field as the terminal reads it: without the NULs that fill it.
std::string trimmed(std::string_view field) {
  while (!field.empty() && field.back() == '\0') field.remove_suffix(1);
  return std::string(field);
}

std::vector<std::string> split(std::string_view data, const std::vector<std::size_t>& widths) {
  std::vector<std::string> out;
  for (std::size_t w : widths) {
    const std::string_view f = data.substr(0, w == 0 ? data.size() : w);
    out.push_back(trimmed(f));
    data.remove_prefix(f.size());
  }
  return out;
}

// D11: "010", RID, then length-counted index, modulus, exponent; the rest is the checksum.
std::vector<std::string> split_capk(std::string_view data) {
  std::vector<std::string> out;
  if (data.size() < 13) return out;
  out.emplace_back(data.substr(0, 3));
  out.emplace_back(data.substr(3, 10));
  data.remove_prefix(13);
  for (int i = 0; i < 3; ++i) {
    if (data.size() < 3) return out;
    const std::size_t n = static_cast<std::size_t>(std::stoul(std::string(data.substr(0, 3))));
    out.emplace_back(data.substr(3, n));
    data.remove_prefix(std::min(data.size(), 3 + n));
  }
  out.emplace_back(data);
  return out;
}

void answer(XpiSim& sim, std::string_view command) { sim.reply(std::string(command) + "00"); }

template <const char* Command>
void record(XpiSim& sim, std::string_view params) {
  const std::string_view command = Command;
  for (const Layout& l : layouts()) {
    if (l.command != command) continue;
    if (l.length_prefixed) params.remove_prefix(std::min<std::size_t>(2, params.size()));
    sim.state().emv.records[std::string(command)].push_back(split(params, l.widths));
  }
  answer(sim, command);
}

void clear_capks(XpiSim& sim, std::string_view) {
  sim.state().emv.records.erase("D11");
  sim.state().emv.records.erase("D15");
  answer(sim, "D12");
}

void capk(XpiSim& sim, std::string_view params) {
  params.remove_prefix(std::min<std::size_t>(2, params.size()));
  std::vector<std::string> fields;
  try {
    fields = split_capk(params);
  } catch (const std::exception&) {
  }
  sim.state().emv.records["D11"].push_back(std::move(fields));
  answer(sim, "D11");
}

void init_cless(XpiSim& sim, std::string_view) {
  ++sim.state().emv.cless_inits;
  answer(sim, "D18");
}

constexpr char kD13[] = "D13";
constexpr char kD14[] = "D14";
constexpr char kD15[] = "D15";
constexpr char kD16[] = "D16";
constexpr char kD17[] = "D17";
constexpr char kD19[] = "D19";
constexpr char kD21[] = "D21";
constexpr char kD23[] = "D23";
constexpr char kD25[] = "D25";

constexpr HandlerRow kRows[] = {
    {"D1200", clear_capks, true},    {"D11", capk},           {"D13", record<kD13>}, {"D14", record<kD14>},
    {"D15", record<kD15>},   {"D16", record<kD16>},   {"D17", record<kD17>}, {"D18", init_cless, true},
    {"D19", record<kD19>},   {"D21", record<kD21>},   {"D23", record<kD23>}, {"D25", record<kD25>},
};

}  // namespace

std::span<const HandlerRow> emv_handlers() { return kRows; }

}  // namespace xpisim
