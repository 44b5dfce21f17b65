// "Load E2E keys": installs an end-to-end encryption key package (key 37, split by the entry
// point) on the terminal: the key file SECURITY.PGZ, the key-table file SECBIN.PGZ and the
// terminal id TERMID (configuration group 4, index 13). Without the reload flag (key 38) each
// goes only where the terminal does not hold it yet (the key file is always sent unless the
// terminal already encrypts with TransArmor). The terminal is reset when the package flow ends,
// however it ends.
//
// The key material comes from the caller and only passes through: it is never logged.
#include "base/codec.h"
#include "base/dict.h"
#include "base/text.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_replies.h"
#include "libnorvik/rba/rba_replies_load.h"
#include "libnorvik/rba/rba_steps.h"

#include <cstdio>
#include <string>

namespace {

using namespace rba;

constexpr std::string_view kKeyType = "IngenicoRSA";
constexpr std::uint32_t kTransArmor = 3;
constexpr std::size_t kMaxTermId = 8;

// A package item: the package key and where the terminal holds it.
struct Item {
  std::string_view key;
  std::uint32_t group;
  std::uint32_t index;
};
constexpr Item kKeyId{"KEYID", 91, 15};
constexpr Item kSecBinId{"SECBINID", 92, 2};
constexpr Item kTermId{"TERMID", 4, 13};

const base::Dict* package(KD_dev_t* dev) { return dev->store.get_object<base::Dict>(KD_RBA_KEY_E2E_KEYS); }

std::string_view item(KD_dev_t* dev, std::string_view key) {
  const base::Dict* keys = package(dev);
  return keys != nullptr ? keys->get_or(key, "") : std::string_view();
}

bool reload(const KD_dev_t* dev) { return dev->store.get_bool(KD_RBA_KEY_FORCE).value_or(false); }

int fail(KD_dev_t* dev, KD_result_t result, const std::string& text) {
  KD_dev_rba_set_result(dev, result, "%s", text.c_str());
  return kError;
}

// ---- Top flow ----

int st_package_type(KD_dev_t* dev, NextId*) {
  const base::Dict* keys = package(dev);
  if (keys == nullptr || keys->empty()) return fail(dev, KD_RESULT_INVALIDUSE, "E2E package is empty");
  const std::string* type = keys->get("keytype");
  if (type == nullptr) return fail(dev, KD_RESULT_PARAMNOTSUPPORTED, "E2E key type is empty");
  if (!base::iequals(*type, kKeyType)) {
    return fail(dev, KD_RESULT_PARAMNOTSUPPORTED, "E2E key type (" + *type + ") not supported");
  }
  return kNext;
}

bool pre_loading(KD_dev_t* dev, int*, NextId*) {
  set_display_text(dev, KD_MSG_LOADING);
  return true;
}

// ---- IngenicoRSA package ----

int st_verify(KD_dev_t* dev, NextId*) {
  const base::Dict* keys = package(dev);
  if (keys == nullptr || keys->empty()) return fail(dev, KD_RESULT_INVALIDUSE, "E2E package is empty");
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "RBA%02u", KD_dev_rba(dev)->version / 10000);
  const std::string version(item(dev, "ver"));
  if (!base::iequals(version, wanted)) {
    return fail(dev, KD_RESULT_PARAMNOTSUPPORTED, "E2E Incorrect RBA version (" + version + ")");
  }
  // An empty piece counts as missing: it would install nothing.
  auto state = [&](std::string_view key) { return item(dev, key).empty() ? "missing" : "found"; };
  const char* pieces[] = {state("KEYID"), state("SECURITY"), state("SECBINID"), state("SECBIN"), state("TERMID")};
  for (const char* piece : pieces) {
    if (std::string_view(piece) == "missing") {
      KD_dev_rba_set_result(dev, KD_RESULT_PARAMNOTSUPPORTED,
                            "E2E Package missing pieces: KEYID=%s, SECURITY=%s, SECBINID=%s, SECBIN=%s, TERMID=%s",
                            pieces[0], pieces[1], pieces[2], pieces[3], pieces[4]);
      return kError;
    }
  }
  if (item(dev, kTermId.key).size() > kMaxTermId) {
    return fail(dev, KD_RESULT_PARAMNOTSUPPORTED, "TERMID cannot exceed 8 characters");
  }
  return kNext;
}

std::string read_request(const Item& it) {
  char request[32];
  std::snprintf(request, sizeof request, "61.%04u%c%04u", it.group, kGs, it.index);
  return request;
}

// The value the terminal holds for an item when the package's is installed. The terminal id is
// stored in its 8-character form.
std::string installed_value(KD_dev_t* dev, const Item& it) {
  const std::string_view value = item(dev, it.key);
  return &it == &kTermId ? KD_rba_stored_serial(value) : std::string(value);
}

// Sends the read of an item, or (reload) goes to `upload` without asking.
template <const Item& It, std::uint64_t Upload>
int st_check(KD_dev_t* dev, NextId* next) {
  const bool ask = &It == &kKeyId ? !reload(dev) && KD_dev_rba(dev)->encryption == kTransArmor : !reload(dev);
  if (!ask) {
    *next = Upload;
    return kNext;
  }
  send(dev, read_request(It), kRequestMs);
  return kNext;
}

// The reply of that read: held goes to `held`, else to `upload`.
template <const Item& It, std::uint64_t Upload, std::uint64_t Held>
int st_compare(KD_dev_t* dev, NextId* next) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdConfigRead);
  if (!reply) return kWait;
  const bool held = KD_rba_config_holds(reply->body(), It.group, It.index, installed_value(dev, It));
  *next = held ? Held : Upload;
  return kNext;
}

template <const char* Key, const char* Name>
int st_start_upload(KD_dev_t* dev, NextId*) {
  std::optional<base::Bytes> bytes = base::base64_decode(item(dev, Key));
  if (!bytes) return fail(dev, KD_RESULT_GENERICFAIL, std::string("Could not decode E2E ") + Key);
  KD_dev_rba_prepare_file_upload_data(dev, *bytes, Name);
  std::fill(bytes->begin(), bytes->end(), 0);
  dev->needs_reboot = true;
  return kNext;
}

int post_upload(KD_dev_t* dev, int status, NextId*) {
  if (status != kDone) return fail(dev, KD_RESULT_DEVICE_ERROR, "Failed to upload configuration data");
  dev->needs_reboot = true;
  return kNext;
}

int st_store_termid(KD_dev_t* dev, NextId*) {
  std::string message = "60.4";
  message.append(1, kGs).append("13").append(1, kGs).append(installed_value(dev, kTermId));
  send(dev, message, kRequestMs);
  return kNext;
}

int st_termid_reply(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdConfigWrite);
  if (!reply) return kWait;
  const std::optional<unsigned> status = KD_rba_status_digit(reply->body());
  if (status == 2u) return kNext;
  KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Device settings write failure: %lld",
                        status ? static_cast<long long>(*status) : -1LL);
  return kError;
}

int st_set_encryption(KD_dev_t* dev, NextId*) {
  KD_dev_rba(dev)->encryption = kTransArmor;
  return kNext;
}

constexpr char kSecurity[] = "SECURITY";
constexpr char kSecurityFile[] = "SECURITY.PGZ";
constexpr char kSecBin[] = "SECBIN";
constexpr char kSecBinFile[] = "SECBIN.PGZ";

}  // namespace

KD_flow_def_t KD_dev_rba_flow_e2e_load_ingenico_rsa() {
  static const KD_flow_def_t def =
      Builder("IngenicoRSA E2E package load", 0, kFlagDefaultWithCleanup)
          .add_state(1, "Verifying package data", st_verify, KD_dev_rba_cleanup_reset_always())
          .add_state(2, "Checking if SECURITY needs to be uploaded", st_check<kKeyId, 4>)
          .add_state(3, "Processing Response", st_compare<kKeyId, 4, 6>)
          .add_state(4, "Uploading SECURITY", st_start_upload<kSecurity, kSecurityFile>)
          .add_sub_machine(5, "Uploading", KD_dev_rba_flow_upload(), nullptr, post_upload)
          .add_state(6, "Checking if SECBIN needs to be uploaded", st_check<kSecBinId, 8>)
          .add_state(7, "Processing Response", st_compare<kSecBinId, 8, 10>)
          .add_state(8, "Uploading SECBIN", st_start_upload<kSecBin, kSecBinFile>)
          .add_sub_machine(9, "Uploading", KD_dev_rba_flow_upload(), nullptr, post_upload)
          .add_state(10, "Checking if TERMID needs to be stored", st_check<kTermId, 12>)
          .add_state(11, "Processing Response", st_compare<kTermId, 12, 14>)
          .add_state(12, "Storing TERMID", st_store_termid, KD_dev_rba_cleanup_reset_always())
          .add_state(13, "Processing Response", st_termid_reply)
          .add_state(14, "Setting encryption type", st_set_encryption)
          .build();
  return def;
}

KD_flow_def_t KD_dev_rba_flow_e2e_load() {
  static const KD_flow_def_t def =
      Builder("Load E2E keys", 0, kFlagDefault)
          .add_state(1, "Determining E2E package type", st_package_type)
          .add_sub_machine(2, "Loading IngenicRSA E2E package", KD_dev_rba_flow_e2e_load_ingenico_rsa())
          .add_sub_machine(3, "Display wait message", KD_dev_rba_flow_display_string(), pre_loading)
          .build();
  return def;
}
