// Card-reader input: what a keyboard-wedge reader typed, turned into the entry-data keys the
// service's flows understand. Widget-free (QtCore only), so it is tested and fuzzed without a
// window.
//
// Four output styles are tried in order: the ID TECH pipe-separated style, the ID TECH hex
// record (a swipe, or card data keyed on the reader), the "<E" style, and anything else as raw
// track text. The text is untrusted: every read is bounds-checked, and a record whose fields run
// past its end is not recognised.
//
// Values are stored as Latin-1 (a character above 0xFF becomes "?"). The texts hold card data:
// the caller wipes its copy of the typed text; the dictionary wipes the values it frees.
#pragma once

#include <QString>
#include <QStringView>

#include <string>
#include <string_view>

#include "base/dict.h"

namespace kbd {

// Every key a parse may store.
inline constexpr std::string_view KEY_E_TRACKDATA = "e_trackdata";  // encrypted tracks, "t1|t2"
inline constexpr std::string_view KEY_E_ID = "e_id";                // key serial or key identifier
inline constexpr std::string_view KEY_TRACKDATA = "trackdata";      // clear track text
inline constexpr std::string_view KEY_E_DATAFIELD = "e_datafield";  // encrypted keyed data, hex
inline constexpr std::string_view KEY_E_DATAFIELDFMT = "e_datafieldfmt";
inline constexpr std::string_view KEY_EXPDATE = "expdate";  // MMYY
inline constexpr std::string_view KEY_STREET = "street";
inline constexpr std::string_view KEY_ZIP = "zip";

// Stores the keys of the first style that recognises `text`; when none does, the whole text
// under "trackdata".
void parseKeyboardData(QStringView text, base::Dict& out);

// Each recogniser stores its keys into `out` and answers true, or stores nothing and answers
// false.
bool parseKBDIDTechPipe(QStringView text, base::Dict& out);
// Checks the hex record's header and length, then hands over by record type ("80" and "00"
// swipe, "85" keyed).
bool parseKBDIDTechHexEnc(QStringView text, base::Dict& out);
bool parseKBDIDTechHexEncSwipe(QStringView text, QStringView type, base::Dict& out);
bool parseKBDIDTechHexEncKeyed(QStringView text, base::Dict& out);
bool parseKBDHeartland(QStringView text, base::Dict& out);

// The text without one trailing "|", then without one leading "|".
std::string_view trimPipe(std::string_view text);
// n raised to the next multiple of 8.
int padLength8(int n);

// Latin-1 bytes of a text; a character above 0xFF becomes "?".
std::string toLatin1(QStringView text);

// Overwrites the text's characters, then empties it. A text shared with another owner is
// copied first (that owner's characters stay), so callers drop other references before.
void wipe(QString& text);

}  // namespace kbd
