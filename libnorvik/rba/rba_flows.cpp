/*
 * Maps each KD_rba_flow_t id to its builder through a constexpr table indexed by the id's numeric
 * value. A compile-time check makes sure the table has exactly one row per id, in the enum's
 * order. Lookups pass through a per-flow override store, so a builder set by a test can take the
 * place of the table's entry until the overrides are reset. An id outside the table yields
 * nullptr.
 */
#include "libnorvik/rba/rba_flows.h"

#include "libnorvik/core/kd_test_override.h"
#include "libnorvik/rba/rba_builders.h"

namespace {

using F = KD_rba_flow_t;

// Carrying the id in each row lets rows_in_flow_order confirm that row i belongs to id i, which is
// what makes direct indexing in KD_rba_flow_builder correct.
struct FlowRow {
  KD_rba_flow_t flow;
  KD_rba_flow_builder_t builder;  // nullptr: not built yet
};

// One row per flow, in the order of KD_rba_flow_t.
constexpr FlowRow kFlows[] = {
    {F::set_lang, KD_dev_rba_flow_set_lang},
    {F::open, KD_dev_rba_flow_open},
    {F::open_ipclient, KD_dev_rba_flow_open_ipclient},
    {F::open_reboot, KD_dev_rba_flow_open_reboot},
    {F::heartbeat, KD_dev_rba_flow_heartbeat},
    {F::close, KD_dev_rba_flow_close},
    {F::reboot, KD_dev_rba_flow_reboot},
    {F::remove_card, KD_dev_rba_flow_remove_card},
    {F::payment_begin, KD_dev_rba_flow_payment_begin},
    {F::payment_start, KD_dev_rba_flow_payment_start},
    {F::emv_start_cancel, KD_dev_rba_flow_emv_start_cancel},
    {F::payment_continue, KD_dev_rba_flow_payment_continue},
    {F::quick_removal, KD_dev_rba_flow_payment_quickremove},
    {F::payment_complete, KD_dev_rba_flow_payment_complete},
    {F::keyed, KD_dev_rba_flow_payment_keyed},
    {F::pin, KD_dev_rba_flow_pin},
    {F::signature, KD_dev_rba_flow_signature},
    {F::input, KD_dev_rba_flow_input},
    {F::cardclass, KD_dev_rba_flow_cardclass},
    {F::select_amount, KD_dev_rba_flow_select_amount},
    {F::confirm, KD_dev_rba_flow_confirm},
    {F::e2e_load, KD_dev_rba_flow_e2e_load},
    {F::display_string, KD_dev_rba_flow_display_string},
    {F::clear_screen, KD_dev_rba_flow_clear_screen},
    {F::upload_file, KD_dev_rba_flow_upload_file},
    {F::print, KD_dev_rba_flow_print},
    {F::set_datetime, KD_dev_rba_flow_set_datetime},
    {F::get_loadid, KD_dev_rba_flow_get_loadid},
    {F::load, KD_dev_rba_flow_load},
};

// count is the enum's last enumerator, so its value equals the number of flows (29 here).
constexpr std::size_t kCount = static_cast<std::size_t>(F::count);

// Fails the build if a row is missing, extra or out of place. For example, swapping the open and
// set_lang rows would put id 1 at index 0.
constexpr bool rows_in_flow_order() {
  if (std::size(kFlows) != kCount) return false;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (static_cast<std::size_t>(kFlows[i].flow) != i) return false;
  }
  return true;
}
static_assert(rows_in_flow_order(), "one row per flow, in the order of KD_rba_flow_t");

// One override slot per flow, indexed the same way as kFlows.
KD_test_override_t<KD_rba_flow_builder_t, kCount> g_test_builders;

}  // namespace

KD_rba_flow_builder_t KD_rba_flow_builder(KD_rba_flow_t flow) {
  const auto i = static_cast<std::size_t>(flow);
  // An id at or past count, including count itself, gets nullptr instead of reading beyond the
  // table.
  if (i >= kCount) return nullptr;
  return g_test_builders.pick(i, kFlows[i].builder);
}

// Passing nullptr makes the flow look unbuilt to devices created afterwards.
void KD_rba_set_flow_for_test(KD_rba_flow_t flow, KD_rba_flow_builder_t builder) {
  g_test_builders.set(static_cast<std::size_t>(flow), builder);
}

void KD_rba_flows_reset_for_test() { g_test_builders.reset(); }
