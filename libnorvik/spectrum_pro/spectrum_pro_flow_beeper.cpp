// The PIN pad's beeper: turned on or off, one beep (key 41 ms long, else 200 ms) and three beeps
// of 100 ms. Each command is given a fixed time on the force-delay timer before its
// acknowledgement is read: 20 ms to turn the beeper on or off, 200 ms after a single beep and
// 120 ms after each of the three. Without a PIN pad connected a block ends at once.

#include "base/codec.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"
#include "libnorvik/spectrum_pro/spectrum_pro_pinpad.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

using namespace sp_pinpad;

namespace {

constexpr std::string_view kBeeperOn = "7546010101";
constexpr std::string_view kBeeperOff = "7546010100";
constexpr std::string_view kBeep = "75460102";  // then "A00F" and the duration, as ASCII
constexpr std::string_view kBeepTone = "A00F";

constexpr std::uint64_t kBeeperDelayMs = 20;
constexpr std::uint64_t kBeepMs = 200;
constexpr std::uint64_t kBeepDelayMs = 200;
constexpr std::uint64_t kTripleBeepMs = 100;
constexpr std::uint64_t kTripleBeepDelayMs = 120;
constexpr std::uint64_t kTripleBeeps = 3;

// The triple beep asks for its next beep here.
constexpr base::StateId kRequestTripleBeep = 6;

// The beep command: the duration is the hex of its u16 little-endian milliseconds, sent as
// ASCII text (200 ms: "C800").
std::string beep_hex(std::uint64_t ms) {
  // Longer than the field holds: the longest beep it can ask for.
  const auto value = static_cast<std::uint16_t>(std::min<std::uint64_t>(ms, 0xFFFF));
  char digits[5];
  std::snprintf(digits, sizeof digits, "%02X%02X", value & 0xFF, value >> 8);
  std::string hex(kBeep);
  hex += base::hex_encode(base::as_bytes(kBeepTone));
  hex += base::hex_encode(base::as_bytes(std::string_view(digits, 4)));
  return hex;
}

int send_delayed(KD_dev_t* dev, std::string_view hex, std::uint64_t delay_ms) {
  if (!has_pinpad(dev)) return kDone;
  KD_spectrum_pro_send_command(dev, hex);
  force_delay(dev, delay_ms);
  return kNext;
}

int st_request_enable_beeper(KD_dev_t* dev, NextId*) { return send_delayed(dev, kBeeperOn, kBeeperDelayMs); }
int st_request_disable_beeper(KD_dev_t* dev, NextId*) { return send_delayed(dev, kBeeperOff, kBeeperDelayMs); }

int st_request_single_beep(KD_dev_t* dev, NextId*) {
  const std::uint64_t ms = dev->store.get_uint(KD_SP_KEY_BEEP_MS).value_or(kBeepMs);
  return send_delayed(dev, beep_hex(ms), kBeepDelayMs);
}

int st_request_triple_beep(KD_dev_t* dev, NextId*) {
  return send_delayed(dev, beep_hex(kTripleBeepMs), kTripleBeepDelayMs);
}

// The acknowledgement, once the command had its time.
int st_wait_beeper_ack(KD_dev_t* dev, NextId*) {
  if (delaying(dev)) return kWait;
  KD_spectrum_pro_reply_t reply;
  return KD_spectrum_pro_receive_ack(dev, "receiving ack", reply);
}

int st_wait_triple_beep(KD_dev_t* dev, NextId* next) {
  const int status = st_wait_beeper_ack(dev, next);
  if (status != kNext) return status;
  const std::uint64_t count = dev->store.get_uint(KD_SP_KEY_TRIPLE_COUNT).value_or(0) + 1;
  if (count < kTripleBeeps) {
    dev->store.set_uint(KD_SP_KEY_TRIPLE_COUNT, count);
    *next = kRequestTripleBeep;
    return kNext;
  }
  dev->store.remove(KD_SP_KEY_TRIPLE_COUNT);
  return kNext;
}

KD_flow_def_t enable_beeper_def(bool own) {
  return block("enable beeper", own, 8, 9)
      .add_state(4, "Requesting enable beeper", st_request_enable_beeper)
      .add_state(1, "Waiting for enable beeper command to be processed", st_wait_beeper_ack)
      .build();
}

KD_flow_def_t disable_beeper_def(bool own) {
  return block("disable beeper", own, 8, 9)
      .add_state(3, "Requesting disable beeper", st_request_disable_beeper)
      .add_state(1, "Waiting for disable beeper command to be processed", st_wait_beeper_ack)
      .build();
}

KD_flow_def_t single_beep_def(bool own) {
  return block("request single beep", own, 8, 9)
      .add_state(5, "Requesting single beep", st_request_single_beep)
      .add_state(1, "Waiting for single beep to finish", st_wait_beeper_ack)
      .build();
}

KD_flow_def_t triple_beep_def(bool own) {
  return block("request triple beep", own, 8, 9)
      .add_state(kRequestTripleBeep, "Requesting one of the triple beeps", st_request_triple_beep)
      .add_state(7, "Waiting for one of the triple beeps to finish", st_wait_triple_beep)
      .build();
}

}  // namespace

KD_flow_def_t KD_spectrum_pro_flow_single_beep() { return built_once<single_beep_def, true>(); }

KD_flow_def_t KD_spectrum_pro_flow_single_beep_in_passthrough() { return built_once<single_beep_def, false>(); }

KD_flow_def_t KD_spectrum_pro_flow_triple_beep() { return built_once<triple_beep_def, true>(); }

KD_flow_def_t KD_spectrum_pro_flow_triple_beep_in_passthrough() { return built_once<triple_beep_def, false>(); }

KD_flow_def_t KD_spectrum_pro_flow_enable_beeper() { return built_once<enable_beeper_def, true>(); }

KD_flow_def_t KD_spectrum_pro_flow_enable_beeper_in_passthrough() { return built_once<enable_beeper_def, false>(); }

KD_flow_def_t KD_spectrum_pro_flow_disable_beeper() { return built_once<disable_beeper_def, true>(); }

KD_flow_def_t KD_spectrum_pro_flow_disable_beeper_in_passthrough() { return built_once<disable_beeper_def, false>(); }
