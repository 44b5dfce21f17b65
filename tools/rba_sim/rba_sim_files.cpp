// The terminal's files.
//
// File writes: "62." chunks. Each chunk's header is the flag (0 the only chunk, 1 the first of
// several, 2 a middle one, 3 the last), "8", a 2-digit sequence number (01 to 99, then 01
// again), "0000", "0" for an ".ogz" package or "1" for any other file, and "1"; the first
// chunk then carries the file name and FS. The data are 8-bit encoded: 0xFF starts an escape
// whose next byte is 0xFF itself or a control byte plus 0x20. Escapes may span chunks. A
// package (".ogz") is installed once it is in: the terminal answers and restarts.
//
// Find file: "63." and the path ("/HOST/" and the name), optionally FS "1" to ask for the
// file's CRC-32.
#include "rba_sim_handlers.h"

#include "base/codec.h"
#include "base/text.h"

#include <cstdio>

namespace rbasim {

namespace {

constexpr std::size_t kHeader = 10;
constexpr std::uint8_t kEscape = 0xFF;

void refuse(RbaSim& sim) {
  sim.state().upload.reset();
  sim.reply("62.1");
}

// Undoes the encoding of `data` into the upload; false on a byte the encoding never sends.
bool decode_into(Upload& upload, std::string_view data) {
  for (const char c : data) {
    const auto b = static_cast<std::uint8_t>(c);
    if (upload.escape) {
      upload.escape = false;
      if (b == kEscape) {
        upload.data += static_cast<char>(kEscape);
      } else if (b >= 0x20 && b < 0x40) {
        upload.data += static_cast<char>(b - 0x20);
      } else {
        return false;
      }
    } else if (b == kEscape) {
      upload.escape = true;
    } else if (b < 0x20) {
      return false;
    } else {
      upload.data += c;
    }
  }
  return true;
}

unsigned two_digits(std::string_view text) {
  if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return 0;
  return static_cast<unsigned>((text[0] - '0') * 10 + (text[1] - '0'));
}

void on_file_write(RbaSim& sim, const Request& request) {
  const std::string_view body = request.body;
  if (body.size() < kHeader || body[1] != '8' || body.substr(4, 4) != "0000" || (body[8] != '0' && body[8] != '1') ||
      body[9] != '1') {
    refuse(sim);
    return;
  }
  const char flag = body[0];
  const unsigned sequence = two_digits(body.substr(2, 2));
  std::string_view data = body.substr(kHeader);
  auto& upload = sim.state().upload;
  if (flag == '0' || flag == '1') {
    const std::size_t fs = data.find(kFs);
    if (fs == std::string_view::npos || fs == 0 || sequence != 1) {
      refuse(sim);
      return;
    }
    upload.emplace();
    upload->name = base::to_upper(data.substr(0, fs));
    upload->ogz = body[8] == '0';
    data.remove_prefix(fs + 1);
  } else if (flag == '2' || flag == '3') {
    if (!upload || sequence != upload->next_sequence) {
      refuse(sim);
      return;
    }
  } else {
    refuse(sim);
    return;
  }
  upload->next_sequence = sequence % 99 + 1;
  if (!decode_into(*upload, data)) {
    refuse(sim);
    return;
  }
  if (flag == '1' || flag == '2') return;  // more to come: the ACK was the answer
  if (upload->escape) {
    refuse(sim);
    return;
  }
  if (sim.state().refused_uploads.contains(upload->name)) {
    refuse(sim);
    return;
  }
  File file;
  file.crc = base::crc32(base::as_bytes(upload->data));
  file.data = std::move(upload->data);
  sim.state().files[upload->name] = std::move(file);
  const bool package = upload->ogz;
  upload.reset();
  sim.reply("62.0");
  if (package) sim.reboot();
}

void on_find_file(RbaSim& sim, const Request& request) {
  static constexpr std::string_view kFolder = "/HOST/";
  const auto fields = split(request.body, kFs);
  const std::string_view path = fields[0];
  const bool with_crc = fields.size() > 1 && fields[1] == "1";
  const auto& files = sim.state().files;
  const auto it = path.starts_with(kFolder) ? files.find(base::to_upper(path.substr(kFolder.size()))) : files.end();
  if (it == files.end()) {
    sim.reply("63.1");
    return;
  }
  std::string reply = "63.0";
  if (with_crc) {
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08X", it->second.crc);
    reply.append(1, kFs).append(crc);
  }
  sim.reply(reply);
}

constexpr HandlerRow kRows[] = {
    {62, on_file_write},
    {63, on_find_file},
};

}  // namespace

std::span<const HandlerRow> file_handlers() { return kRows; }

}  // namespace rbasim
