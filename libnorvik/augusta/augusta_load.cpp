// EMV configuration load: the CA public keys, the terminal configuration and the contact AIDs
// are each cleared and written again from the device's load data.

#include "base/text.h"
#include "libnorvik/augusta/augusta.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/idtech/idtech_emv.h"

#include <string>

namespace {

// For each clear reply, the one NAK code passed to KD_augusta_receive_empty_response as accepted,
// so the clear does not fail when that code comes back.
constexpr std::uint16_t kNoCapks[] = {0xF204};
constexpr std::uint16_t kNoTerminalData[] = {0xF201};
constexpr std::uint16_t kNoAids[] = {0xF200};

// ---- Clearing ----

int st_request_clear_capks(KD_dev_t* dev, NextId*) { return KD_augusta_send_standard_request(dev, "72460404"); }
int st_receive_clear_capks(KD_dev_t* dev, NextId*) {
  return KD_augusta_receive_empty_response(dev, "clear capks response", kNoCapks);
}
int st_request_clear_terminal(KD_dev_t* dev, NextId*) { return KD_augusta_send_standard_request(dev, "72460202"); }
int st_receive_clear_terminal(KD_dev_t* dev, NextId*) {
  return KD_augusta_receive_empty_response(dev, "clear terminal response", kNoTerminalData);
}
int st_request_clear_aids(KD_dev_t* dev, NextId*) { return KD_augusta_send_standard_request(dev, "72460104"); }
int st_receive_clear_aids(KD_dev_t* dev, NextId*) {
  return KD_augusta_receive_empty_response(dev, "clear aids response", kNoAids);
}

// ---- CAPK and AID loops ----

constexpr base::StateId kLoadCurrent = 2;
// State that moves the counters on. send_entry jumps here when a RID is used up, so nothing is
// sent or received for it.
constexpr base::StateId kGotoNext = 4;

// Removing both counters means the load loop runs without counters left over from an earlier run.
// The writer reads these keys from the store.
int st_clear_capk_counters(KD_dev_t* dev, NextId*) {
  dev->store.remove(KD_AUGUSTA_KEY_LOAD_RID);
  dev->store.remove(KD_AUGUSTA_KEY_LOAD_CAPK);
  return kNext;
}

int st_clear_aid_counters(KD_dev_t* dev, NextId*) {
  dev->store.remove(KD_AUGUSTA_KEY_LOAD_RID);
  dev->store.remove(KD_AUGUSTA_KEY_LOAD_AID);
  return kNext;
}

// Maps the writer's result onto the loop. WRITTEN sends the command and goes on to the reply state
// 3. END_OF_RID sends nothing and jumps to state 4 to advance. END ends the loop sub-machine with
// kDone. Any other value is an error.
int send_entry(KD_dev_t* dev, std::string& command, int built, NextId* next) {
  switch (built) {
    case KD_IDTECH_LOAD_WRITTEN:
      return KD_augusta_send_standard_request(dev, command);
    case KD_IDTECH_LOAD_END_OF_RID:
      *next = kGotoNext;
      return kNext;
    case KD_IDTECH_LOAD_END:
      return kDone;
    default:
      return kError;
  }
}

int st_load_capk(KD_dev_t* dev, NextId* next) {
  std::string command = "72460403";
  // The writer appends the entry selected by the RID and CAPK counters to the command.
  const int built = KD_idtech_write_capk(&command, dev, KD_AUGUSTA_KEY_LOAD_RID, KD_AUGUSTA_KEY_LOAD_CAPK);
  // The trailer is appended whatever the writer returned, but the command is sent only when the
  // result is WRITTEN.
  command += "0000";
  return send_entry(dev, command, built, next);
}

int st_load_aid(KD_dev_t* dev, NextId* next) {
  std::string command = "72460103";
  // Unlike the CAPK writer, this one takes the command by reference and gets no trailer.
  const int built = KD_idtech_write_aid(command, dev, KD_AUGUSTA_KEY_LOAD_RID, KD_AUGUSTA_KEY_LOAD_AID);
  return send_entry(dev, command, built, next);
}

int st_receive_capk(KD_dev_t* dev, NextId*) {
  return KD_augusta_receive_empty_response(dev, "receive EMV CAPK load response");
}
int st_receive_aid(KD_dev_t* dev, NextId*) {
  return KD_augusta_receive_empty_response(dev, "receive EMV AID load response");
}

int st_next_capk(KD_dev_t* dev, NextId* next) {
  // A true return from the increment jumps back to state 2 for the next entry. Otherwise kNext
  // from the last state leaves the loop.
  if (KD_idtech_increment_capk(dev, KD_AUGUSTA_KEY_LOAD_RID, KD_AUGUSTA_KEY_LOAD_CAPK)) *next = kLoadCurrent;
  return kNext;
}

int st_next_aid(KD_dev_t* dev, NextId* next) {
  if (KD_idtech_increment_aid(dev, KD_AUGUSTA_KEY_LOAD_RID, KD_AUGUSTA_KEY_LOAD_AID)) *next = kLoadCurrent;
  return kNext;
}

// State 1 resets the counters, 2 builds and sends one CAPK, 3 takes its ack, and 4 advances and
// loops back to 2.
KD_flow_def_t capk_loop() {
  static const auto def = Builder("load EMV CAPKs")
                              .add_state(1, "Clearing counters for CAPK loop", st_clear_capk_counters)
                              .add_state(kLoadCurrent, "Load current CAPK", st_load_capk)
                              .add_state(3, "Receive load CAPK response", st_receive_capk)
                              .add_state(kGotoNext, "Goto next CAPK", st_next_capk)
                              .build();
  return def;
}

KD_flow_def_t aid_loop() {
  static const auto def = Builder("load EMV AIDs")
                              .add_state(1, "Clearing counters for AID loop", st_clear_aid_counters)
                              .add_state(kLoadCurrent, "Loading current AID", st_load_aid)
                              .add_state(3, "Receiving load AID response", st_receive_aid)
                              .add_state(kGotoNext, "Goto next AID", st_next_aid)
                              .build();
  return def;
}

// ---- Terminal ----

int st_set_term_config(KD_dev_t* dev, NextId*) {
  // The LOA id of the load data, as hex, is appended to the overall terminal config command.
  const auto loa = KD_idtech_get_loa_id_hex(dev);
  if (!loa) {
    // A generic failure is logged only when no result has been recorded yet, so a failure the
    // lookup already recorded is kept.
    if (dev->result == KD_RESULT_SUCCESS) {
      KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "[Terminal] LOA ID of the load data is not supported");
    }
    return kError;
  }
  // The CVM configuration must validate before anything is sent; a failure ends the flow with
  // kError.
  if (!KD_idtech_validate_cvm_config(dev)) return kError;
  return KD_augusta_send_standard_request(dev, "7253012801" + *loa);
}

int st_receive_term_config(KD_dev_t* dev, NextId*) {
  return KD_augusta_receive_empty_response(dev, "receive set term config response");
}

int st_load_terminal(KD_dev_t* dev, NextId*) {
  KD_idtech_term_flags_t flags;
  // The contact terminal flags filled here steer what KD_idtech_write_terminal writes, together
  // with the reader's info dict.
  if (!KD_idtech_get_term_config_contact(dev, flags)) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "[Terminal] Could not retrieve overall teriminal config id");
    return kError;
  }
  std::string command = "72460203";
  if (!KD_idtech_write_terminal(command, dev, flags, KD_augusta(dev)->info)) return kError;
  return KD_augusta_send_standard_request(dev, command);
}

int st_receive_terminal(KD_dev_t* dev, NextId*) {
  return KD_augusta_receive_empty_response(dev, "receive EMV terminal load response");
}

// A two-state flow: the clear request, then its ack. It is built on every call, but the static in
// KD_augusta_flow_load calls it only once per kind.
KD_flow_def_t clear_def(std::string_view description, std::string_view request, base::StateFn<KD_dev_t> send,
                        std::string_view receive, base::StateFn<KD_dev_t> ack) {
  return Builder(description).add_state(1, request, send).add_state(2, receive, ack).build();
}

// The overall terminal config (LOA id) is set and acknowledged before the terminal EMV data is
// written.
KD_flow_def_t terminal_def() {
  return Builder("load EMV terminal")
      .add_state(1, "Setting overall terminal config", st_set_term_config)
      .add_state(2, "Receiving set term config response", st_receive_term_config)
      .add_state(3, "Loading terminal EMV data", st_load_terminal)
      .add_state(4, "Receiving terminal load response", st_receive_terminal)
      .build();
}

}  // namespace

// Each kind is cleared and then loaded again, in the order CAPKs, terminal, AIDs. Each step is a
// sub-machine run in state order.
KD_flow_def_t KD_augusta_flow_load() {
  static const auto def =
      Builder("EMV load")
          .add_sub_machine(1, "Clearing EMV CAPK's",
                           clear_def("clear capks", "Requesting clear capks", st_request_clear_capks,
                                     "Receiving clear capks acknowledgement", st_receive_clear_capks))
          .add_sub_machine(2, "Loading EMV CAPK's", capk_loop())
          .add_sub_machine(3, "Clearing EMV terminal",
                           clear_def("clear terminal", "Requesting clear EMV terminal", st_request_clear_terminal,
                                     "Receiving clear EMV terminal acknowledgement", st_receive_clear_terminal))
          .add_sub_machine(4, "Loading EMV terminal", terminal_def())
          .add_sub_machine(5, "Clearing EMV AID's",
                           clear_def("clear aids", "Requesting clear EMV aids", st_request_clear_aids,
                                     "Receiving clear EMV aids acknowledgement", st_receive_clear_aids))
          .add_sub_machine(6, "Loading EMV AID's", aid_loop())
          .build();
  return def;
}
