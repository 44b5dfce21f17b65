// Amounts of a transaction: the payment action classes, which actions need or take an amount,
// the money checks of a request's "amount", and the total of amount, tip and cashback.
//
// Money is counted in hundredths. Every amount, and the total of amount, tip and cashback, must
// fit a signed 32-bit number of hundredths (21474836.47): the payment server and the device
// library count in that range, so a larger total is refused rather than wrapped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/dict.h"
#include "service/core/txn.h"
#include "service/core/vocab.h"

// ---- Payment action classes (the request's "action", without regard to case) ----------------------

enum v_trevala_action_class_t : int {
  V_TREVALA_ACTION_NONE = 0,     // anything else, or no action
  V_TREVALA_ACTION_SALE = 1,     // sale, redemption, force, ebtcbcash, ebtcbsale, ebtfssale, ...
  V_TREVALA_ACTION_RETURN = 2,   // return, merchreturn, reload, credit, ebtfsreturn, void
  V_TREVALA_ACTION_BALANCE = 3,  // balanceinq, ebtcbbalance, ebtfsbalance
  V_TREVALA_ACTION_AVSONLY = 4,
  V_TREVALA_ACTION_ACTIVATE = 5,     // activate, issue
  V_TREVALA_ACTION_GIFT_RETURN = 6,  // a class 2 action on a gift card
  V_TREVALA_ACTION_ADMIN = 7,        // admin, cardtype
  V_TREVALA_ACTION_CASHOUT = 8,
};

// The class of an action; a class 2 action is class 6 when the card class has GIFT.
v_trevala_action_class_t v_trevala_action_class(std::string_view action, v_cardclass_t cardclass);
// v_trevala_action_get_type: the class of the record's request "action" and card class.
v_trevala_action_class_t v_trevala_action_get_type(const v_txn_t& txn);

// ---- Which actions carry an amount ----------------------------------------------------------------

// False for the returns (class 2) and for "activate", "issue" and "admin"; else true.
bool v_amount_required(std::string_view action, v_cardclass_t cardclass);
// False for "balanceinq", "ebtfsbalance", "ebtcbbalance", "avsonly", "cashout" and "cardtype".
bool v_amount_allowed(std::string_view action);
// v_txn_amount_required / v_txn_amount_allowed: the same for the record's request.
bool v_txn_amount_required(const v_txn_t& txn);
bool v_txn_amount_allowed(const v_txn_t& txn);

// ---- Checks ---------------------------------------------------------------------------------------

// A refused request: the result code and the text the reply carries as "verbiage".
struct v_txn_fault_t {
  v_errcode_t code;
  std::string text;
};

// The money checks of a request's "amount" (request verification, and the txnfinish that brings
// the amount of a txnstart), for the request's "action" and the card class:
// - an action that takes an amount: a missing or empty amount is refused only when the action
//   needs one (MISSING_PARAM "Missing parameter: amount is required"); a given one must be money
//   ("... amount is not a monetary format"), within range ("... amount could not be
//   determined") and not zero ("... amount cannot be 0.00"), and is replaced by its two-decimal
//   form;
// - an action that takes none: an amount of zero or less is removed; any other is refused
//   ("Invalid parameter: amount cannot be specified").
// None when the request passes (then possibly rewritten).
std::optional<v_txn_fault_t> v_txn_verify_amount(base::Dict& request, v_cardclass_t cardclass);

// ---- Totals ---------------------------------------------------------------------------------------

// v_txn_calc_amount_num: the request's "amount" plus the record's tip and cashback (each when
// not empty), in hundredths, summed in 64 bits. 0 when the request has no amount or an empty
// one; none when one of the three is not money or the total leaves the 32-bit range.
std::optional<std::uint64_t> v_txn_calc_amount_num(const v_txn_t& txn);
// What v_txn_calc_amount answers: the total to send, none when the request has no amount (or an
// empty one: nothing to add a tip or cashback to), or a refusal when a part is not money or the
// total leaves the 32-bit range. A caller refuses the request on a refusal (the fault is its
// answer), so that a tip or a cashback is never dropped silently.
struct v_txn_total_t {
  std::optional<std::string> amount;  // "%llu.%02llu" ("1.75")
  std::optional<v_txn_fault_t> fault;  // INVALID_PARAM "Invalid parameter: amount could not be determined"
};
v_txn_total_t v_txn_calc_amount(const v_txn_t& txn);
