// The EMV load: the reader's CAPKs, terminal configuration and data, and AIDs are each cleared
// and then loaded one record at a time from the device's load data; at the end the PIN pad is
// paired to the reader when the chosen configuration takes PINs.

#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/idtech/idtech_emv.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"

#include <string>

namespace {

using base::NextId;
using base::sm::kDone;
using base::sm::kError;
using base::sm::kNext;
using Builder = base::StateMachineBuilder<KD_dev_t>;

// The reader's load commands, the ids of their reply headers, and the NAK with which a clear
// says there was nothing to clear.
struct LoadCommand {
  std::string_view command;
  std::uint16_t reply_id;
  std::uint16_t accepted_nak;  // 0: none
  const char* name;
};
constexpr LoadCommand kClearCapks{"72460404", 0x0404, 0xF204, "clear capks response"};
constexpr LoadCommand kLoadCapk{"72460403", 0x0403, 0, "receive EMV CAPK load response"};
constexpr LoadCommand kClearTerminal{"72460202", 0x0202, 0xF201, "clear terminal response"};
constexpr LoadCommand kSetTermConfig{"72468803", 0x8803, 0, "receive set term config response"};
constexpr LoadCommand kLoadTerminal{"72460203", 0x0203, 0, "receive EMV terminal load response"};
constexpr LoadCommand kClearAids{"72460104", 0x0104, 0xF200, "clear aids response"};
constexpr LoadCommand kLoadAid{"72460103", 0x0103, 0, "receive EMV AID load response"};

constexpr std::string_view kTermConfigPrefix = "0100";
// Configurations that take PINs: the PIN pad has to be paired to the reader for them.
constexpr std::string_view kPinConfigs[] = {"1C", "3C"};

// Builds a one-entry array of accepted NAKs, but offers it as a span only when accepted_nak is
// nonzero, so a zero entry is never passed on as an accepted NAK. The array lives on this stack
// frame, which lasts for the whole receive call that reads it.
int receive(KD_dev_t* dev, const LoadCommand& c) {
  const std::uint16_t accepted[] = {c.accepted_nak};
  return KD_spectrum_pro_receive_empty_response(dev, KD_SP_REPLY_72, c.reply_id, c.name,
                                                c.accepted_nak != 0 ? std::span(accepted)
                                                                    : std::span<const std::uint16_t>{});
}

// Templating on a reference to one of the constexpr LoadCommand objects gives each command its own
// plain function with the (dev, NextId*) state signature, so the flow builders can register
// st_request<kClearCapks> and similar directly.
template <const LoadCommand& C>
int st_request(KD_dev_t* dev, NextId*) {
  return KD_spectrum_pro_send_standard_request(dev, C.command);
}

template <const LoadCommand& C>
int st_receive(KD_dev_t* dev, NextId*) {
  return receive(dev, C);
}

// ---- CAPKs ----

int st_clear_capk_counters(KD_dev_t* dev, NextId*) {
  // Clears the RID and CAPK positions so this loop does not start from positions stored by an
  // earlier load.
  dev->store.remove(sp_key::load_rid);
  dev->store.remove(sp_key::load_capk);
  return kNext;
}

// There are four outcomes. A written record is sent, and the flow goes on to state 3 to read its
// reply. An end of RID jumps to state 4 without sending anything. The end of all records finishes
// the flow with kDone. Any other result fails it. So each record takes the path 2→3→4→2, and a
// finished RID takes 2→4.
int st_load_capk(KD_dev_t* dev, NextId* next) {
  std::string body;
  switch (KD_idtech_write_capk(&body, dev, sp_key::load_rid, sp_key::load_capk)) {
    case KD_IDTECH_LOAD_WRITTEN:
      return KD_spectrum_pro_send_standard_request(dev, kLoadCapk.command, body);
    case KD_IDTECH_LOAD_END_OF_RID:
      *next = 4;
      return kNext;
    case KD_IDTECH_LOAD_END:
      return kDone;
    default:
      return kError;
  }
}

int st_next_capk(KD_dev_t* dev, NextId* next) {
  // Jumps back to state 2 only when the increment reports true. Otherwise no jump is set.
  if (KD_idtech_increment_capk(dev, sp_key::load_rid, sp_key::load_capk)) *next = 2;
  return kNext;
}

// ---- Terminal ----

int st_set_term_config(KD_dev_t* dev, NextId*) {
  // The id has to be exactly two characters, because it is appended to kTermConfigPrefix to form
  // the request body. A missing id or one of another length fails the flow.
  const auto id = KD_idtech_get_loa_id_hex(dev);
  if (!id || id->size() != 2) {
    // The LOA reader recorded why when the field was empty; an unknown LOA needs a word here.
    if (KD_dev_results(dev).get("error") == nullptr) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "[Terminal] Couldn't retrieve LOA ID for major terminal config");
    }
    return kError;
  }
  // The CVM configuration is checked before any request goes out, so a bad configuration fails the
  // flow with nothing sent.
  if (!KD_idtech_validate_cvm_config(dev)) return kError;
  // The body is the prefix followed by the LOA id. For example, the id "1C" gives the body
  // "01001C".
  std::string body(kTermConfigPrefix);
  body += *id;
  return KD_spectrum_pro_send_standard_request(dev, kSetTermConfig.command, body);
}

int st_load_terminal(KD_dev_t* dev, NextId*) {
  KD_idtech_term_flags_t flags{};
  // The contact terminal flags are filled in first. KD_idtech_write_terminal then uses them,
  // together with the reader's info, to build the terminal data body.
  if (!KD_idtech_get_term_config_contact(dev, flags)) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "[Terminal] Could not retrieve overall teriminal config id");
    return kError;
  }
  std::string body;
  if (!KD_idtech_write_terminal(body, dev, flags, KD_spectrum_pro(dev)->info)) return kError;
  return KD_spectrum_pro_send_standard_request(dev, kLoadTerminal.command, body);
}

// ---- AIDs ----

int st_clear_aid_counters(KD_dev_t* dev, NextId*) {
  // sp_key::load_rid is shared with the CAPK loop. Without this reset, the AID loop would start
  // from the RID position where the CAPK loop stopped.
  dev->store.remove(sp_key::load_rid);
  dev->store.remove(sp_key::load_aid);
  return kNext;
}

// Follows the same pattern as st_load_capk. A written record is sent and received in state 3, an
// end of RID jumps to state 4, END finishes the flow and any other result fails it.
int st_load_aid(KD_dev_t* dev, NextId* next) {
  std::string body;
  switch (KD_idtech_write_aid(body, dev, sp_key::load_rid, sp_key::load_aid)) {
    case KD_IDTECH_LOAD_WRITTEN:
      return KD_spectrum_pro_send_standard_request(dev, kLoadAid.command, body);
    case KD_IDTECH_LOAD_END_OF_RID:
      *next = 4;
      return kNext;
    case KD_IDTECH_LOAD_END:
      return kDone;
    default:
      return kError;
  }
}

int st_next_aid(KD_dev_t* dev, NextId* next) {
  // Jumps back to state 2 only when the increment reports true.
  if (KD_idtech_increment_aid(dev, sp_key::load_rid, sp_key::load_aid)) *next = 2;
  return kNext;
}

// ---- Pairing ----

bool pre_pair(KD_dev_t* dev, int* status, NextId*) {
  *status = kNext;
  // The status is set to kNext before any return. So each false return below reports kNext, and
  // the pairing sub-machine is skipped without the load failing.
  const KD_spectrum_pro_t& sp = *KD_spectrum_pro(dev);
  if (!sp.pinpad_connected) return false;
  // A missing LOA field reads as an empty string. An empty string matches no entry of kPinConfigs,
  // so in that case pairing is skipped.
  const std::string loa(KD_load_get_emvfield(dev->load.get(), "", KD_EMVFIELD_LOA_ID, false).value_or(""));
  bool takes_pin = false;
  // The comparison ignores case, so "1c" counts as a PIN configuration just like "1C".
  for (const std::string_view config : kPinConfigs) takes_pin = takes_pin || base::iequals(loa, config);
  if (!takes_pin) {
    KD_dev_log(dev, KD_LOG_INFO, "%s config selected, skipping pinpad pair", loa.c_str());
    return false;
  }
  // pinpad_paired is set by a successful pairing reply, so a repeated load does not pair again.
  if (sp.pinpad_paired) {
    KD_dev_log(dev, KD_LOG_INFO, "%s config selected, pinpad already paired to reader", loa.c_str());
    return false;
  }
  KD_dev_log(dev, KD_LOG_INFO, "%s config selected, attempting to pair pinpad to reader", loa.c_str());
  return true;
}

}  // namespace

KD_flow_def_t KD_spectrum_pro_flow_load_clear_capks() {
  // The definition is a function-local static, built once on the first call; C++ makes that first
  // initialisation thread-safe. Later calls return the same definition.
  static const auto def = Builder("clear capks")
                              .add_state(1, "Requesting clear capks", st_request<kClearCapks>)
                              .add_state(2, "Receiving clear capks acknowledgement", st_receive<kClearCapks>)
                              .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_load_capks() {
  static const auto def = Builder("load EMV CAPKs")
                              .add_state(1, "Clearing counters for CAPK loop", st_clear_capk_counters)
                              .add_state(2, "Load current CAPK", st_load_capk)
                              .add_state(3, "Receive load CAPK response", st_receive<kLoadCapk>)
                              .add_state(4, "Goto next CAPK", st_next_capk)
                              .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_load_clear_terminal() {
  static const auto def =
      Builder("clear EMV terminal")
          .add_state(3, "Requesting clear EMV terminal", st_request<kClearTerminal>)
          .add_state(4, "Receiving clear EMV terminal acknowledgement", st_receive<kClearTerminal>)
          .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_load_terminal() {
  static const auto def = Builder("load EMV terminal")
                              .add_state(1, "Setting overall terminal config", st_set_term_config)
                              .add_state(2, "Receiving set term config response", st_receive<kSetTermConfig>)
                              .add_state(3, "Loading terminal EMV data", st_load_terminal)
                              .add_state(4, "Receiving terminal load response", st_receive<kLoadTerminal>)
                              .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_load_clear_aids() {
  static const auto def = Builder("clear EMV aids")
                              .add_state(5, "Requesting clear EMV aids", st_request<kClearAids>)
                              .add_state(6, "Receiving clear EMV aids acknowledgement", st_receive<kClearAids>)
                              .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_load_aids() {
  static const auto def = Builder("load EMV AIDs")
                              .add_state(1, "Clearing counters for AID loop", st_clear_aid_counters)
                              .add_state(2, "Loading current AID", st_load_aid)
                              .add_state(3, "Receiving load AID response", st_receive<kLoadAid>)
                              .add_state(4, "Goto next AID", st_next_aid)
                              .build();
  return def;
}

// The sub-machines run in the order 1 to 7, so each table is cleared before it is loaded. Pairing
// at 7 is gated by pre_pair.
KD_flow_def_t KD_spectrum_pro_flow_load() {
  static const auto def =
      Builder("EMV load")
          .add_sub_machine(1, "Clearing EMV CAPK's", KD_spectrum_pro_flow_load_clear_capks())
          .add_sub_machine(2, "Loading EMV CAPK's", KD_spectrum_pro_flow_load_capks())
          .add_sub_machine(3, "Clearing EMV terminal", KD_spectrum_pro_flow_load_clear_terminal())
          .add_sub_machine(4, "Loading EMV terminal", KD_spectrum_pro_flow_load_terminal())
          .add_sub_machine(5, "Clearing EMV AID's", KD_spectrum_pro_flow_load_clear_aids())
          .add_sub_machine(6, "Loading EMV AID's", KD_spectrum_pro_flow_load_aids())
          .add_sub_machine(7, "Pairing pinpad", KD_spectrum_pro_flow_pinpad_pair(), pre_pair)
          .build();
  return def;
}
