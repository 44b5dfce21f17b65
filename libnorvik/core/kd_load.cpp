/*
 * Holds and answers EMV load data: fields per AID, per RID and for the terminal, CAPKs per RID and
 * index, and configuration values. Every table is a vector searched linearly with a
 * case-insensitive match, so entries keep the order they were first set in. KD_load_access is the
 * friend that reaches the private tables of KD_load_t, and the free functions go through it under
 * the alias A. Writers find or append RID and AID entries through make_rid and make_aid, while
 * readers never create anything. KD_load_merge goes through the same helpers and through
 * KD_load_add_capk, so merged data obeys the same rules as data set directly.
 */
#include "libnorvik/core/kd_load.h"

#include "base/codec.h"
#include "base/text.h"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace {

// A RID is the first 10 characters of an AID; a text of exactly 10 is a RID.
constexpr std::size_t kRidLen = 10;

// The first row whose key (a member of the row) equals `wanted` without regard to case.
template <class Rows, class Row = std::remove_reference_t<decltype(*std::declval<Rows&>().begin())>>
Row* find_row(Rows& rows, const std::string std::remove_const_t<Row>::*key, std::string_view wanted) {
  // A linear scan where the first match wins. Row is deduced from the container, so a const
  // container yields a const Row* and a mutable one gives the create paths a writable row.
  auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return base::iequals(r.*key, wanted); });
  return it == rows.end() ? nullptr : &*it;
}

// A null table is a miss rather than an error, which lets the fallback chain in
// KD_load_get_emvfield hold tables that do not exist.
const std::string* find_field(const KD_load_fields_t* fields, std::uint32_t id) {
  if (fields == nullptr) return nullptr;
  auto it = fields->find(id);
  return it == fields->end() ? nullptr : &it->second;
}

void set_field(KD_load_fields_t& fields, std::uint32_t id, std::string_view value) {
  // An empty value erases the field, so an empty string is never stored and a lookup falls through
  // to the next outer level.
  if (value.empty()) {
    fields.erase(id);
  } else {
    fields.insert_or_assign(id, std::string(value));
  }
}

// Copies every field of `from` into `to`, replacing values of the same id.
void copy_fields(KD_load_fields_t& to, const KD_load_fields_t& from) {
  // Ids held only by `to` survive, which is why a merge adds to the destination and never clears
  // it.
  for (const auto& [id, value] : from) to.insert_or_assign(id, value);
}

std::vector<KD_load_aid_t>& aids_of(KD_load_rid_t& rid, bool cless) { return cless ? rid.cless_aids : rid.contact_aids; }
const std::vector<KD_load_aid_t>& aids_of(const KD_load_rid_t& rid, bool cless) {
  return cless ? rid.cless_aids : rid.contact_aids;
}
KD_load_fields_t& rid_fields(KD_load_rid_t& rid, bool cless) { return cless ? rid.cless : rid.contact; }
const KD_load_fields_t& rid_fields(const KD_load_rid_t& rid, bool cless) { return cless ? rid.cless : rid.contact; }

// Only the length is checked here; the hex check is made by KD_load_add_capk alone.
bool is_rid(std::string_view rid) { return rid.size() == kRidLen; }

}  // namespace

// How the functions reach the tables of a KD_load_t.
struct KD_load_access {
  static std::vector<KD_load_rid_t>& rids(KD_load_t& ld) { return ld.rids_; }
  static const std::vector<KD_load_rid_t>& rids(const KD_load_t& ld) { return ld.rids_; }
  static KD_load_fields_t& terminal(KD_load_t& ld) { return ld.terminal_; }
  static const KD_load_fields_t& terminal(const KD_load_t& ld) { return ld.terminal_; }
  static std::vector<KD_load_capks_t>& capks(KD_load_t& ld) { return ld.capks_; }
  static const std::vector<KD_load_capks_t>& capks(const KD_load_t& ld) { return ld.capks_; }
  static std::map<std::uint32_t, std::string>& config(KD_load_t& ld) { return ld.config_; }
  static const std::map<std::uint32_t, std::string>& config(const KD_load_t& ld) { return ld.config_; }

  static const KD_load_rid_t* find_rid(const KD_load_t& ld, std::string_view id) {
    // An AID or a RID is accepted and its first 10 characters are matched, so "A0000000031010"
    // looks up the RID "a000000003" as well.
    if (id.size() < kRidLen) return nullptr;
    return find_row(ld.rids_, &KD_load_rid_t::rid, id.substr(0, kRidLen));
  }

  // The one table `id` names for an interface (AID or RID level), or nullptr.
  static const KD_load_fields_t* fdata(const KD_load_t& ld, std::string_view id, bool cless) {
    const KD_load_rid_t* rid = find_rid(ld, id);
    if (rid == nullptr) return nullptr;
    // Exactly 10 characters selects the RID-level table; a longer id is matched whole against that
    // interface's AID list.
    if (id.size() == kRidLen) return &rid_fields(*rid, cless);
    const KD_load_aid_t* aid = find_row(aids_of(*rid, cless), &KD_load_aid_t::aid, id);
    return aid == nullptr ? nullptr : &aid->fields;
  }

  static const KD_load_capk_t* find_capk(const KD_load_t& ld, std::string_view rid, std::string_view index) {
    // The RID must be exact here, not an AID prefix, and an empty index never matches.
    if (!is_rid(rid) || index.empty()) return nullptr;
    const KD_load_capks_t* keys = find_row(ld.capks_, &KD_load_capks_t::rid, rid);
    if (keys == nullptr) return nullptr;
    return find_row(keys->keys, &KD_load_capk_t::index, index);
  }
};

namespace {

using A = KD_load_access;

// The RID entry of `id` and, for an AID, its entry of the interface, created when missing.
KD_load_rid_t& make_rid(KD_load_t& ld, std::string_view id) {
  auto& rids = A::rids(ld);
  // Callers pass ids of at least 10 characters; a shorter id would be kept whole and make an entry
  // that find_rid, which rejects short ids, could never reach.
  if (KD_load_rid_t* rid = find_row(rids, &KD_load_rid_t::rid, id.substr(0, kRidLen))) return *rid;
  // A new entry is appended with the spelling given, which keeps the first-set order that
  // KD_load_get_rids reports.
  rids.push_back({.rid = std::string(id.substr(0, kRidLen))});
  return rids.back();
}

KD_load_fields_t& make_aid(KD_load_rid_t& rid, std::string_view aid, bool cless) {
  auto& aids = aids_of(rid, cless);
  if (KD_load_aid_t* found = find_row(aids, &KD_load_aid_t::aid, aid)) return found->fields;
  // The reference returned points into `aids`, so it is valid only until the next push_back on the
  // same list.
  aids.push_back({.aid = std::string(aid)});
  return aids.back().fields;
}

// The presence test for a non-empty id: its AID table of the interface holds a field, else its
// RID's table does.
bool has_fields(const KD_load_t& ld, std::string_view id, bool cless) {
  // The AID table is tried only for ids longer than 10; an id of exactly 10 goes straight to its
  // RID table, and a shorter id finds no RID and gives false.
  if (id.size() > kRidLen) {
    const KD_load_fields_t* fields = A::fdata(ld, id, cless);
    if (fields != nullptr && !fields->empty()) return true;
  }
  const KD_load_rid_t* rid = A::find_rid(ld, id);
  return rid != nullptr && !rid_fields(*rid, cless).empty();
}

bool has_conless(const KD_load_t* ld, std::string_view id, bool cless) {
  if (ld == nullptr) return false;
  // An empty id means "anywhere": terminal floor limit 6 (contactless) or 5 (contact) acts as the
  // switch, then any AID or RID table of that interface holding a field.
  if (!id.empty()) return has_fields(*ld, id, cless);
  const auto& terminal = A::terminal(*ld);
  if (terminal.contains(cless ? KD_EMVFIELD_CTLS_FLOOR_LIMIT : KD_EMVFIELD_OFFLINE_FLOOR_LIMIT)) return true;
  for (const auto& rid : A::rids(*ld)) {
    for (const auto& aid : aids_of(rid, cless)) {
      if (!aid.fields.empty()) return true;
    }
    if (!rid_fields(rid, cless).empty()) return true;
  }
  return false;
}

std::optional<std::string_view> capk_part(const KD_load_t* ld, std::string_view rid, std::string_view index,
                                          std::string KD_load_capk_t::*part) {
  if (ld == nullptr) return std::nullopt;
  const KD_load_capk_t* key = A::find_capk(*ld, rid, index);
  if (key == nullptr) return std::nullopt;
  // The member pointer picks which of the key's texts is returned; the view borrows the stored
  // string.
  return key->*part;
}

// The empty case is rejected here whatever base::is_hex says about it, so every stored key part
// has at least one character.
bool is_hex_text(std::string_view text) { return !text.empty() && base::is_hex(text); }

}  // namespace

void KD_load_capk_t::wipe() {
  // All five texts are wiped, including rid and index, which are not secret on their own.
  for (std::string* s : {&rid, &index, &modulus, &exponent, &checksum}) base::secure_wipe(*s);
}

KD_load_capk_t& KD_load_capk_t::operator=(const KD_load_capk_t& other) {
  if (this != &other) {
    // The old texts are wiped before the new ones are assigned; the self-check comes first because
    // wiping first would erase the source.
    wipe();
    rid = other.rid;
    index = other.index;
    modulus = other.modulus;
    exponent = other.exponent;
    checksum = other.checksum;
  }
  return *this;
}

KD_load_capk_t::~KD_load_capk_t() { wipe(); }

std::unique_ptr<KD_load_t> KD_load_create() { return std::make_unique<KD_load_t>(); }

std::unique_ptr<KD_load_t> KD_load_duplicate(const KD_load_t* ld) {
  if (ld == nullptr) return nullptr;
  // The implicit copy constructor copies every table; CAPKs go through their defaulted copy.
  return std::make_unique<KD_load_t>(*ld);
}

void KD_load_merge(std::unique_ptr<KD_load_t>& dst, const KD_load_t* src) {
  // Merging an object into itself would append to the very vectors being iterated, so it is
  // skipped; it would change nothing anyway.
  if (src == nullptr || src == dst.get()) return;
  if (!dst) {
    dst = KD_load_duplicate(src);
    return;
  }
  // An AID or RID entry of the source is created in the destination even when it holds no field,
  // so that a merge into an empty set gives the same set as a duplicate.
  for (bool cless : {false, true}) {
    // The contact pass runs first and creates any RID that is missing in source order; the
    // contactless pass then finds those same entries through make_rid.
    for (const auto& rid : A::rids(*src)) {
      KD_load_rid_t& to = make_rid(*dst, rid.rid);
      for (const auto& aid : aids_of(rid, cless)) copy_fields(make_aid(to, aid.aid, cless), aid.fields);
      copy_fields(rid_fields(to, cless), rid_fields(rid, cless));
    }
  }
  copy_fields(A::terminal(*dst), A::terminal(*src));
  for (const auto& keys : A::capks(*src)) {
    for (const auto& key : keys.keys) {
      // Stored keys already passed the checks in KD_load_add_capk, so the result is not needed; a
      // key whose index `dst` already holds replaces it in place.
      KD_load_add_capk(dst.get(), key.rid, key.index, key.modulus, key.exponent, key.checksum);
    }
  }
  for (const auto& [id, value] : A::config(*src)) A::config(*dst).insert_or_assign(id, value);
}

void KD_load_set_emvfield(KD_load_t* ld, std::string_view id, KD_emvfield_t field, std::string_view value,
                          bool contactless) {
  if (ld == nullptr) return;
  // The terminal table serves both interfaces, so `contactless` plays no part here.
  if (id.empty()) {
    set_field(A::terminal(*ld), field, value);
    return;
  }
  // A non-empty id under 10 characters is ignored without creating anything.
  if (id.size() < kRidLen) return;
  KD_load_rid_t& rid = make_rid(*ld, id);
  // Entries are created before the value is examined, so clearing a field on an unknown AID still
  // leaves an empty AID entry that KD_load_get_aids will list.
  KD_load_fields_t& target = id.size() == kRidLen ? rid_fields(rid, contactless) : make_aid(rid, id, contactless);
  set_field(target, field, value);
}

std::optional<std::string_view> KD_load_get_emvfield(const KD_load_t* ld, std::string_view id, KD_emvfield_t field,
                                                     bool contactless) {
  if (ld == nullptr) return std::nullopt;
  if (!id.empty() && id.size() < kRidLen) return std::nullopt;

  // The tables to try, innermost first.
  const KD_load_fields_t* chain[5] = {};
  std::size_t n = 0;
  if (id.size() > kRidLen) {
    chain[n++] = A::fdata(*ld, id, contactless);
    if (contactless) chain[n++] = A::fdata(*ld, id, false);
  }
  if (id.size() >= kRidLen) {
    const std::string_view rid = id.substr(0, kRidLen);
    // A 10-character id makes fdata return the RID-level table.
    chain[n++] = A::fdata(*ld, rid, contactless);
    if (contactless) chain[n++] = A::fdata(*ld, rid, false);
  }
  chain[n++] = &A::terminal(*ld);

  for (std::size_t i = 0; i < n; ++i) {
    // The view points into the stored string and stays valid until that field changes.
    if (const std::string* value = find_field(chain[i], field)) return *value;
  }
  return std::nullopt;
}

std::vector<KD_emvfield_t> KD_load_get_emvfields(const KD_load_t* ld, std::string_view id, bool contactless) {
  std::vector<KD_emvfield_t> ids;
  if (ld == nullptr) return ids;
  // Only the one table is read, with no fallback; the ids come out in map order, ascending by id.
  const KD_load_fields_t* fields = id.empty() ? &A::terminal(*ld) : A::fdata(*ld, id, contactless);
  if (fields == nullptr) return ids;
  for (const auto& entry : *fields) ids.push_back(static_cast<KD_emvfield_t>(entry.first));
  return ids;
}

std::vector<std::string> KD_load_get_rids(const KD_load_t* ld) {
  std::vector<std::string> out;
  if (ld == nullptr) return out;
  for (const auto& rid : A::rids(*ld)) out.push_back(rid.rid);
  return out;
}

// `interfaces` is a bitmask: 1 is contact, 2 is contactless, 3 is both, and 0 gives an empty list.
std::vector<std::string> KD_load_get_aids(const KD_load_t* ld, std::string_view rid, std::uint32_t interfaces) {
  std::vector<std::string> out;
  if (ld == nullptr || !is_rid(rid)) return out;
  const KD_load_rid_t* entry = A::find_rid(*ld, rid);
  if (entry == nullptr) return out;
  auto add = [&](const std::vector<KD_load_aid_t>& aids) {
    for (const auto& aid : aids) {
      // The duplicate check ignores case and contact AIDs are added first, so an AID held for both
      // interfaces appears with its contact spelling.
      const bool listed = std::any_of(out.begin(), out.end(), [&](const std::string& s) { return base::iequals(s, aid.aid); });
      if (!listed) out.push_back(aid.aid);
    }
  };
  if (interfaces & KD_LOAD_AIDS_CONTACT) add(entry->contact_aids);
  if (interfaces & KD_LOAD_AIDS_CONTACTLESS) add(entry->cless_aids);
  return out;
}

bool KD_load_has_cless(const KD_load_t* ld, std::string_view id) { return has_conless(ld, id, true); }

bool KD_load_has_contact(const KD_load_t* ld, std::string_view id) { return has_conless(ld, id, false); }

void KD_load_set_configfield(KD_load_t* ld, KD_configfield_t field, std::optional<std::string_view> value) {
  if (ld == nullptr) return;
  if (value) {
    // Unlike EMV fields, an empty string is stored here; only std::nullopt removes the field.
    A::config(*ld).insert_or_assign(field, std::string(*value));
  } else {
    A::config(*ld).erase(field);
  }
}

std::optional<std::string_view> KD_load_get_configfield(const KD_load_t* ld, KD_configfield_t field) {
  if (ld == nullptr) return std::nullopt;
  const auto& config = A::config(*ld);
  auto it = config.find(field);
  if (it == config.end()) return std::nullopt;
  return it->second;
}

bool KD_load_add_capk(KD_load_t* ld, std::string_view rid, std::string_view index, std::string_view modulus,
                      std::string_view exponent, std::string_view checksum) {
  if (ld == nullptr) return false;
  // A key that is not all hex would be written into the terminal's key file as it stands.
  if (!is_rid(rid) || !base::is_hex(rid)) return false;
  for (std::string_view part : {index, modulus, exponent, checksum}) {
    if (!is_hex_text(part)) return false;
  }
  auto& capks = A::capks(*ld);
  // The RID group is matched without regard to case and keeps its first spelling, while key.rid
  // keeps the spelling passed in this call.
  KD_load_capks_t* keys = find_row(capks, &KD_load_capks_t::rid, rid);
  if (keys == nullptr) {
    capks.push_back({.rid = std::string(rid)});
    keys = &capks.back();
  }
  // The key is built locally and then copied; the local copy's destructor wipes its texts when the
  // function returns.
  KD_load_capk_t key;
  key.rid = rid;
  key.index = index;
  key.modulus = modulus;
  key.exponent = exponent;
  key.checksum = checksum;
  if (KD_load_capk_t* old = find_row(keys->keys, &KD_load_capk_t::index, index)) {
    // Keeps the index's place in the list, so a replaced key is sent where the old one was.
    *old = key;
  } else {
    // KD_load_capk_t has no move operations, so a reallocation copies the keys and the destructors
    // wipe the old buffers.
    keys->keys.push_back(key);
  }
  return true;
}

std::optional<std::string_view> KD_load_capk_modulus(const KD_load_t* ld, std::string_view rid, std::string_view index) {
  return capk_part(ld, rid, index, &KD_load_capk_t::modulus);
}

std::optional<std::string_view> KD_load_capk_exponent(const KD_load_t* ld, std::string_view rid,
                                                      std::string_view index) {
  return capk_part(ld, rid, index, &KD_load_capk_t::exponent);
}

std::optional<std::string_view> KD_load_capk_checksum(const KD_load_t* ld, std::string_view rid,
                                                      std::string_view index) {
  return capk_part(ld, rid, index, &KD_load_capk_t::checksum);
}

std::vector<std::string> KD_load_capks_rids(const KD_load_t* ld) {
  std::vector<std::string> out;
  if (ld == nullptr) return out;
  // Reports one RID per group, in the order the groups were first stored.
  for (const auto& keys : A::capks(*ld)) out.push_back(keys.rid);
  return out;
}

std::vector<std::string> KD_loaddata_capk_key_indexes(const KD_load_t* ld, std::string_view rid) {
  std::vector<std::string> out;
  if (ld == nullptr || !is_rid(rid)) return out;
  const KD_load_capks_t* keys = find_row(A::capks(*ld), &KD_load_capks_t::rid, rid);
  if (keys == nullptr) return out;
  // Indexes come out in first-stored order, each with the spelling it was first stored under.
  for (const auto& key : keys->keys) out.push_back(key.index);
  return out;
}
