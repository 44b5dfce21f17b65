/*
 * Sorts payment-server actions into classes, decides whether an action needs or refuses an amount,
 * checks and normalises a request's amount, and totals the amount with the tip and cashback.
 * v_txn_verify_amount works on the raw request: it uses v_amount_allowed and v_amount_required to
 * choose a case, and writes the normalised "amount" back into it. v_txn_calc_amount_num and
 * v_txn_calc_amount later read that amount from the record, add the tip and cashback in
 * hundredths, and format the total as decimal text again.
 */
#include "service/core/txn_amounts.h"

#include <cstdio>
#include <limits>

#include "base/money.h"
#include "base/text.h"
#include "service/core/vocab_tables.h"

namespace {

// Several action names share one class. A name that is not in the table gets V_TREVALA_ACTION_NONE
// from v_trevala_action_class.
constexpr vocab::Row<v_trevala_action_class_t> action_classes[] = {
    {V_TREVALA_ACTION_SALE, "sale"},
    {V_TREVALA_ACTION_SALE, "redemption"},
    {V_TREVALA_ACTION_SALE, "force"},
    {V_TREVALA_ACTION_SALE, "ebtcbcash"},
    {V_TREVALA_ACTION_SALE, "ebtcbsale"},
    {V_TREVALA_ACTION_SALE, "ebtfssale"},
    {V_TREVALA_ACTION_SALE, "ebtfsvoucher"},
    {V_TREVALA_ACTION_SALE, "incremental"},
    {V_TREVALA_ACTION_SALE, "preauth"},
    {V_TREVALA_ACTION_RETURN, "return"},
    {V_TREVALA_ACTION_RETURN, "merchreturn"},
    {V_TREVALA_ACTION_RETURN, "reload"},
    {V_TREVALA_ACTION_RETURN, "credit"},
    {V_TREVALA_ACTION_RETURN, "ebtfsreturn"},
    {V_TREVALA_ACTION_RETURN, "void"},
    {V_TREVALA_ACTION_BALANCE, "balanceinq"},
    {V_TREVALA_ACTION_BALANCE, "ebtcbbalance"},
    {V_TREVALA_ACTION_BALANCE, "ebtfsbalance"},
    {V_TREVALA_ACTION_AVSONLY, "avsonly"},
    {V_TREVALA_ACTION_ACTIVATE, "activate"},
    {V_TREVALA_ACTION_ACTIVATE, "issue"},
    {V_TREVALA_ACTION_ADMIN, "admin"},
    {V_TREVALA_ACTION_ADMIN, "cardtype"},
    {V_TREVALA_ACTION_CASHOUT, "cashout"},
};

// Actions that need no amount although their class would ask for one.
constexpr std::string_view amount_optional_actions[] = {"activate", "issue", "admin"};
// Actions that take no amount at all.
constexpr std::string_view amount_refused_actions[] = {"balanceinq", "ebtfsbalance", "ebtcbbalance",
                                                       "avsonly",    "cashout",      "cardtype"};

// Matches whole words only, comparing them without regard to case.
template <std::size_t N>
bool one_of(const std::string_view (&words)[N], std::string_view word) {
  for (std::string_view w : words) {
    if (base::iequals(w, word)) return true;
  }
  return false;
}

// An amount a request may carry on an action that takes none: empty, zero, or a negative
// amount ("-1.00").
bool zero_or_less(std::string_view amount) {
  if (amount.empty()) return true;
  // A leading minus counts as zero-or-less whenever the rest is in money format, so "-1.00"
  // passes. The text is not normalised here.
  if (amount.front() == '-') return base::is_money(amount.substr(1));
  // An amount that money_to_cents cannot read is not zero-or-less, so the caller rejects it.
  const auto cents = base::money_to_cents(amount);
  return cents && *cents == 0;
}

v_txn_fault_t invalid(std::string text) { return {v_errcode_t::INVALID_PARAM, std::move(text)}; }

constexpr std::string_view amount_undetermined = "Invalid parameter: amount could not be determined";

}  // namespace

v_trevala_action_class_t v_trevala_action_class(std::string_view action, v_cardclass_t cardclass) {
  const auto found = vocab::value_of(action_classes, action);
  if (!found) return V_TREVALA_ACTION_NONE;
  // A return on a gift card gets its own class. For example, "return" with the gift bit set is no
  // longer V_TREVALA_ACTION_RETURN, so v_amount_required then asks for an amount.
  if (*found == V_TREVALA_ACTION_RETURN && (cardclass & V_CARDCLASS_GIFT) != 0) return V_TREVALA_ACTION_GIFT_RETURN;
  return *found;
}

v_trevala_action_class_t v_trevala_action_get_type(const v_txn_t& txn) {
  return v_trevala_action_class(txn.request.get_or("action"), txn.cardclass);
}

bool v_amount_required(std::string_view action, v_cardclass_t cardclass) {
  // Returns, including "void", never require an amount.
  if (v_trevala_action_class(action, cardclass) == V_TREVALA_ACTION_RETURN) return false;
  return !one_of(amount_optional_actions, action);
}

bool v_amount_allowed(std::string_view action) { return !one_of(amount_refused_actions, action); }

bool v_txn_amount_required(const v_txn_t& txn) {
  return v_amount_required(txn.request.get_or("action"), txn.cardclass);
}

bool v_txn_amount_allowed(const v_txn_t& txn) { return v_amount_allowed(txn.request.get_or("action")); }

std::optional<v_txn_fault_t> v_txn_verify_amount(base::Dict& request, v_cardclass_t cardclass) {
  const std::string_view action = request.get_or("action");
  const std::string* amount = request.get("amount");

  // For actions that refuse an amount, a missing amount passes untouched. An empty, zero or
  // negative amount is silently removed, and any other amount is rejected.
  if (!v_amount_allowed(action)) {
    if (!amount) return std::nullopt;
    if (zero_or_less(*amount)) {
      request.remove("amount");
      return std::nullopt;
    }
    return invalid("Invalid parameter: amount cannot be specified");
  }

  // An empty or missing amount is a fault only when the action and card class require one.
  if (!amount || amount->empty()) {
    if (v_amount_required(action, cardclass)) {
      return v_txn_fault_t{v_errcode_t::MISSING_PARAM, "Missing parameter: amount is required"};
    }
    return std::nullopt;
  }
  if (!base::is_money(*amount)) return invalid("Invalid parameter: amount is not a monetary format");
  const std::optional<std::string> normal = base::money_normalise(*amount);
  if (!normal) return invalid(std::string(amount_undetermined));
  // The comparison is made on the normalised text, so any input that normalises to "0.00" is
  // refused.
  if (*normal == "0.00") return invalid("Invalid parameter: amount cannot be 0.00");
  // The request keeps the normalised text, and the total calculation later reads it from there.
  request.set("amount", *normal);
  return std::nullopt;
}

std::optional<std::uint64_t> v_txn_calc_amount_num(const v_txn_t& txn) {
  const std::string_view amount = txn.request.get_or("amount");
  // Without an amount the total is 0, even when a tip or cashback is set.
  if (amount.empty()) return 0;

  // Each part is at most INT32_MAX hundredths, so the 64-bit sum cannot wrap; only the total's
  // range is left to check.
  std::uint64_t total = 0;
  // For example, amount "10.00", tip "1.50" and an empty cashback give 1000 + 150 = 1150
  // hundredths. The empty part is skipped.
  for (const std::string_view part : {amount, std::string_view(txn.tip), std::string_view(txn.cashback)}) {
    if (part.empty()) continue;
    const std::optional<std::int32_t> cents = base::money_to_cents(part);
    if (!cents) return std::nullopt;
    total += static_cast<std::uint64_t>(*cents);
  }
  // A total above INT32_MAX hundredths fails in the same way as an unreadable part.
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  return total;
}

v_txn_total_t v_txn_calc_amount(const v_txn_t& txn) {
  // No amount gives an empty total with no fault. This differs from the 0 that
  // v_txn_calc_amount_num answers.
  if (txn.request.get_or("amount").empty()) return {};
  const std::optional<std::uint64_t> total = v_txn_calc_amount_num(txn);
  if (!total) return {std::nullopt, invalid(std::string(amount_undetermined))};
  char text[32];
  // The total is split into whole units and two-digit hundredths: 1150 becomes "11.50", and 5
  // becomes "0.05".
  std::snprintf(text, sizeof text, "%llu.%02llu", static_cast<unsigned long long>(*total / 100),
                static_cast<unsigned long long>(*total % 100));
  return {std::string(text), std::nullopt};
}
