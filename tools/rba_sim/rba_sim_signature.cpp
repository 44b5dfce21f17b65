// Signature capture "20.": the customer signs (after Customer::signature_delay_ms) and the
// terminal keeps the pen data in its variables, where "29." reads them (rba_sim_variables.cpp):
// "000712" the number of blocks, "000700" .. "000708" the blocks.
//
// Reply layouts the protocol text leaves open:
//   "20."  "20.0" once signed; "20.1" when the customer declines (signature "none"), and the
//          signature variables are then gone (their reads answer "29.6");
//   the point stream is cut into blocks of kBlockChars characters, or into 9 equal blocks
//   when it is longer than 9 of those.
//
// Pen data are the Ingenico point stream: a pen-up byte 0x60-0x6F carrying the high bits of
// the stroke's first point, that point absolutely and the others as moves, three bytes a
// point (see encode_point below).
#include "rba_sim_handlers.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

namespace rbasim {

namespace {

constexpr std::size_t kBlockChars = 256;
constexpr std::size_t kMaxBlocks = 9;
constexpr const char* kCountVariable = "000712";
constexpr const char* kBlockVariable = "00070";  // + the block digit

struct Point {
  int x;
  int y;  // down from the top
};

// A point's 9-bit x and y: x high bits in the first byte, y high bits in the second, the low
// three bits of each in the third (x shifted by the code's 0x20 offset).
void encode_point(std::string& out, unsigned x9, unsigned y9) {
  out += static_cast<char>(0x20 + (x9 >> 3));
  out += static_cast<char>(0x20 + (y9 >> 3));
  out += static_cast<char>(0x20 + ((x9 & 7) << 3) + (y9 & 7));
}

// A stroke: its first point absolutely (y counted up from the bottom of a 1024-unit canvas, the
// 10th and 11th bits in the pen-up byte), the others as moves of -256 .. 255 units.
void encode_stroke(std::string& out, const std::vector<Point>& stroke) {
  const auto x = static_cast<unsigned>(stroke[0].x);
  const auto up = static_cast<unsigned>(1023 - stroke[0].y);
  out += static_cast<char>(0x60 | ((x >> 9) & 3) << 2 | ((up >> 9) & 3));
  encode_point(out, x & 0x1FF, up & 0x1FF);
  for (std::size_t i = 1; i < stroke.size(); ++i) {
    const int dx = stroke[i].x - stroke[i - 1].x;
    const int dy = stroke[i].y - stroke[i - 1].y;
    encode_point(out, static_cast<unsigned>(dx) & 0x1FF, static_cast<unsigned>(-dy) & 0x1FF);
  }
}

}  // namespace

std::string builtin_signature() {
  // A wavy name and the stroke under it.
  std::vector<Point> name, underline;
  for (int x = 100; x <= 700; x += 4) {
    name.push_back({x, 400 + static_cast<int>(std::lround(80 * std::sin(x / 40.0)))});
  }
  for (int x = 120; x <= 710; x += 10) {
    underline.push_back({x, 540 + static_cast<int>(std::lround(12 * std::sin(x / 90.0)))});
  }
  std::string out;
  encode_stroke(out, name);
  encode_stroke(out, underline);
  return out;
}

namespace {

void forget_signature(TerminalState& state) {
  state.variables.erase(kCountVariable);
  for (std::size_t i = 0; i < kMaxBlocks; ++i) state.variables.erase(kBlockVariable + std::to_string(i));
}

void keep_signature(TerminalState& state, const std::string& points) {
  const std::size_t size = std::max(kBlockChars, (points.size() + kMaxBlocks - 1) / kMaxBlocks);
  std::size_t blocks = 0;
  for (std::size_t at = 0; at < points.size(); at += size, ++blocks) {
    state.variables[kBlockVariable + std::to_string(blocks)] = points.substr(at, size);
  }
  state.variables[kCountVariable] = std::to_string(blocks);
}

void on_signature(RbaSim& sim, const Request&) {
  TerminalState& state = sim.state();
  forget_signature(state);
  sim.later(state.customer.signature_delay_ms, [&sim] {
    const std::string& source = sim.state().customer.signature;
    if (source == "none") {
      sim.reply("20.1");
      return;
    }
    std::string points;
    if (source.empty()) {
      points = builtin_signature();
    } else {
      std::ifstream in(source, std::ios::binary);
      points.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    keep_signature(sim.state(), points);
    sim.reply("20.0");
  });
}

constexpr HandlerRow kRows[] = {
    {20, on_signature},
};

}  // namespace

std::span<const HandlerRow> signature_handlers() { return kRows; }

}  // namespace rbasim
