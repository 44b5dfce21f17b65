// The dialog interface the service calls: flat functions that two back ends implement with the
// same names, the desktop dialog (service/gui, program Vantrel) and the headless stubs
// (service/gui_none, program VantrelHeadless). A program links exactly one of them.
//
// The service calls these from its event-loop thread; the dialog lives on the main thread.
// Queued calls only post to the dialog and return at once, in call order; direct calls
// (v_gui_display_error, v_gui_reset, v_gui_entry_type, v_gui_entry_data) run on the caller's
// thread. Without a dialog every call does nothing and answers the neutral value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/dict.h"

// Dialog mode bits, from the INI key vantrel/guimode; the two bits combine.
using v_gui_mode_t = unsigned;
inline constexpr v_gui_mode_t V_GUI_MODE_NORMAL = 0;
inline constexpr v_gui_mode_t V_GUI_MODE_TOUCHSCREEN = 0x1;
inline constexpr v_gui_mode_t V_GUI_MODE_FULLSCREEN = 0x2;

// Feature bits of v_gui_features; any non-zero value means a dialog exists.
inline constexpr int V_GUI_FEATURE_SWIPE = 0x1;
inline constexpr int V_GUI_FEATURE_KEYED = 0x2;

// Field mask of v_gui_show_keyed.
inline constexpr int V_GUI_KEYED_CARD = 0x1;  // card number and expiry
inline constexpr int V_GUI_KEYED_ZIP = 0x2;
inline constexpr int V_GUI_KEYED_CVV = 0x4;
inline constexpr int V_GUI_KEYED_GIFTPIN = 0x8;

// What the dialog holds.
enum class v_gui_entrytype_t : int { NONE = 0, SWIPE = 1, KEYED = 2, PHONE = 3 };

// Why the dialog called the cancel callback: the clerk pressed Cancel (or Esc), or the entry
// timed out.
enum class v_gui_cancel_reason_t : int { USER = 0, TIMEOUT = 1 };

// Callbacks run on the dialog's thread; they must only hand work over to the service loop.
// The thunk is the caller's and is passed back untouched; the dialog never owns it.
using v_gui_cb = void (*)(void* thunk);
using v_gui_cancel_cb = void (*)(v_gui_cancel_reason_t reason, void* thunk);

// Creates the application and the dialog (not shown yet). False with "could not inialize GUI"
// in `error` when the dialog could not be made.
bool v_gui_init(int& argc, char** argv, v_gui_mode_t mode, std::string& error);
// Deletes the dialog, then the application.
void v_gui_destroy();
// Lets the application handle its pending events once; the main loop calls it every 10 ms.
void v_gui_process_events();
int v_gui_features();

// Direct: a modal error box; returns when the user has closed it.
void v_gui_display_error(std::string_view msg);

// Queued.
void v_gui_show();
void v_gui_hide();
void v_gui_show_status();
void v_gui_set_status(std::string_view status);
void v_gui_set_can_cancel(bool can);
// A null callback removes the registered one.
void v_gui_set_cancel_cb(v_gui_cancel_cb cancel_cb, void* thunk);
void v_gui_show_swipe(v_gui_cb done_cb, void* thunk);
// `fields` is a V_GUI_KEYED_ mask; the texts are the fields' initial values.
void v_gui_show_keyed(int fields, v_gui_cb done_cb, void* thunk, std::string_view account,
                      std::string_view exp, std::string_view zip);
void v_gui_show_phone(v_gui_cb done_cb, void* thunk);

// Direct: forgets what was entered.
void v_gui_reset();
v_gui_entrytype_t v_gui_entry_type();
// A copy of the completed entry: swipe "trackdata" (or "e_trackdata" and "e_id"); keyed
// "account", "expdate", "zip", "cv", "pin"; phone "input". Empty when the dialog holds
// nothing; none when there is no dialog. The dictionary wipes its card data when freed.
std::optional<base::Dict> v_gui_entry_data();
