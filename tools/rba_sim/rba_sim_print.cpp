// Printing: "91." chunks, each the flag (0 the only chunk, 1 the first of several, 2 a middle
// one, 3 the last) and the data. After the last chunk the terminal answers "91." and its print
// status ("0" printed, by default).
#include "rba_sim_handlers.h"

namespace rbasim {

namespace {

void on_print(RbaSim& sim, const Request& request) {
  auto& job = sim.state().print_job;
  const char flag = request.body.empty() ? ' ' : request.body[0];
  const std::string_view data = request.body.substr(request.body.empty() ? 0 : 1);
  if (flag == '0' || flag == '1') {
    job.emplace(data);
  } else if ((flag == '2' || flag == '3') && job) {
    job->append(data);
  } else {
    job.reset();
    sim.reply("91.9");
    return;
  }
  if (flag == '1' || flag == '2') return;
  sim.state().printed.push_back(std::move(*job));
  job.reset();
  sim.reply("91." + sim.state().print_status);
}

constexpr HandlerRow kRows[] = {
    {91, on_print},
};

}  // namespace

std::span<const HandlerRow> print_handlers() { return kRows; }

}  // namespace rbasim
