// The words the drivers' flows are written in, declared once for all of them.
//
// A state function does one step and answers what the machine does next:
//
//   int st_send_status(KD_dev_t* dev, NextId* next) {
//     send(dev, "11.", kStatusMs);
//     return kNext;  // on to *next when the state wrote one, else to the state inserted after it
//   }
//
// kNext (kNextAlt is the same), kError (the machine ends failed), kWait (back to the loop; the
// state runs again on the next run) or kDone (the machine ends well at once). A clean-up state
// that asks why it runs gets kReasonEnd or kReasonError; machines carry kFlagDefault, or
// kFlagDefaultWithCleanup when their clean-ups also run on a normal end. The engine's rules are in
// base/state_machine.h.
//
// A flow's builder function names its states in order with a Builder, and keeps what it built:
//
//   static const auto def = Builder("status").add_state(1, "Sending status", st_send_status).build();
//
// The names are the engine's own (base::sm; Builder is its builder for a device's flows),
// brought into the global namespace here so that states in a driver's own namespace, an unnamed
// one or a test's read them unqualified. For the drivers and their tests only: the service has
// its own words (V_SM_NEXT, ...).
#pragma once

#include "base/state_machine_def.h"

struct KD_dev_t;

// The builder of every driver flow (KD_flow_def_t, kd_dev.h, is what it builds).
using Builder = base::StateMachineBuilder<KD_dev_t>;

using base::NextId;

using base::sm::kDone;
using base::sm::kError;
using base::sm::kNext;
using base::sm::kNextAlt;
using base::sm::kWait;

using base::sm::kReasonEnd;
using base::sm::kReasonError;

using base::sm::kFlagDefault;
using base::sm::kFlagDefaultWithCleanup;
