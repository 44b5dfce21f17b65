// The service's side of the dialog, faked: a completion and a cancel callback that record each
// call with its reason, thunk and thread.
#pragma once

#include <thread>
#include <vector>

#include "service/core/gui.h"

struct ServiceCall {
  enum Kind { DONE, CANCEL };
  Kind kind;
  v_gui_cancel_reason_t reason;  // CANCEL only
  void* thunk;
  std::thread::id thread;

  bool operator==(const ServiceCall&) const = default;
};

void fake_done(void* thunk);
void fake_cancel(v_gui_cancel_reason_t reason, void* thunk);

// Calls recorded since the last clear.
std::vector<ServiceCall> service_calls();
void clear_service_calls();

// Expected calls, made on the calling (the dialog's) thread.
ServiceCall done_call(void* thunk);
ServiceCall cancel_call(v_gui_cancel_reason_t reason, void* thunk);
