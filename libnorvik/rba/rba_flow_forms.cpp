// "Upload forms": puts the driver's screen forms, idle logo and hardware configuration
// (rba_resources.h) on the terminal. The terminal is asked for each file its model takes
// ("63." find file) and gets the missing ones, one at a time from the highest form id down; a
// full load (key 38) sends every file without asking. HWCNF.PAR alone is never sent: a terminal
// missing only that needs nothing else. Each upload marks the terminal for a reboot.
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_replies_load.h"
#include "libnorvik/rba/rba_resources.h"
#include "libnorvik/rba/rba_steps.h"

#include <string>
#include <vector>

namespace {

using namespace rba;

constexpr std::int64_t kIdFindFile = 63;

// The states the form loop jumps between: ask for the next form, decide once all were asked,
// and prepare the next upload (where a forced load starts, and each upload goes back to).
constexpr base::StateId kRequest = 2;
constexpr base::StateId kDetermine = 4;
constexpr base::StateId kPrepare = 5;

struct FormFile {
  std::uint64_t id;
  std::string_view path;  // on the terminal
  std::string_view name;  // the upload's device file name
};

constexpr FormFile rba_form_filenames[] = {
    {KD_RBA_FORM_CARD_SELECT, "/HOST/VNCSEL.K3Z", "VNCSEL.K3Z"},
    {KD_RBA_FORM_AMOUNT_SELECT, "/HOST/VNASEL.K3Z", "VNASEL.K3Z"},
    {KD_RBA_FORM_CARD_CODE, "/HOST/VNCCOD.K3Z", "VNCCOD.K3Z"},
    {KD_RBA_FORM_IDLE, "/HOST/VNAD.K3Z", "VNAD.K3Z"},
    {KD_RBA_FORM_LOGO, "/HOST/VNAD.PNG", "VNAD.PNG"},
    {KD_RBA_FORM_HWCNF, "/HOST/HWCNF.PAR", "HWCNF.PAR"},
};
constexpr std::uint64_t kForms = std::size(rba_form_filenames);

// Form ids still to upload (key 31), in table order; the last goes first.
using FormList = std::vector<std::uint64_t>;

std::optional<std::span<const std::uint8_t>> form_data(const KD_dev_t* dev, std::uint64_t id) {
  return KD_rba_get_form_data(id, KD_dev_rba(dev)->model);
}

FormList& form_list(KD_dev_t* dev) {
  auto* list = dev->store.get_object<FormList>(KD_RBA_KEY_FORM_LIST);
  return list != nullptr ? *list : dev->store.emplace_object<FormList>(KD_RBA_KEY_FORM_LIST);
}

int st_start(KD_dev_t* dev, NextId* next) {
  dev->store.set_uint(KD_RBA_KEY_FORM_INDEX, 0);
  dev->store.remove(KD_RBA_KEY_FORM_LIST);
  FormList& list = form_list(dev);
  if (dev->store.get_bool(KD_RBA_KEY_FORCE).value_or(false)) {
    for (const FormFile& row : rba_form_filenames) {
      if (form_data(dev, row.id)) list.push_back(row.id);
    }
    *next = kPrepare;
  }
  return kNext;
}

int st_request(KD_dev_t* dev, NextId* next) {
  for (std::uint64_t index = dev->store.get_uint(KD_RBA_KEY_FORM_INDEX).value_or(0); index < kForms; ++index) {
    dev->store.set_uint(KD_RBA_KEY_FORM_INDEX, index);
    if (form_data(dev, rba_form_filenames[index].id)) {
      send(dev, "63." + std::string(rba_form_filenames[index].path), kRequestMs);
      return kNext;
    }
  }
  *next = kDetermine;
  return kNext;
}

int st_response(KD_dev_t* dev, NextId* next) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdFindFile);
  if (!reply) return kWait;
  const std::optional<unsigned> status = KD_rba_status_digit(reply->body());
  if (!status) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not determine if form exists");
    return kError;
  }
  const std::uint64_t index = dev->store.get_uint(KD_RBA_KEY_FORM_INDEX).value_or(0);
  if (index >= kForms) return kError;
  if (*status != 0) {
    form_list(dev).push_back(rba_form_filenames[index].id);
    const std::string name(rba_form_filenames[index].name);
    KD_dev_log(dev, KD_LOG_WARN, "Need to upload form %s", name.c_str());
  }
  dev->store.set_uint(KD_RBA_KEY_FORM_INDEX, index + 1);
  if (index + 1 < kForms) *next = kRequest;
  return kNext;
}

int st_determine(KD_dev_t* dev, NextId*) {
  const FormList& list = form_list(dev);
  const bool only_hwcnf = list.size() == 1 && list.front() == KD_RBA_FORM_HWCNF;
  return list.empty() || only_hwcnf ? kDone : kNext;
}

int st_prepare(KD_dev_t* dev, NextId*) {
  FormList& list = form_list(dev);
  while (!list.empty()) {
    const std::uint64_t id = list.back();
    list.pop_back();
    const auto data = form_data(dev, id);
    if (!data) continue;
    for (const FormFile& row : rba_form_filenames) {
      if (row.id == id) KD_dev_rba_prepare_file_upload_data(dev, *data, row.name);
    }
    return kNext;
  }
  dev->store.remove(KD_RBA_KEY_FORM_LIST);
  return kDone;
}

int post_upload(KD_dev_t* dev, int status, NextId* next) {
  if (status != kDone) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Failed to upload file");
    return kError;
  }
  dev->needs_reboot = true;
  *next = kPrepare;
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_upload_forms() {
  static const KD_flow_def_t def =
      Builder("Upload forms", 0, kFlagDefault)
          .add_state(1, "Starting form upload", st_start)
          .add_state(kRequest, "Requesting existing forms", st_request)
          .add_state(3, "Parsing response", st_response)
          .add_state(kDetermine, "Determining what forms need uploading", st_determine)
          .add_state(kPrepare, "Preparing form data", st_prepare)
          .add_sub_machine(6, "Uploading", KD_dev_rba_flow_upload(), nullptr, post_upload)
          .build();
  return def;
}
