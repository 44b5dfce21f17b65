// The simulator's command handlers: one function per command, in files by subject, joined into
// one table keyed by command prefix (the longest prefix that matches wins). A handler runs after
// the frame was ACKed and answers through XpiSim::reply.
#pragma once

#include "xpi_sim.h"

#include <span>
#include <string>
#include <string_view>

namespace xpisim {

// `params` is the payload after the prefix.
using Handler = void (*)(XpiSim& sim, std::string_view params);

struct HandlerRow {
  std::string_view prefix;
  Handler handler;
  // A command without parameters: the payload is the prefix alone, anything longer is not this
  // command (ACKed and otherwise ignored, as an unknown one).
  bool exact = false;
};

// Cancel "S00200", reset "S00211", clear "S002", idle "S01", idle prompt "Z8", display "S14",
// remove card "I02", reboot "M421" (xpi_sim_unit.cpp).
std::span<const HandlerRow> unit_handlers();
// Device information "S95", encryption type "E00", key id "E14", terminal id "E16", encryption
// mode "E10", download mode "*01P00" (xpi_sim_info.cpp).
std::span<const HandlerRow> info_handlers();
// Swipe "S20", keyed "S16", card prompt "D30", chip "C30", "C32", "C36", "C25", "C34",
// encrypted card data "E06" (xpi_sim_card.cpp).
std::span<const HandlerRow> card_handlers();
// PIN "Z62", numeric input "Z50", confirm "S11", list "S13" (xpi_sim_prompts.cpp).
std::span<const HandlerRow> prompt_handlers();
// EMV table records "D11" to "D25" (xpi_sim_emv.cpp).
std::span<const HandlerRow> emv_handlers();

// The 16 hex digits of an ISO format 0 PIN block of `pin` over `account`.
std::string pin_block(std::string_view pin, std::string_view account);

}  // namespace xpisim
