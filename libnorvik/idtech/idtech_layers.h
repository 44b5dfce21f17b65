// The two io layers an ID TECH device's connection carries, so that the device's read buffer
// only ever receives whole NGA frames:
//
//   "IDTECH_HID"     cuts each written frame into 65-byte HID reports (report id 0, a header
//                    byte: bit 7 more reports follow, bits 0-6 data bytes, then 63 data bytes)
//                    and joins received reports back into frames;
//   "IDTECH_SERIAL"  splits the serial byte stream into frames (writes pass unchanged).
//
// Both hand one frame per read to the layer above and keep at most 6000 payload bytes per frame;
// a read event goes up only once a whole frame is queued. The resets drop everything buffered,
// so that a late reply to an earlier command never reaches the next one.
#pragma once

#include "base/buffer.h"
#include "base/io_layer.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

struct KD_dev_t;

inline constexpr std::size_t KD_IDTECH_HID_REPORT = 65;
inline constexpr std::size_t KD_IDTECH_HID_DATA = 63;
// Largest reassembled HID message, and largest serial frame payload.
inline constexpr std::size_t KD_IDTECH_MAX_MESSAGE = 6000;

// What both layers share: the raw input, the queue of whole frames and the read-out.
class KD_idtech_composer_t : public base::IoLayer {
public:
  base::IoResult read(base::IoLayerLink& below, std::span<std::uint8_t> out, std::size_t& n) override;
  // Drops buffered input, the message being read out and every queued one.
  virtual void reset();
  std::size_t queued() const { return queue_.size(); }

protected:
  base::Buffer raw_;                  // from below, not yet a report / frame
  std::deque<base::Buffer> queue_;    // whole frames
  std::optional<base::Buffer> reading_;  // the frame being read out
};

class KD_idtech_hid_composer_t : public KD_idtech_composer_t {
public:
  static constexpr std::string_view kName = "IDTECH_HID";
  std::string_view name() const override { return kName; }
  base::IoResult write(base::IoLayerLink& below, std::span<const std::uint8_t> in, std::size_t& n) override;
  bool on_event(base::IoLayerLink& below, base::IoEvent event) override;
  void reset() override;
  void set_size_check(bool on) { size_check_ = on; }
  // Bytes of a frame under way (raw input and the message under assembly).
  std::size_t buffered() const { return raw_.size() + (assembling_ ? assembling_->size() : 0); }

private:
  void take_report(std::span<const std::uint8_t> report);

  std::optional<base::Buffer> assembling_;
  bool discarding_ = false;
  bool size_check_ = true;
};

class KD_idtech_serial_composer_t : public KD_idtech_composer_t {
public:
  static constexpr std::string_view kName = "IDTECH_SERIAL";
  std::string_view name() const override { return kName; }
  bool on_event(base::IoLayerLink& below, base::IoEvent event) override;
};

// Add the layer to an io (before it connects); false when the io refused it.
bool KD_idtech_add_hid_composer(base::Io& io);
bool KD_idtech_add_serial_composer(base::Io& io);
// Reset every layer of that name on the io; nothing when it has none.
void KD_idtech_hid_composer_reset(base::Io& io);
void KD_idtech_serial_composer_reset(base::Io& io);
// Size check of every "IDTECH_HID" layer: on (the default), a reassembled message must be exactly
// one NGA frame as its own length field says, else it is dropped.
void KD_idtech_hid_composer_set_size_check(base::Io& io, bool on);
// Both resets on the device's io.
void KD_idtech_reset_layers(KD_dev_t* dev);
