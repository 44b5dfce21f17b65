// "Shutdown": the POS request that stops the service once every other transaction has ended.
//
// 1 "Checking password"  the password check (chkpwd.h); skipped while the INI is broken, since
//                        there is then no payment server to ask
// 2 "Shutting down"      admission: a second shutdown is refused with PENDING_TRAN "Shutdown in
//                        progress"; otherwise the shutdown is pending from now on and the
//                        service's up flag is cleared (v_shutdown), so the main loop ends once no
//                        transaction record is left, and the dispatcher refuses new work. It is
//                        the stop's first request (v_request_stop, startup.h), as a first stop
//                        signal is: the wait for the take-backs has the stop's one time limit
//                        (v_stop_wait_limit), and a stop signal after it gives that wait up
// 3 "Shutting down"      waits until this record is the only one alive (parked records not
//                        counted) and no take-back is awaited (v_takebacks_awaited, startup.h:
//                        late payment answers the link still watches, their reversals and
//                        voids), then answers SUCCESS "Shutdown"
//
// The waiting state is resumed by v_shutdown_signal, which the transaction registry's
// running_dec hook calls whenever a record ends while no configuration change is pending, and
// the late-answer watch whenever a take-back ends.
//
// A stop signal (SIGTERM, SIGINT) stops the service as an admitted shutdown does
// (v_shutdown_stop_signal), without the password check and without a reply.
//
// Service event-loop thread only.
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_shutdown();

// shutdown_pending: a shutdown has been admitted; it stays so for the life of the service.
bool v_shutdown_pending();
// signal_shutdown: queues the runner of the waiting shutdown, when one waits.
void v_shutdown_signal();
// A stop signal has reached the service loop: the shutdown is pending from now on (new work is
// refused, a shutdown request answers "Shutdown in progress"), the up flag is cleared
// (v_shutdown), what the payment server is still awaited for ends at once when the wait was
// given up (v_trevala_stop_waiting), and a waiting shutdown counts again.
void v_shutdown_stop_signal();
// Forgets the pending shutdown and its waiter (a new transaction registry starts without one).
void v_shutdown_state_reset();
