// The "INGENICOHID" io layer: an RBA terminal on USB HID carries the framed byte stream in
// 32-byte reports, both ways:
//
//   0x02 | length 1-30 | data | 0x00 padding to 32 bytes
//
// Writes are cut into reports of at most 30 data bytes. Reads gather whole reports from below
// and hand up one report's data per read; a report whose length byte is 0 or above 30 fails
// that read (error) and is dropped.
#pragma once

#include "base/buffer.h"
#include "base/io_layer.h"
#include "libnorvik/core/kd_dev.h"

namespace rba {
inline constexpr std::size_t kHidReport = 32;
inline constexpr std::size_t kHidData = 30;
inline constexpr std::uint8_t kHidReportId = 0x02;
}  // namespace rba

class KD_rba_hid_layer : public base::IoLayer {
public:
  static constexpr std::string_view kName = "INGENICOHID";

  std::string_view name() const override { return kName; }
  base::IoResult read(base::IoLayerLink& below, std::span<std::uint8_t> out, std::size_t& n) override;
  base::IoResult write(base::IoLayerLink& below, std::span<const std::uint8_t> in, std::size_t& n) override;
  bool on_event(base::IoLayerLink& below, base::IoEvent event) override;

  // Report bytes read from below and not yet handed up.
  std::size_t buffered() const { return raw_.size(); }

private:
  base::Buffer raw_;
};

// The driver's setup_io slot: HID connections get the layer, others nothing.
KD_result_t KD_dev_rba_setup_io(KD_dev_t* dev, base::Io& io);
// Adds the layer to `io`.
base::IoResult KD_dev_rba_setup_io_hid(base::Io& io);
