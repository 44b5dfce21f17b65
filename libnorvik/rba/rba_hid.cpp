/*
 * Frames RBA traffic for a HID connection. write cuts outgoing bytes into fixed-size reports, each
 * with a report id and length header. on_event drains every available report from below into raw_.
 * read hands up the data of one buffered report per call and re-raises a read event while more
 * whole reports wait. KD_dev_rba_setup_io adds the layer only when the device is connected over
 * HID.
 */
#include "libnorvik/rba/rba_hid.h"

#include <algorithm>
#include <array>
#include <cstring>

// For 45 input bytes, this sends a 30-byte report and then a 15-byte report, leaving n at 45.
base::IoResult KD_rba_hid_layer::write(base::IoLayerLink& below, std::span<const std::uint8_t> in, std::size_t& n) {
  n = 0;
  base::IoResult rc = base::IoResult::ok;
  while (n < in.size()) {
    const std::size_t len = std::min(rba::kHidData, in.size() - n);
    std::array<std::uint8_t, rba::kHidReport> report{};
    report[0] = rba::kHidReportId;
    report[1] = static_cast<std::uint8_t>(len);
    std::memcpy(report.data() + 2, in.data() + n, len);
    std::size_t put = 0;
    rc = below.write(report, put);
    // A report only partly taken by the layer below counts as an error, so n covers only fully
    // written reports.
    if (rc == base::IoResult::ok && put != report.size()) rc = base::IoResult::error;
    // Wipes the copied payload from the stack after every report, including a failed one.
    base::secure_zero(report);
    if (rc != base::IoResult::ok) break;
    n += len;
  }
  // What went out before a failure counts: the caller keeps the rest for a later write.
  return n > 0 ? base::IoResult::ok : rc;
}

bool KD_rba_hid_layer::on_event(base::IoLayerLink& below, base::IoEvent event) {
  // Non-read events are passed on untouched.
  if (event != base::IoEvent::read) return true;
  std::array<std::uint8_t, rba::kHidReport> chunk{};
  std::size_t got = 0;
  while (below.read(chunk, got) == base::IoResult::ok && got > 0) raw_.append(std::span(chunk).first(got));
  base::secure_zero(chunk);
  // Reports whether anything is waiting to be read up.
  return !raw_.empty();
}

base::IoResult KD_rba_hid_layer::read(base::IoLayerLink& below, std::span<std::uint8_t> out, std::size_t& n) {
  n = 0;
  // The buffer must fit a full report's payload, since any report may carry up to 30 bytes.
  if (out.data() == nullptr || out.size() < rba::kHidData) return base::IoResult::invalid;
  // Nothing is handed up until a whole 32-byte report has arrived.
  if (raw_.size() < rba::kHidReport) return base::IoResult::would_block;
  // Byte 1 holds the payload length; byte 0, the report id, is not checked here.
  const std::size_t len = raw_[1];
  if (len == 0 || len > rba::kHidData) {
    raw_.consume(rba::kHidReport);  // dropped, so that the next report can still be read
    return base::IoResult::error;
  }
  std::memcpy(out.data(), raw_.bytes().data() + 2, len);
  raw_.consume(rba::kHidReport);
  n = len;
  // Each read consumes one report, so re-raising read brings the reader back for the next buffered
  // report without new input from below.
  if (raw_.size() >= rba::kHidReport) below.raise(base::IoEvent::read);
  return base::IoResult::ok;
}

KD_result_t KD_dev_rba_setup_io(KD_dev_t* dev, base::Io& io) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  // Other connection types succeed without any extra layer.
  if (dev->conn_type != KD_CONN_HID) return KD_RESULT_SUCCESS;
  return KD_dev_rba_setup_io_hid(io) == base::IoResult::ok ? KD_RESULT_SUCCESS : KD_RESULT_GENERICFAIL;
}

base::IoResult KD_dev_rba_setup_io_hid(base::Io& io) { return io.add_layer(std::make_unique<KD_rba_hid_layer>()); }
