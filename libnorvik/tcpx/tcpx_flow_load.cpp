// The EMV parameter load: the initialisation image of the device's load data goes to VEGA in
// EMV_INIT chunks, the load identifier is saved in the terminal's data table, and VEGA's
// auto-initialisation is switched on.
#include "base/state_machine_def.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

namespace {

// State ids for the builder below; st_chunk_answer sets *next to kSendChunk or kSettle to loop
// over chunks or leave them.
enum State : base::StateId {
  kShowLoading = 1,
  kGenerate = 2,
  kSendChunk = 3,
  kChunkAck = 4,
  kChunkAnswer = 5,
  kSettle = 6,
  kSaveLoadid = 7,
  kAutoInit = 8,
  kAutoInitAck = 9,
};

constexpr std::string_view kName = "send EMV init data";
constexpr std::uint8_t kInitCommand = 0xFF;
// Passed to KD_vega_send_emv_buf for the final chunk; every earlier chunk gets kChunkResendMs.
constexpr std::uint64_t kLastChunkResendMs = 1000;
constexpr std::uint64_t kChunkResendMs = 300;
constexpr std::uint64_t kSettleMs = 10;

// VEGA's answer to a chunk.
enum class Next : std::uint8_t {
  more_if_left,  // the next chunk while image remains, else on
  more,          // the next chunk
  contactless,   // contactless parameters refused: a failure when the terminal has a reader
  fail,
};
// One row of kAnswers: the reply code, where the flow goes, and the result and reason that are
// logged only when the answer ends the flow.
struct ChunkAnswer {
  std::uint8_t code;
  Next next;
  KD_result_t result;
  std::string_view reason;
};
constexpr std::string_view kMacReason =
    "this device expects EMV load data to be MAC'd: need to remove MAC session key from slot #4 in NAR to disable "
    "init MAC'ing";
constexpr std::string_view kContactlessReason =
    "contactless enabled, but contactless EMV parameters weren't accepted during initialization";
// st_chunk_answer scans every row, and a code not listed ends the flow with KD_RESULT_GENERICFAIL;
// the empty reason of a success row is never logged.
constexpr ChunkAnswer kAnswers[] = {
    {0x01, Next::more_if_left, KD_RESULT_SUCCESS, ""},
    {0x09, Next::more_if_left, KD_RESULT_SUCCESS, ""},
    {0x0A, Next::more, KD_RESULT_SUCCESS, ""},
    {0x11, Next::contactless, KD_RESULT_FUNCNOTSUPPORTED, kContactlessReason},
    {0x12, Next::contactless, KD_RESULT_FUNCNOTSUPPORTED, kContactlessReason},
    {0xA1, Next::fail, KD_RESULT_INVALIDUSE, "init data bad, validation failed"},
    {0xAE, Next::fail, KD_RESULT_DEVICE_UNSUPPORTED, kMacReason},
    {0xB1, Next::fail, KD_RESULT_DEVICE_UNSUPPORTED, kMacReason},
    {0xB2, Next::fail, KD_RESULT_DEVICE_UNSUPPORTED, kMacReason},
    {0xB0, Next::fail, KD_RESULT_GENERICFAIL, "comms error, size mismatch in last chunk of init data"},
};

// Expands a string_view into the length and pointer a "%.*s" format takes, since the views need
// not end in a NUL.
#define SV(v) static_cast<int>((v).size()), (v).data()

// Pre-hook of the display sub-machine: stores the loading message under KD_TCPX_KEY_TEXT before
// that sub-machine runs.
bool pre_show_loading(KD_dev_t* dev, int*, NextId*) {
  dev->store.set_text(KD_TCPX_KEY_TEXT, KD_tcpx_message(dev, KD_MSG_LOADING));
  return true;
}

// The lines KD_tcpx_init_image reports are logged whether or not it succeeds; on failure its error
// text becomes the flow's error.
int st_generate(KD_dev_t* dev, NextId*) {
  std::string error;
  std::vector<std::string> lines;
  auto image = KD_tcpx_init_image(dev->load.get(), &error, &lines);
  for (const std::string& line : lines) KD_dev_log(dev, KD_LOG_INFO, "%s", line.c_str());
  if (!image) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "%s", error.c_str());
    return kError;
  }
  // The store owns the image from here; st_send_chunk cuts chunks off its front, so its size is
  // what remains to send.
  dev->store.set_object(KD_TCPX_KEY_INIT_IMAGE, std::make_unique<base::Buffer>(std::move(*image)));
  return kNext;
}

// Each visit sends a flag byte, 1 while more follows and 0 on the last, then up to
// KD_TCPX_INIT_CHUNK bytes of the image. With chunk size N and 2.5N bytes, the first send has flag
// 1 and leaves 1.5N (2 left), the second flag 1 and 0.5N (1 left), the third flag 0 and nothing.
int st_send_chunk(KD_dev_t* dev, NextId*) {
  base::Buffer* image = dev->store.get_object<base::Buffer>(KD_TCPX_KEY_INIT_IMAGE);
  // A Next::more answer routes back here even when nothing remains, and then the flow ends at this
  // check.
  if (image == nullptr || image->empty()) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "send init data called without any init data");
    return kError;
  }
  KD_dev_log(dev, KD_LOG_INFO, "About to send next chunk, %d bytes remaining", static_cast<int>(image->size()));
  // Decided before the take, so an image of exactly KD_TCPX_INIT_CHUNK bytes goes as one last
  // chunk.
  const bool last = image->size() <= KD_TCPX_INIT_CHUNK;
  base::Buffer chunk;
  chunk.push_back(last ? 0 : 1);
  chunk.append(image->take(KD_TCPX_INIT_CHUNK).bytes());
  KD_dev_log(dev, KD_LOG_INFO, "%d chunks left after this one",
             static_cast<int>((image->size() + KD_TCPX_INIT_CHUNK - 1) / KD_TCPX_INIT_CHUNK));
  const int r =
      KD_vega_send_emv_buf(dev, KD_VEGA_EMV_INIT, kInitCommand, chunk, last ? kLastChunkResendMs : kChunkResendMs);
  // Only a successful send arms the timeout that the acknowledgement and answer states wait under.
  if (r == kNext) KD_op_timeout_start(dev, KD_TCPX_TIMEOUT_MS);
  return r;
}

int st_chunk_ack(KD_dev_t* dev, NextId*) {
  const int r = KD_vega_receive_ack(dev, kName);
  if (r == kNext) KD_op_timeout_start(dev, KD_TCPX_TIMEOUT_MS);
  return r;
}

int st_chunk_answer(KD_dev_t* dev, NextId* next) {
  const KD_vega_emv_read_t emv = KD_vega_receive_emv(dev, kName);
  // No packet yet: emv.answer() gives the state result to return, and the timeout keeps running.
  if (!emv.has_packet()) return emv.answer();
  KD_op_timeout_stop(dev);
  if (emv.scode != KD_VEGA_EMV_INIT) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%.*s failed (vega): wrong scode 0x%02X in response", SV(kName),
                      emv.scode);
    return kError;
  }
  const ChunkAnswer* answer = nullptr;
  for (const ChunkAnswer& row : kAnswers) {
    if (row.code == emv.code) answer = &row;
  }
  if (answer == nullptr) {
    KD_tcpx_log_error(dev, KD_RESULT_GENERICFAIL, "%.*s failed (vega): unexpected reason code 0x%02X in response",
                      SV(kName), emv.code);
    return kError;
  }
  const base::Buffer* image = dev->store.get_object<base::Buffer>(KD_TCPX_KEY_INIT_IMAGE);
  // Read after st_send_chunk's take, so this says whether another chunk remains, not whether the
  // answered one was the last.
  const bool left = image != nullptr && !image->empty();
  Next what = answer->next;
  // A contactless refusal fails only a terminal whose reader the open flow found; without a reader
  // it counts as success.
  if (what == Next::contactless && !KD_tcpx_data(dev)->contactless) what = Next::more_if_left;
  switch (what) {
    case Next::more_if_left:
      *next = left ? kSendChunk : kSettle;
      return kNext;
    case Next::more:
      *next = kSendChunk;
      return kNext;
    case Next::contactless:
    case Next::fail:
      break;
  }
  KD_tcpx_log_error(dev, answer->result, "%.*s failed (vega): %.*s", SV(kName), SV(answer->reason));
  return kError;
}

// Returns kWait while KD_op_delay gives nonzero and moves on once it gives 0.
int st_settle(KD_dev_t* dev, NextId*) { return KD_op_delay(dev, kSettleMs) != 0 ? kWait : kNext; }

int st_auto_init(KD_dev_t* dev, NextId*) { return KD_vega_send_sync_message(dev, KD_VEGA_AUTO_INIT); }

int st_auto_init_ack(KD_dev_t* dev, NextId*) {
  std::uint8_t status = 0;
  const int r = KD_vega_receive_sync_response(dev, KD_VEGA_AUTO_INIT, "autoinit enable", &status);
  if (r != kNext) return r;
  // Any status but 0 ends the flow with KD_RESULT_DEVICE_ERROR.
  if (status == 0) return kNext;
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "autoinit enable failed");
  return kError;
}

}  // namespace

KD_flow_def_t KD_tcpx_flow_emv_load() {
  // Built once and returned by value; after the settle delay the save-loadid sub-machine writes
  // the identifier, and only then is VEGA auto-initialisation enabled.
  static const auto def =
      Builder("EMV load")
          .add_sub_machine(kShowLoading, "Displaying loading message", KD_tcpx_flow_display_message(),
                           pre_show_loading)
          .add_state(kGenerate, "Generating init data", st_generate)
          .add_state(kSendChunk, "Sending init data chunk", st_send_chunk)
          .add_state(kChunkAck, "Receiving async ack", st_chunk_ack)
          .add_state(kChunkAnswer, "Receiving response to chunk send", st_chunk_answer)
          .add_state(kSettle, "Delay to let async stuff finish", st_settle)
          .add_sub_machine(kSaveLoadid, "Saving loadid hash to device", KD_tcpx_flow_save_loadid())
          .add_state(kAutoInit, "Enabling VEGA auto-initialization", st_auto_init)
          .add_state(kAutoInitAck, "Receiving auto-initialization ack", st_auto_init_ack)
          .build();
  return def;
}
