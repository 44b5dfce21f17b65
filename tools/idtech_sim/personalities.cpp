// The command tables of the two readers. A row answers one command, picked by the command's
// leading bytes; the drivers' rigs add the rows their flows need (the Spectrum Pro's commands
// begin with a type byte and 46, "72 46 ...", its replies with the swapped type "27 46 ...").
// A command without a row is NAKed 6900 (task id invalid) by the simulator itself. The Spectrum
// Pro's table is in spectrum_pro.cpp.
#include "idtech_sim.h"

namespace idtechsim {

std::vector<Command> augusta_commands() { return {}; }

}  // namespace idtechsim
