// "Modify configuration": the POS request that points the payment-server link at another host
// or port, or changes the terminals' idle message, and writes the change to the INI.
//
// Request keys, each in the section/key form, or in the section.key form when that one is
// missing or empty: "trevala/host", "trevala/port", "vantrel/idle_message". An empty value is
// no value: it is refused, never written as a removal of the setting. A request that also
// names another setting (any key holding '/' or '.') is refused whole; keys without either
// (v_action, username, ...) belong to the request and are not settings.
//
// 1 "Attempting configuration modification"  admission: PENDING_TRAN "Modify config operation
//       already pending."; INVALID_USE "Modify config operation only allowed when listening
//       locally" (vantrel/localonly set and not true); INVALID_USE "Modify config operation only
//       allowed when shared secret is set". Then the request's shape, naming keys and never a
//       value: settings it does not take (INVALID_PARAM "Invalid parameter: <keys> (not taken:
//       modifyconfig changes only trevala/host, trevala/port and vantrel/idle_message; nothing
//       was modified)", in the request's order); a request naming none of its settings
//       (MISSING_PARAM "Missing parameter: trevala/host, trevala/port or vantrel/idle_message
//       (nothing was modified)"); a setting given in both spellings with different values
//       (INVALID_PARAM "Invalid parameter: <keys> (given as section/key and as section.key with
//       different values; nothing was modified)"); a setting given empty in every spelling it
//       has (INVALID_PARAM "Invalid parameter: <keys> (empty: modifyconfig does not clear a
//       setting; nothing was modified)"). Each refusal ends the machine at once, with nothing
//       pending. Otherwise the change is pending: from now on the dispatcher parks every new
//       request that has a machine.
// 2 "Checking password"  the password check; a refusal by the payment server ends at 5, while
//       an unreachable or silent server (send reply state 3) goes on to 3, so that the address
//       of a server that cannot be reached can still be changed.
// 3 "Modifying configuration"  waits until this record is the only one running (parked records
//       not counted); then checks the port (1-65535, else INVALID_USE "Trevala port (<value>) is
//       invalid", to 5) and the host (no blanks or control characters, else INVALID_USE "Trevala
//       host (<value>) is invalid", to 5), writes the given keys whole or not at all (a value
//       the file cannot hold: INVALID_PARAM "Invalid parameter: <key> (<why>)"; a file that
//       cannot be written: INI_CANNOT_WRITE "Configuration not modified: <why>"; to 5), and when
//       the host or port changed clears the merchant-information cache and re-points the link
//       (comm_trevala_change_server; an empty host keeps the configured one); SUCCESS
//       "Configuration modified".
// 4 "Modifying configuration"  the change is no longer pending; parked requests resume.
// 5 "Modifying configuration"  the same, and the machine fails.
//
// Parked requests resume after a failed change too (steps 1-5 never leave them parked), and a
// change whose record is canceled while it waits (its connection went) releases them as well.
//
// Service event-loop thread only.
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_modify_config();

// modify_pending: a change has been admitted and has not finished.
bool v_modify_pending();
// signal_modify: queues the runner of the waiting change, when one waits.
void v_modify_config_signal();
// Forgets the pending change and its waiter (a new transaction registry starts without one).
void v_modify_config_reset();
