// "Set transaction type": the "14." value of the transaction type under key 5.
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_steps.h"

#include <string>

namespace {

using namespace rba;

// From this version on a verification or balance inquiry has a "14." value of its own.
constexpr std::uint32_t kInquiryVersion = 170000;

struct TypeRow {
  KD_trantype_t type;
  std::string_view value;          // below kInquiryVersion
  std::string_view value_inquiry;  // from kInquiryVersion on
};
constexpr TypeRow kTypes[] = {
    {KD_TRANTYPE_PURCHASE, "01", "01"},       {KD_TRANTYPE_REFUND, "03", "03"},
    {KD_TRANTYPE_VERIFICATION, "01", "05"},   {KD_TRANTYPE_BALANCE_INQUIRY, "01", "05"},
    {KD_TRANTYPE_ACTIVATION, "01", "01"},     {KD_TRANTYPE_RELOAD, "03", "03"},
    {KD_TRANTYPE_CASHOUT, "03", "03"},        {KD_TRANTYPE_ADMINISTRATIVE, "03", "03"},
    {KD_TRANTYPE_NON_FINANCIAL, "03", "03"},
};

// Empty for a type without a value: "14." then goes out bare.
std::string_view trantype_value(std::uint64_t type, std::uint32_t version) {
  for (const TypeRow& row : kTypes) {
    if (row.type == type) return version >= kInquiryVersion ? row.value_inquiry : row.value;
  }
  return {};
}

int st_send_type(KD_dev_t* dev, NextId*) {
  const std::uint64_t type = dev->store.get_uint(KD_RBA_KEY_TRANTYPE).value_or(0);
  if (type == 0) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "Failed to determine transaction type");
    return kError;
  }
  send(dev, std::string("14.").append(trantype_value(type, KD_dev_rba(dev)->version)), kRequestMs);
  return kNext;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_set_trantype() {
  static const KD_flow_def_t def = Builder("Set transaction type", 0, kFlagDefault)
                                       .add_state(1, "Sending request", st_send_type)
                                       .add_state(2, "Processing response", st_ack_wait)
                                       .build();
  return def;
}
