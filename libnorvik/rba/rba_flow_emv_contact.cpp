// "Upload EMV contact configuration": EMVCONTACT.XML generated from the load data
// (rba_config_xml.h) goes to the terminal, then one configuration write sets the PIN-bypass
// entries of configuration group 21. Nothing is done when the load data hold no RID.
#include "base/codec.h"
#include "base/text.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_config_xml.h"
#include "libnorvik/rba/rba_replies_load.h"
#include "libnorvik/rba/rba_steps.h"

#include <string>

namespace {

using namespace rba;

constexpr std::string_view kContactName = "EMVCONTACT.XML";
// From this version on the terminal takes the second bypass digit from the load data too.
constexpr std::uint32_t kSecondBypassVersion = 220000;
// Each AID is padded with spaces to 17 characters before "55"; a 14-character AID such as
// "A0000000031010" gets 3 spaces, "A00000002501" gets 5. Every AID in the table is at most 14
// characters long.
constexpr std::size_t kAidColumn = 17;

// The PIN-bypass entries of configuration group 21, one per AID.
struct AidParams {
  std::string_view entry;
  std::string_view aid;
  std::string_view code;
  char flag_a;
  char flag_b;
};
// Each row becomes one group-21 entry. The entry number and AID come first, then the code and the
// two flag characters, in that order, after the bypass digit.
constexpr AidParams aiddata_params[] = {
    {"1", "A0000000031010", "02", '0', '0'},  {"2", "A0000000041010", "01", '0', '0'},
    {"3", "A0000002771010", "03", '0', '1'},  {"4", "A0000000032010", "02", '0', '0'},
    {"5", "A00000002501", "04", '0', '0'},    {"6", "A0000001523010", "05", '0', '0'},
    {"7", "A0000000980840", "02", '1', '0'},  {"8", "A0000000042203", "01", '1', '0'},
    {"9", "A0000001524010", "05", '1', '0'},  {"10", "A0000006200620", "06", '1', '0'},
    {"11", "A0000003330101", "07", '0', '0'}, {"12", "A0000000651010", "08", '0', '0'},
};

// Without any RID in the load data the whole flow ends here with kDone, so nothing is uploaded or
// configured.
int st_start(KD_dev_t* dev, NextId*) { return KD_load_get_rids(dev->load.get()).empty() ? kDone : kNext; }

int st_generate(KD_dev_t* dev, NextId*) {
  const std::string xml = KD_rba_gen_contact_xml(dev->load.get(), dev);
  KD_dev_log(dev, KD_LOG_DEBUG, "EMV Contact XML:\n%s", xml.c_str());
  // This only prepares the file; the upload sub-machine in state 3 sends it.
  KD_dev_rba_prepare_file_upload_data(dev, base::as_bytes(xml), kContactName);
  return kNext;
}

// Any sub-machine status other than kDone fails the flow before the PIN-bypass write. A successful
// upload marks the terminal for a reboot.
int post_upload(KD_dev_t* dev, int status, NextId*) {
  if (status != kDone) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Failed to upload EMV contact configuration");
    return kError;
  }
  dev->needs_reboot = true;
  return kNext;
}

std::string pin_bypass_message(const KD_dev_t* dev) {
  const bool second_digit = KD_dev_rba(dev)->version >= kSecondBypassVersion;
  std::string message = "60.";
  for (const AidParams& row : aiddata_params) {
    const auto allowed = KD_load_get_emvfield(dev->load.get(), row.aid, KD_EMVFIELD_PINBYPASS_ALLOWED, false);
    // The bypass digit is '2' when the load data mark PIN bypass allowed for this AID. Otherwise
    // it is '0', and so is a missing field.
    const char bypass = base::is_true(allowed.value_or("")) ? '2' : '0';
    // Once the message is longer than the bare "60.", an entry is already present, so kFs goes
    // only between entries.
    if (message.size() > 3) message += kFs;
    message.append("21").append(1, kGs).append(row.entry).append(1, kGs);
    message.append(row.aid).append(kAidColumn - row.aid.size(), ' ').append("55");
    for (const std::string_view part : {std::string_view(&bypass, 1), row.code, std::string_view(&row.flag_a, 1),
                                        std::string_view(&row.flag_b, 1), std::string_view("0")}) {
      message.append(1, ' ').append(part);
    }
    // Example for row 1 with bypass allowed on version 220000 or later: "21<GS>1<GS>A0000000031010
    // 55 2 02 0 0 0 2". Below that version the last digit is always '0'.
    message.append(1, ' ').append(1, second_digit ? bypass : '0');
  }
  return message;
}

int st_send_pin_bypass(KD_dev_t* dev, NextId*) {
  send(dev, pin_bypass_message(dev), kRequestMs);
  return kNext;
}

int st_pin_bypass_reply(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdConfigWrite);
  if (!reply) return kWait;
  // Only status digit 2 counts as success. Any other digit, or no digit at all, ends the flow with
  // a device error.
  if (KD_rba_status_digit(reply->body()) == 2u) return kNext;
  KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not configure PIN Bypass");
  return kError;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_upload_emv_contact() {
  static const KD_flow_def_t def =
      Builder("Upload EMV contact configuration", 0, kFlagDefault)
          .add_state(1, "Starting EMV contact configuration upload", st_start)
          .add_state(2, "Generating EMV contact configuration", st_generate)
          .add_sub_machine(3, "Uploading", KD_dev_rba_flow_upload(), nullptr, post_upload)
          .add_state(4, "Configuring EMV PIN bypass", st_send_pin_bypass)
          .add_state(5, "Configuring EMV PIN bypass", st_pin_bypass_reply)
          .build();
  return def;
}
