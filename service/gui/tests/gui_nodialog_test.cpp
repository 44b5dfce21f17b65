// The interface without a dialog: before v_gui_init, after v_gui_destroy, and when there is no
// display to make one on. Every call is harmless and answers the neutral value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "service/core/gui.h"

namespace {

int calls = 0;
void count_done(void*) { ++calls; }
void count_cancel(v_gui_cancel_reason_t, void*) { ++calls; }

void expect_no_dialog() {
  EXPECT_EQ(v_gui_entry_type(), v_gui_entrytype_t::NONE);
  EXPECT_FALSE(v_gui_entry_data().has_value());
  EXPECT_EQ(v_gui_features(), 11);
  v_gui_show();
  v_gui_show_status();
  v_gui_set_status("status");
  v_gui_set_can_cancel(false);
  v_gui_set_cancel_cb(count_cancel, nullptr);
  v_gui_show_swipe(count_done, nullptr);
  v_gui_show_keyed(V_GUI_KEYED_CARD, count_done, nullptr, "4111111111111111", "1230", "12345");
  v_gui_show_phone(count_done, nullptr);
  v_gui_display_error("no box without a dialog");
  v_gui_reset();
  v_gui_hide();
  v_gui_process_events();
  v_gui_destroy();
  EXPECT_EQ(v_gui_entry_type(), v_gui_entrytype_t::NONE);
  EXPECT_EQ(calls, 0);
}

char arg0[] = "gui_nodialog_test";
char* argv[] = {arg0, nullptr};
int argc = 1;

TEST(GuiNoDialog, BeforeInitAndAfterDestroy) {
  expect_no_dialog();

  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::string error;
  ASSERT_TRUE(v_gui_init(argc, argv, V_GUI_MODE_NORMAL, error)) << error;
  EXPECT_EQ(v_gui_features(), 11);
  ASSERT_TRUE(v_gui_entry_data().has_value());
  EXPECT_TRUE(v_gui_entry_data()->empty());
  v_gui_destroy();

  expect_no_dialog();
}

// Qt would end the process on each of these; the interface refuses to start instead.
TEST(GuiNoDialog, NoDisplayIsAnErrorNotAnAbort) {
  struct Case {
    const char* name;
    const char* display;  // nullptr: unset
  } cases[] = {
      {"nothing set", nullptr},
      // A display number no X server listens on.
      {"X server that does not answer", ":987654"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("WAYLAND_DISPLAY");
    if (c.display) {
      setenv("DISPLAY", c.display, 1);
    } else {
      unsetenv("DISPLAY");
    }
    std::string error;
    EXPECT_FALSE(v_gui_init(argc, argv, V_GUI_MODE_NORMAL, error));
    EXPECT_EQ(error, "could not inialize GUI");
    expect_no_dialog();
  }
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  std::string error;
  EXPECT_FALSE(v_gui_init(argc, argv, V_GUI_MODE_NORMAL, error));
  EXPECT_EQ(error, "could not inialize GUI");
}

}  // namespace
