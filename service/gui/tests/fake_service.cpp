/*
 * Each fake callback appends a ServiceCall to one process-wide list under a mutex, so calls from
 * any thread are kept in order and can be read or cleared by tests; the expected-call builders
 * stamp the current thread's id.
 */
#include "fake_service.h"

#include <mutex>

namespace {
std::mutex mutex;
std::vector<ServiceCall> calls;

void record(ServiceCall call) {
  std::lock_guard lock(mutex);
  calls.push_back(call);
}
}  // namespace

void fake_done(void* thunk) { record(done_call(thunk)); }
void fake_cancel(v_gui_cancel_reason_t reason, void* thunk) { record(cancel_call(reason, thunk)); }

std::vector<ServiceCall> service_calls() {
  std::lock_guard lock(mutex);
  return calls;
}

void clear_service_calls() {
  std::lock_guard lock(mutex);
  calls.clear();
}

ServiceCall done_call(void* thunk) {
  return {ServiceCall::DONE, v_gui_cancel_reason_t::USER, thunk, std::this_thread::get_id()};
}

ServiceCall cancel_call(v_gui_cancel_reason_t reason, void* thunk) {
  return {ServiceCall::CANCEL, reason, thunk, std::this_thread::get_id()};
}
