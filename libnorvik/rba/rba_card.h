// Card data from an RBA terminal: the card reply ("23." / "87.") and the card-data layouts of
// the encryption schemes, turned into the result keys the service reads:
//   "trackdata"       clear tracks, "%<track 1>?;<track 2>?"
//   "e_trackdata"     masked card data, "|", encrypted data; "e_account" the same for a keyed
//                     account
//   "e_id"            the scheme and key identifier, "Vexora|...", "TransArmor|...",
//                     "IngenicoDUKPT|...", "OnGuard|<KSN>"
//   "account", "expdate" (month first), "cardholdername"
//
// Functions of text: each writes its keys to the result dictionary only when it succeeds, and
// otherwise answers false with the reason in `error`. Encryption types are the private
// record's (rba.h): 1 none, 2 Vexora, 3 TransArmor, 4 On-Guard, 5 IngenicoDUKPT.
#pragma once

#include "base/dict.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The first and second masked parts followed by "|" and the tail; nothing when both parts are
// empty or the tail is.
std::optional<std::string> KD_rba_join_masked(std::string_view first, std::string_view second, std::string_view tail);

// The text between the first "^" of a track 1 and the next one, as "cardholdername" when it is
// not empty.
void KD_rba_extract_cardholdername(std::string_view track1, base::Dict& result);

// An encrypted block of the Vexora, TransArmor or IngenicoDUKPT layout, with the masked parts
// that came beside it: "e_trackdata" and "e_id" (TransArmor may add "cardholdername").
bool KD_rba_parse_enc(std::uint32_t encryption, std::string_view data, std::string_view first,
                      std::string_view second, base::Dict& result, std::string& error);

// On-Guard data: `track` true for swiped track data, false for a keyed account. Encrypted
// data give the masked text and "e_id"; clear data give "trackdata" or "account" and
// "expdate". Empty data succeed with nothing set.
bool KD_rba_parse_enc_onguard(std::string_view data, bool track, base::Dict& result, std::string& error);

// Clear data of an On-Guard swipe: "trackdata" = ";" + data + "?".
bool KD_rba_parse_unenc_swipe(std::string_view data, base::Dict& result, std::string& error);

// A card reply's status and entry-mode characters and the card data after them.
struct KD_rba_card_reply_t {
  std::optional<char> status;
  std::optional<char> entry;
  std::string_view data;
};
KD_rba_card_reply_t KD_rba_card_reply(std::string_view body);

// The card data of a card reply into result keys, by the encryption type: On-Guard data;
// plain tracks "<track 1> FS <track 2>" (type 1, or data without ':'); for types 2, 3 and 5
// "<masked track 1> FS <masked track 2> FS <encrypted block>".
bool KD_rba_card_data(std::uint32_t encryption, std::string_view data, base::Dict& result, std::string& error);
