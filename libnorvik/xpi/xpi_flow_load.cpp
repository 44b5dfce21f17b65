// "Loading": pushes the device's EMV load data into the terminal's tables (D-commands), waits
// until the terminal has applied them and resets the screen. Each table has its own
// sub-machine walking the load data with counters in keys 14 to 18.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/core/kd_msg.h"
#include "libnorvik/xpi/xpi.h"
#include "libnorvik/xpi/xpi_codes.h"
#include "libnorvik/xpi/xpi_emv_records.h"
#include "libnorvik/xpi/xpi_flows.h"
#include "libnorvik/xpi/xpi_keys.h"
#include "libnorvik/xpi/xpi_message.h"

#include <algorithm>

namespace {

constexpr std::uint64_t kTimeoutMs = 5000;
constexpr std::uint64_t kInitClessTimeoutMs = 60000;
constexpr std::uint64_t kLoadWaitMs = 60000;
constexpr std::uint64_t kLoadPollMs = 5000;
constexpr KD_msg_t kLoadingMessage = static_cast<KD_msg_t>(56);

// The counters.
enum : std::uint64_t {
  // These keys live in the device store and are shared by every sub-machine below. The pre steps
  // write kTable and kCount just before flow_create_table reads them. Each walk's setup state
  // zeroes the counters it reads, because the walk before it leaves them past its end.
  kCount = 14,   // records of the table being created
  kTable = 15,   // the table being created
  kRid = 16,     // RID index (or record index)
  kCapk = 17,    // CAPK index within the RID, or the running record number
  kAid = 18,     // AID index within the RID
};

// Reads 0 for an absent key, so a counter never set starts its walk at the first entry.
std::uint64_t get(KD_dev_t* dev, std::uint64_t key) { return dev->store.get_uint(key).value_or(0); }
void set(KD_dev_t* dev, std::uint64_t key, std::uint64_t value) { dev->store.set_uint(key, value); }
// Borrows the load data; dev keeps ownership, so the pointer must not outlive it.
const KD_load_t* load(KD_dev_t* dev) { return dev->load.get(); }
// The RID list is rebuilt from the load data on every call, and kRid indexes into this order in
// every walk.
std::vector<std::string> rids(KD_dev_t* dev) { return KD_load_get_rids(load(dev)); }

// Queues the record and then arms the operation timeout that the following reply state runs under.
// D13 and D16 pass length_prefixed false; the other D-records here pass true.
void send_record(KD_dev_t* dev, std::string_view command, base::Buffer record, bool length_prefixed,
                 std::uint64_t timeout_ms = kTimeoutMs) {
  KD_dev_xpi_add_buf_message(dev, command, std::move(record), length_prefixed);
  KD_op_timeout_start(dev, timeout_ms);
}

// Leaves *next untouched, so a good reply moves the flow on in builder order.
template <int Command>
int st_reply(KD_dev_t* dev, NextId*) {
  return KD_dev_xpi_response_file(dev, 'D', Command);
}

// The state of a record walk (D13, D17, D14, D19) that sends the next record, or ends the walk
// after the last; its reply state goes back to it.
constexpr base::StateId kSendRecord = 2;

// A reply state that goes back to `Back` once the reply is good.
template <int Command, base::StateId Back>
int st_reply_back(KD_dev_t* dev, NextId* next) {
  // Only a good reply jumps back to Back. Waiting or failing statuses are returned as they are, so
  // the reply state keeps waiting or the flow fails.
  const int status = KD_dev_xpi_response_file(dev, 'D', Command);
  if (status == kNext) *next = Back;
  return status;
}

// ---- Clear CAPKs ----

int st_clear_capks(KD_dev_t* dev, NextId*) {
  // Sent before any CAPK is added, so the later D15 and D11 records fill an emptied key store.
  KD_xpi_send_command(dev, "D1200", kTimeoutMs);
  return kNext;
}

KD_flow_def_t flow_clear_capks() {
  static const auto def = Builder("Clear CAPKs")
                              .add_state(1, "Sending D12", st_clear_capks)
                              .add_state(2, "Waiting for ACK", st_reply<12>)
                              .build();
  return def;
}

// ---- Create EMV table (D16) ----

int st_create_table(KD_dev_t* dev, NextId*) {
  send_record(dev, "D16", KD_xpi_record_d16(static_cast<unsigned>(get(dev, kTable)), get(dev, kCount)), false);
  return kNext;
}

// One definition serves all four create-table sub-machines. What differs is only the kTable and
// kCount their pre steps leave in the store.
KD_flow_def_t flow_create_table() {
  static const auto def = Builder("Create EMV table")
                              .add_state(1, "Sending D16", st_create_table)
                              .add_state(2, "Waiting for ACK", st_reply<16>)
                              .build();
  return def;
}

// Pre steps: the table id and its record count; tables by RID are skipped without RIDs.
template <unsigned Table>
bool pre_table_by_rid(KD_dev_t* dev, int*, NextId*) {
  // With three RIDs and Table 2, this stores kTable 2 and kCount 3 and runs the D16. With no RIDs
  // it still stores both values but returns false.
  const std::size_t count = rids(dev).size();
  set(dev, kTable, Table);
  set(dev, kCount, count);
  return count > 0;
}

// Counts contact and contactless AIDs over every RID; two RIDs with 2 and 3 AIDs give a count of
// 5. It returns true even for 0, so the EEST table is always created, under table id 3.
bool pre_table_eest(KD_dev_t* dev, int*, NextId*) {
  std::size_t count = 0;
  for (const std::string& rid : rids(dev)) {
    count += KD_load_get_aids(load(dev), rid, KD_LOAD_AIDS_CONTACT | KD_LOAD_AIDS_CONTACTLESS).size();
  }
  set(dev, kTable, 3);
  set(dev, kCount, count);
  return true;
}

// ---- Add CAPKs (D15, D11) ----

constexpr base::StateId kSendD15 = 2;
// Jump target of st_reply_d11, so each acknowledged D11 comes back to send the next key of the
// same RID.
constexpr base::StateId kSendD11 = 4;

int st_capk_setup(KD_dev_t* dev, NextId*) {
  set(dev, kRid, 0);
  set(dev, kCapk, 0);
  return kNext;
}

// Sends one D15 per RID, with the RID's index in the list. It resets kCapk so the D11 loop of this
// RID starts at its first key. Past the last RID it ends the sub-machine.
int st_send_d15(KD_dev_t* dev, NextId*) {
  const auto list = rids(dev);
  const std::uint64_t index = get(dev, kRid);
  if (index >= list.size()) return kDone;
  set(dev, kCapk, 0);
  send_record(dev, "D15", KD_xpi_record_d15(load(dev), list[index], index), true);
  return kNext;
}

// Sends key kCapk of RID kRid. When the keys run out it moves to the next RID and jumps to the D15
// state, which ends the walk after the last RID. For RIDs A with 2 keys and B with none, this
// gives D15 A, D11 A0, D11 A1, then D15 B, then kDone.
int st_send_d11(KD_dev_t* dev, NextId* next) {
  const auto list = rids(dev);
  const std::uint64_t rid = get(dev, kRid);
  // An out-of-range RID gets an empty key list, so the code takes the advance branch instead of
  // indexing the list.
  const auto keys = rid < list.size() ? KD_loaddata_capk_key_indexes(load(dev), list[rid])
                                      : std::vector<std::string>{};
  const std::uint64_t key = get(dev, kCapk);
  if (key >= keys.size()) {
    set(dev, kRid, rid + 1);
    *next = kSendD15;
    return kNext;
  }
  send_record(dev, "D11", KD_xpi_record_d11(load(dev), list[rid], keys[key]), true);
  return kNext;
}

// kCapk advances only after a good reply. A failing status is returned unchanged and ends the walk
// with that key unsent.
int st_reply_d11(KD_dev_t* dev, NextId* next) {
  const int status = KD_dev_xpi_response_file(dev, 'D', 11);
  if (status != kNext) return status;
  set(dev, kCapk, get(dev, kCapk) + 1);
  *next = kSendD11;
  return kNext;
}

KD_flow_def_t flow_add_capks() {
  static const auto def = Builder("Add CAPKs")
                              .add_state(1, "Setting up", st_capk_setup)
                              .add_state(kSendD15, "Sending D15", st_send_d15)
                              .add_state(3, "Waiting for ACK D15", st_reply<15>)
                              .add_state(kSendD11, "Sending D11", st_send_d11)
                              .add_state(5, "Waiting for ACK D11", st_reply_d11)
                              .build();
  return def;
}

// ---- Walks over the AIDs of every RID (D13, D17) ----

int st_aid_setup(KD_dev_t* dev, NextId*) {
  set(dev, kRid, 0);
  set(dev, kCapk, 0);
  set(dev, kAid, 0);
  // kCapk is zeroed as well because st_send_d17 numbers its records with it; the D13 walk ignores
  // it.
  return kNext;
}

// The current AID of the walk, moving on to the next RID past the last AID of one; nothing
// after the last RID.
std::optional<std::string> current_aid(KD_dev_t* dev, std::uint32_t interfaces) {
  // Skips RIDs that have no AIDs for the given interfaces and writes the advanced kRid and kAid
  // back to the store. The caller therefore reads counters that match the returned AID. For RIDs
  // with 0 and 2 AIDs, starting at 0/0 leaves kRid 1 and kAid 0 and returns the first AID of the
  // second RID.
  const auto list = rids(dev);
  for (;;) {
    const std::uint64_t rid = get(dev, kRid);
    if (rid >= list.size()) return std::nullopt;
    const auto aids = KD_load_get_aids(load(dev), list[rid], interfaces);
    const std::uint64_t aid = get(dev, kAid);
    if (aid < aids.size()) return aids[aid];
    set(dev, kRid, rid + 1);
    set(dev, kAid, 0);
  }
}

int st_send_d13(KD_dev_t* dev, NextId*) {
  const auto aid = current_aid(dev, KD_LOAD_AIDS_CONTACT);
  if (!aid) return kDone;
  // Read after current_aid, which may have reset kAid to 0 when moving on to another RID.
  const std::uint64_t index = get(dev, kAid);
  // The RID index and the AID's index within that RID go into the record, and the AID reaches the
  // terminal as a contact entry only.
  send_record(dev, "D13", KD_xpi_record_d13(load(dev), *aid, get(dev, kRid), index), false);
  set(dev, kAid, index + 1);
  return kNext;
}

KD_flow_def_t flow_update_aid() {
  static const auto def = Builder("Update AID")
                              .add_state(1, "Setting up", st_aid_setup)
                              .add_state(kSendRecord, "Sending D13", st_send_d13)
                              .add_state(3, "Waiting for ACK", st_reply_back<13, kSendRecord>)
                              .build();
  return def;
}

// kAid advances before the payload is built, so a skipped AID also moves the walk on. kCapk
// numbers only the records actually sent, across all RIDs. For AIDs X, Y and Z where Y gives an
// empty payload, X becomes record 0 and Z record 1.
int st_send_d17(KD_dev_t* dev, NextId* next) {
  const auto aid = current_aid(dev, KD_LOAD_AIDS_CONTACT | KD_LOAD_AIDS_CONTACTLESS);
  if (!aid) return kDone;
  set(dev, kAid, get(dev, kAid) + 1);
  const std::uint64_t record = get(dev, kCapk);
  base::Buffer payload = KD_xpi_record_d17(load(dev), *aid, record);
  if (payload.empty()) {
    *next = kSendRecord;  // a scheme the terminal does not know: no record
    // Jumps back to this same state without waiting for a reply, so the next AID is tried at once.
    return kNext;
  }
  set(dev, kCapk, record + 1);
  send_record(dev, "D17", std::move(payload), true);
  return kNext;
}

KD_flow_def_t flow_update_eest() {
  static const auto def = Builder("Update EEST")
                              .add_state(1, "Setting up", st_aid_setup)
                              .add_state(kSendRecord, "Sending D17", st_send_d17)
                              .add_state(3, "Waiting for ACK", st_reply_back<17, kSendRecord>)
                              .build();
  return def;
}

// ---- One record per RID (D14, D19) ----

int st_rid_setup(KD_dev_t* dev, NextId*) {
  set(dev, kRid, 0);
  return kNext;
}

// Gives an empty string when there is no xpi data or no "serialnum" entry, so D14 is still sent.
std::string serial_number(KD_dev_t* dev) {
  const KD_xpi_data_t* data = KD_dev_xpi(dev);
  const std::string* serial = data != nullptr ? data->info.get("serialnum") : nullptr;
  return serial != nullptr ? *serial : std::string();
}

// kRid is advanced before sending, so when st_reply_back returns here the next RID is sent. Past
// the last RID the walk ends.
int st_send_d14(KD_dev_t* dev, NextId*) {
  const auto list = rids(dev);
  const std::uint64_t index = get(dev, kRid);
  if (index >= list.size()) return kDone;
  set(dev, kRid, index + 1);
  send_record(dev, "D14", KD_xpi_record_d14(load(dev), list[index], index, serial_number(dev)), true);
  return kNext;
}

// Same walk as D14, without the serial number.
int st_send_d19(KD_dev_t* dev, NextId*) {
  const auto list = rids(dev);
  const std::uint64_t index = get(dev, kRid);
  if (index >= list.size()) return kDone;
  set(dev, kRid, index + 1);
  send_record(dev, "D19", KD_xpi_record_d19(load(dev), list[index], index), true);
  return kNext;
}

KD_flow_def_t flow_update_mvt() {
  static const auto def = Builder("Update MVT")
                              .add_state(1, "Setting up", st_rid_setup)
                              .add_state(kSendRecord, "Sending D14", st_send_d14)
                              .add_state(3, "Waiting for ACK", st_reply_back<14, kSendRecord>)
                              .build();
  return def;
}

KD_flow_def_t flow_update_emvt() {
  static const auto def = Builder("Update EMVT")
                              .add_state(1, "Setting up", st_rid_setup)
                              .add_state(kSendRecord, "Sending D19", st_send_d19)
                              .add_state(3, "Waiting for ACK", st_reply_back<19, kSendRecord>)
                              .build();
  return def;
}

// ---- PayPass (D21, D23) ----

std::size_t paypass_index(KD_dev_t* dev) {
  // Only the list side is upper-cased, so a match requires kXpiPayPassRid to be stored upper-case.
  // The lengths must be equal.
  const auto list = rids(dev);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].size() == kXpiPayPassRid.size() &&
        std::equal(list[i].begin(), list[i].end(), kXpiPayPassRid.begin(),
                   [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; })) {
      return i;
    }
  }
  // A missing RID gives 0, the same as a match at the first entry. st_paypass_setup only lets D21
  // and D23 run when the load data has contactless configuration for this RID.
  return 0;
}

int st_paypass_setup(KD_dev_t* dev, NextId*) {
  // Ending here with kDone skips both PayPass records.
  return KD_load_has_cless(load(dev), kXpiPayPassRid) ? kNext : kDone;
}

int st_send_d21(KD_dev_t* dev, NextId*) {
  // D21 and D23 both carry the PayPass RID's index in the load data's RID list.
  send_record(dev, "D21", KD_xpi_record_d21(load(dev), paypass_index(dev)), true);
  return kNext;
}

// D23's length field (94) is the size of its fixed-width record.
int st_send_d23(KD_dev_t* dev, NextId*) {
  send_record(dev, "D23", KD_xpi_record_d23(load(dev), paypass_index(dev)), true);
  return kNext;
}

// ---- Fixed commands ----

int st_init_cless(KD_dev_t* dev, NextId*) {
  // Uses the longer contactless timeout instead of the 5 s one.
  KD_xpi_send_command(dev, "D18", kInitClessTimeoutMs);
  return kNext;
}

KD_flow_def_t flow_init_cless() {
  static const auto def = Builder("Initialize contactless reader")
                              .add_state(1, "Sending D18", st_init_cless)
                              .add_state(2, "Waiting for ACK", st_reply<18>)
                              .build();
  return def;
}

int st_optional_flags(KD_dev_t* dev, NextId*) {
  // Sent verbatim, and its reply is checked as D25 by st_reply<25>.
  KD_xpi_send_command(dev, "D251100010100000000", kTimeoutMs);
  return kNext;
}

KD_flow_def_t flow_optional_flags() {
  static const auto def = Builder("Optional flags")
                              .add_state(1, "Sending D25", st_optional_flags)
                              .add_state(2, "Waiting for ACK", st_reply<25>)
                              .build();
  return def;
}

int st_set_timer(KD_dev_t* dev, NextId*) {
  // The payload is "00" FS "00" FS "00". Its acknowledgement is checked by KD_xpi_st_wait_ack
  // rather than a D reply.
  base::Buffer p;
  p.append("00");
  p.push_back(kXpiFs);
  p.append("00");
  p.push_back(kXpiFs);
  p.append("00");
  KD_dev_xpi_add_buf_message(dev, "S07", std::move(p), false);
  KD_op_timeout_start(dev, kTimeoutMs);
  return kNext;
}

KD_flow_def_t flow_set_timer() {
  static const auto def = Builder("Set timer")
                              .add_state(1, "Sending S07", st_set_timer)
                              .add_state(2, "Waiting for ACK", KD_xpi_st_wait_ack)
                              .build();
  return def;
}

// ---- Wait for load (S95) ----
//
// One 60 s bound covers the whole wait; the polls do not restart it. A terminal still loading
// ("99") is asked again once 5 s have passed since its last answer: the ACK and the answer
// interrupt the delay, so it is armed again rather than taken as elapsed.

constexpr base::StateId kSendS95 = 2;

int st_load_start(KD_dev_t* dev, NextId*) {
  // Armed once here and stopped only in st_load_finish.
  KD_op_timeout_start(dev, kLoadWaitMs);
  return kNext;
}

int st_load_poll(KD_dev_t* dev, NextId*) {
  // Clears any leftover delay so the wait state starts a fresh 5 s delay after this S95.
  KD_op_delay_reset(dev);
  KD_dev_xpi_send(dev, "S95");
  return kNext;
}

int st_load_wait(KD_dev_t* dev, NextId* next) {
  // Drains every queued S95 reply and discards those starting with "99". The first other answer
  // ends the wait by moving on to state 4.
  while (auto msg = KD_dev_xpi_get_response(dev, 'S', 95).message) {
    if (!msg->rest().starts_with("99")) {
      KD_op_delay_reset(dev);
      return kNext;
    }
  }
  // A result of 1 means the poll delay is still running.
  if (KD_op_delay(dev, kLoadPollMs) == 1) return kWait;
  // Any other result without delay_fired is the interruption described above. The delay is
  // requested again, and if that call does not answer 1 either, the state moves on to state 4.
  if (!dev->delay_fired) return KD_op_delay(dev, kLoadPollMs) == 1 ? kWait : kNext;
  // Stale messages are dropped before the jump back, so the next poll reads only its own replies.
  KD_messaging_clear_pending_messages(dev);
  *next = kSendS95;
  return kNext;
}

int st_load_finish(KD_dev_t* dev, NextId*) {
  // The load has been reported complete, so the whole-wait bound is no longer needed.
  KD_op_timeout_stop(dev);
  return kDone;
}

KD_flow_def_t flow_wait_for_load() {
  static const auto def = Builder("Waiting for device load")
                              .add_state(1, "Starting", st_load_start)
                              .add_state(kSendS95, "Sending S95", st_load_poll)
                              .add_state(3, "Waiting for ACK", st_load_wait)
                              .add_state(4, "Finishing", st_load_finish)
                              .build();
  return def;
}

// Replaces the prompt list with the loading text and falls back to an empty prompt when no text is
// found. It always returns true, so the message is always displayed.
bool pre_loading_message(KD_dev_t* dev, int*, NextId*) {
  dev->store.remove(KD_XPI_KEY_PROMPTS);
  KD_xpi_add_prompt(dev->store, KD_msg_to_string_dev(dev, kLoadingMessage).value_or(""));
  return true;
}

}  // namespace

// The setup state can end the flow before anything is sent. Otherwise D21 and D23 are each sent
// and acknowledged in turn.
KD_flow_def_t KD_dev_xpi_flow_update_paypass() {
  static const auto def = Builder("Update PayPass")
                              .add_state(1, "Setting up PayPass data", st_paypass_setup)
                              .add_state(2, "Sending D21", st_send_d21)
                              .add_state(3, "Waiting for ACK", st_reply<21>)
                              .add_state(4, "Sending D23", st_send_d23)
                              .add_state(5, "Waiting for ACK", st_reply<23>)
                              .build();
  return def;
}

KD_flow_def_t KD_dev_xpi_flow_wait_for_load() { return flow_wait_for_load(); }

// The order matters. CAPKs are cleared before they are added, and each create-table sub-machine
// runs right before the walk that fills that table, because its pre step leaves the kTable and
// kCount that D16 sends. After the flags, the flow waits for the terminal to apply the load, then
// sets timers and resets the screen.
KD_flow_def_t KD_dev_xpi_flow_upload_emv() {
  static const auto def =
      Builder("Upload EMV contact configuration")
          .add_sub_machine(1, "Clearing CAPKs", flow_clear_capks())
          .add_sub_machine(2, "Creating EST table", flow_create_table(), pre_table_by_rid<1>)
          .add_sub_machine(3, "Adding CAPKs", flow_add_capks())
          .add_sub_machine(5, "Updating AID", flow_update_aid())
          .add_sub_machine(6, "Creating MVT table", flow_create_table(), pre_table_by_rid<2>)
          .add_sub_machine(7, "Updating MVT", flow_update_mvt())
          .add_sub_machine(8, "Creating EEST table", flow_create_table(), pre_table_eest)
          .add_sub_machine(9, "Updating EEST", flow_update_eest())
          .add_sub_machine(10, "Creating EMVT table", flow_create_table(), pre_table_by_rid<4>)
          .add_sub_machine(11, "Updating EMVT", flow_update_emvt())
          .add_sub_machine(12, "Updating PayPass", KD_dev_xpi_flow_update_paypass())
          .add_sub_machine(13, "Initializing contactless", flow_init_cless())
          .add_sub_machine(14, "Setting optional flags", flow_optional_flags())
          .add_sub_machine(15, "Waiting for load to complete", flow_wait_for_load())
          .add_sub_machine(16, "Setting timer values", flow_set_timer())
          .add_sub_machine(17, "Resetting screen", KD_dev_xpi_flow_reset())
          .build();
  return def;
}

KD_flow_def_t KD_dev_xpi_flow_load() {
  // The loading message is shown before the upload starts, so the prompt stays up during the whole
  // table transfer.
  static const auto def = Builder("Loading")
                              .add_sub_machine(1, "Display message", KD_dev_xpi_flow_display_string(),
                                               pre_loading_message)
                              .add_sub_machine(2, "Uploading EMV configuration", KD_dev_xpi_flow_upload_emv())
                              .build();
  return def;
}
