// A fake desktop dialog for the flow tests: every v_gui_ function of service/core/gui.h, linked
// in place of the headless stubs (library vantrel_gui_fake instead of vantrel_gui_none).
//
// It has no window. It records every call, offers the features a test sets, and plays the
// clerk: a test enters what the open page asks for (the entry callback then runs, as the real
// dialog calls it when the clerk is done) or presses Cancel (the cancel callback runs with the
// reason given).
//
//   gui_fake::reset();
//   gui_fake::set_features(V_GUI_FEATURE_SWIPE | V_GUI_FEATURE_KEYED);
//   ... a flow shows the phone page ...
//   gui_fake::enter(v_gui_entrytype_t::PHONE, base::Dict({{"input", "5551234"}}, true));
//   EXPECT_EQ(gui_fake::calls(), (std::vector<std::string>{"reset", "show", "show_status", "show_phone"}));
//
// Call records are the function name without "v_gui_", with the argument where there is one:
// "set_status(Verifying)", "set_can_cancel(0)", "show_keyed(5)". Entry pages are recorded
// without their texts (they may hold card data).
//
// Callbacks run on the thread that calls enter() or cancel(), as the real dialog's run on its
// own thread; the service's callbacks only post to the service loop. State is process-wide.
#pragma once

#include <string>
#include <vector>

#include "base/dict.h"
#include "service/core/gui.h"

namespace gui_fake {

// Back to the start: no features, nothing entered, no page open, no cancel callback, Cancel
// enabled, no calls recorded.
void reset();

// What v_gui_features answers.
void set_features(int features);

// The calls since the last reset or clear_calls().
std::vector<std::string> calls();
void clear_calls();
// The last status line (v_gui_set_status); empty for none.
std::string status();
// Whether Cancel is enabled (v_gui_set_can_cancel; true after reset).
bool can_cancel();
// Whether a cancel callback is registered.
bool has_cancel_cb();
// The entry page that waits for the clerk: SWIPE, KEYED or PHONE; NONE when no page waits.
v_gui_entrytype_t open_page();

// The clerk completes the open page with `data`: the dialog then holds the entry
// (v_gui_entry_type, v_gui_entry_data) and the page's callback runs. False when no page waits.
bool enter(v_gui_entrytype_t type, base::Dict data);
// The clerk presses Cancel (USER) or the entry times out (TIMEOUT): the registered cancel
// callback runs. False when none is registered.
bool cancel(v_gui_cancel_reason_t reason);

}  // namespace gui_fake
