// "Fallback message": tells the cardholder why the card was not taken, then waits 2 s so the
// text can be read. A terminal that cannot show text, or a display that does not start, ends the
// step at once; it never fails a flow and never sets a result.
//
//   1-3 "Displaying fallback message"  message 41 "TAP FAILED" after a contactless read, else 6
//                                      "SWIPE OR USE OTHER CARD" when no AID matched, else 40
//                                      "CHIP READ FAILED" after a chip read, else 39 "BAD READ"
//   4 "Displaying fallback message"    "Delay" (2000 ms)
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_fallbackmessage();
