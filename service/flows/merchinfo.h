// Merchant information: the cache of what each payment-server user may do, and the machine that
// asks the payment server for it before a request is verified.
//
// The cache maps a user name (the request's "username", user:subuser; compared without regard
// to case) to one v_merchinfo_t. The "Merchant info" machine runs as a sub-machine of the
// request verification with the transaction record as its data:
//
//   1 "Requesting merchant information"   expiry check (forced for deviceload)
//   2 "Requesting user permissions"       srv_req admin getperms; to 5 when already loaded
//   3 "Sending request to Trevala"        the send machine
//   4 "Processing user permissions"
//   5 "Requesting card parameters"        srv_req admin merchinfo cardparams; to 8 when loaded
//   6 "Sending request to Trevala"        the send machine
//   7 "Processing card parameters"
//   8 "Requesting terminal parameters"    srv_req admin merchinfo termparams; to 11 when loaded
//   9 "Sending request to Trevala"        the send machine
//  10 "Processing terminal parameters"
//  11 "Duplicating merchant information"  the record gets its copy (v_txn_t::merchinfo)
//
// So a user's first request costs three administrative requests and later ones none, until the
// cached record is more than a day old (on the service loop's clock) or a deviceload forces a
// fresh set; with trevala/safd_comm true it is never refreshed. Every failure ends the machine
// failed with TREVALA_ERROR (INTERNAL_ERROR for a record without "username") and the text as
// verbiage; the parts already loaded stay cached and are not asked for again.
//
// Service event-loop thread only (init and deinit run on the main thread while the loop does
// not). Two records of one user may both find a part not loaded and both ask; the later answer
// overwrites the earlier.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/dict.h"
#include "service/core/txn_merchinfo.h"
#include "service/flows/sm_convention.h"

// ---- The cache ----------------------------------------------------------------------------------

// v_merchinfo_init: an empty cache. v_merchinfo_deinit: frees it and every record; harmless
// without init. (Both are called by start-up and shutdown, service/core/seams.h.)
void v_merchinfo_init();
void v_merchinfo_deinit();
// Replaces the cache with an empty one (a configuration change that moves the payment server).
// References from v_get_merchinfo die with it.
void v_merchinfo_clear_cache();

// The cached record of `username`, created empty (created = now) and entered when missing, for
// changing it. The reference stays valid until the cache is cleared or freed; do not keep it
// across a return to the event loop.
v_merchinfo_t& v_get_merchinfo(std::string_view username, std::int64_t now);
// The same record, for reading only.
const v_merchinfo_t& v_read_merchinfo(std::string_view username, std::int64_t now);
// The copy a transaction record holds (v_txn_t::merchinfo): the cached record as it is now, with
// created = now. Records that ask in the same second, with no change to the cached record in
// between, share one copy; nobody changes it.
std::shared_ptr<const v_merchinfo_t> v_share_merchinfo(std::string_view username, std::int64_t now);

// ---- The machine ----------------------------------------------------------------------------------

// "Merchant info", status category 0 in every state (see the table above).
v_sm_def_t v_create_state_machine_merchinfo();

// ---- Helpers ------------------------------------------------------------------------------------

// Expiry of a cached record at `now` (seconds): with trevala/safd_comm true nothing ever
// expires. Otherwise, when `force` is set or the record is more than 86400 s old, it is
// emptied with created = now, so that all three requests are made again. A creation time in
// the future (the wall clock was set back) counts as expired too. True when it was emptied.
bool v_merchinfo_check_expire(v_merchinfo_t& record, bool force, std::int64_t now);
// Whether v_merchinfo_check_expire would empty the record.
bool v_merchinfo_expired(const v_merchinfo_t& record, bool force, std::int64_t now);

// Whether the record's merchant copy holds every transaction permission that its action and its
// device's capabilities need; otherwise false with "Missing <permission> permission" in `err`.
// A record without a copy is checked as an empty one.
//
//   termload     txnrequest, txnstart, deviceload  any merchant flag and an EMV device,
//                                                   or Interac and a MAC device
//   admin        txnrequest, txnstart              always
//   cardtype     txnrequest, txnstart              always
//   emvcomplete  txnrequest, txnstart              any merchant flag and an EMV device
//   interacmac   txnrequest, txnstart              Interac and a MAC device
//   reversal     txnrequest, txnfinish             always
//   void         txnrequest, txnfinish             always
bool v_merchinfo_verifyperms(const v_txn_t& txn, std::string& err);

// The industry code text ("r", "m", "f", "h", "af", "g", "rs") of the record's merchant copy;
// none without a copy or without an industry. Mail order and e-commerce share a bit, which
// reads back as "m".
std::optional<std::string_view> v_merchinfo_to_code(const v_txn_t& txn);
// The industry bit of an "indcode" text (without regard to case); 0 when unknown.
std::uint32_t v_merchinfo_industry_from_code(std::string_view code);

// "sale|void|..." -> {name: "1"}, names without regard to case; empty names are skipped.
base::Dict v_merchinfo_explode_perms(std::string_view text);

// The failure of an administrative request: TREVALA_ERROR "<request> failed: <verbiage>", the
// server's verbiage or "Connection error" when it gave none.
void v_merchinfo_write_error(v_txn_t& txn, std::string_view request);
