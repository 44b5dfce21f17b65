// The transaction record: one per POS request, from the moment the connection layer has
// parsed it until its reply is written and its device released. It carries the request, the
// reply being built, the device in use, the payment-server exchange, the card data and the
// running state machine; every state function of the flows gets it as its data.
//
// Ownership: the transaction registry (service/core/txn_registry.h) owns every live record;
// v_txn_create makes one inside a registry and v_txn_destroy ends it. Whatever else refers to a
// record across a return to the event loop (the POS connection's list, parked requests, device
// and payment-server callbacks) keeps a v_txn_ref_t and asks the registry for the record again;
// a destroyed record then answers nothing. The record owns its runner tasks and its timer:
// destroying it cancels a queued runner and stops the timer, so neither ever reaches it later.
//
// The record answers its POS request through a v_reply_sink_t that the connection layer owns,
// one per request; the record holds it weakly, so a reply to a connection that has gone is
// skipped.
//
// Service event-loop thread only; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/dict.h"
#include "base/event_loop.h"
#include "base/state_machine.h"
#include "base/timer.h"
#include "service/core/enc_dict.h"
#include "service/core/txn_merchinfo.h"
#include "service/core/vocab.h"

struct KD_dev_t;     // libnorvik's device record
class KD_load_t;     // libnorvik's EMV load data
class LK_trans;      // libtrevala's payment-server transaction
class v_txn_registry_t;
class v_txn_t;

// ---- The POS side of a record ----------------------------------------------------------------

// Where the reply of one POS request goes: the connection layer makes one per request, in the
// framing the request came in, and owns it for as long as the connection is open.
class v_reply_sink_t {
public:
  virtual ~v_reply_sink_t() = default;
  // Writes the reply: the key=value dictionary, or, when csv is set, that comma-separated body
  // instead (the list actions).
  virtual void send_reply(const base::Dict& reply, const std::string* csv) = 0;
};

// The record's tie to its POS request's connection; empty or expired once there is none.
using v_conn_t = std::weak_ptr<v_reply_sink_t>;

// What the record's task runs: the connection layer's transaction runner, later its device-done
// runner. It may destroy the record.
using v_txn_runner_t = void (*)(v_txn_t& txn);

// A record's identity that outlives it: the registry answers the record while it lives and
// nothing afterwards. Serials are never reused.
struct v_txn_ref_t {
  std::uint64_t serial = 0;
  bool operator==(const v_txn_ref_t&) const = default;
};

// ---- The record ----------------------------------------------------------------------------------

using v_txn_machine_t = base::StateMachine<v_txn_t>;

// Where a txnstart stands (txnstart_stage); the stages follow each other in this order.
enum class v_txnstart_stage_t : int {
  NONE = 0,  // not a txnstart
  REQUESTED = 1,
  WAITING = 2,   // waits for its finish, answer pending
  ANSWERED = 3,  // answered, waits for its finish
  FINISHING = 4,
};

// Whether the record is being canceled, and why (canceled).
enum class v_txn_cancel_t : int {
  RUNNING = 0,  // not canceled
  CANCELED = 1,
  TIMED_OUT = 2,
};

// Payment-server outcome (outcome, held_outcome).
enum class v_outcome_t : int {
  NONE = 0,
  DECLINED = 1,
  APPROVED = 2,
  TIMED_OUT = 3,
  CARD_RETURNED = 4,  // card data returned to the POS
};

// Reply state of the last payment-server send (srv_state).
enum class v_srv_state_t : int {
  OUTSTANDING = 0,   // the response is outstanding, or nothing was sent
  APPROVED = 1,      // a comma-separated body, or "code" "success" or "auth"
  NOT_APPROVED = 2,  // not approved, or the transaction could not be created or sent
  NO_ANSWER = 3,     // no connection, a connection error or the local timeout
};

// Brand of the current attempt's card, from the payment server's card type (card_brand).
enum class v_card_brand_t : int { OTHER = 0, MASTERCARD = 1, VISA = 2 };

// EMV fallback the terminal reported for this attempt, its "emv_fallback" (emv_fallback_kind).
enum class v_fallback_t : int {
  NONE = 0,
  CHIP_MALFUNCTION = 1,  // "chipmalfunction"
  NO_AID = 2,            // "noaidmatch": no matching AID
};

// A payment the service could not bring to a known end by itself (unsettled). The operator's
// log has its line (service/flows/trevala_late.h), and the reply says it in its verbiage
// (v_txn_write_reply), whatever the result.
enum class v_unsettled_t : int {
  NONE = 0,
  OUTCOME_UNKNOWN = 1,  // written to the server, then no answer it could read: it may stand
  NOT_TAKEN_BACK = 2,   // approved, and neither its reversal nor its void went through
};

// Counts the records whose approval is being taken back (their reversal or void is under way):
// a stopping service reports them as pending take-backs. Set and cleared on the service loop;
// a record that ends while it is set no longer counts.
class v_takeback_mark_t {
public:
  v_takeback_mark_t() = default;
  ~v_takeback_mark_t() { set(false); }
  v_takeback_mark_t(const v_takeback_mark_t&) = delete;
  v_takeback_mark_t& operator=(const v_takeback_mark_t&) = delete;
  void set(bool on);
  bool on() const { return on_; }

private:
  bool on_ = false;
};
// How many records are marked. Any thread.
std::size_t v_txn_takebacks_running();

// How the card of the current entry attempt was read (card_read): a set of these bits.
using v_cardread_t = std::uint32_t;
inline constexpr v_cardread_t V_CARDREAD_CHIP = 0x1;
inline constexpr v_cardread_t V_CARDREAD_INTERAC = 0x2;
inline constexpr v_cardread_t V_CARDREAD_CONTACTLESS = 0x8;

// Where the EMV transaction of the current entry attempt stands (emv_state): a set of these
// bits, from the terminal's results and the card entry's own findings.
using v_emv_state_t = std::uint32_t;
inline constexpr v_emv_state_t V_EMV_DECLINED_OFFLINE = 0x2;  // the card declined (bad PIN, card decline)
inline constexpr v_emv_state_t V_EMV_CHIP_MALFUNCTION = 0x4;  // the chip or the tap failed
inline constexpr v_emv_state_t V_EMV_GOONLINE = 0x8;          // "goonline": the card asks to go online
inline constexpr v_emv_state_t V_EMV_NEEDCONTINUE = 0x20;     // "needcontinue": the card waits for the amount
inline constexpr v_emv_state_t V_EMV_NEEDCOMPLETE = 0x40;     // "needcomplete": the card waits for the server's answer

// What a device load brings into a terminal (load_needed, load_done): a set of these bits.
using v_load_bits_t = std::uint32_t;
inline constexpr v_load_bits_t V_DEVICE_LOAD_FULL = 0x1;
inline constexpr v_load_bits_t V_DEVICE_LOAD_EMV = 0x2;  // EMV configuration, with its load id
inline constexpr v_load_bits_t V_DEVICE_LOAD_MAC = 0x4;  // MAC keys
inline constexpr v_load_bits_t V_DEVICE_LOAD_E2E = 0x8;  // end-to-end encryption keys
// Everything but the full load: what a terminal that lost its load is loaded with again.
inline constexpr v_load_bits_t V_DEVICE_LOAD_EMV_AND_KEYS = V_DEVICE_LOAD_EMV | V_DEVICE_LOAD_MAC | V_DEVICE_LOAD_E2E;
static_assert(V_DEVICE_LOAD_EMV_AND_KEYS == 0xe);

class v_txn_t {
public:
  ~v_txn_t();
  v_txn_t(const v_txn_t&) = delete;
  v_txn_t& operator=(const v_txn_t&) = delete;
  // A record is too large for the allocator's small-object caches; the storage of freed
  // records is kept for the next ones (see txn.cpp).
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size) noexcept;

  v_txn_registry_t& registry() const { return *registry_; }
  v_txn_ref_t ref() const { return ref_; }

  // The request.
  std::uint32_t action = V_ACTION_NONE;  // v_action_t bit; a txnstart becomes txnfinish
  v_flags_t flags = 0;
  base::Dict request{true};  // the POS request without "password"
  std::unique_ptr<v_enc_dict_t> secret;  // the request's "password"; never null
  std::string v_id;  // set when the record enters the registry's v_id map

  // Added to every payment-server request: "v_groupid" (random) and "v_version". Made when
  // first asked for, so a request that reaches no payment server draws nothing.
  const base::Dict& extra() const;

  // The device.
  base::Dict devinfo{true};  // the terminal's information; its "serialnum" keys the load state
  KD_dev_t* device = nullptr;  // not owned: the device registry keeps it
  std::unique_ptr<KD_load_t> ld;  // load data built for this device
  bool device_destroy = false;  // destroy the device instead of closing it at the end
  std::uint32_t caps = 0;  // KD_caps_t bits
  std::string device_uid;  // the device registry's key
  v_load_bits_t load_needed = 0;  // what the terminal still needs loaded
  v_load_bits_t load_done = 0;    // what this record's load has brought into it
  int dev_result = 0;  // KD_result_t of the last finished device operation; 0 while none
  base::Dict dev_result_dict{true};
  bool pole_ok = false;  // a pole-display message may be sent now
  bool nochipterm = false;  // the device reads no chips though the merchant takes EMV
  bool gui = false;  // the transaction holds the desktop dialog

  // The state machines and the runner.
  std::unique_ptr<v_txn_machine_t> machine;
  std::unique_ptr<v_txn_machine_t> next_machine;  // runs when machine ends well
  v_txn_runner_t runner = nullptr;
  std::uint64_t pending_next = 0;  // state id to go to after a wait message

  // Copy of the request user's merchant information; records of one user may share it, so it
  // is never changed: a record that needs other information gets another copy.
  std::shared_ptr<const v_merchinfo_t> merchinfo;

  // The card of the current entry attempt.
  v_cardclass_t cardclass = 0;
  v_cardclass_t req_cardclass = 0;  // named by the request's "v_cardclass"
  v_cardread_t card_read = 0;  // V_CARDREAD_* bits
  v_card_brand_t card_brand = v_card_brand_t::OTHER;
  v_emv_state_t emv_state = 0;
  std::unique_ptr<v_enc_dict_t> sensitive;  // card data; never null

  // The payment-server exchange.
  base::Dict srv_req{true};
  base::Dict srv_resp{true};
  std::string srv_raw;  // raw comma-separated response body
  v_srv_state_t srv_state = v_srv_state_t::OUTSTANDING;
  std::shared_ptr<LK_trans> srv_trans;  // in flight; freeing it drops its callback
  // The last send was a payment send (service/flows/trevala_send.h): an approval and ttid it
  // brings are the record's.
  bool srv_payment = false;
  // A payment send of this record has been handed to the payment server; it stays set.
  bool payment_sent = false;
  // A payment send of this record was written and given up unanswered at its local time limit:
  // the payment-server link watches it for a late answer (service/flows/trevala_late.h), and
  // the record never learns how it ended. It stays set.
  bool payment_watched = false;
  // The "action" and "amount" of the last payment send, and its card's account masked to the
  // last four digits: what names the payment in the operator's log when it cannot be settled
  // (taken when sent: a chip card's completion may replace the card data).
  std::string payment_action;
  std::string payment_amount;
  std::string payment_account;
  base::Timer srv_timer;  // local timeout of the send; calls the registry's srv_timeout hook
  std::string srv_tak;  // MAC key sent by the payment server
  std::string srv_tpk;  // PIN key sent likewise
  bool mac_required = false;
  std::string mac_data;
  std::string mac_value;
  std::string issuer_data;

  // The reply.
  base::Dict reply{true};
  std::optional<base::Dict> held_reply;  // kept while the retry question runs
  std::optional<std::string> csv_reply;  // written instead of reply (list actions)
  v_outcome_t outcome = v_outcome_t::NONE;
  // The approval stands: the flow is past its payment and completion steps (the runner sets it
  // when the flow machines end approved). A cancel can no longer take it back.
  bool payment_final = false;
  v_outcome_t held_outcome = v_outcome_t::NONE;
  v_errcode_t result = v_errcode_t::FAILURE;
  v_flowflags_t flowflags = 0;
  std::string cardtype;  // last card type put into the reply
  std::string sigimage;
  std::string ttid;  // payment-server id of the approved transaction
  std::string reversal_reason;  // "CLERKCANCEL", "DEVICEFAILURE", "DELIVERYFAILURE" ...
  v_takeback_mark_t takeback;   // its reversal or void is under way
  std::string takeback_steps;   // how each step of that take-back ended, for the operator's log
  v_unsettled_t unsettled = v_unsettled_t::NONE;
  std::string tip;       // decimal, two places
  std::string cashback;  // decimal, two places

  // Card-entry bookkeeping.
  v_fallback_t emv_fallback_kind = v_fallback_t::NONE;
  std::uint32_t chip_tries = 0;
  std::uint32_t tap_tries = 0;
  std::uint32_t swipe_tries = 0;
  std::uint32_t entry_disabled = 0;  // interfaces the terminal reported disabled: V_INTERFACE_* bits
  bool chip_swiped = false;
  bool chip_required = false;
  int retry_class = 0;
  bool notloaded_retried = false;
  bool back = false;  // the last device prompt answered "back"
  std::uint32_t backs = 0;  // times this sale went back on a "back" answer
  std::uint32_t cashback_over_max = 0;  // cashback answers above the maximum, asked again
  std::uint32_t empty_entries = 0;  // card entries that gave no card data
  // Card reads the terminal was asked for in this sale, whatever each gave; never reset, so
  // that no answer of a terminal makes a sale ask for ever.
  std::uint32_t entry_attempts = 0;
  // Loop clock (ms) at which the card wait of this card entry runs out; none before the entry's
  // first read or without a wait. A restart (v_txn_restart_start) begins a new card entry and
  // so a new wait.
  std::optional<std::uint64_t> entry_deadline_ms;
  int entry_last_result = 0;       // KD_result_t of the last card read asked for
  std::string entry_last_error;    // and its "error" text
  bool card_from_gui = false;  // the card data were read in the desktop dialog

  // Cancel, status and txnstart.
  v_txn_cancel_t canceled = v_txn_cancel_t::RUNNING;
  bool cancel_machine_run = false;  // the canceled-transaction machine is installed
  int removecard_waits = 0;
  v_status_t status_code = v_status_t::WORKING;  // reported to status requests; WORKING = none
  std::string status_text;
  v_cardreject_reason_t reject_reason = v_cardreject_reason_t::NONE;  // reported with a card status
  v_txnstart_stage_t txnstart_stage = v_txnstart_stage_t::NONE;

  v_conn_t conn;  // the POS request's reply sink; reset once the reply is written
  std::uint64_t tied_conn = 0;  // the POS connection the dispatcher tied the record to; 0 none

private:
  friend class v_txn_registry_t;
  friend void v_txn_queue_runner(v_txn_t& txn);
  v_txn_t(v_txn_registry_t& registry, v_txn_ref_t ref);

  v_txn_registry_t* registry_;
  v_txn_ref_t ref_;
  mutable base::Dict extra_{true};  // see extra()
  base::TaskOwner tasks_;
};

// ---- Life ---------------------------------------------------------------------------------------

// v_txn_create: a new record in `registry` for a parsed request (keys compared without regard
// to case) and the reply sink of its connection. The "password" moves into the record's
// encrypted secret (an empty or missing one stores nothing); the request is kept without it.
// "v_groupid" and "v_version" go into extra; srv_timer is made, stopped.
v_txn_t& v_txn_create(v_txn_registry_t& registry, base::Dict request, v_conn_t conn);

// v_txn_destroy: releases the dialog and the device mark, leaves the v_id map and the parking
// list, cancels the record's tasks and timer, wipes its card data and frees it; then the
// registry's running_dec hook is told. Null is ignored. Never call it from inside the record's
// own machine (the runner does it once the machine has returned).
void v_txn_destroy(v_txn_t* txn);

// Queues the record's runner on the service loop. Nothing happens without a runner, or while
// the record is parked (its runner is queued when the parking ends). A runner still queued
// when the record is destroyed never runs.
void v_txn_queue_runner(v_txn_t& txn);

// ---- Results: the flows' way to answer ----------------------------------------------------------

// v_txn_set_result: "verbiage" = text when it is not empty, then v_txn_set_result_dict and
// v_txn_update_rcpt_data. The text is used as it is, never as a format.
void v_txn_set_result(v_txn_t& txn, v_errcode_t code, std::string_view text = {});
// v_txn_set_result_dict: result = code; dict merged into the reply; a "verbiage" of no value in
// dict removes the reply's; a reply "code" of "AUTH" (any case) becomes "DENY" unless code is
// SUCCESS; "v_errorcode" = the code's name.
void v_txn_set_result_dict(v_txn_t& txn, v_errcode_t code, const base::Dict& dict);
// v_txn_set_result_cvs: result = code; the reply is the comma-separated text.
void v_txn_set_result_cvs(v_txn_t& txn, v_errcode_t code, std::string_view text);

// v_status_update: the status and text status requests report while no state says more; an
// empty text reads "Working...".
void v_status_update(v_txn_t& txn, v_status_t status, std::string_view text);
// v_is_cancelable: not yet canceling, and its action may be canceled (v_action_is_cancelable);
// and not when a cancel could only hide an answer the server gave: an approval that is final
// (payment_final), or a pass-through whose request has gone to the payment server (it has no
// reversal of its own, so the POS gets the server's answer).
bool v_is_cancelable(const v_txn_t& txn);
// Whether the record's v_flags has `flag` / its device's capabilities have `cap` (KD_caps_t bits).
inline bool v_txn_has_flag(const v_txn_t& txn, v_flags_t flag) { return (txn.flags & flag) != 0; }
inline bool v_txn_has_cap(const v_txn_t& txn, std::uint32_t cap) { return (txn.caps & cap) != 0; }
// Whether the card of the current entry attempt was read by its chip / contactless (card_read).
inline bool v_txn_read_by_chip(const v_txn_t& txn) { return (txn.card_read & V_CARDREAD_CHIP) != 0; }
inline bool v_txn_read_contactless(const v_txn_t& txn) { return (txn.card_read & V_CARDREAD_CONTACTLESS) != 0; }
// v_delayed_response: its v_flags has delayresponse.
bool v_delayed_response(const v_txn_t& txn);

// Writes the record's reply to its POS connection (the connection layer's
// comm_write_io_result): the CSV text when there is one; otherwise the reply with
// "v_errorcode" = the result's name, "code" when missing (CANCELED "CANCEL", SUCCESS "AUTH",
// TIMEOUT "TIMEOUT", else "DENY") and "v_flowflags" when flow flags are set. A payment left
// unsettled overrides the code and the verbiage, whatever step set them last: "code" "timeout",
// the code of a payment that may stand (a POS reads CANCEL, and DENY, as "nothing stands"), with
// V_VERBIAGE_OUTCOME_UNKNOWN, or with V_VERBIAGE_NOT_TAKEN_BACK and the approval's "ttid". A
// record that ends canceled (or timed out) while its payment is watched (payment_watched) is
// answered as one whose outcome is unknown: the server may still approve it. False, with nothing
// written, when the record has no live connection.
bool v_txn_write_reply(v_txn_t& txn);

// The verbiages of an unsettled payment; fixed, for a POS to recognise.
inline constexpr std::string_view V_VERBIAGE_OUTCOME_UNKNOWN =
    "Payment outcome unknown: check with the payment server before selling again";
inline constexpr std::string_view V_VERBIAGE_NOT_TAKEN_BACK =
    "Payment approved and could not be taken back: void it by hand";

// ---- Restarts -----------------------------------------------------------------------------------

// v_txn_start_cardentry: new empty card data (the old is dropped); card_read, card_brand,
// mac_required and emv_state = 0. Answers the new card data.
v_enc_dict_t& v_txn_start_cardentry(v_txn_t& txn);
// v_txn_restart_mid: before a new payment attempt; clears the payment-server exchange, "pin"
// and "ksn", outcome and result; the dialog's Cancel is enabled again when the record uses it.
void v_txn_restart_mid(v_txn_t& txn);
// v_txn_restart_start: full restart (new card data, entry counters, card class and the card
// wait of the entry cleared; the sale's count of card reads stays), then v_txn_restart_mid.
void v_txn_restart_start(v_txn_t& txn);
