// The dialog interface of VantrelHeadless: there is no dialog, so nothing here does any work.
// Initialisation always succeeds, the features are 0 (the flows then never take a dialog path
// and refuse guionly requests), nothing is ever entered, and callbacks are never called.
#include "service/core/gui.h"

bool v_gui_init(int&, char**, v_gui_mode_t, std::string&) { return true; }
void v_gui_destroy() {}
void v_gui_process_events() {}
int v_gui_features() { return 0; }

// There is no desktop to show a start-up failure on: with features 0 the core prints it on
// standard error instead.
void v_gui_display_error(std::string_view) {}

void v_gui_show() {}
void v_gui_hide() {}
void v_gui_show_status() {}
void v_gui_set_status(std::string_view) {}
void v_gui_set_can_cancel(bool) {}
void v_gui_set_cancel_cb(v_gui_cancel_cb, void*) {}
void v_gui_show_swipe(v_gui_cb, void*) {}
void v_gui_show_keyed(int, v_gui_cb, void*, std::string_view, std::string_view, std::string_view) {}
void v_gui_show_phone(v_gui_cb, void*) {}

void v_gui_reset() {}
v_gui_entrytype_t v_gui_entry_type() { return v_gui_entrytype_t::NONE; }
std::optional<base::Dict> v_gui_entry_data() { return std::nullopt; }
