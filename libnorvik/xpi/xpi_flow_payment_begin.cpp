// "Begin payment": payment start, then payment continue when the card asks for it (a chip card
// read well sets "needcontinue", which is taken out of the result here).
#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/xpi/xpi_flows.h"

namespace {

bool pre_continue(KD_dev_t* dev, int*, NextId*) {
  base::Dict& results = KD_dev_results(dev);
  const auto need = results.get("needcontinue");
  const bool run = need && base::is_true(*need);
  results.remove("needcontinue");
  return run;
}

}  // namespace

KD_flow_def_t KD_dev_xpi_flow_payment_begin() {
  static const auto def =
      Builder("Begin payment")
          .add_sub_machine(1, "Starting payment", KD_dev_xpi_flow_payment_start())
          .add_sub_machine(2, "Continuing payment", KD_dev_xpi_flow_emv_continue(), pre_continue)
          .build();
  return def;
}
