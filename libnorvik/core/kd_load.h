// EMV load data: the parameter set a payment terminal is loaded with.
//
// AIDs are grouped by RID (the first 10 hex characters of an AID). Fields (KD_emvfield_t) are
// held at three levels: per AID and per RID, each for the contact and the contactless interface,
// and once for the terminal. Alongside: the certification authority public keys (CAPKs) by RID
// and key index, and configuration values that are not EMV parameters (KD_configfield_t).
// Every key and value is text, kept exactly as set. RID, AID and key index keys match without
// regard to case and keep the spelling they were first set with.
//
// KD_load_t is a value: copying it copies everything. The functions take a pointer and accept
// nullptr (answering nothing), because a device may have no load data. Returned texts are
// borrowed from the object and stay valid until that entry changes or the object goes; returned
// lists are copies. Lists keep the order in which the entries were first set, which is the order
// the drivers send AIDs and keys to the terminal.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Field ids, with the name under which the payment server delivers each value.
enum KD_emvfield_t : std::uint32_t {
  KD_EMVFIELD_DESCRIPTION = 1,              // "description"
  KD_EMVFIELD_COUNTRYCODE = 2,              // "countrycode"
  KD_EMVFIELD_CURRENCYCODE = 3,             // "currencycode"
  KD_EMVFIELD_CURRENCYEXP = 4,              // "currencyexp"
  KD_EMVFIELD_OFFLINE_FLOOR_LIMIT = 5,      // "offline_floor_limit"; at terminal level: contact EMV on
  KD_EMVFIELD_CTLS_FLOOR_LIMIT = 6,         // "ctls_floor_limit"; at terminal level: contactless EMV on
  KD_EMVFIELD_CTLS_NOCVM_LIMIT = 7,         // "ctls_nocvm_limit"
  KD_EMVFIELD_TERMTYPE = 8,                 // "termtype"
  KD_EMVFIELD_TERMCAPS = 9,                 // "termcaps": 3 bytes as hex, the second is the CVM byte
  KD_EMVFIELD_ADDLTERMCAPS = 10,            // "addltermcaps"
  KD_EMVFIELD_DEFAULT_TDOL = 11,            // "default_tdol"
  KD_EMVFIELD_DEFAULT_DDOL = 12,            // "default_ddol"
  KD_EMVFIELD_TARGET_PERCENT_RANDOM = 13,   // "target_percent_random"
  KD_EMVFIELD_THRESHOLD_VALUE_BIASED = 14,  // "threshold_value_biased"
  KD_EMVFIELD_MAX_PERCENT_BIASED = 15,      // "max_percent_biased"
  KD_EMVFIELD_TAC_DEFAULT = 16,             // "tac_default"
  KD_EMVFIELD_TAC_ONLINE = 17,              // "tac_online"
  KD_EMVFIELD_TAC_DENY = 18,                // "tac_deny"
  KD_EMVFIELD_PARTIAL_MATCHING = 19,        // "partial_matching"
  KD_EMVFIELD_AID_VERSION = 20,             // "aid_version"
  KD_EMVFIELD_MERCH_TYPE_IND = 21,          // "merch_type_ind"
  KD_EMVFIELD_TERM_TRANS_INFO = 22,         // "term_trans_info"
  KD_EMVFIELD_TERM_CTLS_RCPT_REQ = 23,      // "term_ctls_rcpt_req"
  KD_EMVFIELD_TERM_OPTION_STATUS = 24,      // "term_option_status"
  KD_EMVFIELD_CTLS_DEFAULT_UDOL = 25,       // "ctls_default_udol"
  KD_EMVFIELD_CTLS_MSR_AID_VERSION = 26,    // "ctls_msr_aid_version"
  KD_EMVFIELD_CTLS_AID_VERSION_LIST = 27,   // "ctls_aid_version_list"
  KD_EMVFIELD_INDUSTRY_CODE = 28,           // merchant industry code ("F", "H", ...)
  KD_EMVFIELD_PINBYPASS_ALLOWED = 29,       // "pinbypass_allowed"
  KD_EMVFIELD_LOA_ID = 30,                  // "loa_id"
  KD_EMVFIELD_LOAD_ID = 31,                 // load identifier of the terminal
};

// Configuration values that are not EMV parameters.
enum KD_configfield_t : std::uint32_t {
  KD_CONFIGFIELD_TIP_PERCENTS = 1,      // tip percentages offered, "|"-separated
  KD_CONFIGFIELD_CASHBACK_AMOUNTS = 2,  // cashback amounts offered, "|"-separated
  KD_CONFIGFIELD_CASHBACK_MAX = 3,
  KD_CONFIGFIELD_NOCVM_FLOOR = 4,       // an amount
  KD_CONFIGFIELD_IDLE_MESSAGE = 5,
};

// Interface bits of KD_load_get_aids.
enum KD_load_aids_t : std::uint32_t {
  KD_LOAD_AIDS_CONTACT = 1,
  KD_LOAD_AIDS_CONTACTLESS = 2,
};

class KD_load_t;

// ---- Life ----

std::unique_ptr<KD_load_t> KD_load_create();
// A deep copy; nullptr for nullptr.
std::unique_ptr<KD_load_t> KD_load_duplicate(const KD_load_t* ld);
// Copies every field, AID, CAPK and configuration value of `src` into `dst`, replacing values
// `dst` holds under the same keys and keeping the others; merging the same source again changes
// nothing. An empty `dst` receives a duplicate of `src`; a null `src` changes nothing.
void KD_load_merge(std::unique_ptr<KD_load_t>& dst, const KD_load_t* src);

// ---- EMV fields ----
// `id` is an AID (more than 10 characters), a RID (exactly 10) or empty for the terminal level.
// A non-empty id shorter than 10 characters is refused: nothing is set, nothing is found.

// Sets the field at the level `id` names, creating the RID and AID entries it needs; the
// contactless flag picks the interface at AID and RID level and is ignored at terminal level.
// An empty value removes the field (the RID and AID entries stay).
void KD_load_set_emvfield(KD_load_t* ld, std::string_view id, KD_emvfield_t field, std::string_view value,
                          bool contactless);

// The field's value, looked up from the level `id` names outward; the first hit wins:
//   contactless: AID contactless, AID contact, RID contactless, RID contact, terminal;
//   contact:     AID contact, RID contact, terminal.
// A RID starts at the RID level, an empty id at the terminal.
std::optional<std::string_view> KD_load_get_emvfield(const KD_load_t* ld, std::string_view id, KD_emvfield_t field,
                                                     bool contactless);

// The ids present in the one table `id` names (no fallback), in id order; empty when the table
// is missing or holds nothing.
std::vector<KD_emvfield_t> KD_load_get_emvfields(const KD_load_t* ld, std::string_view id, bool contactless);

std::vector<std::string> KD_load_get_rids(const KD_load_t* ld);
// The AIDs of a RID (exactly 10 characters): contact ones (KD_LOAD_AIDS_CONTACT), then
// contactless ones (KD_LOAD_AIDS_CONTACTLESS). An AID held for both interfaces is listed once.
std::vector<std::string> KD_load_get_aids(const KD_load_t* ld, std::string_view rid, std::uint32_t interfaces);

// Whether contactless (contact) parameters are configured for an AID (its own fields, else its
// RID's), for a RID (its own), or, for an empty id, anywhere: terminal field 6 (5) set, or any
// RID or AID holding contactless (contact) fields.
bool KD_load_has_cless(const KD_load_t* ld, std::string_view id);
bool KD_load_has_contact(const KD_load_t* ld, std::string_view id);

// ---- Configuration fields ----

// Stores the value; std::nullopt removes the field.
void KD_load_set_configfield(KD_load_t* ld, KD_configfield_t field, std::optional<std::string_view> value);
std::optional<std::string_view> KD_load_get_configfield(const KD_load_t* ld, KD_configfield_t field);

// ---- CAPKs ----

// Stores a key, replacing the key of the same RID and index. Refused (false, nothing changed)
// unless the RID is exactly 10 hex characters and the other four texts are non-empty hex.
bool KD_load_add_capk(KD_load_t* ld, std::string_view rid, std::string_view index, std::string_view modulus,
                      std::string_view exponent, std::string_view checksum);

// A part of a stored key as hex text; nothing for a RID not exactly 10 characters, an empty index
// or no such key.
std::optional<std::string_view> KD_load_capk_modulus(const KD_load_t* ld, std::string_view rid, std::string_view index);
std::optional<std::string_view> KD_load_capk_exponent(const KD_load_t* ld, std::string_view rid, std::string_view index);
std::optional<std::string_view> KD_load_capk_checksum(const KD_load_t* ld, std::string_view rid, std::string_view index);

// The RIDs that have keys.
std::vector<std::string> KD_load_capks_rids(const KD_load_t* ld);
// The key indexes of a RID (exactly 10 characters).
std::vector<std::string> KD_loaddata_capk_key_indexes(const KD_load_t* ld, std::string_view rid);

// ---- Data model ----

// Field id -> value, in id order.
using KD_load_fields_t = std::map<std::uint32_t, std::string>;

// One AID and its fields for one interface.
struct KD_load_aid_t {
  std::string aid;
  KD_load_fields_t fields;
  bool operator==(const KD_load_aid_t&) const = default;
};

// Everything held under one RID.
struct KD_load_rid_t {
  std::string rid;
  std::vector<KD_load_aid_t> contact_aids;
  std::vector<KD_load_aid_t> cless_aids;
  KD_load_fields_t contact;  // RID-level contact fields
  KD_load_fields_t cless;    // RID-level contactless fields
  bool operator==(const KD_load_rid_t&) const = default;
};

// One CAPK. Its texts are wiped when it is freed or overwritten (no move operations: a moved-from
// short string would keep its bytes unwiped).
struct KD_load_capk_t {
  std::string rid, index, modulus, exponent, checksum;

  KD_load_capk_t() = default;
  KD_load_capk_t(const KD_load_capk_t&) = default;
  KD_load_capk_t& operator=(const KD_load_capk_t& other);
  ~KD_load_capk_t();
  bool operator==(const KD_load_capk_t&) const = default;

private:
  void wipe();
};

// The keys of one RID, in the order their indexes were first stored.
struct KD_load_capks_t {
  std::string rid;
  std::vector<KD_load_capk_t> keys;
  bool operator==(const KD_load_capks_t&) const = default;
};

class KD_load_t {
public:
  bool operator==(const KD_load_t&) const = default;

private:
  friend struct KD_load_access;  // how the functions above reach the tables

  std::vector<KD_load_rid_t> rids_;      // in the order first set
  KD_load_fields_t terminal_;            // one table for both interfaces
  std::vector<KD_load_capks_t> capks_;   // by RID, in the order first set
  std::map<std::uint32_t, std::string> config_;
};
