// "Configure device settings": the terminal's configuration parameters the driver relies on.
// All applying rows are read in one request and compared; the whole set is written (and the
// terminal reset afterwards) when one differs, one was not reported, or key 38 forces it.
#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_keys.h"
#include "libnorvik/rba/rba_models.h"
#include "libnorvik/rba/rba_replies.h"
#include "libnorvik/rba/rba_steps.h"

#include <bitset>
#include <cstdio>
#include <string>

namespace {

using namespace rba;

// The prefix of every WARN line explaining why the whole set will be written.
constexpr const char* kNeedWrite = "Setting need write";
// A reported value longer than this is treated as unreadable, which fails the flow.
constexpr std::size_t kMaxValueChars = 255;

// Ad messages are wanted (1) below this version and off (0) from it on.
constexpr std::uint32_t kAdmsgVersion = 170006;  // from here on the terminal shows no ad messages
// These strings are compared ignoring case and written exactly as given.
constexpr std::string_view kDebitConfig = "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1";
constexpr std::string_view kCreditConfig = "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0";
constexpr std::string_view kIdleScreenSettings = "50 1111111 00:00 24:00 101";

// The state a forced configuration skips to: every setting is written, none read first.
constexpr base::StateId kWrite = 4;

// What a verify hook found.
enum class Check { as_wanted, differs, unreadable };

// Declared ahead because VerifyHook takes a Setting.
struct Setting;
// Compares the value the terminal reported (as text, and as a number when it is one); logs a
// WARN line beginning with "Setting need write" when it differs.
using VerifyHook = Check (*)(KD_dev_t* dev, const Setting& row, std::string_view text,
                             std::optional<std::int64_t> number);
// The value to write.
using SetHook = std::string (*)(const KD_dev_t* dev);

// One configuration row, keyed by group and index on the terminal.
struct Setting {
  std::int32_t group;
  std::int32_t index;
  // Rows with a -1 value get their expected and written values from verify and set.
  std::int32_t value;     // -1: from the hooks
  bool writable;          // false: never compared, always written last (the idle-screen line)
  VerifyHook verify;
  SetHook set;
  // Matched against the device's model bitmask; any overlapping bit applies the row.
  std::uint32_t models;   // model bits; 0: every model
  std::int32_t min_version;  // -1: no bound
  std::int32_t max_version;  // -1 or 0: no bound
};

// ---- Hooks ----

std::uint32_t wanted_admsg(const KD_dev_t* dev) { return KD_dev_rba(dev)->version < kAdmsgVersion ? 1 : 0; }
// 9 for a terminal that runs contactless EMV, 1 otherwise.
std::uint32_t wanted_cless(const KD_dev_t* dev) { return KD_dev_rba_can_emv_cless(dev) ? 9 : 1; }

Check verify_admsg(KD_dev_t* dev, const Setting&, std::string_view, std::optional<std::int64_t> number) {
  // A value that isn't a decimal number is unreadable, and st_parse then fails the whole flow.
  if (!number) return Check::unreadable;
  const std::uint32_t wanted = wanted_admsg(dev);
  if (*number == wanted) return Check::as_wanted;
  KD_dev_log(dev, KD_LOG_WARN, wanted == 1 ? "%s: admsg got %lld, expected 1" : "%s: admsg got %lld, expected 0",
             kNeedWrite, static_cast<long long>(*number));
  return Check::differs;
}
std::string set_admsg(const KD_dev_t* dev) { return std::to_string(wanted_admsg(dev)); }

// Only the text is compared here, so the number argument is ignored.
Check verify_debit(KD_dev_t* dev, const Setting&, std::string_view text, std::optional<std::int64_t>) {
  if (base::iequals(text, kDebitConfig)) return Check::as_wanted;
  KD_dev_log(dev, KD_LOG_WARN, "%s: Debit config does not match", kNeedWrite);
  return Check::differs;
}
std::string set_debit(const KD_dev_t*) { return std::string(kDebitConfig); }

Check verify_credit(KD_dev_t* dev, const Setting&, std::string_view text, std::optional<std::int64_t>) {
  if (base::iequals(text, kCreditConfig)) return Check::as_wanted;
  KD_dev_log(dev, KD_LOG_WARN, "%s: Credit config does not match", kNeedWrite);
  return Check::differs;
}
std::string set_credit(const KD_dev_t*) { return std::string(kCreditConfig); }

Check verify_cless(KD_dev_t* dev, const Setting&, std::string_view, std::optional<std::int64_t> number) {
  if (!number) return Check::unreadable;
  const std::uint32_t wanted = wanted_cless(dev);
  if (*number == wanted) return Check::as_wanted;
  KD_dev_log(dev, KD_LOG_WARN,
             wanted == 1 ? "%s: Does not have cless: got %lld, expected 1" : "%s: Does not have cless: got %lld, expected 9",
             kNeedWrite, static_cast<long long>(*number));
  return Check::differs;
}
std::string set_cless(const KD_dev_t* dev) { return std::to_string(wanted_cless(dev)); }

// Rows without hooks: the number must be the row's value.
Check verify_value(KD_dev_t* dev, const Setting& row, std::string_view, std::optional<std::int64_t> number) {
  // With no hook, the reported number must equal the row's value, e.g. 10.1 must read 1.
  if (!number) return Check::unreadable;
  if (*number == row.value) return Check::as_wanted;
  KD_dev_log(dev, KD_LOG_WARN, "%s: %d.%d: got %lld, expected %d", kNeedWrite, row.group, row.index,
             static_cast<long long>(*number), row.value);
  return Check::differs;
}

// ---- The table ----

constexpr std::uint32_t kAll = 0;
constexpr std::uint32_t kMobile = 0xBC0;  // imp350, imp352/ismp, imp657/ismp4, icm122, iwl250
// Used for version bounds: -1 disables the lower bound (and the upper one too).
constexpr std::int32_t kAny = -1;

// clang-format off
constexpr Setting device_settings[] = {
    // group, index, value, writable, verify, set, models, min version, max version
    {10, 1,  1,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {10, 2,  0,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {10, 3,  2,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {7,  1,  0,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {7,  15, 1,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {7,  22, -1, true,  verify_admsg,  set_admsg,  kAll,    kAny,   kAny},
    {7,  28, 1,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {13, 11, 1,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {13, 14, 1,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {9,  2,  1,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {9,  15, 1,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {22, 1,  1,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {22, 2,  1,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {22, 3,  1,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {22, 4,  1,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {22, 5,  1,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {22, 6,  1,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {11, 1,  -1, true,  verify_debit,  set_debit,  kAll,    kAny,   kAny},
    {11, 2,  -1, true,  verify_credit, set_credit, kAll,    kAny,   kAny},
    {8,  1,  -1, true,  verify_cless,  set_cless,  kAll,    kAny,   kAny},
    {19, 1,  1,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {19, 2,  1,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {19, 3,  2,  true,  nullptr,       nullptr,    kAll,    kAny,   kAny},
    {19, 13, 0,  true,  nullptr,       nullptr,    kAll,    170000, 0},
    {7,  34, 10, true,  nullptr,       nullptr,    kMobile, kAny,   kAny},
    {7,  35, 0,  true,  nullptr,       nullptr,    kMobile, kAny,   kAny},
    {10, 11, -1, false, nullptr,       nullptr,    kAll,    kAny,   kAny},
};
// clang-format on
constexpr std::size_t kRows = std::size(device_settings);

// A row applies when its models match and the version falls within its bounds. For example, {19,
// 13, …, 170000, 0} applies from 170000 on with no upper bound, so a terminal at 169999 neither
// reads nor writes it.
bool applies(const Setting& row, const KD_dev_rba_t& rba) {
  if (row.models != 0 && (row.models & rba.model) == 0) return false;
  if (row.min_version >= 0 && rba.version < static_cast<std::uint32_t>(row.min_version)) return false;
  return row.max_version <= 0 || rba.version <= static_cast<std::uint32_t>(row.max_version);
}

// "group" GS "index"
std::string entry_key(const Setting& row) { return std::to_string(row.group) + kGs + std::to_string(row.index); }

// The idle-screen form's name in 14 columns, then its display settings.
std::string idle_screen_line() {
  // Room for the 14 padded or truncated characters plus the terminator; %-14.14s always yields
  // exactly 14.
  char name[16];
  const std::string_view form = KD_rba_dev_filename_idlescreen();
  std::snprintf(name, sizeof name, "%-14.14s", std::string(form).c_str());
  return name + std::string(kIdleScreenSettings);
}

std::string write_value(const KD_dev_t* dev, const Setting& row) {
  // A set hook wins over the fixed value.
  return row.set != nullptr ? row.set(dev) : std::to_string(row.value);
}

// ---- States ----

int st_start(KD_dev_t* dev, NextId* next) {
  // Cleared on every run, so a forced run, which skips the request, leaves it at 0.
  dev->store.set_uint(KD_RBA_KEY_SETTINGS_COUNT, 0);
  // A forced run jumps straight to writing, and nothing is read first.
  if (dev->store.get_bool(KD_RBA_KEY_FORCE).value_or(false)) *next = kWrite;
  return kNext;
}

int st_request(KD_dev_t* dev, NextId*) {
  const KD_dev_rba_t& rba = *KD_dev_rba(dev);
  // The request is "61." followed by each applying row's group GS index, separated by FS. The
  // number of keys asked for is stored so st_parse can tell whether every row came back.
  std::string message = "61.";
  std::uint64_t count = 0;
  for (const Setting& row : device_settings) {
    if (!applies(row, rba)) continue;
    if (count++ > 0) message += kFs;
    message += entry_key(row);
  }
  dev->store.set_uint(KD_RBA_KEY_SETTINGS_COUNT, count);
  send(dev, message, kRequestMs);
  return kNext;
}

int st_parse(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdConfigRead);
  if (!reply) return kWait;
  const KD_rba_settings_reply_t parsed = KD_rba_settings(reply->body());
  // 2 is success. Any other status, or none (logged as 0), is a read failure.
  if (parsed.status != 2u) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Device settings read failure: %llu",
                          static_cast<unsigned long long>(parsed.status.value_or(0)));
    return kError;
  }
  if (parsed.pieces == 0) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Settings parse failed: No data.");
    return kError;
  }
  const KD_dev_rba_t& rba = *KD_dev_rba(dev);
  // Marks table rows that got an entry, by index; a repeated entry sets the same bit and cannot
  // inflate the count.
  std::bitset<kRows> seen;
  bool need_write = false;
  for (const KD_rba_config_entry_t& entry : parsed.entries) {
    for (std::size_t i = 0; i < kRows; ++i) {
      const Setting& row = device_settings[i];
      // An entry goes to the first applying row with the same group and index.
      if (row.group != entry.group || row.index != entry.index || !applies(row, rba)) continue;
      seen.set(i);
      // The idle-screen row is only marked seen and never compared.
      if (!row.writable) break;
      // Oversized values are unreadable without calling a hook; otherwise the row's verify hook or
      // verify_value judges the text and its decimal reading.
      const Check check = entry.value.size() > kMaxValueChars
                              ? Check::unreadable
                              : (row.verify != nullptr ? row.verify : verify_value)(dev, row, entry.value,
                                                                                    KD_rba_decimal(entry.value));
      if (check == Check::unreadable) {
        KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Failed to parse config value (%lld:%lld)",
                              static_cast<long long>(entry.group), static_cast<long long>(entry.index));
        return kError;
      }
      if (check == Check::differs) need_write = true;
      break;
    }
  }
  // A row the terminal left out also forces a write. This is checked only when nothing differed,
  // since a write is already due then.
  if (!need_write && seen.count() != dev->store.get_uint(KD_RBA_KEY_SETTINGS_COUNT).value_or(0)) {
    KD_dev_log(dev, KD_LOG_WARN, "%s: Not all settings seen", kNeedWrite);
    need_write = true;
  }
  // kNext falls through to the write state, the next one added.
  return need_write ? kNext : kDone;
}

int st_write(KD_dev_t* dev, NextId*) {
  const KD_dev_rba_t& rba = *KD_dev_rba(dev);
  // The write is "60." followed by group GS index GS value FS for each applying writable row, e.g.
  // "10" GS "1" GS "1" FS.
  std::string message = "60.";
  std::string last;
  for (const Setting& row : device_settings) {
    if (!applies(row, rba)) continue;
    // The idle-screen row is kept aside, so it always ends the message, with no FS after it.
    if (!row.writable) {
      last = entry_key(row) + kGs + idle_screen_line();
      continue;
    }
    message += entry_key(row) + kGs + write_value(dev, row) + kFs;
  }
  message += last;
  send(dev, message, kRequestMs);
  return kNext;
}

int st_write_reply(KD_dev_t* dev, NextId*) {
  const std::optional<KD_rba_msg_t> reply = take_reply(dev, kIdConfigWrite);
  if (!reply) return kWait;
  const KD_rba_settings_reply_t parsed = KD_rba_settings(reply->body());
  // Same status rule as the read: 2 means written.
  if (parsed.status == 2u) return kDone;
  KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Device settings write failure: %llu",
                        static_cast<unsigned long long>(parsed.status.value_or(0)));
  return kError;
}

}  // namespace

KD_flow_def_t KD_dev_rba_flow_configure_settings() {
  // The reset-always cleanup is attached only to the write state.
  static const KD_flow_def_t def =
      Builder("Configure device settings", 0, kFlagDefaultWithCleanup)
          .add_state(1, "Starting device settings configuration", st_start)
          .add_state(2, "Requesting device settings", st_request)
          .add_state(3, "Parsing response", st_parse)
          .add_state(kWrite, "Writing device settings", st_write, KD_dev_rba_cleanup_reset_always())
          .add_state(5, "Parsing response", st_write_reply)
          .build();
  return def;
}
