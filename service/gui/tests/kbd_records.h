// Card-reader texts of each style, built the way the readers lay them out; shared by the
// parser's tests, its benchmark and the fuzz target's seeds.
#pragma once

#include <cstdio>
#include <string>

namespace kbd_records {

inline std::string hex2(int v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02X", v & 0xFF);
  return b;
}

inline std::string rep(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// An ID TECH hex record: "02", the declared length (all but 12 characters, low byte first), the
// record type, a status byte, three track lengths, then `body` from position 16.
inline std::string hexRecord(const std::string& type, int t1, int t2, int t3, const std::string& body) {
  const std::string rest = type + "00" + hex2(t1) + hex2(t2) + hex2(t3) + body;
  const int declared = static_cast<int>(6 + rest.size()) - 12;
  return "02" + hex2(declared) + hex2(declared >> 8) + rest;
}

inline const std::string M1 = "%B4111**11";     // masked track 1, 10 characters
inline const std::string M2 = ";4111**?";       // masked track 2, 8 characters
inline const std::string ENC1 = rep("A1", 16);  // two blocks: track 1 of 10 bytes
inline const std::string ENC2 = rep("B2", 8);   // one block: track 2 of 8 bytes
inline const std::string ENC3 = rep("C3", 8);   // one block: track 3 of 5 bytes
inline const std::string HASH1 = rep("D", 40), HASH2 = rep("E", 40);
inline const std::string EXTRA = rep("7", 20);
inline const std::string KSN = "FFFF9876543210E00001";

// The reader's keyed record: flags, encrypted length, the encrypted data padded to whole
// blocks, a 40-character field, the optional fields, and the 20-character key identifier.
inline std::string keyedRecord(int flags, int length, const std::string& fields, const std::string& id = KSN) {
  const std::string enc = rep("5A", (length + 7) / 8 * 8);
  return hexRecord("85", 0, 0, 0, hex2(flags) + hex2(length) + enc + rep("9", 40) + fields + id);
}

// One full record of each style.
inline const std::string PIPE =
    ";4111********1111=2512?|0A1B|ABC123|DEF456||||0000000||" + KSN + "|1A2B||3C4D";
inline const std::string E_STYLE =
    "<E1234567%B4111********1111^DOE/J^2512?|QUJD|ZGVm|;4111********1111=2512?|R0hJ|amts|12|||S0VZSUQ=|>";
inline const std::string HEX_80 =
    hexRecord("80", 10, 8, 5, "83" "9B" + M1 + M2 + ENC1 + ENC2 + ENC3 + HASH1 + HASH2 + EXTRA + KSN);
inline const std::string HEX_00 = hexRecord("00", 10, 8, 0, M1 + M2 + rep("F0", 24) + HASH1 + HASH2 + KSN);
inline const std::string HEX_85 = keyedRecord(0x07, 10, "04" "32353132" "04" "4D61696E" "05" "3132333435");
inline const std::string RAW = "%B4111111111111111^DOE/JOHN^2512101?;4111111111111111=2512101?";

}  // namespace kbd_records
