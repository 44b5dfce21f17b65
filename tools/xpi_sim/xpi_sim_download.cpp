// The terminal's download mode: files written with "O", "W" and "C" in CRC-16 frames, the
// packet size answered to a lone ENQ, and the reboot that applies the files ("S") or drops them
// ("U").
//
// Only what the protocol allows is taken: "O" and "C" carry ETX and "W" does not (a W with ETX
// fails its CRC), an "O" has its fixed layout and comes only between files, a "W" carries at
// most the packet size less 4 bytes, at the file's end; anything else is NAKed. The exit byte is
// a lone byte between frames: one followed by more bytes within kExitQuietMs (the first byte of
// a frame whose STX was lost, say), or one that follows stray bytes, is a stray byte itself.
#include "xpi_sim.h"

#include "base/crc16.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace xpisim {

namespace {

constexpr char kEnq = 0x05;
// "W", its length (u16) and offset (u32).
constexpr std::size_t kDataAt = 1 + 7;
// The longest frame the host sends: a W of 65535 bytes with ETX and CRC. An STX without an ETX
// within this many bytes is junk.
constexpr std::size_t kMaxFrame = kDataAt + 65535 + 3;
// "O" "D" size(8) "00000000" date and time(14) "XXXXXXXX", then the file name.
constexpr std::size_t kOpenSizeAt = 2;
constexpr std::size_t kOpenZerosAt = kOpenSizeAt + 8;
constexpr std::size_t kOpenTimeAt = kOpenZerosAt + 8;
constexpr std::size_t kOpenXsAt = kOpenTimeAt + 14;
constexpr std::size_t kOpenNameAt = kOpenXsAt + 8;
// The ENQ answer's packet size covers the W's header too.
constexpr std::uint32_t kDataHeader = 4;

std::uint16_t crc_of(std::string_view bytes) {
  return base::crc16_umts({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::uint16_t u16_at(std::string_view in, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]));
}

std::uint32_t u32_at(std::string_view in, std::size_t at) {
  return (std::uint32_t{u16_at(in, at)} << 16) | u16_at(in, at + 2);
}

struct DownloadScan {
  enum Kind { need_more, frame, bad_crc, ack, nak, enq, exit_byte, junk } kind = need_more;
  std::size_t consumed = 0;
  std::string_view payload;  // frame, bad_crc
  bool etx = false;          // frame, bad_crc: the frame has one
};

// The frame from STX up to `end` (where its CRC starts; ETX before it when it has one).
DownloadScan checked(std::string_view in, std::size_t end, bool etx) {
  DownloadScan scan;
  scan.consumed = end + 2;
  scan.etx = etx;
  scan.payload = in.substr(1, end - 1 - (etx ? 1 : 0));
  scan.kind = crc_of(in.substr(1, end - 1)) == u16_at(in, end) ? DownloadScan::frame : DownloadScan::bad_crc;
  return scan;
}

DownloadScan scan_download(std::string_view in) {
  DownloadScan scan;
  if (in.empty()) return scan;
  switch (in[0]) {
    case kAck:
      return {DownloadScan::ack, 1, {}};
    case kNak:
      return {DownloadScan::nak, 1, {}};
    case kEnq:
      return {DownloadScan::enq, 1, {}};
    case 'S':
    case 'U':
      // Alone so far: whether it stays alone is for the line's quiet to tell.
      if (in.size() > 1) return {DownloadScan::junk, 1, {}};
      return {DownloadScan::exit_byte, 1, in.substr(0, 1)};
    case kStx:
      break;
    default:
      return {DownloadScan::junk, 1, {}};
  }
  if (in.size() < 2) return scan;
  if (in[1] == 'W') {
    // Sized by its length field, without ETX: the CRC follows the data.
    if (in.size() < kDataAt) return scan;
    const std::size_t end = kDataAt + u16_at(in, 2);
    if (in.size() < end + 2) return scan;
    return checked(in, end, false);
  }
  const std::size_t etx = in.find(kEtx, 1);
  if (etx == std::string_view::npos) {
    if (in.size() >= kMaxFrame) return {DownloadScan::junk, 1, {}};
    return scan;
  }
  if (in.size() < etx + 3) return scan;
  return checked(in, etx + 1, true);
}

bool digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

unsigned two_digits(std::string_view text, std::size_t at) {
  return static_cast<unsigned>((text[at] - '0') * 10 + (text[at + 1] - '0'));
}

// "O" "D", the size (8 digits), "00000000", the date and time YYYYMMDDhhmmss, "XXXXXXXX", the
// file name.
bool open_layout_ok(std::string_view p) {
  if (p.size() <= kOpenNameAt || !p.starts_with("OD") || !digits(p.substr(kOpenSizeAt, 8)) ||
      p.substr(kOpenZerosAt, 8) != "00000000" || !digits(p.substr(kOpenTimeAt, 14)) ||
      p.substr(kOpenXsAt, 8) != "XXXXXXXX") {
    return false;
  }
  const std::string_view t = p.substr(kOpenTimeAt + 4);  // after the year
  const unsigned month = two_digits(t, 0), day = two_digits(t, 2), hour = two_digits(t, 4);
  const unsigned minute = two_digits(t, 6), second = two_digits(t, 8);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 59;
}

}  // namespace

void XpiSim::on_download_bytes() {
  std::size_t pos = 0;
  while (pos < inbuf_.size() && state_.download.active) {
    DownloadScan scan = scan_download(std::string_view(inbuf_).substr(pos));
    if (scan.kind == DownloadScan::exit_byte && after_junk_) scan.kind = DownloadScan::junk;
    if (scan.kind == DownloadScan::exit_byte) {
      // Taken once the line has stayed quiet; a byte that comes first makes it a stray one.
      const std::uint64_t seen = download_bytes_;
      after(kExitQuietMs, [this, seen] {
        if (state_.download.active && download_bytes_ == seen && inbuf_.size() == 1) on_exit_byte(inbuf_[0]);
      });
      break;
    }
    if (scan.kind == DownloadScan::need_more) break;
    const std::string payload(scan.payload);
    pos += scan.consumed;
    after_junk_ = scan.kind == DownloadScan::junk;
    switch (scan.kind) {
      case DownloadScan::ack:
        ++acks_;
        break;
      case DownloadScan::nak:
        ++naks_;
        if (last_frame_) write(*last_frame_);
        break;
      case DownloadScan::junk:
        ++junk_bytes_;
        break;
      case DownloadScan::bad_crc:
        ++bad_frames_;
        write(std::string(1, kNak));
        break;
      case DownloadScan::enq: {
        record('>', std::string(1, kEnq), false);
        state_.download.bauds.push_back(baud().value_or(0));
        const Identity& id = state_.identity;
        reply_download(state_.download.enq_answer.value_or(id.model + ",XPI," + id.appver + "," + id.serial + "," +
                                                           state_.termid + ",0,0," +
                                                           std::to_string(state_.packet_size)));
        break;
      }
      case DownloadScan::frame:
        on_download_frame(payload, scan.etx);
        if (!state_.download.active) return;
        break;
      case DownloadScan::need_more:
      case DownloadScan::exit_byte:
        break;
    }
  }
  inbuf_.erase(0, std::min(pos, inbuf_.size()));
}

void XpiSim::on_exit_byte(char byte) {
  inbuf_.clear();
  if (take(Fault::lose_exit)) return;  // lost on the line: still in download mode
  record('>', std::string(1, byte), false);
  end_download(byte == 'S');
}

void XpiSim::on_download_frame(std::string_view payload, bool etx) {
  record('>', payload, false);
  if (take(Fault::silence) || take(Fault::withhold_ack)) return;
  if (take(Fault::nak)) {
    write(std::string(1, kNak));
    return;
  }
  Download& d = state_.download;
  bool good = false;
  if (payload.starts_with("O")) {
    // A file starts only between files.
    good = d.file.empty() && open_layout_ok(payload);
    if (good) {
      d.file = payload.substr(kOpenNameAt);
      const std::string_view size = payload.substr(kOpenSizeAt, 8);
      std::from_chars(size.data(), size.data() + size.size(), d.size);
      d.data.clear();
    }
  } else if (payload.starts_with("W") && payload.size() >= 7) {
    // The data continue the file where it stands, at most a packet's worth.
    const std::size_t count = payload.size() - 7;
    good = !d.file.empty() && u32_at(payload, 3) == d.data.size() && count + kDataHeader <= state_.packet_size;
    if (good) d.data.append(payload.substr(7));
  } else if (payload == "C") {
    good = !d.file.empty() && d.data.size() == d.size;
    if (good) d.files[d.file] = d.data;
    d.file.clear();
    d.data.clear();
  }
  if (good) d.framing += std::string{payload[0], etx ? '+' : '-'};
  write(std::string(1, good ? kAck : kNak));
}

void XpiSim::end_download(bool apply) {
  Download& d = state_.download;
  d.active = false;
  if (apply) {
    d.installed = d.files;
    if (const auto keyid = d.files.find("XPIPubKeyID.DAT"); keyid != d.files.end()) {
      state_.identity.keyid = keyid->second;
    }
  }
  d.files.clear();
  reboot();
}

void XpiSim::reply_download(std::string_view payload) {
  if (silent()) return;
  record('<', payload, false);
  std::string bytes = std::string(1, kStx) + std::string(payload) + kEtx;
  const std::uint16_t crc = crc_of(std::string_view(bytes).substr(1));
  bytes += static_cast<char>(crc >> 8);
  bytes += static_cast<char>(crc & 0xFF);
  last_frame_ = bytes;
  if (take(Fault::bad_lrc)) bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
  write(std::move(bytes));
}

}  // namespace xpisim
