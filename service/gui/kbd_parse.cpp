#include "service/gui/kbd_parse.h"

#include <QRegularExpression>

#include <optional>

#include <string.h>  // explicit_bzero

#include "base/text.h"

namespace kbd {

namespace {

// Prefixes of "e_id", telling the payment server which scheme encrypted the tracks.
constexpr std::string_view PREFIX_IDTECH = "Vexora|";
constexpr std::string_view PREFIX_E_STYLE = "Voltage|";
// The layout of the encrypted keyed data of a hex keyed record.
constexpr std::string_view KEYED_FORMAT = "account=null=cv";

char latin1(QChar c) { return c.unicode() <= 0xFF ? static_cast<char>(c.unicode()) : '?'; }

// The patterns must match the whole text; "." also matches a line break, as it did in the
// reader texts these patterns were first written for.
QRegularExpression wholeText(const char* pattern) {
  QRegularExpression re(QRegularExpression::anchoredPattern(QLatin1StringView(pattern)),
                        QRegularExpression::DotMatchesEverythingOption);
  re.optimize();
  return re;
}

// Masked track, 4 hex digits, encrypted tracks 1 and 2 (each may be empty), "||||0000000||",
// key serial number, then "|XXXX||XXXX".
const QRegularExpression& pipePattern() {
  static const QRegularExpression re = wholeText(
      R"(((?:%B|;)[^|]+)\|[A-F0-9]{4}\|([A-F0-9]+)?\|([A-F0-9]+)?\|{4}0{7}\|{2}([A-F0-9]+)\|[A-F0-9]{4}\|{2}[A-F0-9]{4})");
  return re;
}

// "<E" and seven digits, masked track 1, encrypted track 1, a Base64 field, free text up to the
// masked track 2, encrypted track 2, a Base64 field, two digits, "|||", key identifier, "|>".
const QRegularExpression& eStylePattern() {
  static const QRegularExpression re = wholeText(
      R"(<E\d{7}((?:%B)[^|]+)?\|([a-zA-Z0-9+/=]+)?\|(?:[a-zA-Z0-9+/=]+)?\|[^;]*(;[^?]+\?)?\|([a-zA-Z0-9+/=]+)?\|(?:[a-zA-Z0-9+/=]+)?\|\d{2}\|{3}([a-zA-Z0-9+/=]+)\|>)");
  return re;
}

const QRegularExpression& hexHeaderPattern() {
  static const QRegularExpression re = wholeText("02[A-F0-9]{14}.*");
  return re;
}

// A Latin-1 value being put together from pieces of the typed text; wiped when it goes. The
// exact size is reserved up front, so no partial copy is left behind in a freed block.
class Value {
public:
  explicit Value(std::size_t size) { s_.reserve(size); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() { base::secure_wipe(s_); }

  Value& operator<<(std::string_view text) {
    s_.append(text);
    return *this;
  }
  Value& operator<<(QStringView text) {
    for (QChar c : text) s_.push_back(latin1(c));
    return *this;
  }
  Value& operator<<(char c) {
    s_.push_back(c);
    return *this;
  }
  std::string_view view() const { return s_; }

private:
  std::string s_;
};

// Stores trimPipe(a + "|" + b).
void storeTracks(base::Dict& out, QStringView a, QStringView b) {
  Value v(static_cast<std::size_t>(a.size() + 1 + b.size()));
  v << a << '|' << b;
  out.set(KEY_E_TRACKDATA, trimPipe(v.view()));
}

void storePrefixed(base::Dict& out, std::string_view key, std::string_view prefix, QStringView text) {
  Value v(prefix.size() + static_cast<std::size_t>(text.size()));
  v << prefix << text;
  out.set(key, v.view());
}

// The two text styles: the whole text matches `pattern`, whose groups hold encrypted track 1,
// encrypted track 2 (either may be empty) and the key identifier.
struct TrackGroups {
  int track1, track2, id;
};
bool parseEncryptedTracks(const QRegularExpression& pattern, TrackGroups groups, std::string_view prefix,
                          QStringView text, base::Dict& out) {
  const QRegularExpressionMatch m = pattern.match(text);
  if (!m.hasMatch()) return false;
  storeTracks(out, m.capturedView(groups.track1), m.capturedView(groups.track2));
  storePrefixed(out, KEY_E_ID, prefix, m.capturedView(groups.id));
  return true;
}

int hexDigit(QChar c) {
  const char16_t u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  return -1;
}

// Bounds-checked reads of a hex record. Positions are character positions; a byte is two hex
// digits. A read past the end, or of a character that is not a hex digit, gives none.
class HexRecord {
public:
  explicit HexRecord(QStringView text) : text_(text) {}

  std::optional<int> byte(qsizetype p) const {
    if (p < 0 || p + 2 > text_.size()) return std::nullopt;
    const int hi = hexDigit(text_[p]);
    const int lo = hexDigit(text_[p + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return hi * 16 + lo;
  }
  std::optional<QStringView> chars(qsizetype p, qsizetype n) const {
    if (p < 0 || n < 0 || p + n > text_.size()) return std::nullopt;
    return text_.mid(p, n);
  }
  // Whether a field of n characters at p lies inside the text (a skipped field must exist too).
  bool holds(qsizetype p, qsizetype n) const { return p >= 0 && n >= 0 && p + n <= text_.size(); }

private:
  QStringView text_;
};

// Street and zip of a keyed record: a length byte, then one byte per character. The value
// ends at the first byte that is missing, not hex, or zero; the position still moves past
// every byte the length announced.
bool readCharField(const HexRecord& rec, qsizetype& p, base::Dict& out, std::string_view key) {
  const std::optional<int> n = rec.byte(p);
  if (!n) return false;
  p += 2;
  Value v(static_cast<std::size_t>(*n));
  bool ended = false;
  for (int i = 0; i < *n; ++i, p += 2) {
    const std::optional<int> code = rec.byte(p);
    if (!code || *code == 0) ended = true;
    if (!ended) v << static_cast<char>(*code);
  }
  if (!v.view().empty()) out.set(key, v.view());
  return true;
}

}  // namespace

std::string_view trimPipe(std::string_view text) {
  if (text.ends_with('|')) text.remove_suffix(1);
  if (text.starts_with('|')) text.remove_prefix(1);
  return text;
}

int padLength8(int n) { return (n + 7) / 8 * 8; }

std::string toLatin1(QStringView text) {
  std::string s;
  s.reserve(static_cast<std::size_t>(text.size()));
  for (QChar c : text) s.push_back(latin1(c));
  return s;
}

void wipe(QString& text) {
  if (!text.isEmpty()) explicit_bzero(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  text.clear();
}

void parseKeyboardData(QStringView text, base::Dict& out) {
  if (parseKBDIDTechPipe(text, out)) return;
  if (parseKBDIDTechHexEnc(text, out)) return;
  if (parseKBDHeartland(text, out)) return;
  Value v(static_cast<std::size_t>(text.size()));
  v << text;
  out.set(KEY_TRACKDATA, v.view());
}

bool parseKBDIDTechPipe(QStringView text, base::Dict& out) {
  return parseEncryptedTracks(pipePattern(), {2, 3, 4}, PREFIX_IDTECH, text, out);
}

bool parseKBDHeartland(QStringView text, base::Dict& out) {
  return parseEncryptedTracks(eStylePattern(), {2, 4, 5}, PREFIX_E_STYLE, text, out);
}

bool parseKBDIDTechHexEnc(QStringView text, base::Dict& out) {
  if (!hexHeaderPattern().match(text).hasMatch()) return false;
  // The header matched, so the bytes at 2 to 14 are hex. The reader declares the length of all
  // but 12 characters, low byte first.
  const HexRecord rec(text);
  if (*rec.byte(2) + 256 * *rec.byte(4) + 12 != text.size()) return false;
  const QStringView type = text.mid(6, 2);
  if (type == u"80" || type == u"00") return parseKBDIDTechHexEncSwipe(text, type, out);
  if (type == u"85") return parseKBDIDTechHexEncKeyed(text, out);
  return false;
}

bool parseKBDIDTechHexEncSwipe(QStringView text, QStringView type, base::Dict& out) {
  const HexRecord rec(text);
  const std::optional<int> t1 = rec.byte(10), t2 = rec.byte(12), t3 = rec.byte(14);
  if (!t1 || !t2 || !t3) return false;
  const int len[3] = {*t1, *t2, *t3};

  // Which fields the record holds. Type "80" says so in two field bytes; type "00" holds the
  // masked, encrypted and hashed form of every track with a length, and always a key serial.
  bool masked[3], encrypted[3], hashed[3], extra = false, serial = true;
  qsizetype p;
  const bool fieldBytes = type == u"80";
  if (fieldBytes) {
    const std::optional<int> a = rec.byte(16), b = rec.byte(18);
    if (!a || !b) return false;
    for (int i = 0; i < 3; ++i) {
      masked[i] = (*a & (1 << i)) != 0;
      encrypted[i] = (*b & (1 << i)) != 0;
      hashed[i] = (*b & (8 << i)) != 0;
    }
    extra = (*a & 0x80) != 0;
    serial = (*b & 0x80) != 0;
    p = 20;
  } else {
    for (int i = 0; i < 3; ++i) masked[i] = encrypted[i] = hashed[i] = len[i] > 0;
    p = 16;
  }

  base::Dict found;
  QStringView maskedText[2];
  for (int i = 0; i < 3; ++i) {
    if (!masked[i]) continue;
    if (!rec.holds(p, len[i])) return false;
    if (i < 2) maskedText[i] = text.mid(p, len[i]);  // track 3 is skipped
    p += len[i];
  }

  if (encrypted[0] || encrypted[1] || encrypted[2]) {
    // Encrypted tracks come in whole 8-byte blocks, 16 hex characters each.
    if (fieldBytes) {
      const qsizetype n1 = 16 * ((len[0] + 7) / 8), n2 = 16 * ((len[1] + 7) / 8), n3 = 16 * ((len[2] + 7) / 8);
      const auto e1 = rec.chars(p, n1), e2 = rec.chars(p + n1, n2);
      if (!e1 || !e2 || !rec.holds(p, n1 + n2 + n3)) return false;
      storeTracks(found, *e1, *e2);
      p += n1 + n2 + n3;
    } else {
      const qsizetype n = 16 * ((len[0] + len[1] + len[2] + 7) / 8);
      const auto e = rec.chars(p, n);
      if (!e) return false;
      Value v(static_cast<std::size_t>(n));
      v << *e;
      found.set(KEY_E_TRACKDATA, trimPipe(v.view()));
      p += n;
    }
  }

  for (bool hash : hashed) {
    if (hash) p += 40;  // a hash of each track, not used
  }

  if (serial) {
    if (extra) p += 20;  // a field ahead of the key serial number, not used
    const auto ksn = rec.chars(p, 20);
    if (!ksn) return false;
    storePrefixed(found, KEY_E_ID, PREFIX_IDTECH, *ksn);
  } else if (!rec.holds(p, 0)) {
    return false;  // hashes past the end
  }

  if (!found.contains(KEY_E_TRACKDATA)) {
    Value v(static_cast<std::size_t>(maskedText[0].size() + maskedText[1].size()));
    v << maskedText[0] << maskedText[1];
    found.set(KEY_TRACKDATA, v.view());
  }
  out.merge(found);
  return true;
}

bool parseKBDIDTechHexEncKeyed(QStringView text, base::Dict& out) {
  const HexRecord rec(text);
  const std::optional<int> flags = rec.byte(16), length = rec.byte(18);
  if (!flags || !length) return false;

  const qsizetype encLen = 2 * padLength8(*length);
  const auto encrypted = rec.chars(20, encLen);
  if (!encrypted) return false;
  qsizetype p = 20 + encLen + 40;  // a 40-character field after the encrypted data, not used

  base::Dict found;
  if (*flags & 0x4) {
    const std::optional<int> n = rec.byte(p);
    if (!n) return false;
    p += 2;
    if (*n == 4) {
      // Four character codes, the reader's YYMM; stored as MMYY.
      int c[4];
      for (int i = 0; i < 4; ++i) {
        const std::optional<int> code = rec.byte(p + 2 * i);
        if (!code) return false;
        c[i] = *code;
      }
      Value mmyy(4);
      for (int i : {2, 3, 0, 1}) mmyy << static_cast<char>(c[i]);
      found.set(KEY_EXPDATE, mmyy.view());
      p += 8;
    }
  }
  if ((*flags & 0x2) && !readCharField(rec, p, found, KEY_STREET)) return false;
  if ((*flags & 0x1) && !readCharField(rec, p, found, KEY_ZIP)) return false;

  const auto id = rec.chars(p, 20);
  if (!id) return false;

  Value data(static_cast<std::size_t>(encLen));
  data << *encrypted;
  out.set(KEY_E_DATAFIELD, data.view());
  out.set(KEY_E_DATAFIELDFMT, KEYED_FORMAT);
  Value e_id(20);
  e_id << *id;
  out.set(KEY_E_ID, e_id.view());
  out.merge(found);
  return true;
}

}  // namespace kbd
