// The card and VEGA's EMV kernel, played from the card keys (README.md, "Card file").
//
// Card waits: swipe (4, 3), insert (7, 7), hybrid (5, 3); the card is presented at the key prompt
// that follows, to the reader its entry needs. Swipe replies carry track 2 as digit - 0x30 and
// track 1 as character - 0x20. The kernel answers the host's EMV packets by service code:
//   EMV_START       -> language (EMV_SELECT_LANGUAGE with the card's language, or none to ask)
//   language answer -> the application list (EMV_SELECT_APPLICATION, "label LF AID" entries)
//   application     -> EMV_CONFIRM of the label (with confirm=yes), else EMV_GET_AMOUNT
//   confirmation    -> EMV_GET_AMOUNT (a rejection stops with code 0)
//   amount          -> EMV_CALL_BACK, code 3, the card's tags
//   call back answer, each offline PIN result in turn: EMV_RELEASE_SSA, then EMV_CONFIRM with
//                      the result; then EMV_GO_ONLINE with the online tags
//   GO ONLINE answer-> EMV_STOP_TRANSACTION with the final code (2, 4 or 3) and the final tags
// A stop code named by stop_code replaces VEGA's answer to the host's packet of stop_step
// ("start", "language", "application", "confirm", "amount", "callback", "pin", "online"), once
// per card wait unless stop_repeat=yes.
#include "tcpx_sim.h"

#include "base/text.h"

#include <cstdlib>

namespace tcpxsim {

namespace {

enum Scode : std::uint8_t {
  kEmvStart = 2,
  kSelectApplication = 3,
  kSelectLanguage = 5,
  kGetAmount = 6,
  kConfirm = 7,
  kReleaseSsa = 9,
  kGoOnline = 14,
  kStop = 17,
  kCallBack = 18,
};
constexpr std::uint8_t kRequest = 0xFF;
constexpr std::uint8_t kCallbackStep = 3;
constexpr std::uint8_t kRejected = 3;
constexpr std::uint8_t kSubWait = 3;
constexpr std::uint8_t kSubInsert = 7;
constexpr std::uint8_t kHybridChip = 1;
constexpr std::string_view kDefaultAids = "A0000000031010:VISA CREDIT";
constexpr std::string_view kInteracAids = "A0000002771010:INTERAC";

struct Final {
  std::string_view name;
  std::uint8_t code;
};
constexpr Final kFinals[] = {{"approve2", 2}, {"approve4", 4}, {"decline3", 3}};

// A number: "0x" hex, else decimal.
std::uint8_t number_of(const std::string& text) {
  return static_cast<std::uint8_t>(std::strtoul(text.c_str(), nullptr, text.rfind("0x", 0) == 0 ? 16 : 10));
}

// A status character, or a byte as "0x..".
std::uint8_t status_of(const std::string& text, char fallback) {
  if (text.empty()) return static_cast<std::uint8_t>(fallback);
  if (text.rfind("0x", 0) == 0) return number_of(text);
  return static_cast<std::uint8_t>(text[0]);
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = hexval(hex[i]), lo = hexval(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

void put_u16(std::string& out, std::size_t value) {
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

// Standard BER-TLV (hex) as VEGA TLV: tag u16 (a one-byte tag as 0x00 and the tag), length u16,
// value. Reading stops at the first element that does not parse.
std::string vega_tlv(std::string_view hex) {
  const std::string b = unhex(hex);
  std::string out;
  std::size_t at = 0;
  while (at < b.size()) {
    std::size_t tag = static_cast<std::uint8_t>(b[at++]);
    if ((tag & 0x1F) == 0x1F) {
      if (at >= b.size()) break;
      tag = tag << 8 | static_cast<std::uint8_t>(b[at++]);
    }
    if (at >= b.size()) break;
    std::size_t len = static_cast<std::uint8_t>(b[at++]);
    if (len & 0x80) {
      const std::size_t n = len & 0x7F;
      if (n == 0 || n > 2 || b.size() - at < n) break;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | static_cast<std::uint8_t>(b[at++]);
    }
    if (b.size() - at < len) break;
    put_u16(out, tag);
    put_u16(out, len);
    out.append(b, at, len);
    at += len;
  }
  return out;
}

std::string shifted(const std::string& text, int offset) {
  std::string out;
  for (char c : text) out += static_cast<char>(static_cast<std::uint8_t>(c) - offset);
  return out;
}

// The swipe reply's data: track 2, then track 1 with its status when there is one.
std::string swipe_data(const std::string& track1, const std::string& track2) {
  std::string data;
  data += static_cast<char>(track2.size());
  data += shifted(track2, 0x30);
  if (!track1.empty()) {
    data += '\0';
    data += static_cast<char>(track1.size());
    data += shifted(track1, 0x20);
  }
  return data;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto end = text.find(sep, at);
    const std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return parts;
}

}  // namespace

std::string TcpxSim::card_key(const std::string& key) const {
  const auto it = config_.card.find(key);
  return it == config_.card.end() ? std::string() : it->second;
}

bool TcpxSim::stop_at(std::string_view step) {
  if (card_key("stop_step") != step || card_key("stop_code").empty()) return false;
  if (stop_injected_ && card_key("stop_repeat") != "yes") return false;
  stop_injected_ = true;
  emv_running_ = false;
  vega_send(kStop, number_of(card_key("stop_code")), vega_tlv(card_key("final_tags")));
  return true;
}

bool TcpxSim::present_card() {
  const std::string entry = card_key("entry");
  if (entry.empty() || armed_.empty()) return false;
  if (presented_) return true;
  const auto armed = [this](std::uint8_t reader) { return armed_.count(reader) != 0; };
  const std::string swipe_status = card_key("swipe_status");
  const std::uint8_t swipe = swipe_status.empty() ? 0 : number_of(swipe_status);
  const std::string tracks = swipe == 0 ? swipe_data(card_key("track1"), card_key("track2")) : std::string();
  if (entry == "swipe" && armed(kCardMsr)) {
    armed_.erase(kCardMsr);
    send_card_reply(kCardMsr, swipe, tracks);
  } else if (entry == "insert" && armed(kCardChip)) {
    armed_.erase(kCardChip);
    card_wait_.reset();
    send_card_reply(kCardChip, 0, std::string(1, static_cast<char>(status_of(card_key("insert_status"), '0'))));
  } else if (entry == "hybrid_swipe" && armed(kCardHybrid)) {
    armed_.erase(kCardHybrid);
    card_wait_.reset();
    send_card_reply(kCardHybrid, 0, std::string(1, static_cast<char>(swipe)) + tracks);
  } else if (entry == "hybrid_chip" && armed(kCardHybrid)) {
    armed_.erase(kCardHybrid);
    card_wait_.reset();
    send_card_reply(kCardHybrid, kHybridChip);
  } else if (entry == "tap") {
    vega_send(kCallBack, kCallbackStep, vega_tlv(card_key("callback_tags")));
  } else {
    return true;  // no reader for this card is armed: the customer waits
  }
  presented_ = true;
  return true;
}

void TcpxSim::next_pin_or_online() {
  const std::vector<std::string> pins = split(card_key("offline_pin"), ',');
  if (pin_index_ < pins.size()) return vega_send(kReleaseSsa, kRequest);
  vega_send(kGoOnline, kRequest, vega_tlv(card_key("online_tags")));
}

void TcpxSim::install_card() {
  const auto arm = [](std::uint8_t reader) {
    return [reader](TcpxSim& s, const CardCommand&) {
      s.armed_.insert(reader);
      s.presented_ = false;
      s.stop_injected_ = false;
      if (reader != kCardMsr) s.card_wait_ = reader;
    };
  };
  on_card(kCardMsr, kSubWait, arm(kCardMsr));
  on_card(kCardChip, kSubInsert, arm(kCardChip));
  on_card(kCardHybrid, kSubWait, arm(kCardHybrid));

  // Without a card the kernel stays silent, so that tests may play VEGA's part themselves.
  const auto kernel = [this](std::uint8_t scode, VegaHandler handler) {
    on_scode(scode, [handler = std::move(handler)](TcpxSim& s, const VegaPacket& p) {
      if (!s.config_.card.empty()) handler(s, p);
    });
  };
  kernel(kEmvStart, [](TcpxSim& s, const VegaPacket&) {
    s.emv_running_ = true;
    s.in_continue_ = false;
    s.pin_index_ = 0;
    s.armed_.clear();
    if (s.stop_at("start")) return;
    const std::string language = s.card_key("language");
    s.vega_send(kSelectLanguage, kRequest, language == "none" ? std::string() : (language.empty() ? "en" : language));
  });
  kernel(kSelectLanguage, [](TcpxSim& s, const VegaPacket&) {
    if (s.stop_at("language")) return;
    std::string aids = s.card_key("aids");
    if (aids.empty()) aids = s.card_key("interac") == "yes" ? kInteracAids : kDefaultAids;
    std::string list;
    for (const std::string& entry : split(aids, ',')) {
      const auto colon = entry.find(':');
      const std::string aid = entry.substr(0, colon);
      const std::string label = colon == std::string::npos ? aid : entry.substr(colon + 1);
      const std::string text = label + "\n" + aid;
      list += static_cast<char>(text.size());
      list += text;
    }
    s.vega_send(kSelectApplication, kRequest, list);
  });
  kernel(kSelectApplication, [](TcpxSim& s, const VegaPacket& p) {
    if (s.stop_at("application")) return;
    if (s.card_key("confirm") == "yes") return s.vega_send(kConfirm, kRequest, p.data.substr(0, p.data.find('\n')));
    s.vega_send(kGetAmount, kRequest);
  });
  kernel(kConfirm, [](TcpxSim& s, const VegaPacket& p) {
    if (!s.in_continue_) {
      if (s.stop_at("confirm")) return;
      if (p.code == kRejected) {
        s.emv_running_ = false;
        return s.vega_send(kStop, 0);
      }
      return s.vega_send(kGetAmount, kRequest);
    }
    if (s.stop_at("pin")) return;
    s.next_pin_or_online();
  });
  kernel(kGetAmount, [](TcpxSim& s, const VegaPacket&) {
    if (s.stop_at("amount")) return;
    s.vega_send(kCallBack, kCallbackStep, vega_tlv(s.card_key("callback_tags")));
  });
  kernel(kCallBack, [](TcpxSim& s, const VegaPacket&) {
    s.in_continue_ = true;
    if (s.stop_at("callback")) return;
    s.next_pin_or_online();
  });
  kernel(kReleaseSsa, [](TcpxSim& s, const VegaPacket&) {
    if (s.stop_at("pin")) return;
    const std::vector<std::string> pins = split(s.card_key("offline_pin"), ',');
    const std::uint8_t result = number_of(pins.at(s.pin_index_++));
    s.vega_send(kConfirm, result);
  });
  kernel(kGoOnline, [](TcpxSim& s, const VegaPacket&) {
    if (s.stop_at("online")) return;
    const std::string final_name = s.card_key("final");
    std::uint8_t code = 2;
    for (const Final& f : kFinals) {
      if (f.name == final_name) code = f.code;
    }
    s.emv_running_ = false;
    s.vega_send(kStop, code, vega_tlv(s.card_key("final_tags")));
  });
  kernel(kStop, [](TcpxSim& s, const VegaPacket&) { s.emv_running_ = false; });
}

}  // namespace tcpxsim
