// The IP server: terminals that dial in to us (over TCP or TLS) instead of waiting to be dialled.
//
// The server runs its own event loop on its own thread. Every accepted connection gets a client
// record and an IP-server device (a KD_dev_t with ipserver_device set) that identifies the
// terminal by its serial number through the driver's open_ipclient flow ("serialnum") and keeps
// it alive with the driver's heartbeat every 30 s. An IPCLIENT device (connection type
// KD_CONN_IPCLIENT, connection text = the serial number) borrows the connection while it is
// open and gives it back on close; the core's IPCLIENT connection type calls the functions below.
//
// Threads: one mutex guards the registry. An io is attached and detached only on the thread of
// its loop: a connection the server's loop still watches is moved off it by a task on that loop,
// and the borrower waits for it on a trigger of its own loop. Nothing waits for the other thread
// while holding the mutex.
//
// KD_init starts the server (no listeners); KD_deinit ends it (connections get 5000 ms to go
// down). Every function here is harmless without a running server: a connection handed in is
// then simply destroyed.
//
// Anyone who reaches a listener can dial in, so what a connection costs before it is identified
// is bounded: a few KiB of received data (ACKs only count), a deadline for the TLS handshake and
// one for identification, a cap on the connections waiting to be identified shared out by peer
// address once it is reached (kd_ipserver_waiting.h: the address holding the most is refused
// before its TLS handshake, another takes one of its places), and descriptors kept free for
// the rest of the process (a dial-in is refused while too few remain). A terminal that dials in
// again replaces its earlier connection, which is closed (at once, or when its borrower gives it
// back); a replaced connection that was still alive is reported at WARN, since it may be someone
// else taking the terminal's place.
//
// Whoever floods the listeners must not bury that line: every warning or error of a kind a peer
// can repeat is written once a minute at most, and the next one written tells how many were held
// back; a live terminal's replacement is always written, once a minute at most per serial number.
//
// The server's inside is split by concern over several files: kd_ipserver_state.h lists them.
#pragma once

#include "base/event_loop.h"
#include "base/io.h"
#include "libnorvik/core/kd_types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// ---- Bounds ----

// Received data a connection may make the server hold while no IPCLIENT device has it: before
// it is identified, and afterwards. A connection that sends more is closed.
inline constexpr std::size_t KD_IPSERVER_PENDING_HOLD = 4096;
inline constexpr std::size_t KD_IPSERVER_IDLE_HOLD = 65536;
// Connections of one device type waiting to be identified. Beyond, a new one is refused when its
// address holds the most of them already, else it closes one of the address holding the most.
inline constexpr std::size_t KD_IPSERVER_MAX_PENDING = 64;
// Once every waiting place is taken, an address one of whose places was taken to make room is
// refused for this long; at most this many addresses are remembered so.
inline constexpr std::uint64_t KD_IPSERVER_COOLDOWN_MS = 10000;
inline constexpr std::size_t KD_IPSERVER_COOLDOWN_ADDRESSES = 4096;
// A dial-in is refused while fewer descriptors than this remain below RLIMIT_NOFILE, so that
// the POS port, the payment server and the terminals in use still get theirs.
inline constexpr std::size_t KD_IPSERVER_FD_RESERVE = 64;
// A TLS handshake must end within KD_IPSERVER_HANDSHAKE_MS of the accept; identification within
// KD_IPSERVER_IDENTIFY_MS of the handshake (plain TCP: of the accept).
inline constexpr std::uint64_t KD_IPSERVER_HANDSHAKE_MS = 10000;
inline constexpr std::uint64_t KD_IPSERVER_IDENTIFY_MS = 20000;
// A connection counts as alive while it is lent, and for this long after it was identified,
// answered a heartbeat or was given back by its borrower (two heartbeat periods).
inline constexpr std::uint64_t KD_IPSERVER_ALIVE_MS = 60000;

// ---- Life ----

void KD_ipserver_init();
void KD_ipserver_deinit();

// Lines about connections that concern whoever runs the server (KD_LOG_ERROR: a dial-in that
// no driver can identify; KD_LOG_WARN: a terminal replaced while alive, a connection cut off or
// refused; KD_LOG_INFO: the rest), with the peers' addresses and never a byte they sent; the
// warnings and errors throttled as said above. The
// hook is called on the server's thread with the server's lock held: it must not call into the
// server. Without one, warnings and errors go to stderr.
using KD_ipserver_log_fn = void (*)(std::uint32_t level, const char* line);
void KD_ipserver_set_log(KD_ipserver_log_fn fn);

// ---- Listeners ----

// A plain TCP listener for dial-in terminals of `type` on `port` (0: a free one). Network type 1
// listens on every IPv6 and IPv4 address, 4 on IPv4 only, 6 on IPv6 only. 1 listening, 0 failed
// with the reason in `error` (nullptr discards it).
int KD_ipserver_start(KD_dev_type_t type, std::uint16_t port, int net_type, std::string* error);
// The same with TLS from PEM key and certificate files, on the POS port's policy (TLS 1.2 or
// newer, ECDHE with AES-GCM or ChaCha20 only: base::TlsContext::server). With a CA folder only
// terminals presenting a certificate from it are taken; an empty one asks for none.
int KD_ipserver_tls_start(KD_dev_type_t type, std::uint16_t port, int net_type, std::string_view key_file,
                          std::string_view cert_file, std::string_view ca_dir, std::string* error);

// ---- Lending ----

// Lends the connection of the terminal `serial` of `type`: 1 SUCCESS with `out` set; 7 NOTFOUND
// when no such terminal is connected or its connection is lent already; 8 OPRUNNING when it is
// busy (a heartbeat, or the move off the server's loop): `trigger` is then signalled once it may
// be asked again (or the terminal went away). The caller attaches `out` to its own loop.
KD_result_t KD_ipserver_get_io_wait(KD_dev_type_t type, std::string_view serial, base::Trigger* trigger,
                                    std::unique_ptr<base::Io>& out);
// Forgets a trigger of KD_ipserver_get_io_wait (its device is closing or going away).
void KD_ipserver_forget_trigger(base::Trigger* trigger);
// The connection, or nullptr when it cannot be lent now. Waits (without the lock) for the move
// off the server's loop when that is needed.
std::unique_ptr<base::Io> KD_ipserver_get_io(KD_dev_type_t type, std::string_view serial);
// Gives a lent connection back (detached from the borrower's loop). A connection superseded by a
// newer dial-in of the same terminal is closed, with its client.
void KD_ipserver_set_io(KD_dev_type_t type, std::string_view serial, std::unique_ptr<base::Io> io);
// A lent connection failed: it is destroyed, with its client.
void KD_ipserver_io_destroy(KD_dev_type_t type, std::unique_ptr<base::Io> io);

// ---- Inspection and tests ----

struct KD_ipserver_counts_t {
  std::size_t clients = 0;           // connection-table entries of every type
  std::size_t serials = 0;           // clients-by-serial entries
  std::size_t conns_by_serial = 0;   // connections-by-serial entries
  std::size_t triggers = 0;          // waiting IPCLIENT devices
  std::size_t lent = 0;              // clients whose connection is lent
  std::size_t busy = 0;              // clients being identified or in a heartbeat
  std::size_t pending = 0;           // clients not identified yet
};
KD_ipserver_counts_t KD_ipserver_counts();
// The ports the listeners of `type` are bound to.
std::vector<std::uint16_t> KD_ipserver_ports(KD_dev_type_t type);
// Tests only: the heartbeat period (the next period starts now; 0 stops it), and a heartbeat
// round run at once on the server's loop.
void KD_ipserver_set_heartbeat_ms(std::uint64_t ms);
void KD_ipserver_heartbeat_now();
// The server's loop (nullptr when it is not running); for tests that wait on it.
base::EventLoop* KD_ipserver_loop();
// Bytes of received and unsent data the server holds for the connections it has (not those
// lent): read on the server's thread. Not with the server's lock held.
std::size_t KD_ipserver_held_bytes();
// Tests only: the next KD_ipserver_init runs the server's loop on a manual clock (or the real
// one again), which KD_ipserver_advance moves on the server's thread.
void KD_ipserver_use_manual_clock(bool manual);
void KD_ipserver_advance(std::uint64_t ms);
