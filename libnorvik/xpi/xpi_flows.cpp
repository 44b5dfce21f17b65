/*
 * Holds the id-to-builder table of the XPI flows and the small steps they share. A send step
 * queues a command and starts the operation timeout through KD_xpi_send_command. The waiting state
 * after it (KD_xpi_st_wait_ack, or one built on KD_dev_xpi_take_reply) returns kWait until the ACK
 * or reply arrives, then stops the timeout. Parsed replies become a KD_xpi_outcome_t, which
 * KD_dev_xpi_apply turns into the device result and the state status.
 */
#include "libnorvik/xpi/xpi_flows.h"

#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi_message.h"
#include "libnorvik/xpi/xpi.h"
#include "libnorvik/xpi/xpi_replies.h"
#include "libtagwise/tlv.h"
#include "base/buffer.h"
#include "base/codec.h"
#include "base/frame.h"
#include "libnorvik/xpi/xpi_codes.h"

#include <array>

namespace {

// One row of kBuilders, pairing a flow id with its builder function.
struct BuilderRow {
  KD_xpi_flow_t flow;
  KD_xpi_flow_builder_t builder;
};

// The flows built so far; the others follow with the operations that run them.
constexpr BuilderRow kBuilders[] = {
    {KD_xpi_flow_t::open, KD_dev_xpi_flow_open},
    {KD_xpi_flow_t::open_reboot, KD_dev_xpi_flow_open_reboot},
    {KD_xpi_flow_t::reset, KD_dev_xpi_flow_reset},
    {KD_xpi_flow_t::reboot, KD_dev_xpi_flow_reboot},
    {KD_xpi_flow_t::display_string, KD_dev_xpi_flow_display_string},
    {KD_xpi_flow_t::remove_card, KD_dev_xpi_flow_remove_card},
    {KD_xpi_flow_t::payment_begin, KD_dev_xpi_flow_payment_begin},
    {KD_xpi_flow_t::payment_start, KD_dev_xpi_flow_payment_start},
    {KD_xpi_flow_t::payment_continue, KD_dev_xpi_flow_payment_continue},
    {KD_xpi_flow_t::payment_complete, KD_dev_xpi_flow_payment_complete},
    {KD_xpi_flow_t::keyed, KD_dev_xpi_flow_keyed},
    {KD_xpi_flow_t::pin, KD_dev_xpi_flow_pin},
    {KD_xpi_flow_t::request_input, KD_dev_xpi_flow_request_input},
    {KD_xpi_flow_t::select_from_list, KD_dev_xpi_flow_select_from_list},
    {KD_xpi_flow_t::select_amount, KD_dev_xpi_flow_select_amount},
    {KD_xpi_flow_t::confirm, KD_dev_xpi_flow_confirm},
    {KD_xpi_flow_t::e2e_load, KD_dev_xpi_flow_e2e_load},
    {KD_xpi_flow_t::load, KD_dev_xpi_flow_load},
};

}  // namespace

// A linear search; every id except count has a row, so only count, or a value outside the enum,
// yields nullptr.
KD_xpi_flow_builder_t KD_xpi_flow_builder(KD_xpi_flow_t flow) {
  for (const BuilderRow& row : kBuilders) {
    if (row.flow == flow) return row.builder;
  }
  return nullptr;
}

// The command is queued first and then the timer starts; the state that waits for the answer must
// stop it.
void KD_xpi_send_command(KD_dev_t* dev, std::string_view command, std::uint64_t timeout_ms) {
  KD_dev_xpi_send(dev, command);
  KD_op_timeout_start(dev, timeout_ms);
}

// While no ACK has come, kWait keeps the flow in this state and the timeout started by the send
// keeps running.
int KD_xpi_st_wait_ack(KD_dev_t* dev, NextId*) {
  if (!KD_dev_xpi_take_ack(dev)) return kWait;
  KD_op_timeout_stop(dev);
  return kNext;
}

// Returns false when the device has no XPI data or uses another encryption type such as NOE;
// status and next are not touched.
bool KD_xpi_pre_tra(KD_dev_t* dev, int*, NextId*) {
  const KD_xpi_data_t* data = KD_dev_xpi(dev);
  return data != nullptr && data->encryption == KD_XPI_ENCRYPTION_TRA;
}

// For "AB", FS, "CD" this yields "AB", then "CD", then empty, because the fallback moves the
// cursor to the end.
std::string_view KD_xpi_read_field(base::Cursor& cursor) {
  if (const auto field = cursor.read_text_until(static_cast<char>(kXpiFs))) return *field;
  const std::string_view rest = cursor.rest_text();
  cursor.skip(rest.size());
  return rest;
}

// Only the first two hex characters are decoded, so a raw value of "0312" gives 0x03.
std::uint8_t KD_xpi_tlv_byte(const base::Dict& tlv, std::string_view tag) {
  const auto raw = K_tlv_tag_get_data_raw(tlv, tag);
  if (!raw || raw->size() < 2) return 0;
  const auto byte = base::hex_decode(raw->substr(0, 2));
  return byte ? (*byte)[0] : 0;
}

// Both the raw byte and its ASCII digit are accepted, e.g. 0x02 or '2' for French; any other
// value, including 0, gives English.
KD_lang_t KD_xpi_card_language(std::uint8_t value) {
  switch (value) {
    case 0x03:
    case '3':
      return KD_LANG_ES;
    case 0x02:
    case '2':
      return KD_LANG_FR;
    default:
      return KD_LANG_EN;
  }
}

// Nothing changes and no "language" result is set when the value is empty or already current.
void KD_dev_xpi_set_card_language(KD_dev_t* dev, std::optional<KD_lang_t> language) {
  if (!language || *language == dev->current_lang) return;
  dev->current_lang = *language;
  KD_dev_results(dev).set("language", KD_lang_to_string(*language));
}

// The timeout is stopped only when a message was taken; with none it keeps running.
std::optional<KD_xpi_msg_t> KD_dev_xpi_take_reply(KD_dev_t* dev) {
  auto msg = KD_dev_xpi_get_message(dev).message;
  if (msg) KD_op_timeout_stop(dev);
  return msg;
}

// Status 1 from KD_dev_xpi_response_msr_keyed means there is a reply body to parse; any other
// status is returned unchanged. read writes into the device results, and its outcome goes through
// KD_dev_xpi_apply.
int KD_dev_xpi_msr_keyed_reply(KD_dev_t* dev, KD_xpi_outcome_t (*read)(std::string_view, base::Dict&)) {
  KD_xpi_msg_t msg;
  const int status = KD_dev_xpi_response_msr_keyed(dev, &msg);
  if (status != 1) return status;
  return KD_dev_xpi_apply(dev, read(msg.rest(), KD_dev_results(dev)));
}

// Zeroes the bytes of the four card fields before their memory is released; empty strings are
// skipped.
KD_xpi_card_read_t::~KD_xpi_card_read_t() {
  for (std::string* text : {&trackdata, &tlv, &ksn, &pin}) {
    if (!text->empty()) base::secure_zero({reinterpret_cast<std::uint8_t*>(text->data()), text->size()});
  }
}

// Only a message of exactly one EOT byte counts, so a longer reply that starts with EOT does not.
bool KD_xpi_is_eot(std::string_view message) { return message.size() == 1 && message[0] == static_cast<char>(base::ctl::eot); }

// The device result is set only on failure, but the status is returned either way, so a success
// leaves any earlier result in place.
int KD_dev_xpi_apply(KD_dev_t* dev, const KD_xpi_outcome_t& outcome) {
  if (!outcome.ok()) KD_dev_xpi_set_result(dev, outcome.result, "%s", outcome.error.c_str());
  return outcome.status;
}
