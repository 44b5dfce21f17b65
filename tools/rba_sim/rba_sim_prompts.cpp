// What the customer types or touches: numeric entry "21.", PIN entry "31.".
//
// Reply layouts the protocol text leaves open:
//   "21."  "21.0" and the customer's entry, "21.1" when the customer cancels;
//   "24."  the choice forms VNCSEL, VNASEL and AMTV: "24.0" and the customer's choice on that
//          form, else on every choice form (ESC for "esc"); the form's fields are kept
//          (TerminalState::form_fields). Other forms are shown without an answer;
//   "31."  "31.0" and, under DUKPT ("31.D"), a 16-hex-digit PIN block and the 20-character
//          key serial number "FFFF9876543210E00001"; under a master key ("31.M") the block
//          alone; "31.1" when the customer cancels or bypasses. The block is synthetic: the
//          PIN in ISO format 0 without the account, not encrypted.
#include "rba_sim_handlers.h"

#include <algorithm>

namespace rbasim {

namespace {

constexpr std::string_view kKsn = "FFFF9876543210E00001";

std::string pin_block(const std::string& pin) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string block = "0";
  block += kHex[pin.size() & 0x0F];
  block += pin;
  block.resize(16, 'F');
  return block;
}

void on_entry(RbaSim& sim, const Request& request) {
  if (!request.body.starts_with("0")) return;
  const std::string& entry = sim.state().customer.entry;
  sim.reply(entry == "cancel" ? std::string("21.1") : "21.0" + entry);
}

constexpr std::string_view kFormExtension = ".K3Z";

void on_form(RbaSim& sim, const Request& request) {
  const std::vector<std::string_view> fields = split(request.body, kFs);
  std::string_view form = fields[0];
  if (!form.ends_with(kFormExtension)) return;
  form.remove_suffix(kFormExtension.size());
  if (std::find(std::begin(kChoiceForms), std::end(kChoiceForms), form) == std::end(kChoiceForms)) return;
  sim.state().form_fields.assign(fields.begin() + 1, fields.end());
  const Customer& customer = sim.state().customer;
  const auto own = customer.select_on.find(form);
  const std::string& select = own != customer.select_on.end() ? own->second : customer.select;
  sim.reply("24.0" + (select == "esc" ? std::string(1, '\x1B') : select));
}

void on_pin(RbaSim& sim, const Request& request) {
  const std::string& pin = sim.state().customer.pin;
  if (pin == "cancel" || pin == "bypass") {
    sim.reply("31.1");
    return;
  }
  std::string reply = "31.0" + pin_block(pin);
  if (request.body.starts_with("D")) reply += kKsn;
  sim.reply(reply);
}

constexpr HandlerRow kRows[] = {
    {21, on_entry},
    {24, on_form},
    {31, on_pin},
};

}  // namespace

std::span<const HandlerRow> prompt_handlers() { return kRows; }

}  // namespace rbasim
