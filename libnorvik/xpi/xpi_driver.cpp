// The XPI driver's record, create function and the slots answered without a flow.
#include "libnorvik/xpi/xpi.h"

#include "base/io_layer.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_message.h"
#include "libnorvik/xpi/xpi_models.h"

namespace {

// The terminal loses bytes that follow its last reply too closely: every write waits this long.
constexpr std::uint64_t kWriteDelayMs = 50;

// Keys only a full clear removes: a partial one keeps the card transaction for the step that
// follows (payment continue after payment start, complete after continue).
constexpr std::uint64_t kFullClearKeys[] = {
    KD_XPI_KEY_CLESS_CHIP,     KD_XPI_KEY_CARD_TLV,     KD_XPI_KEY_ICC_RESPONSE,
    KD_XPI_KEY_UNABLE_ONLINE,  KD_XPI_KEY_TRANTYPE,     KD_XPI_KEY_CARD_WAIT_MS,
    KD_XPI_KEY_DOWNLOAD,
};

}  // namespace

KD_xpi_data_t* KD_dev_xpi(KD_dev_t* dev) { return KD_driver_data<KD_xpi_data_t>(dev); }

void KD_xpi_add_prompt(base::Store& store, std::string_view text) {
  KD_xpi_prompts_t* prompts = store.get_object<KD_xpi_prompts_t>(KD_XPI_KEY_PROMPTS);
  if (prompts == nullptr) prompts = &store.emplace_object<KD_xpi_prompts_t>(KD_XPI_KEY_PROMPTS);
  prompts->emplace_back(text);
}

const KD_xpi_prompts_t* KD_xpi_prompts(const base::Store& store) {
  return store.get_object<KD_xpi_prompts_t>(KD_XPI_KEY_PROMPTS);
}

bool KD_dev_create_xpi(KD_dev_t* dev) {
  dev->driver_data = std::make_unique<KD_xpi_data_t>();
  // Reconnect (every second, 60 attempts, retrying failed opens), serial (115200 baud, no
  // flow control) and fan settings (frames may start with EOT, a missing reply is answered
  // with NAK) come from the driver's row in kd_driver.cpp; the framing is the driver's own.
  if (dev->fan) dev->fan->unwrapper = KD_dev_xpi_unwrapper;

  KD_dev_ops_t& o = dev->ops;
  o.caps = KD_dev_xpi_caps;
  o.destroy = KD_dev_xpi_destroy;
  o.signature = KD_dev_xpi_signature;
  o.upload_file = KD_dev_xpi_upload_file;
  o.info = KD_dev_xpi_info;
  o.loas = KD_dev_xpi_loas;
  o.setup_io = KD_dev_xpi_setup_io;
  o.op_done = KD_dev_xpi_op_done;
  KD_xpi_fill_entry_slots(o);
  return true;
}

void KD_dev_xpi_clear_state(KD_dev_t* dev, bool full) {
  if (dev == nullptr) return;
  if (full) {
    for (std::uint64_t key : kFullClearKeys) dev->store.remove(key);
  }
  for (std::uint64_t key = KD_XPI_KEY_LOAD_FLAG; key <= KD_XPI_KEY_E2E_PACKAGE; ++key) {
    if (key != KD_XPI_KEY_CARD_WAIT_MS) dev->store.remove(key);
  }
  dev->store.remove(KD_XPI_KEY_INPUT_PROMPT);
  dev->store.remove(KD_XPI_KEY_ASKED_AGAIN);
}

bool KD_xpi_ask_again(base::Store& store) {
  const std::uint64_t count = store.get_uint(KD_XPI_KEY_ASKED_AGAIN).value_or(0) + 1;
  store.set_uint(KD_XPI_KEY_ASKED_AGAIN, count);
  return count <= KD_XPI_MAX_ASKED_AGAIN;
}

// ---- Slots without a flow ----

std::uint32_t KD_dev_xpi_caps(KD_dev_t* dev) {
  const KD_xpi_data_t* data = KD_dev_xpi(dev);
  return data != nullptr ? KD_xpi_model_caps(data->model) : 0;
}

KD_result_t KD_dev_xpi_signature(KD_dev_t* dev) {
  return dev == nullptr ? KD_RESULT_INVALIDUSE : KD_RESULT_FUNCNOTSUPPORTED;
}

KD_result_t KD_dev_xpi_upload_file(KD_dev_t* dev, std::span<const std::uint8_t>, std::string_view) {
  return dev == nullptr ? KD_RESULT_INVALIDUSE : KD_RESULT_FUNCNOTSUPPORTED;
}

KD_result_t KD_dev_xpi_info(KD_dev_t* dev) {
  const KD_xpi_data_t* data = KD_dev_xpi(dev);
  if (data == nullptr) return KD_RESULT_INVALIDUSE;
  dev->result = KD_RESULT_SUCCESS;
  dev->results = std::make_unique<base::Dict>(data->info);
  return KD_RESULT_SUCCESS;
}

KD_result_t KD_dev_xpi_loas(KD_dev_t* dev) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  dev->result = KD_RESULT_SUCCESS;
  KD_dev_results(dev).set("loa", kXpiLoas);
  return KD_RESULT_SUCCESS;
}

KD_result_t KD_dev_xpi_setup_io(KD_dev_t* dev, base::Io& io) {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  if (io.add_layer(std::make_unique<base::WriteDelayLayer>(kWriteDelayMs)) != base::IoResult::ok) {
    KD_dev_log(dev, KD_LOG_ERROR, "Could not add the write delay");
  }
  return KD_RESULT_SUCCESS;
}

void KD_dev_xpi_op_done(KD_dev_t* dev, int reason) { KD_dev_xpi_clear_state(dev, reason != KD_OP_DONE_NORMAL); }

void KD_dev_xpi_destroy(KD_dev_t* dev) {
  if (dev != nullptr) dev->driver_data.reset();
}
