/*
 * Takes the clear account number out of a record's encrypted card data, masks it for replies, and
 * decides whether the card is present. v_txn_get_account picks one source by a fixed precedence
 * and hands the number out as v_card_text_t, whose deleter wipes the heap text before freeing it.
 * v_mask_account holds the one masking rule; the reply, comma-separated and record helpers all go
 * through it. Intermediate copies of clear numbers (track 2 text, replaced cells, the old body,
 * the parsed document) are wiped before they are dropped.
 */
#include "service/core/txn_card.h"

#include <vector>

#include "base/csv.h"
#include "base/text.h"
#include "libtagwise/tlv.h"
#include "service/core/settings.h"

namespace {

// Track 2 equivalent data longer than this is not a card's; only its head is read.
constexpr std::size_t max_track2_chars = 64;

// Empty text gives none, so every source reports an empty number as no account rather than as an
// empty holder.
std::optional<v_card_text_t> account_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return v_card_text_t(text);
}

// The text between the first `open` and the next `close` after it; empty when either is missing.
std::string_view between(std::string_view text, std::string_view open, char close) {
  // Example: "%B4111^NAME" with open "%B" and close '^' gives start 0, from 2, end 6, and returns
  // "4111".
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return {};
  const std::size_t from = start + open.size();
  const std::size_t end = text.find(close, from);
  if (end == std::string_view::npos) return {};
  return text.substr(from, end - from);
}

std::optional<v_card_text_t> account_from_icc(std::string_view icc) {
  if (icc.empty()) return std::nullopt;
  std::string error;
  const std::optional<base::Dict> tlv = K_tlv_parse_tlv(icc, error);  // wipes itself
  if (!tlv) return std::nullopt;
  std::string track2;
  std::optional<v_card_text_t> account;
  if (K_tlv_tag_get_data(*tlv, "57", track2)) {
    // The head is cut to 64 characters before '=' is searched; without an '=' in it, find gives
    // npos and the whole head is taken.
    std::string_view head = std::string_view(track2).substr(0, max_track2_chars);
    account = account_of(head.substr(0, head.find('=')));
  }
  base::secure_wipe(track2);
  return account;
}

std::optional<v_card_text_t> account_from_track(std::string_view track) {
  const std::string_view track1 = between(track, "%B", '^');
  // A non-empty track 1 number is returned directly; only when it is empty is track 2 tried.
  if (!track1.empty()) return v_card_text_t(track1);
  return account_of(between(track, ";", '='));
}

}  // namespace

v_card_text_t::v_card_text_t(std::string_view text) : text_(new std::string(text)) {}

void v_card_text_t::wipe_delete::operator()(std::string* text) const {
  base::secure_wipe(*text);
  delete text;
}

std::optional<v_card_text_t> v_txn_get_account(const v_txn_t& txn) {
  const v_enc_dict_t& card = *txn.sensitive;

  // Presence of the key, not its value, picks the rule: a record holding "icc" never falls back to
  // track or account data, even when the icc text yields nothing.
  if (card.contains("icc")) {
    const std::optional<v_secret_t> icc = card.get("icc");
    return icc ? account_from_icc(icc->view()) : std::nullopt;
  }

  if (card.contains("trackdata") || card.contains("e_trackdata")) {
    std::optional<v_secret_t> track = card.get("trackdata");
    // An empty "trackdata" counts as absent, so "e_trackdata" is read instead.
    if (!track || track->empty()) track = card.get("e_trackdata");
    return track ? account_from_track(track->view()) : std::nullopt;
  }

  if (card.contains("account") || card.contains("e_account")) {
    if (const std::optional<v_secret_t> account = card.get("account"); account && !account->empty()) {
      return v_card_text_t(account->view());
    }
    const std::optional<v_secret_t> e_account = card.get("e_account");
    if (!e_account) return std::nullopt;
    const std::string_view text = e_account->view();
    // Without a '|' the whole "e_account" text is the number.
    return account_of(text.substr(0, text.find('|')));
  }

  if (const std::optional<v_secret_t> masked = card.get("e_datafieldmasked")) return account_of(masked->view());
  return std::nullopt;
}

std::optional<std::string> v_mask_account(std::string_view account, bool returnbin) {
  if (account.empty()) return std::nullopt;
  constexpr std::size_t last = 4;   // always shown
  constexpr std::size_t bin = 6;    // shown with returnbin
  constexpr std::size_t short_with_bin = 10;  // with returnbin, up to this nothing is hidden
  const std::size_t n = account.size();
  // Example: 16 digits with returnbin keep 6, hide 6 and keep 4; without it, 12 'X' then 4; 10
  // digits with returnbin, or 4 without, come back unchanged.
  if (n <= last || (returnbin && n <= short_with_bin)) return std::string(account);

  const std::size_t keep_front = returnbin ? bin : 0;
  std::string masked;
  masked.reserve(n);
  masked.append(account.substr(0, keep_front));
  masked.append(n - keep_front - last, 'X');
  masked.append(account.substr(n - last));
  return masked;
}

void v_reply_mask_account(base::Dict& reply, bool returnbin) {
  const std::string* account = reply.get("account");
  if (!account) return;
  if (std::optional<std::string> masked = v_mask_account(*account, returnbin)) {
    // Writing only on a change leaves an already masked account untouched.
    if (*masked != *account) reply.set("account", *masked);
  }
}

void v_reply_mask_account_csv(std::string& body, bool returnbin) {
  base::Csv doc;
  if (!doc.parse(body)) return;
  std::vector<std::size_t> columns;
  for (std::size_t i = 0; i < doc.header().size(); ++i) {
    if (base::iequals(base::trim_space(doc.header()[i]), "account")) columns.push_back(i);
  }
  bool changed = false;
  if (!columns.empty()) {
    base::Csv masked(doc.header());
    for (std::size_t r = 0; r < doc.row_count(); ++r) {
      base::Csv::Row row = doc.row(r);
      for (const std::size_t c : columns) {
        // A row shorter than the account column has no cell there and is copied as it is.
        if (c >= row.size()) continue;
        std::optional<std::string> cell = v_mask_account(row[c], returnbin);
        if (!cell || *cell == row[c]) continue;
        // The clear cell is wiped before the masked text replaces it.
        base::secure_wipe(row[c]);
        row[c] = std::move(*cell);
        changed = true;
      }
      masked.add_row(std::move(row));
    }
    // When no cell changed, the body is kept as it came and the masked copy is discarded.
    if (changed) {
      std::string text = masked.to_text();
      base::secure_wipe(body);
      body = std::move(text);
    }
  }
  // The document read holds the clear numbers.
  doc.wipe();
}

bool v_returnbin() {
  const std::string* setting = v_settings_get_value_key(V_KEY_VANTREL_RETURNBIN);
  return setting && base::is_true(*setting);
}

std::optional<std::string> v_txn_get_account_masked(const v_txn_t& txn, bool returnbin) {
  const std::optional<v_card_text_t> account = v_txn_get_account(txn);
  if (!account) return std::nullopt;
  return v_mask_account(account->view(), returnbin);
}

bool v_txn_iscnp(const v_txn_t& txn) {
  if ((txn.flags & V_FLAG_KEY) != 0) return true;
  // Bit 2 counts as well, though no industry code sets it today.
  constexpr std::uint32_t cnp_industries = 0x2 | V_MERCH_INDUSTRY_MOTO;
  // Bit 0x2 or the mail/phone and e-commerce bit 0x4 of the merchant's industry marks every card
  // as not present.
  if (txn.merchinfo && (txn.merchinfo->industry & cnp_industries) != 0) return true;
  const std::string* present = txn.request.get("cardpresent");
  // A missing "cardpresent" means present; any given value that is not true means not present.
  return present && !base::is_true(*present);
}
