#include "libnorvik/rba/rba_flows.h"

#include <array>
#include <optional>

namespace {

using F = KD_rba_flow_t;

struct FlowRow {
  KD_rba_flow_t flow;
  KD_rba_flow_builder_t builder;  // nullptr: not built yet
};

// One row per flow, in the order of KD_rba_flow_t.
constexpr FlowRow kFlows[] = {
    {F::set_lang, nullptr},
    {F::open, nullptr},
    {F::open_ipclient, nullptr},
    {F::open_reboot, nullptr},
    {F::heartbeat, nullptr},
    {F::close, nullptr},
    {F::reboot, nullptr},
    {F::remove_card, nullptr},
    {F::payment_begin, nullptr},
    {F::payment_start, nullptr},
    {F::emv_start_cancel, nullptr},
    {F::payment_continue, nullptr},
    {F::quick_removal, nullptr},
    {F::payment_complete, nullptr},
    {F::keyed, nullptr},
    {F::pin, nullptr},
    {F::signature, nullptr},
    {F::input, nullptr},
    {F::cardclass, nullptr},
    {F::select_amount, nullptr},
    {F::confirm, nullptr},
    {F::e2e_load, nullptr},
    {F::display_string, nullptr},
    {F::clear_screen, nullptr},
    {F::upload_file, nullptr},
    {F::print, nullptr},
    {F::set_datetime, nullptr},
    {F::get_loadid, nullptr},
    {F::load, nullptr},
};

constexpr std::size_t kCount = static_cast<std::size_t>(F::count);

constexpr bool rows_in_flow_order() {
  if (std::size(kFlows) != kCount) return false;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (static_cast<std::size_t>(kFlows[i].flow) != i) return false;
  }
  return true;
}
static_assert(rows_in_flow_order(), "one row per flow, in the order of KD_rba_flow_t");

std::array<std::optional<KD_rba_flow_builder_t>, kCount> g_test_builders{};

}  // namespace

KD_rba_flow_builder_t KD_rba_flow_builder(KD_rba_flow_t flow) {
  const auto i = static_cast<std::size_t>(flow);
  if (i >= kCount) return nullptr;
  if (g_test_builders[i]) return *g_test_builders[i];
  return kFlows[i].builder;
}

void KD_rba_set_flow_for_test(KD_rba_flow_t flow, KD_rba_flow_builder_t builder) {
  const auto i = static_cast<std::size_t>(flow);
  if (i < kCount) g_test_builders[i] = builder;
}

void KD_rba_flows_reset_for_test() { g_test_builders.fill(std::nullopt); }
