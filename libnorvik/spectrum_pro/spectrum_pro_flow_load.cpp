// The EMV load: the reader's CAPKs, terminal configuration and data, and AIDs are each cleared
// and then loaded one record at a time from the device's load data; at the end the PIN pad is
// paired to the reader when the chosen configuration takes PINs.

#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/idtech/idtech_emv.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"

#include <string>

namespace {

// The reader's load commands, the ids of their reply headers, and the NAK with which a clear
// says there was nothing to clear.
struct LoadCommand {
  // Hex text sent as it is by KD_spectrum_pro_send_standard_request; a load's record body, if any,
  // follows it.
  std::string_view command;
  // Compared with the id in the reply header by KD_spectrum_pro_receive_empty_response.
  std::uint16_t reply_id;
  std::uint16_t accepted_nak;  // 0: none
  const char* name;
};
// Each clear names the one NAK it may get back; the loads and the term config name none.
constexpr LoadCommand kClearCapks{"72460404", 0x0404, 0xF204, "clear capks response"};
constexpr LoadCommand kLoadCapk{"72460403", 0x0403, 0, "receive EMV CAPK load response"};
constexpr LoadCommand kClearTerminal{"72460202", 0x0202, 0xF201, "clear terminal response"};
constexpr LoadCommand kSetTermConfig{"72468803", 0x8803, 0, "receive set term config response"};
constexpr LoadCommand kLoadTerminal{"72460203", 0x0203, 0, "receive EMV terminal load response"};
constexpr LoadCommand kClearAids{"72460104", 0x0104, 0xF200, "clear aids response"};
constexpr LoadCommand kLoadAid{"72460103", 0x0103, 0, "receive EMV AID load response"};

// Prefix of the set-term-config body; the two hex characters of the LOA id follow it, so "1C"
// gives "01001C".
constexpr std::string_view kTermConfigPrefix = "0100";
// Configurations that take PINs: the PIN pad has to be paired to the reader for them.
constexpr std::string_view kPinConfigs[] = {"1C", "3C"};

// Every reply here has the KD_SP_REPLY_72 type; a clear's accepted NAK is passed as a one-element
// span, and the other commands pass an empty span.
int receive(KD_dev_t* dev, const LoadCommand& c) {
  const std::uint16_t accepted[] = {c.accepted_nak};
  return KD_spectrum_pro_receive_empty_response(dev, KD_SP_REPLY_72, c.reply_id, c.name,
                                                c.accepted_nak != 0 ? std::span(accepted)
                                                                    : std::span<const std::uint16_t>{});
}

// The command is a template argument, so each command gets its own plain state function with the
// (dev, NextId*) signature that add_state takes.
template <const LoadCommand& C>
int st_request(KD_dev_t* dev, NextId*) {
  return KD_spectrum_pro_send_standard_request(dev, C.command);
}

template <const LoadCommand& C>
int st_receive(KD_dev_t* dev, NextId*) {
  return receive(dev, C);
}

// ---- The CAPK and AID loops ----

// One record of the load data at a time: the RID position (key 18) and the entry position under
// it; a RID without entries is passed over.
struct LoadLoop {
  // The store key of the entry position; it is removed together with the RID position when the
  // loop starts.
  std::uint64_t entry_key;
  int (*write)(std::string& body, KD_dev_t* dev);  // a KD_idtech_load_t
  bool (*advance)(KD_dev_t* dev);                  // false: nothing left
  const LoadCommand& command;
};

// The CAPK and AID helpers differ only in the KD_idtech calls and in the entry position key; both
// share the RID position key.
int write_capk(std::string& body, KD_dev_t* dev) {
  return KD_idtech_write_capk(&body, dev, KD_SP_KEY_LOAD_RID, KD_SP_KEY_LOAD_CAPK);
}
bool next_capk(KD_dev_t* dev) { return KD_idtech_increment_capk(dev, KD_SP_KEY_LOAD_RID, KD_SP_KEY_LOAD_CAPK); }
int write_aid(std::string& body, KD_dev_t* dev) {
  return KD_idtech_write_aid(body, dev, KD_SP_KEY_LOAD_RID, KD_SP_KEY_LOAD_AID);
}
bool next_aid(KD_dev_t* dev) { return KD_idtech_increment_aid(dev, KD_SP_KEY_LOAD_RID, KD_SP_KEY_LOAD_AID); }

// The two loops share one state machine shape through loop_def, and only these rows differ.
constexpr LoadLoop kCapkLoop{KD_SP_KEY_LOAD_CAPK, write_capk, next_capk, kLoadCapk};
constexpr LoadLoop kAidLoop{KD_SP_KEY_LOAD_AID, write_aid, next_aid, kLoadAid};

template <const LoadLoop& L>
int st_clear_counters(KD_dev_t* dev, NextId*) {
  dev->store.remove(KD_SP_KEY_LOAD_RID);
  dev->store.remove(L.entry_key);
  return kNext;
}

// The load loop: an entry is loaded, received and the loop advanced; the end of a RID advances
// at once.
constexpr base::StateId kLoadEntry = 2;
constexpr base::StateId kNextEntry = 4;

template <const LoadLoop& L>
int st_load_entry(KD_dev_t* dev, NextId* next) {
  std::string body;
  // There are three outcomes of writing the current record: a written record is sent and then
  // received in state 3, the end of a RID skips sending and goes straight to advancing, and the
  // end of the data finishes this loop with kDone.
  switch (L.write(body, dev)) {
    case KD_IDTECH_LOAD_WRITTEN:
      return KD_spectrum_pro_send_standard_request(dev, L.command.command, body);
    case KD_IDTECH_LOAD_END_OF_RID:
      *next = kNextEntry;
      return kNext;
    case KD_IDTECH_LOAD_END:
      return kDone;
    // Any other result of the write fails the whole load.
    default:
      return kError;
  }
}

template <const LoadLoop& L>
int st_receive_entry(KD_dev_t* dev, NextId*) {
  return receive(dev, L.command);
}

template <const LoadLoop& L>
int st_next_entry(KD_dev_t* dev, NextId* next) {
  // If advance finds another record, the flow goes back to kLoadEntry; if it returns false, kNext
  // passes the last state and the loop ends.
  if (L.advance(dev)) *next = kLoadEntry;
  return kNext;
}

template <const LoadLoop& L>
KD_flow_def_t loop_def(std::string_view description, std::string_view clear, std::string_view load,
                       std::string_view receive, std::string_view advance) {
  // State ids 1 to 4 are the same for both loops; only the labels and L change.
  return Builder(description)
      .add_state(1, clear, st_clear_counters<L>)
      .add_state(kLoadEntry, load, st_load_entry<L>)
      .add_state(3, receive, st_receive_entry<L>)
      .add_state(kNextEntry, advance, st_next_entry<L>)
      .build();
}

// ---- Terminal ----

int st_set_term_config(KD_dev_t* dev, NextId*) {
  const auto id = KD_idtech_get_loa_id_hex(dev);
  // The LOA id must be exactly two hex characters.
  if (!id || id->size() != 2) {
    // The LOA reader recorded why when the field was empty; an unknown LOA needs a word here.
    if (KD_dev_results(dev).get("error") == nullptr) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "[Terminal] Couldn't retrieve LOA ID for major terminal config");
    }
    return kError;
  }
  // The CVM configuration is checked before anything is sent, and a false result stops the load.
  if (!KD_idtech_validate_cvm_config(dev)) return kError;
  std::string body(kTermConfigPrefix);
  body += *id;
  return KD_spectrum_pro_send_standard_request(dev, kSetTermConfig.command, body);
}

int st_load_terminal(KD_dev_t* dev, NextId*) {
  KD_idtech_term_flags_t flags{};
  // The flags from the contact terminal configuration, together with the reader info, shape the
  // terminal record written below.
  if (!KD_idtech_get_term_config_contact(dev, flags)) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "[Terminal] Could not retrieve overall teriminal config id");
    return kError;
  }
  std::string body;
  if (!KD_idtech_write_terminal(body, dev, flags, KD_spectrum_pro(dev)->info)) return kError;
  return KD_spectrum_pro_send_standard_request(dev, kLoadTerminal.command, body);
}

// ---- Pairing ----

bool pre_pair(KD_dev_t* dev, int* status, NextId*) {
  *status = kNext;
  const KD_spectrum_pro_t& sp = *KD_spectrum_pro(dev);
  // Without a connected PIN pad, the pairing is passed over with no log.
  if (!sp.pinpad_connected) return false;
  // An absent LOA id reads as empty; it matches no PIN configuration and is logged as skipped.
  const std::string loa(KD_load_get_emvfield(dev->load.get(), "", KD_EMVFIELD_LOA_ID, false).value_or(""));
  bool takes_pin = false;
  // The comparison ignores case, so "1c" also counts.
  for (const std::string_view config : kPinConfigs) takes_pin = takes_pin || base::iequals(loa, config);
  if (!takes_pin) {
    KD_dev_log(dev, KD_LOG_INFO, "%s config selected, skipping pinpad pair", loa.c_str());
    return false;
  }
  // A PIN pad that is already paired is not paired again.
  if (sp.pinpad_paired) {
    KD_dev_log(dev, KD_LOG_INFO, "%s config selected, pinpad already paired to reader", loa.c_str());
    return false;
  }
  KD_dev_log(dev, KD_LOG_INFO, "%s config selected, attempting to pair pinpad to reader", loa.c_str());
  return true;
}

}  // namespace

KD_flow_def_t KD_spectrum_pro_flow_load_clear_capks() {
  static const auto def = Builder("clear capks")
                              .add_state(1, "Requesting clear capks", st_request<kClearCapks>)
                              .add_state(2, "Receiving clear capks acknowledgement", st_receive<kClearCapks>)
                              .build();
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_load_capks() {
  static const auto def = loop_def<kCapkLoop>("load EMV CAPKs", "Clearing counters for CAPK loop", "Load current CAPK",
                                              "Receive load CAPK response", "Goto next CAPK");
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
  static const auto def = loop_def<kAidLoop>("load EMV AIDs", "Clearing counters for AID loop", "Loading current AID",
                                             "Receiving load AID response", "Goto next AID");
  return def;
}

KD_flow_def_t KD_spectrum_pro_flow_load() {
  // Each group is cleared before its records are loaded, and the accepted NAKs let a clear with
  // nothing to clear pass; pairing comes last and runs only when pre_pair returns true.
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
