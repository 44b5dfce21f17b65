// Merchant information: what the payment server says one user (user:subuser) may do, with its
// merchant account's card types, industry, merchant ids, processors and receipt header. The
// merchant-information machine fills and caches one per user; every transaction record holds
// a copy (v_txn_t::merchinfo, shared and never changed), which the record's receipt and
// card-present rules read.
//
// Plain data: the cache and the machine that fill it live with the service flows
// (service/flows/merchinfo.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/dict.h"
#include "service/core/vocab.h"

// Industry bits (from the "indcode" text of the card parameters; the first known one counts).
inline constexpr std::uint32_t V_MERCH_INDUSTRY_RETAIL = 0x1;        // "r"
inline constexpr std::uint32_t V_MERCH_INDUSTRY_MOTO = 0x4;          // "m", "e": mail/phone and e-commerce
inline constexpr std::uint32_t V_MERCH_INDUSTRY_RESTAURANT = 0x8;    // "f"
inline constexpr std::uint32_t V_MERCH_INDUSTRY_HOTEL = 0x10;        // "h"
inline constexpr std::uint32_t V_MERCH_INDUSTRY_AUTOFUEL = 0x20;     // "af"
inline constexpr std::uint32_t V_MERCH_INDUSTRY_GROCERY = 0x40;      // "g"
inline constexpr std::uint32_t V_MERCH_INDUSTRY_RESTSERVICE = 0x80;  // "rs"

// Merchant flags.
inline constexpr std::uint32_t V_MERCH_FLAG_EMV = 0x1;          // some card type has an EMV interface
inline constexpr std::uint32_t V_MERCH_FLAG_INTERAC = 0x2;      // card type "interac" present
inline constexpr std::uint32_t V_MERCH_FLAG_CONTACTLESS = 0x8;

struct v_merchinfo_t {
  std::int64_t created = 0;  // seconds since the epoch
  bool perms_loaded = false;
  bool cardparams_loaded = false;
  bool termparams_loaded = false;
  bool emv_contact = false;      // some card type takes contact EMV
  bool emv_contactless = false;  // some card type takes contactless EMV
  // Card type (as the card parameters spell it) -> dictionary with "contact" and/or
  // "contactless" = "1"; only card types with an EMV interface.
  std::map<std::string, base::Dict> emv_by_cardtype;
  std::uint32_t industry = 0;         // V_MERCH_INDUSTRY_ bits
  v_cardclass_t cardclasses = 0;      // V_CARDCLASS_ bits
  std::uint32_t merchant_flags = 0;   // V_MERCH_FLAG_ bits
  base::Dict trantypes{true};   // transaction permissions, name -> "1"
  base::Dict admintypes{true};  // admin permissions, name -> "1"
  base::Dict cardtypes{true};   // card type -> "1"
  base::Dict merchids{true};    // card type -> last four characters of its auth_merchid
  base::Dict processors{true};  // card type -> auth_proc
  bool e2ekeys = false;
  std::string default_merchid;    // the first card type's merchant id
  std::string default_processor;  // the first card type's processor
  // "merch_name", "merch_addr1" ... "merch_url", merged into receipt replies.
  base::Dict receipt{true};
};
