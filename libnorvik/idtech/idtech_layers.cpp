/*
 * Implements the two framing layers and the helpers that add, reset and configure them on an io.
 * On a read event, bytes from below land in raw_. The HID layer cuts them into 65-byte reports and
 * joins the reports into messages, while the serial layer cuts them at the STX, length and ETX
 * boundaries; both push whole frames onto queue_. The shared read hands queue_ out one frame at a
 * time through reading_, so a short read buffer gets the rest of a frame on later reads before the
 * next frame starts. The helpers find layers by name through io.layers and apply a function to
 * each.
 */
#include "libnorvik/idtech/idtech_layers.h"

#include "libnorvik/core/kd_dev.h"

#include <algorithm>
#include <array>
#include <memory>

namespace {

constexpr std::uint8_t kMoreBit = 0x80;
constexpr std::size_t kSerialChunk = 1024;
constexpr std::size_t kFrameOverhead = 6;

template <class Layer>
void for_each(base::Io& io, void (*fn)(Layer&, bool), bool arg) {
  // The static_cast relies on every layer listed under Layer::kName being of type Layer.
  for (base::IoLayer* l : io.layers(Layer::kName)) fn(static_cast<Layer&>(*l), arg);
}

}  // namespace

// ---- Shared ----

base::IoResult KD_idtech_composer_t::read(base::IoLayerLink&, std::span<std::uint8_t> out, std::size_t& n) {
  n = 0;
  if (out.empty()) return base::IoResult::invalid;
  // A new frame is taken from the queue only once the previous one is fully read out, so two
  // frames never mix within one read.
  if (!reading_) {
    if (queue_.empty()) return base::IoResult::would_block;
    reading_ = std::move(queue_.front());
    queue_.pop_front();
  }
  // Example: a 16-byte frame read into an 8-byte span comes out as two reads of 8 bytes.
  n = std::min(out.size(), reading_->size());
  std::copy_n(reading_->bytes().begin(), n, out.begin());
  reading_->consume(n);
  if (reading_->empty()) reading_.reset();
  return base::IoResult::ok;
}

void KD_idtech_composer_t::reset() {
  raw_.clear();
  queue_.clear();
  reading_.reset();
}

// ---- HID ----

base::IoResult KD_idtech_hid_composer_t::write(base::IoLayerLink& below, std::span<const std::uint8_t> in,
                                               std::size_t& n) {
  n = 0;
  if (in.empty()) return base::IoResult::invalid;
  std::array<std::uint8_t, KD_IDTECH_HID_REPORT> report{};
  while (n < in.size()) {
    const std::size_t left = in.size() - n;
    const std::size_t chunk = std::min(KD_IDTECH_HID_DATA, left);
    // report[0], the report id, stays 0, and unused data bytes are zeroed again for each report.
    report.fill(0);
    // The header holds the data count in bits 0-6, with kMoreBit set while more input follows.
    // Example: a 100-byte frame goes out as a report of 63 with the bit set, then a report of 37
    // without it.
    report[1] = static_cast<std::uint8_t>(chunk | (left > KD_IDTECH_HID_DATA ? kMoreBit : 0));
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(n), chunk, report.begin() + 2);
    std::size_t sent = 0;
    const auto rc = below.write(report, sent);
    // A report counts only if it was written whole.
    if (rc != base::IoResult::ok || sent < report.size()) {
      base::secure_zero(report);
      // After at least one whole report, the call succeeds with n counting only the bytes sent, so
      // the caller sees a short write. Before any report is sent, the failure is returned instead.
      if (n > 0) return base::IoResult::ok;
      return rc != base::IoResult::ok ? rc : base::IoResult::error;
    }
    n += chunk;
  }
  base::secure_zero(report);
  return base::IoResult::ok;
}

bool KD_idtech_hid_composer_t::on_event(base::IoLayerLink& below, base::IoEvent event) {
  if (event != base::IoEvent::read) return true;
  std::array<std::uint8_t, KD_IDTECH_HID_REPORT> chunk{};
  for (;;) {
    // Reads never cross a report boundary. With 40 bytes pending it asks for 25, so raw_ holds at
    // most one partial report.
    const std::size_t want = KD_IDTECH_HID_REPORT - raw_.size() % KD_IDTECH_HID_REPORT;
    std::size_t got = 0;
    if (below.read(std::span(chunk).first(want), got) != base::IoResult::ok || got == 0) break;
    raw_.append(std::span(chunk).first(got));
    while (raw_.size() >= KD_IDTECH_HID_REPORT) {
      take_report(raw_.bytes().first(KD_IDTECH_HID_REPORT));
      raw_.consume(KD_IDTECH_HID_REPORT);
    }
  }
  base::secure_zero(chunk);
  // The read event is passed up only when a whole frame is queued.
  return !queue_.empty();
}

void KD_idtech_hid_composer_t::take_report(std::span<const std::uint8_t> report) {
  const std::size_t count = report[1] & 0x7F;
  const bool more = (report[1] & kMoreBit) != 0;
  const std::size_t have = assembling_ ? assembling_->size() : 0;
  // A count above 63, or a message growing past 6000 bytes, drops the message. While the report's
  // more bit is set, discarding_ also drops the reports that follow.
  if (count > KD_IDTECH_HID_DATA || have + count > KD_IDTECH_MAX_MESSAGE) {
    discarding_ = more;
    assembling_.reset();
    return;
  }
  // A report that follows a dropped one is itself dropped. This includes the last one, whose clear
  // more bit ends the discard.
  if (discarding_) {
    assembling_.reset();
    discarding_ = more;
    return;
  }
  if (!assembling_) assembling_.emplace();
  assembling_->append(report.subspan(2, count));
  if (more) return;
  base::Buffer message = std::move(*assembling_);
  assembling_.reset();
  if (size_check_) {
    const auto b = message.bytes();
    // Example: 16 reassembled bytes pass only if bytes 1 and 2 read 0A 00. A message that is not
    // exactly one frame is dropped without notice.
    if (b.size() < kFrameOverhead || b.size() != kFrameOverhead + (b[1] | (std::size_t{b[2]} << 8))) return;
  }
  queue_.push_back(std::move(message));
}

void KD_idtech_hid_composer_t::reset() {
  KD_idtech_composer_t::reset();
  assembling_.reset();
  discarding_ = false;
}

// ---- Serial ----

bool KD_idtech_serial_composer_t::on_event(base::IoLayerLink& below, base::IoEvent event) {
  if (event != base::IoEvent::read) return true;
  std::array<std::uint8_t, kSerialChunk> chunk{};
  for (;;) {
    std::size_t got = 0;
    const auto rc = below.read(chunk, got);
    if (rc == base::IoResult::ok) raw_.append(std::span(chunk).first(got));
    // A short read means the lower layer has nothing more for now.
    if (rc != base::IoResult::ok || got < chunk.size()) break;
  }
  base::secure_zero(chunk);
  // Three bytes are enough to hold STX and the length, and the loop cuts as many frames as are
  // complete.
  while (raw_.size() >= 3) {
    const auto b = raw_.bytes();
    const std::size_t len = b[1] | (std::size_t{b[2]} << 8);
    // A bad start byte or an oversized length clears all buffered input, since no frame boundary
    // can be found after it.
    if (b[0] != 0x02 || len > KD_IDTECH_MAX_MESSAGE) {
      raw_.clear();
      break;
    }
    if (b.size() < len + kFrameOverhead) break;
    // Only STX, length and ETX are checked here; the LRC and sum are left to
    // KD_nga_parser_read_message.
    if (b[len + kFrameOverhead - 1] != 0x03) {
      raw_.clear();
      break;
    }
    queue_.push_back(raw_.take(len + kFrameOverhead));
  }
  return !queue_.empty();
}

// ---- On an io ----

bool KD_idtech_add_hid_composer(base::Io& io) {
  return io.add_layer(std::make_unique<KD_idtech_hid_composer_t>()) == base::IoResult::ok;
}

bool KD_idtech_add_serial_composer(base::Io& io) {
  return io.add_layer(std::make_unique<KD_idtech_serial_composer_t>()) == base::IoResult::ok;
}

void KD_idtech_hid_composer_reset(base::Io& io) {
  // Capture-free lambdas convert to the function pointer that for_each takes.
  for_each<KD_idtech_hid_composer_t>(io, [](KD_idtech_hid_composer_t& l, bool) { l.reset(); }, false);
}

void KD_idtech_serial_composer_reset(base::Io& io) {
  for_each<KD_idtech_serial_composer_t>(io, [](KD_idtech_serial_composer_t& l, bool) { l.reset(); }, false);
}

void KD_idtech_hid_composer_set_size_check(base::Io& io, bool on) {
  for_each<KD_idtech_hid_composer_t>(io, [](KD_idtech_hid_composer_t& l, bool v) { l.set_size_check(v); }, on);
}

void KD_idtech_reset_layers(KD_dev_t* dev) {
  // A device without an io is left alone.
  if (dev == nullptr || !dev->io) return;
  KD_idtech_hid_composer_reset(*dev->io);
  KD_idtech_serial_composer_reset(*dev->io);
}
