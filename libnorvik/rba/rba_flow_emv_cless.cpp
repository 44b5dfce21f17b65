// Contactless parameters of the terminal:
//   "Upload EMV contactless configuration": on terminals allowed contactless EMV, EMVCLESS.XML
//     and its PAN-retrieval variant EMVCLPR.XML, generated from the load data;
//   "Upload MSD configuration": on the others, the fixed MSD parameter file as EMVCLESS.XML,
//     sent when the terminal's file is missing or its CRC-32 differs (a full load, key 38,
//     sends it without asking).
#include "base/codec.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_config_xml.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_models.h"
#include "libnorvik/rba/rba_replies_load.h"
#include "libnorvik/rba/rba_resources.h"
#include "libnorvik/rba/rba_steps.h"

#include <cstdint>
#include <string>

namespace {

using namespace rba;

constexpr std::int64_t kIdFindFile = 63;
constexpr std::uint64_t kFindMs = 1000;

// The state of the MSD upload a forced upload skips to, without asking whether the file exists.
constexpr base::StateId kMsdPrepare = 4;

// ---- Generated files ----

int st_start(KD_dev_t* dev, NextId*) { return KD_dev_rba_can_emv_cless(dev) ? kNext : kDone; }

// The PAN-retrieval mark (key 29) picks the variant. It outlives the operation, so the regular
// file clears it first: a second load on the same device object must not carry the variant's
// Mastercard values into EMVCLESS.XML.
void generate(KD_dev_t* dev, bool pan_retrieval) {
  if (pan_retrieval) {
    dev->store.set_bool(KD_RBA_KEY_CLESS_CONFIG, true);
  } else {
    dev->store.remove(KD_RBA_KEY_CLESS_CONFIG);
  }
  const std::string_view name = pan_retrieval ? rba_cless_name_pan_retrieval : rba_cless_name;
  const bool mark = dev->store.get_bool(KD_RBA_KEY_CLESS_CONFIG).value_or(false);
  const std::string xml = KD_rba_gen_cless_xml(dev->load.get(), mark, dev);
  const std::string file(name);
  KD_dev_log(dev, KD_LOG_DEBUG, "EMV Cless XML (%s):\n%s", file.c_str(), xml.c_str());
  KD_dev_rba_prepare_file_upload_data(dev, base::as_bytes(xml), name);
}

int st_generate(KD_dev_t* dev, NextId*) {
  generate(dev, false);
  return kNext;
}

int st_generate_pan_retrieval(KD_dev_t* dev, NextId*) {
  generate(dev, true);
  return kNext;
}

int post_upload(KD_dev_t* dev, int status, NextId*) {
  if (status != kDone) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Failed to upload EMV cless configuration");
    return kError;
  }
  dev->needs_reboot = true;
  return kNext;
}

// ---- MSD file ----

int st_msd_start(KD_dev_t* dev, NextId* next) {
  if (KD_dev_rba_can_emv_cless(dev)) return kDone;  // the generated files take its place
  if (dev->store.get_bool(KD_RBA_KEY_FORCE).value_or(false)) *next = kMsdPrepare;
  return kNext;
}

int st_msd_request(KD_dev_t* dev, NextId*) {
  send(dev, "63./HOST/" + std::string(rba_cless_name) + kFs + "1", kFindMs);
  return kNext;
}

int st_msd_response(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdFindFile);
  if (!reply) return kWait;
  const KD_rba_find_reply_t found = KD_rba_find_file(reply->body());
  if (!found.status) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Device contactless config failure: %llu",
                          static_cast<unsigned long long>(UINT64_MAX));
    return kError;
  }
  if (*found.status != 0) return kNext;  // no such file
  if (found.crc == rba_res_vnmsdcless_crc32) return kDone;
  KD_dev_log(dev, KD_LOG_IO, "crc (%X) for MSD CLESS does not match default (%X)", found.crc.value_or(0),
             rba_res_vnmsdcless_crc32);
  return kNext;
}

int st_msd_prepare(KD_dev_t* dev, NextId*) {
  KD_dev_rba_prepare_file_upload_data(dev, KD_rba_res_vnmsdcless(), rba_cless_name);
  return kNext;
}

int post_msd_upload(KD_dev_t* dev, int status, NextId* next) {
  const int answer = post_upload(dev, status, next);
  return answer == kNext ? kDone : answer;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_upload_emv_cless() {
  static const KD_flow_def_t def =
      Builder("Upload EMV contactless configuration", 0, kFlagDefault)
          .add_state(1, "Starting EMV contactless configuration upload", st_start)
          .add_state(2, "Generating EMV contactless configuration", st_generate)
          .add_sub_machine(3, "Uploading", KD_dev_rba_flow_upload(), nullptr, post_upload)
          .add_state(4, "Generating EMV contactless pan retrieval configuration", st_generate_pan_retrieval)
          .add_sub_machine(5, "Uploading", KD_dev_rba_flow_upload(), nullptr, post_upload)
          .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_upload_msd_config() {
  static const KD_flow_def_t def =
      Builder("Upload MSD configuration", 0, kFlagDefault)
          .add_state(1, "Starting MSD configuration upload", st_msd_start)
          .add_state(2, "Requesting if MSD configuration exists", st_msd_request)
          .add_state(3, "Parsing response ", st_msd_response)
          .add_state(kMsdPrepare, "Preparing configuration data", st_msd_prepare)
          .add_sub_machine(5, "Uploading MSD configuration", KD_dev_rba_flow_upload(), nullptr, post_msd_upload)
          .build();
  return def;
}
