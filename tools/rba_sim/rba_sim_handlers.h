// The simulator's message handlers: one function per message id, in files by subject, joined
// into one table keyed by id (rba_sim.cpp). A handler runs after the frame was ACKed and
// answers through RbaSim::reply.
#pragma once

#include "base/text.h"
#include "rba_sim.h"

#include <span>
#include <string_view>

namespace rbasim {

inline constexpr char kFs = 0x1C;
inline constexpr char kGs = 0x1D;

struct Request {
  int id;                 // 0-99
  std::string_view body;  // after "NN."
};

using Handler = void (*)(RbaSim& sim, const Request& request);

struct HandlerRow {
  int id;
  Handler handler;
};

// Reset "00.", unit data "07.", status "11.", reboot "97." (rba_sim_unit.cpp).
std::span<const HandlerRow> unit_handlers();
// Configuration write "60." and read "61." (rba_sim_config.cpp).
std::span<const HandlerRow> config_handlers();
// Transaction type "14.", pole clear "15.", variables "28." and "29." (rba_sim_variables.cpp).
std::span<const HandlerRow> variable_handlers();
// EMV messages "33." by sub-type: "33.01" card status (rba_sim_emv.cpp).
std::span<const HandlerRow> emv_handlers();
// File write "62." (rba_sim_files.cpp).
std::span<const HandlerRow> file_handlers();
// Print "91." (rba_sim_print.cpp).
std::span<const HandlerRow> print_handlers();
// The card transaction: card request "23."/"87.", payment type "04.", amount "13.", and the
// cancels "00.00" and "15.6" (rba_sim_card.cpp).
std::span<const HandlerRow> card_handlers();
// What the customer types or touches: "21.", "31." (rba_sim_prompts.cpp).
std::span<const HandlerRow> prompt_handlers();
// Signature capture "20." (rba_sim_signature.cpp).
std::span<const HandlerRow> signature_handlers();

// The EMV steps of the card transaction that "33." messages drive (rba_sim_card.cpp).
void emv_init(RbaSim& sim, std::string_view fields);
void emv_resume(RbaSim& sim, std::string_view fields);
void emv_host_answer(RbaSim& sim, std::string_view fields);
// "33.01" status layout: "33.01.0000" FS "00", the card flag, 26 "0", the step letter.
std::string emv_status_message(char card_flag, char step);

// The body split at `sep` (empty pieces kept).
using base::split;

}  // namespace rbasim
