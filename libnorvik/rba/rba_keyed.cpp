// The card data of a keyed-entry reply, by the terminal's encryption type.
#include "libnorvik/rba/rba_card.h"
#include "libnorvik/rba/rba_message.h"
#include "libnorvik/rba/rba_replies_entry.h"

#include <string>

namespace {

// These are values of the encryption argument that pick a parser below. kVerifyExp and kVerifyCvv
// are bits of the verify argument.
constexpr std::uint32_t kNone = 1, kVexora = 2, kTransArmor = 3, kOnGuard = 4, kIngenicoDukpt = 5;
constexpr std::uint32_t kVerifyExp = 1, kVerifyCvv = 2;
constexpr std::size_t kExpiryChars = 4;

// A reader over the reply's data: every step checks what is there.
struct Reader {
  // The unread remainder. skip, until and take leave it unchanged when they fail, but past may
  // already have consumed earlier fields.
  std::string_view rest;
  bool skip(std::size_t n) {
    if (rest.size() < n) return false;
    rest.remove_prefix(n);
    return true;
  }
  // The text up to `sep`, and past it; nothing when `sep` does not come.
  std::optional<std::string_view> until(char sep) {
    // For rest "4111^AB" and sep '^', this returns "4111" and leaves "AB".
    const std::size_t at = rest.find(sep);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view text = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    return text;
  }
  // Discards `times` fields, each ending at `sep`. It fails if any one of those separators is
  // missing.
  bool past(char sep, int times = 1) {
    for (int i = 0; i < times; ++i) {
      if (!until(sep)) return false;
    }
    return true;
  }
  std::optional<std::string_view> take(std::size_t n) {
    if (rest.size() < n) return std::nullopt;
    const std::string_view text = rest.substr(0, n);
    rest.remove_prefix(n);
    return text;
  }
};

// Lets each parser record its message and return false in one statement.
bool fail(std::string& error, const char* text) {
  error = text;
  return false;
}

// YYMM as MMYY; "0000" (no expiry) is left out.
void set_expiry(base::Dict& result, std::string_view yymm) {
  // For example, "2512" becomes "1225". Callers always pass exactly kExpiryChars characters.
  if (yymm == "0000") return;
  std::string mmyy(yymm.substr(2));
  mmyy += yymm.substr(0, 2);
  result.set("expdate", mmyy);
}

// Drops the first character, reads the account up to '^', then takes the four characters after the
// next '='. For "x4111^AB=2512", this sets account "4111" and expdate "1225".
bool clear_account(Reader in, base::Dict& result, std::string& error) {
  in.skip(1);
  const auto account = in.until('^');
  if (!account) return fail(error, "Failed to parse account");
  std::optional<std::string_view> expiry;
  if (in.past('=')) expiry = in.take(kExpiryChars);
  if (!expiry) return fail(error, "Failed to parse expdate");
  result.set("account", *account);
  set_expiry(result, *expiry);
  return true;
}

// Skips two leading characters, reads the masked text up to '^', then skips two FS-ended fields;
// the encrypted data runs to ':' and whatever follows it is the id. verify 3 yields the format
// "account|expdate|cv", while verify 0 yields only "account|".
bool vexora(Reader in, std::uint32_t verify, base::Dict& result, std::string& error) {
  in.skip(2);
  const auto masked = in.until('^');
  if (!masked || !in.past(rba::kFs, 2)) return fail(error, "Failed to parse encrypted data");
  const auto data = in.until(':');
  if (!data) return fail(error, "Failed to parse encrypted data");
  if (in.rest.empty()) return fail(error, "Failed to parse encrypted data id");
  std::string format = "account|";
  if (verify & kVerifyExp) format += "expdate|";
  if (verify & kVerifyCvv) format += "cv";
  result.set("e_datafieldmasked", *masked);
  result.set("e_datafield", *data);
  result.set("e_id", "Vexora|" + std::string(in.rest));
  result.set("e_datafieldfmt", format);
  return true;
}

// After the masked account and expiry, the encrypted data sits between the next FS and ':'. Two
// more ':'-ended fields are then skipped, and the remainder becomes the id.
bool transarmor(Reader in, base::Dict& result, std::string& error) {
  in.skip(2);
  const auto masked = in.until('^');
  if (!masked) return fail(error, "Failed to parse masked account");
  std::optional<std::string_view> expiry;
  if (in.past('=')) expiry = in.take(kExpiryChars);
  if (!expiry) return fail(error, "Failed to parse expdate");
  std::optional<std::string_view> data;
  if (in.past(rba::kFs)) data = in.until(':');
  if (!data) return fail(error, "Failed to parse encrypted data");
  if (!in.past(':', 2)) return fail(error, "Failed to parse encrypted data id");
  set_expiry(result, *expiry);
  result.set("e_account", std::string(*masked) + "|" + std::string(*data));
  result.set("e_id", "TransArmor|" + std::string(in.rest));
  return true;
}

bool ingenico_dukpt(Reader in, base::Dict& result, std::string& error) {
  // The masked part is the text before the first FS, or the whole data if there is none. Parsing
  // it in its own Reader keeps its '^' searches from running past that FS.
  const std::string_view masked_text = in.rest.substr(0, in.rest.find(rba::kFs));
  Reader masked_part{masked_text};
  masked_part.skip(2);
  const auto masked = masked_part.until('^');
  if (!masked) return fail(error, "Masked data missing");
  std::optional<std::string_view> expiry;
  if (masked_part.past('^')) expiry = masked_part.take(kExpiryChars);
  if (!expiry) return fail(error, "expdate missing");
  // Moves the main reader past whatever masked_part consumed. If masked_text is 20 characters and
  // 6 remain unread, it skips 14.
  in.skip(masked_text.size() - masked_part.rest.size());
  std::optional<std::string_view> id;
  // Past one more character and an FS, the id runs to ':'. After three ':'-ended fields, the rest
  // is the encrypted account, joined to the masked text.
  if (in.skip(1) && in.past(rba::kFs)) id = in.until(':');
  if (!id) return fail(error, "Failed to parse encrypted data id");
  if (!in.past(':', 3)) return fail(error, "Failed to parse encrypted data");
  set_expiry(result, *expiry);
  result.set("e_id", "IngenicoDUKPT|" + std::string(*id));
  result.set("e_account", std::string(*masked) + "|" + std::string(in.rest));
  return true;
}

}  // namespace

bool KD_rba_keyed_account(std::uint32_t encryption, std::uint32_t verify, std::string_view data, base::Dict& result,
                          std::string& error) {
  // Each parser takes its own copy, so every one starts at the beginning of data.
  const Reader in{data};
  // The clear-text layout applies with no encryption, or when Vexora, TransArmor or IngenicoDUKPT
  // data does not start with '%'. OnGuard data always goes to its own parser.
  const bool clear = encryption == kNone || ((encryption == kVexora || encryption == kTransArmor ||
                                              encryption == kIngenicoDukpt) &&
                                             !data.starts_with('%'));
  if (clear) return clear_account(in, result, error);
  switch (encryption) {
    case kVexora:
      return vexora(in, verify, result, error);
    case kTransArmor:
      return transarmor(in, result, error);
    case kOnGuard:
      return KD_rba_parse_enc_onguard(data, false, result, error);
    case kIngenicoDukpt:
      return ingenico_dukpt(in, result, error);
    // Any other encryption value fails, and the number is put into the error text.
    default:
      error = "track encryption failure (" + std::to_string(encryption) + ")";
      return false;
  }
}
