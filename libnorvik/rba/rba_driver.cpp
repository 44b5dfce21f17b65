// The RBA driver's record: creation, the slots answered without a flow, state clearing, the
// guard on flow ends, and the text rules of messages.

#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_hid.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_message.h"
#include "libnorvik/rba/rba_models.h"

#include <string>

namespace {

// ---- Clearing ----

// Removed by a full clear only.
constexpr std::uint64_t kTransactionKeys[] = {KD_RBA_KEY_TRANTYPE, KD_RBA_KEY_EMV_STATE, KD_RBA_KEY_CARD_TXN_OPEN,
                                              KD_RBA_KEY_EMV_TLV};
// Removed by every clear. 3, 6, 9, 11, 12, 20 and 29 outlive operations.
constexpr std::uint64_t kOperationKeys[] = {
    KD_RBA_KEY_RESET_ACK,      KD_RBA_KEY_SETTINGS_COUNT, KD_RBA_KEY_LANGUAGE_PENDING, KD_RBA_KEY_AMOUNT,
    KD_RBA_KEY_INTERFACES,     KD_RBA_KEY_DEBIT,          KD_RBA_KEY_ICC_RESPONSE,     KD_RBA_KEY_OFFLINE,
    KD_RBA_KEY_POLE_RESTARTS_TIMER, KD_RBA_KEY_POLE_VAR,  KD_RBA_KEY_KEYED_VERIFY,     KD_RBA_KEY_PIN_ACCOUNT,
    KD_RBA_KEY_PIN_TYPE,       KD_RBA_KEY_INPUT_TYPE,     KD_RBA_KEY_CARD_CLASSES,     KD_RBA_KEY_PRESETS,
    KD_RBA_KEY_SELECT_KIND,    KD_RBA_KEY_OTHER_AMOUNT,   KD_RBA_KEY_FORM_INDEX,       KD_RBA_KEY_FORM_LIST,
    KD_RBA_KEY_CHUNK_COUNTER,  KD_RBA_KEY_SEND_DATA,      KD_RBA_KEY_SIG_BLOCKS,       KD_RBA_KEY_SIG_NEXT_BLOCK,
    KD_RBA_KEY_SIG_DATA,       KD_RBA_KEY_E2E_KEYS,       KD_RBA_KEY_FORCE,            KD_RBA_KEY_TEXT,
    KD_RBA_KEY_UPLOAD_NAME,    KD_RBA_KEY_UPLOAD_OGZ,     KD_RBA_KEY_RESET_SENT,
};

// ---- Flow-end guard ----

int guard_flow_end(KD_dev_t* dev, int status, NextId*) {
  if (status == kDone) return kNext;
  KD_dev_rba_t* rba = KD_dev_rba(dev);
  if (dev->result == KD_RESULT_SUCCESS && rba != nullptr && !rba->result_recorded) {
    const bool has_error = dev->results && dev->results->contains("error");
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, has_error ? nullptr : "Device error");
  }
  return kError;
}

KD_flow_def_t guarded(KD_flow_def_t flow) {
  const std::string description = flow->description();
  return Builder(description)
      .add_sub_machine(1, description, std::move(flow), nullptr, guard_flow_end)
      .build();
}

// ---- Pole ----

void send_pole(KD_dev_t* dev) {
  const std::string text(dev->store.get_text(KD_RBA_KEY_POLE_TEXT).value_or(""));
  dev->store.remove(KD_RBA_KEY_POLE_TEXT);
  if (!dev->io || !dev->connected || dev->closing) return;  // a close came first
  // Variable 000104 holds the text of KD_dev_update_pole; "15.8" clears the display.
  KD_dev_rba_send(dev, text.empty() ? "15.8" : "28.90000104" + text);
}

// ---- Slots ----

// The entry points whose flows exist, from the entry table, and the slots answered without a flow.
void fill_slots(KD_dev_ops_t& o) {
  KD_rba_fill_entry_slots(o);
  o.caps = KD_dev_rba_caps;
  o.destroy = KD_dev_rba_destroy;
  o.info = KD_dev_rba_info;
  o.loas = KD_dev_rba_loas;
  o.update_pole = KD_dev_rba_update_pole;
  o.setup_io = KD_dev_rba_setup_io;
  o.op_done = KD_dev_rba_op_done;
  // load_ms_keys, macgen and macverify stay empty: the terminal offers no MAC.
}

// ---- Kernel CSV of loas ----

constexpr std::string_view kLoasHeader = "id,termtype,termcaps,addltermcaps,pinbypass\n";
struct LoasRow {
  std::uint64_t kernel;
  std::string_view lines;
  std::string_view lines_not_iuc285;  // left out on an iUC285
};
constexpr LoasRow kLoas[] = {
    {526,
     "3C,25,6008C8,6000F05001,no\n8C,22,E008C8,F000F0A001,no\n10C,22,E028C8,F000F0A001,no\n",
     "1C,22,E0F8C8,F000F0A001,yes\n11C,25,60D8C8,6000F05001,no\n"},
    {467,
     "1C,22,E0F8C8,F000F0A001,yes\n2C,22,E0B8C8,F000F0A001,no\n6C,22,E008C8,F000F0A001,no\n"
     "11C,22,E028C8,F000F0A001,no\n",
     ""},
};

// Leading decimal digits, as strtoull reads them (no digits: 0; held below overflow).
std::uint64_t leading_decimal(std::string_view text) {
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || value > UINT64_MAX / 10 - 9) break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

KD_dev_rba_t* KD_dev_rba(KD_dev_t* dev) { return KD_driver_data<KD_dev_rba_t>(dev); }
const KD_dev_rba_t* KD_dev_rba(const KD_dev_t* dev) { return KD_driver_data<KD_dev_rba_t>(dev); }

bool KD_dev_create_rba(KD_dev_t* dev) {
  dev->driver_data = std::make_unique<KD_dev_rba_t>(*dev->loop);
  fill_slots(dev->ops);
  // The connection defaults (reconnect 1000 ms, 120 attempts, retry after a failed open,
  // 115200 baud, no flow control, serial mode 0, fan resend timeout 3000 ms) are the RBA row
  // of the driver table, which KD_create applies before calling here.
  return true;
}

void KD_dev_rba_destroy(KD_dev_t* dev) { dev->driver_data.reset(); }

void KD_dev_rba_op_done(KD_dev_t* dev, int reason) { KD_dev_rba_clear_state(dev, reason != KD_OP_DONE_NORMAL); }

void KD_dev_rba_clear_state(KD_dev_t* dev, bool full) {
  if (dev == nullptr) return;
  if (full) {
    for (const std::uint64_t key : kTransactionKeys) dev->store.remove(key);
  }
  for (const std::uint64_t key : kOperationKeys) dev->store.remove(key);
}

bool KD_dev_rba_install(KD_dev_t* dev, KD_rba_flow_t flow) {
  const KD_rba_flow_builder_t builder = KD_rba_flow_builder(flow);
  KD_dev_rba_t* rba = KD_dev_rba(dev);
  if (builder == nullptr || rba == nullptr) return false;
  KD_flow_def_t def = builder();
  if (!def) return false;
  rba->result_recorded = false;
  rba->unexpected = 0;
  KD_dev_set_flow(dev, guarded(std::move(def)));
  return true;
}

KD_result_t KD_dev_rba_info(KD_dev_t* dev) {
  const KD_dev_rba_t* rba = KD_dev_rba(dev);
  if (rba == nullptr) return KD_RESULT_INVALIDUSE;
  dev->result = KD_RESULT_SUCCESS;
  dev->results = std::make_unique<base::Dict>(rba->info);
  return KD_RESULT_SUCCESS;
}

std::optional<std::string> KD_rba_loas_csv(std::uint64_t kernel, std::uint32_t model) {
  for (const LoasRow& row : kLoas) {
    if (row.kernel != kernel) continue;
    std::string csv(kLoasHeader);
    csv += row.lines;
    if (model != KD_RBA_MODEL_IUC285) csv += row.lines_not_iuc285;
    return csv;
  }
  return std::nullopt;
}

KD_result_t KD_dev_rba_loas(KD_dev_t* dev) {
  const KD_dev_rba_t* rba = KD_dev_rba(dev);
  if (rba == nullptr) return KD_RESULT_INVALIDUSE;
  const std::uint64_t kernel = leading_decimal(rba->info.get_or("device_kernver"));
  if (const auto csv = KD_rba_loas_csv(kernel, rba->model)) {
    dev->result = KD_RESULT_SUCCESS;
    KD_dev_results(dev).set("loa", *csv);
  } else {
    dev->result = KD_RESULT_DEVICE_UNSUPPORTED;
    KD_dev_set_error(dev, "Kernel version is not supported");
  }
  return KD_RESULT_SUCCESS;
}

KD_result_t KD_dev_rba_update_pole(KD_dev_t* dev, std::string_view text) {
  KD_dev_rba_t* rba = KD_dev_rba(dev);
  if (rba == nullptr) return KD_RESULT_INVALIDUSE;
  if (!KD_rba_can_pole(rba->model)) return KD_RESULT_FUNCNOTSUPPORTED;
  if (dev->store.get_bool(KD_RBA_KEY_POLE_RESTARTS_TIMER).value_or(false)) KD_op_timeout_restart(dev);
  dev->store.set_text(KD_RBA_KEY_POLE_TEXT, KD_rba_message_text(text, kRbaDisplayChars));
  // Sent from the loop, so that it never lands inside a message being built; the task is the
  // record's, so closing or destroying the device cancels it.
  const base::TaskId task = rba->pole_tasks.queue([dev] { send_pole(dev); });
  return task != 0 ? KD_RESULT_SUCCESS : KD_RESULT_GENERICFAIL;
}

std::string_view KD_rba_dev_filename_idlescreen() { return "VNAD.K3Z"; }

std::optional<base::Dict> KD_rba_split_e2e_package(std::string_view package) {
  base::Dict keys(true);
  bool any_piece = false;
  while (!package.empty()) {
    const std::size_t bar = package.find('|');
    const std::string_view piece = package.substr(0, bar);
    package = bar == std::string_view::npos ? std::string_view() : package.substr(bar + 1);
    if (piece.empty()) continue;
    any_piece = true;
    const std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos || piece.find(':', colon + 1) != std::string_view::npos) continue;
    keys.set(piece.substr(0, colon), piece.substr(colon + 1));
  }
  if (!any_piece) return std::nullopt;
  return keys;
}

bool KD_rba_is_framing_byte(std::uint8_t byte) { return byte == 0x02 || byte == 0x03 || byte == 0x1C || byte == 0x1D; }

std::string KD_rba_message_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(text.size());
  std::size_t chars = 0;
  for (const char c : text) {
    if (KD_rba_is_framing_byte(static_cast<std::uint8_t>(c))) continue;
    // A byte that does not continue a UTF-8 sequence starts a character.
    const bool starts = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (starts && max_chars != 0 && chars == max_chars) break;
    if (starts) ++chars;
    out += c;
  }
  return out;
}
