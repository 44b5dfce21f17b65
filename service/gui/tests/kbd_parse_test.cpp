// What a wedge reader types, against the entry-data keys stored.
#include "service/gui/kbd_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kbd_records.h"

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

// "key=value" lines in the order stored.
std::string show(const base::Dict& d) {
  std::string s;
  for (const auto& e : d) s += e.key + "=" + e.value + "\n";
  return s;
}
std::string show(const Keys& keys) {
  std::string s;
  for (const auto& [k, v] : keys) s += k + "=" + v + "\n";
  return s;
}

using namespace kbd_records;

struct Case {
  const char* name;
  std::string text;
  Keys keys;
};

const std::string PIPE_HEAD = ";4111********1111=2512?|0A1B|";
const std::string PIPE_TAIL = "||||0000000||" + KSN + "|1A2B||3C4D";
const std::string E_HEAD = "<E1234567%B4111********1111^DOE/J^2512?|";

std::vector<Case> cases() {
  const std::string longer = HEX_80 + "0";
  return {
      // ID TECH pipe style: the encrypted tracks, either may be empty.
      {"pipe both tracks", PIPE_HEAD + "ABC123|DEF456" + PIPE_TAIL,
       {{"e_trackdata", "ABC123|DEF456"}, {"e_id", "Vexora|" + KSN}}},
      {"pipe first track", PIPE_HEAD + "ABC123|" + PIPE_TAIL, {{"e_trackdata", "ABC123"}, {"e_id", "Vexora|" + KSN}}},
      {"pipe second track", PIPE_HEAD + "|DEF456" + PIPE_TAIL, {{"e_trackdata", "DEF456"}, {"e_id", "Vexora|" + KSN}}},
      {"pipe no track", PIPE_HEAD + "|" + PIPE_TAIL, {{"e_trackdata", ""}, {"e_id", "Vexora|" + KSN}}},
      {"pipe with lower-case hex is raw", PIPE_HEAD + "abc123|" + PIPE_TAIL,
       {{"trackdata", PIPE_HEAD + "abc123|" + PIPE_TAIL}}},

      // "<E" style.
      {"E both tracks", E_HEAD + "QUJD|ZGVm|;4111********1111=2512?|R0hJ|amts|12|||S0VZSUQ=|>",
       {{"e_trackdata", "QUJD|R0hJ"}, {"e_id", "Voltage|S0VZSUQ="}}},
      {"E first track", E_HEAD + "QUJD|ZGVm|;4111=2512?||amts|12|||S0VZ|>",
       {{"e_trackdata", "QUJD"}, {"e_id", "Voltage|S0VZ"}}},
      {"E second track, no masked tracks", "<E1234567|||free text|R0hJ||12|||S0VZ|>",
       {{"e_trackdata", "R0hJ"}, {"e_id", "Voltage|S0VZ"}}},
      {"E no track", "<E1234567|||;4111=25?|||12|||S0VZ|>", {{"e_trackdata", ""}, {"e_id", "Voltage|S0VZ"}}},

      // Hex swipe record, type "80": field bytes say what is there; track 3's block and the
      // hashes are skipped, the extra field sits ahead of the key serial number.
      {"hex 80 encrypted, hashes, extra field", HEX_80,
       {{"e_trackdata", ENC1 + "|" + ENC2}, {"e_id", "Vexora|" + KSN}}},
      {"hex 80 masked only", hexRecord("80", 10, 8, 0, "03" "80" + M1 + M2 + KSN),
       {{"e_id", "Vexora|" + KSN}, {"trackdata", M1 + M2}}},
      {"hex 80 masked only, no key serial", hexRecord("80", 10, 0, 0, "01" "00" + M1),
       {{"trackdata", M1}}},
      {"hex 80 second track bit takes both blocks", hexRecord("80", 10, 8, 0, "00" "82" + ENC1 + ENC2 + KSN),
       {{"e_trackdata", ENC1 + "|" + ENC2}, {"e_id", "Vexora|" + KSN}}},
      // Type "00": every track with a length is there masked, encrypted (one run) and hashed.
      {"hex 00 two tracks", hexRecord("00", 10, 8, 0, M1 + M2 + rep("F0", 24) + HASH1 + HASH2 + KSN),
       {{"e_trackdata", rep("F0", 24)}, {"e_id", "Vexora|" + KSN}}},
      {"hex 00 all lengths 0", hexRecord("00", 0, 0, 0, KSN), {{"e_id", "Vexora|" + KSN}, {"trackdata", ""}}},

      // Hex keyed record: expiry YYMM stored as MMYY, street and zip one byte per character.
      {"hex 85 expiry, street, zip", HEX_85,
       {{"e_datafield", rep("5A", 16)},
        {"e_datafieldfmt", "account=null=cv"},
        {"e_id", KSN},
        {"expdate", "1225"},
        {"street", "Main"},
        {"zip", "12345"}}},
      {"hex 85 expiry length not 4", keyedRecord(0x05, 8, "02" "03" "313233"),
       {{"e_datafield", rep("5A", 8)}, {"e_datafieldfmt", "account=null=cv"}, {"e_id", KSN}, {"zip", "123"}}},
      {"hex 85 street ends at a byte that is not hex", keyedRecord(0x02, 8, "04" "4D61ZZ6E"),
       {{"e_datafield", rep("5A", 8)}, {"e_datafieldfmt", "account=null=cv"}, {"e_id", KSN}, {"street", "Ma"}}},
      {"hex 85 zip ends at a zero byte", keyedRecord(0x01, 8, "03" "310032"),
       {{"e_datafield", rep("5A", 8)}, {"e_datafieldfmt", "account=null=cv"}, {"e_id", KSN}, {"zip", "1"}}},

      // What no style recognises is raw track text.
      {"hex bad length", longer, {{"trackdata", longer}}},
      {"hex unknown type", hexRecord("81", 0, 0, 0, KSN), {{"trackdata", hexRecord("81", 0, 0, 0, KSN)}}},
      {"hex fields past the end", hexRecord("80", 200, 0, 0, "01" "80" + M1 + KSN),
       {{"trackdata", hexRecord("80", 200, 0, 0, "01" "80" + M1 + KSN)}}},
      {"hex key serial cut short", hexRecord("00", 0, 0, 0, KSN.substr(0, 19)),
       {{"trackdata", hexRecord("00", 0, 0, 0, KSN.substr(0, 19))}}},
      {"hex keyed field byte not hex", keyedRecord(0x04, 8, "0G"), {{"trackdata", keyedRecord(0x04, 8, "0G")}}},
      {"clear tracks", "%B4111111111111111^DOE/JOHN^2512101?;4111111111111111=2512101?",
       {{"trackdata", "%B4111111111111111^DOE/JOHN^2512101?;4111111111111111=2512101?"}}},
  };
}

TEST(KbdParse, TextsGiveTheirKeys) {
  for (const Case& c : cases()) {
    base::Dict out;
    kbd::parseKeyboardData(QString::fromLatin1(c.text), out);
    EXPECT_EQ(show(out), show(c.keys)) << c.name;
  }
}

TEST(KbdParse, CharactersBeyondLatin1BecomeQuestionMarks) {
  base::Dict out;
  kbd::parseKeyboardData(u"%B4111\u20AC\u00E9?", out);
  EXPECT_EQ(show(out), "trackdata=%B4111?\xE9?\n");
}

TEST(KbdParse, ARecogniserThatFailsStoresNothing) {
  // Records whose key identifier is cut short, after the optional fields or the tracks were
  // read: nothing of those may be left behind.
  const std::string cut = KSN.substr(0, 19);
  const std::string records[] = {
      keyedRecord(0x07, 8, "04" "32353132" "01" "41" "01" "31", cut),
      hexRecord("80", 10, 8, 0, "03" "83" + M1 + M2 + ENC1 + ENC2 + cut),
  };
  for (const std::string& r : records) {
    base::Dict out;
    EXPECT_FALSE(kbd::parseKBDIDTechHexEnc(QString::fromLatin1(r), out)) << r;
    EXPECT_TRUE(out.empty()) << r;
  }
}

TEST(KbdParse, TrimPipe) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},       {"|", ""},      {"||", ""},     {"a", "a"},       {"a|", "a"},
      {"|a", "a"},    {"|a|", "a"},   {"a|b", "a|b"}, {"||a||", "|a|"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kbd::trimPipe(in), out) << in;
}

TEST(KbdParse, PadLength8) {
  const std::pair<int, int> cases[] = {{0, 0}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {255, 256}};
  for (const auto& [in, out] : cases) EXPECT_EQ(kbd::padLength8(in), out) << in;
}

}  // namespace
