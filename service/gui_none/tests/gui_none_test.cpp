/*
 * Checks that the headless dialog interface does nothing. Init succeeds and leaves argc, argv and
 * the error text as they were, the features stay 0, nothing is ever entered, and no callback runs
 * however the functions are called.
 */
#include "service/core/gui.h"

#include <gtest/gtest.h>

namespace {

// Both callbacks add to this one counter, so a single final check covers completion and cancel.
int calls = 0;
void done(void*) { ++calls; }
void canceled(v_gui_cancel_reason_t, void*) { ++calls; }

TEST(GuiNone, InitSucceedsWithoutTouchingItsArguments) {
  char prog[] = "VantrelHeadless";
  char opt[] = "--silent-startup";
  char* argv[] = {prog, opt, nullptr};
  int argc = 2;
  std::string error = "untouched";
  // Touchscreen and fullscreen together, to show that no mode makes init fail.
  EXPECT_TRUE(v_gui_init(argc, argv, V_GUI_MODE_TOUCHSCREEN | V_GUI_MODE_FULLSCREEN, error));
  EXPECT_EQ(argc, 2);
  EXPECT_EQ(argv[0], prog);
  EXPECT_EQ(argv[1], opt);
  EXPECT_EQ(error, "untouched");
  v_gui_destroy();
}

TEST(GuiNone, NoFeaturesNoEntryAndCallbacksNeverCalled) {
  calls = 0;
  // Any order, any number of times, before and after init and destroy.
  for (int round = 0; round < 2; ++round) {
    v_gui_process_events();
    v_gui_reset();
    v_gui_show();
    v_gui_show_status();
    v_gui_set_status("Requesting card swipe");
    v_gui_set_can_cancel(false);
    v_gui_set_cancel_cb(canceled, &calls);
    v_gui_show_swipe(done, &calls);
    v_gui_show_keyed(V_GUI_KEYED_CARD | V_GUI_KEYED_CVV, done, &calls, "4111111111111111", "1230", "");
    v_gui_show_phone(done, &calls);
    v_gui_display_error("Vantrel cannot start:\n\nno port");
    v_gui_process_events();
    v_gui_set_cancel_cb(nullptr, nullptr);
    v_gui_hide();
    v_gui_destroy();

    EXPECT_EQ(v_gui_features(), 0);
    EXPECT_EQ(v_gui_entry_type(), v_gui_entrytype_t::NONE);
    EXPECT_FALSE(v_gui_entry_data().has_value());  // none, not an empty dictionary
  }
  // Checked after both rounds, since a callback could also run late, during a later call.
  EXPECT_EQ(calls, 0);
}

}  // namespace
