// Arbitrary bytes as what a Spectrum Pro and its PIN pad send back: session start/end and
// extended-version replies, the kernel reply, reader status, PIN pad texts, key presses and
// display output messages; each as it comes and behind the header it must start with, so the
// fields are reached too. And as a whole frame in the input of a reply state. No crash, no read
// past the data.
#include "base/cursor.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_flow.h"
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
  dev->read_buf.clear();
  KD_spectrum_pro(dev)->info.clear();
}

Bytes behind(std::initializer_list<std::uint8_t> header, std::span<const std::uint8_t> rest) {
  Bytes out(header);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

using Parse = KD_result_t (*)(KD_dev_t*, base::Cursor&, std::string&);

KD_result_t parse_short(KD_dev_t* dev, base::Cursor& in, std::string& error) {
  return KD_spectrum_pro_parse_session(dev, in, false, error);
}
KD_result_t parse_extended(KD_dev_t* dev, base::Cursor& in, std::string& error) {
  return KD_spectrum_pro_parse_session(dev, in, true, error);
}

void parse(KD_dev_t* dev, Parse p, std::span<const std::uint8_t> bytes) {
  fresh(dev);
  base::Cursor in(bytes);
  std::string error;
  const KD_result_t r = p(dev, in, error);
  // A failure always says what failed; success leaves nothing unread but what a reply may carry.
  if (r != KD_RESULT_SUCCESS && error.empty()) std::abort();
  if (in.pos() > bytes.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SpectrumProFuzzDevice d;
  KD_dev_t* dev = d.dev.get();
  const std::span<const std::uint8_t> bytes(data, size);

  const struct {
    Parse parse;
    Bytes header;
  } parsers[] = {
      {parse_short, {0x67, 0x46, 0x21}},
      {parse_extended, {0x67, 0x46, 0x23}},
      {KD_spectrum_pro_parse_kernel, {0x27, 0x46, 0x08, 0x02}},
      {KD_spectrum_pro_parse_reader_status, {0x67, 0x46, 0x25}},
  };
  for (const auto& p : parsers) {
    parse(dev, p.parse, bytes);
    Bytes with_header = p.header;
    with_header.insert(with_header.end(), bytes.begin(), bytes.end());
    parse(dev, p.parse, with_header);
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (KD_spectrum_pro_text_after(text, " Firmware V").size() > size) std::abort();

  const int button = KD_spectrum_pro_button_from_peek(bytes);
  if (KD_spectrum_pro_button_to_string(button).empty()) std::abort();

  for (const Bytes& message : {Bytes(bytes.begin(), bytes.end()), behind({0x27, 0x46, 0xB0}, bytes)}) {
    fresh(dev);
    base::Cursor in(message);
    std::vector<std::uint32_t> codes;
    std::vector<std::string> texts;
    const int kind = KD_spectrum_pro_check_for_output_message(dev, in, "fuzz", codes, texts);
    if (kind < 0 || kind > KD_SP_OUTPUT_NONE || codes.size() != texts.size()) std::abort();
  }

  if (size < 60000) {
    fresh(dev);
    KD_nga_frame_append(dev->read_buf, bytes);
    KD_spectrum_pro_reply_t reply;
    const int status = KD_spectrum_pro_take_reply(dev, "fuzz", {}, {}, reply);
    if (status == kNext && reply.body > reply.message.size()) std::abort();
    KD_messaging_idtech_stop_resending(KD_spectrum_pro(dev)->messenger.get());
  }
  return 0;
}
