// The operation engine: how an asynchronous operation starts, runs its flow on the device's
// loop and completes into the caller's callback; the operation timeout, driver delays, cancel,
// and reboot with reconnect.
//
// An operation's life: KD_op_start checks that it may start (and logs it); the driver's slot
// installs a flow (KD_dev_set_flow); KD_op_run pushes the caller's callback and queues the first
// run. The flow then runs after every read, when the delay timer fires, and once more after a
// cancel or timeout resets it. When it ends (any answer but wait) the engine destroys it and
// queues the completion, which calls the callback on top of the stack with the result code and
// the result dictionary. Internal steps (open, reboot, reconnect, close, destroy) push their own
// callbacks on top of the caller's, so they run first.
//
// Every step that must not run inside the caller's call (run, completion, cancel, close) is a
// task on the device's loop. Closing or destroying the device cancels them all.
#pragma once

#include "libnorvik/core/kd_dev.h"

#include <cstdarg>
#include <cstdint>

// ---- Operations ----

// Logs "OP START" with `name` and the detail line, then answers 8 OPRUNNING while an operation
// runs, 9 NOTOPEN without a connected io, 2 FUNCNOTSUPPORTED when `has_slot` is false, and
// otherwise 1 with the result code 1 and a fresh, empty result dictionary. 5 for no device.
KD_result_t KD_op_start(KD_dev_t* dev, bool has_slot, const char* name, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
KD_result_t KD_op_start_ap(KD_dev_t* dev, bool has_slot, const char* name, const char* format, va_list args);
// Logs "OP START RESULT" and answers `result`.
KD_result_t KD_op_start_result(KD_dev_t* dev, KD_result_t result, bool started);

// Pushes the callback, marks the operation running and queues the flow's first run (or the
// completion, when the slot installed no flow).
void KD_op_run(KD_dev_t* dev, KD_done_cb_t cb, void* arg);

// Installs the flow of the operation, replacing one that has ended.
void KD_dev_set_flow(KD_dev_t* dev, KD_flow_def_t def);
// Runs the flow; when it ends it is destroyed and the completion queued.
void KD_run_sm(KD_dev_t* dev);
// Stops the timeout, delay and reconnect timers and queues a reset of the flow with status 4
// followed by one more run, so that its clean-ups run.
void KD_cancel_sm(KD_dev_t* dev);

// The result dictionary of the running operation (made when absent).
base::Dict& KD_dev_results(KD_dev_t* dev);
// Sets "error" (the text is taken as it is, never as a format).
void KD_dev_set_error(KD_dev_t* dev, std::string_view text);

// Completes the running operation now / from a task.
void KD_call_done_cb(KD_dev_t* dev);
void KD_enqueue_done_cb(KD_dev_t* dev);

// (KD_cancel, which ends the running operation with 19 "Cancel", is in kd_ops.h.)

// Ends the running operation with `result` and "error" `text`, as the operation timeout does:
// the flow is reset so that its clean-ups run; a flow already in its clean-ups ends at once and
// keeps the failure it had. Nothing when no operation or flow runs.
void KD_op_fail(KD_dev_t* dev, KD_result_t result, std::string_view text);

// ---- Waiting inside a state ----

// The operation timeout: when it fires the result becomes 21 TIMEOUT (unless a failure is set)
// and the flow is cancelled with "error" "timeout" (unless an "error" is set). The engine stops
// it when the operation ends. Restart runs a running timeout again for its last period.
void KD_op_timeout_start(KD_dev_t* dev, std::uint64_t ms);
void KD_op_timeout_restart(KD_dev_t* dev);
void KD_op_timeout_stop(KD_dev_t* dev);

// A wait of `ms` inside a state: 1 while it lasts (the state answers wait), 0 once the time has
// passed or a read came in (the flow is run on both). 0 for no device or 0 ms.
int KD_op_delay(KD_dev_t* dev, std::uint64_t ms);
void KD_op_delay_reset(KD_dev_t* dev);

// Calls the payment's EMV-status callback, when one is set.
void KD_emvstatus_update(KD_dev_t* dev, KD_emvstatus_t status);

// ---- Reboot ----

// Announced reboot, from a driver state that learns the terminal will restart by itself: when
// the operation ends with 1 the device disconnects, reconnects and runs `open` (else the
// open_reboot slot); once that reopen succeeds, `resume` (when given) installs the flow that
// finishes the interrupted operation.
void KD_mark_auto_reboot(KD_dev_t* dev, KD_result_t (*open)(KD_dev_t*), KD_result_t (*resume)(KD_dev_t*));
void KD_unmark_auto_reboot(KD_dev_t* dev);
// (KD_dev_reboot, the requested reboot, is in kd_ops.h.)

// ---- Io ----

// Writes the write buffer to the io (what the io does not take stays for the next write-ready).
void KD_dev_write(KD_dev_t* dev);
