// Arbitrary bytes as what the Spectrum Pro answers during a chip transaction and a PIN pad
// prompt: the TLVs of start, continue and complete results (a start also as a swipe whose
// DFEE23 holds a whole frame of the bytes), display requests, the PIN entry reply and the
// numeric entry reply. No crash, no read past the data, and every failure says what failed.
#include "base/cursor.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/idtech/idtech_emv.h"
#include "libnorvik/idtech/idtech_frame.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"
#include "spectrum_pro_fuzz_device.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using base::Bytes;

void fresh(KD_dev_t* dev) {
  dev->results.reset();
  dev->result = KD_RESULT_SUCCESS;
  dev->store.clear();
  KD_spectrum_pro(dev)->info.clear();
  KD_spectrum_pro(dev)->info.set("serialnum", "SIM0000001");
}

void append(Bytes& out, std::span<const std::uint8_t> more) { out.insert(out.end(), more.begin(), more.end()); }

// A TLV in the reader's long length form.
Bytes tlv(std::initializer_list<std::uint8_t> tag, std::span<const std::uint8_t> value) {
  Bytes out(tag);
  out.push_back(0x82);
  out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(value.size()));
  append(out, value);
  return out;
}

Bytes frame(std::span<const std::uint8_t> payload) {
  Bytes out{0x02, static_cast<std::uint8_t>(payload.size()), static_cast<std::uint8_t>(payload.size() >> 8)};
  std::uint8_t lrc = 0;
  std::uint8_t sum = 0;
  for (const std::uint8_t b : payload) {
    lrc ^= b;
    sum = static_cast<std::uint8_t>(sum + b);
  }
  append(out, payload);
  out.push_back(lrc);
  out.push_back(sum);
  out.push_back(0x03);
  return out;
}

// The parser ran inside the data, and a failure was reported with a code and a text.
void check(KD_dev_t* dev, const base::Cursor& in, std::size_t size, bool ok) {
  if (in.pos() > size) std::abort();
  if (!ok && (dev->result == KD_RESULT_SUCCESS || !KD_dev_results(dev).contains("error"))) std::abort();
}

constexpr std::uint64_t kScheme = KD_SP_KEY_SCHEME;
constexpr std::uint64_t kFallback = KD_SP_KEY_FALLBACK;
constexpr std::uint64_t kIcc = KD_SP_KEY_ICC_DATA;
constexpr std::uint64_t kStarted = KD_SP_KEY_EMV_STARTED;
constexpr std::uint32_t kChipAndStripe = KD_INTERFACE_MSR | KD_INTERFACE_CONTACT;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SpectrumProFuzzDevice d;
  KD_dev_t* dev = d.dev.get();
  const std::span<const std::uint8_t> bytes(data, size);
  KD_spectrum_pro_t& sp = *KD_spectrum_pro(dev);

  // Start results: the bytes as the TLVs, and as the swipe frame a swipe start carries.
  Bytes swipe = tlv({0xDF, 0xEE, 0x25}, Bytes{0x00, 0x11});
  append(swipe, tlv({0xDF, 0xEE, 0x23}, frame(bytes)));
  for (const Bytes& tlvs : {Bytes(bytes.begin(), bytes.end()), swipe}) {
    fresh(dev);
    base::Cursor in(tlvs);
    const int r = KD_idtech_process_start_payment_result(dev, in, &sp.info, kScheme, kFallback, kIcc, kChipAndStripe);
    check(dev, in, tlvs.size(), r != KD_IDTECH_START_FAILED);
  }

  fresh(dev);
  dev->store.set_bool(kStarted, true);
  dev->store.set_text(kIcc, "4F07A0000000031010");
  base::Cursor cont(bytes);
  check(dev, cont, size, KD_idtech_process_continue_payment_result(dev, cont, kIcc, kStarted));

  fresh(dev);
  dev->store.set_bool(kStarted, true);
  base::Cursor complete(bytes);
  check(dev, complete, size, KD_idtech_process_complete_payment_result(dev, complete, kStarted));

  // Display requests during a step.
  Bytes shown{0x27, 0x46, 0xB0, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8)};
  append(shown, bytes);
  fresh(dev);
  base::Cursor display(shown);
  std::vector<std::uint32_t> codes;
  std::vector<std::string> texts;
  const int kind = KD_spectrum_pro_check_for_output_message(dev, display, "fuzz", codes, texts);
  if (kind < 0 || kind > KD_SP_OUTPUT_NONE || codes.size() != texts.size()) std::abort();
  check(dev, display, shown.size(), kind != KD_SP_OUTPUT_MALFORMED);

  // PIN entry replies, behind their header and as they come.
  Bytes pin{0x67, 0x46, 0xAE};
  append(pin, bytes);
  for (const Bytes& reply : {pin, Bytes(bytes.begin(), bytes.end())}) {
    fresh(dev);
    base::Cursor in(reply);
    const bool ok = KD_spectrum_pro_parse_pin_reply(dev, in);
    check(dev, in, reply.size(), ok);
    if (ok && (KD_dev_results(dev).get_or("ksn").empty() || KD_dev_results(dev).get_or("pin").empty())) std::abort();
  }

  // Numeric entry: a count byte and packed digits.
  base::Cursor numeric(bytes);
  const auto digits = KD_nga_parser_read_numeric(numeric);
  if (numeric.pos() > size) std::abort();
  if (digits && (digits->empty() || digits->find_first_not_of("0123456789ABCDE") != std::string::npos)) std::abort();
  return 0;
}
