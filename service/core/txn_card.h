// The card of a transaction as the reply and the flows see it: the account number taken from
// the card data, its masked form for replies and receipts, and whether the card is present.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/core/txn.h"

// A clear account number handed out of the encrypted card data. The text lives on the heap and
// is wiped when the holder goes (moving moves only the pointer), like v_secret_t.
class v_card_text_t {
public:
  explicit v_card_text_t(std::string_view text);
  v_card_text_t(v_card_text_t&&) noexcept = default;
  v_card_text_t& operator=(v_card_text_t&&) noexcept = default;

  std::string_view view() const { return *text_; }
  std::size_t size() const { return text_->size(); }

private:
  struct wipe_delete {
    void operator()(std::string* text) const;
  };
  std::unique_ptr<std::string, wipe_delete> text_;
};

// v_txn_get_account: the account number from the record's card data, the first that applies:
// 1. "icc": tag 57 (track 2 equivalent data, at most 64 characters) up to its '=';
// 2. "trackdata", else "e_trackdata" (the first not empty): track 1 between "%B" and '^', else
//    track 2 between ';' and '=';
// 3. "account" as it is, else "e_account" up to its first '|';
// 4. "e_datafieldmasked".
// None when the rule that applies finds nothing, or finds an empty text.
std::optional<v_card_text_t> v_txn_get_account(const v_txn_t& txn);

// The masked form of an account number: none when empty; unmasked up to 4 characters; with
// returnbin unmasked up to 10 characters and beyond that the first 6 and the last 4 kept;
// without it only the last 4 kept. Every other character reads 'X'.
std::optional<std::string> v_mask_account(std::string_view account, bool returnbin);

// Masks the reply's "account" (v_mask_account): a payment server may answer a card's number in
// clear, and no reply carries one. A masked account stays as it is.
void v_reply_mask_account(base::Dict& reply, bool returnbin);
// The same for a comma-separated reply: every cell of each column whose header is "account" (any
// case) is masked. The body is rewritten only when a cell changed; one that does not read as
// comma-separated text is left as it is.
void v_reply_mask_account_csv(std::string& body, bool returnbin);

// The setting vantrel/returnbin: true when a masked account may keep its first six digits, the
// BIN, on its way back to the POS.
bool v_returnbin();

// v_txn_get_account_masked: v_mask_account of v_txn_get_account. returnbin is v_returnbin()
// where the account goes to the POS.
std::optional<std::string> v_txn_get_account_masked(const v_txn_t& txn, bool returnbin);

// v_txn_iscnp: card not present: the key flag, a mail/phone or e-commerce merchant (industry
// bits 2 or 4), or a "cardpresent" that is given and not true.
bool v_txn_iscnp(const v_txn_t& txn);
