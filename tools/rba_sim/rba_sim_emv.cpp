// EMV messages "33.": two sub-type digits after "33.", then the sub-type's fields. Each sub-type
// has its own handler; a sub-type without one is ACKed and otherwise ignored. The card
// transaction's sub-types are played by rba_sim_card.cpp.
#include "rba_sim_handlers.h"

#include <string>

namespace rbasim {

namespace {

using SubHandler = void (*)(RbaSim& sim, std::string_view fields);

struct SubRow {
  std::string_view sub_type;
  SubHandler handler;
};

constexpr char kCardIn = 'I';
constexpr char kNoCard = 'R';
constexpr char kNoTransaction = 'I';  // EMV step letter while no EMV transaction runs
constexpr std::size_t kStatusPadding = 26;

// Card status: whether a card sits in the reader. The first query that finds one counts as the
// prompt to take it: it is gone remove_delay_ms later.
void on_card_status(RbaSim& sim, std::string_view) {
  Card& card = sim.state().card;
  const std::uint64_t now = sim.loop().now_ms();
  if (card.in_reader && !card.leaves_at_ms) card.leaves_at_ms = now + card.remove_delay_ms;
  if (card.in_reader && now >= *card.leaves_at_ms) {
    card.in_reader = false;
    card.leaves_at_ms.reset();
  }
  sim.reply(emv_status_message(card.in_reader ? kCardIn : kNoCard, kNoTransaction));
}

// The contactless file a transaction uses: taken as it is.
void on_cless_file(RbaSim& sim, std::string_view) { sim.reply(std::string("33.08.0000") + kFs); }

constexpr SubRow kSubTypes[] = {
    {"00", emv_init},
    {"01", on_card_status},
    {"04", emv_host_answer},
    {"08", on_cless_file},
    {"09", emv_resume},
};

void on_emv(RbaSim& sim, const Request& request) {
  const std::string_view sub_type = request.body.substr(0, 2);
  for (const SubRow& row : kSubTypes) {
    if (row.sub_type == sub_type) {
      row.handler(sim, request.body.substr(std::min<std::size_t>(3, request.body.size())));
      return;
    }
  }
}

constexpr HandlerRow kRows[] = {
    {33, on_emv},
};

}  // namespace

std::string emv_status_message(char card_flag, char step) {
  std::string message = "33.01.0000";
  message += kFs;
  message += "00";
  message += card_flag;
  message.append(kStatusPadding, '0');
  message += step;
  return message;
}

std::span<const HandlerRow> emv_handlers() { return kRows; }

}  // namespace rbasim
