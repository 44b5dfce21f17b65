// Io objects: one connection (TCP, TLS over TCP, serial port, USB HID, Bluetooth RFCOMM)
// that owns its file descriptor (and its TLS state) and reports what happens on it to a
// handler on the event loop it is attached to.
//
// Events (IoEvent):
//   0 connected      the connection is up (on TLS after the handshake); also delivered when
//                    an already connected io is attached to a loop
//   1 connect_error  the connection could not be made (look-up, connect, TLS handshake)
//   2 read           new bytes wait in read_data(); on a listener: connections wait
//   3 disconnected   the peer closed, or a disconnect() we asked for has finished
//   4 error          the established connection failed (reset, TLS error)
//   5 write_ready    bytes that had to wait have all been written
// 6 (fired) is the type of tasks, timers and triggers and never reaches an io handler.
// After 1, 3 or 4 the io is closed and sends nothing more.
//
// Ownership: the caller owns the io (std::unique_ptr); the loop holds only a registration
// that attach() makes and detach() or destruction removes. No callback comes after the io
// is destroyed or detached, and destroying an io from inside its own handler is safe.
// Destroying a connected TCP io drops its pending writes, but what the kernel already took
// still reaches the peer: the socket ends as after a disconnect, without close_notify.
// Destroying an io whose disconnect() is under way does not cut that close short: the loop
// takes the connection over (descriptor, layers, pending bytes) and ends it as disconnect()
// would, without events.
//
// Threads: an attached io is used on its loop's thread. To move it, detach() it on the old
// loop's thread and attach() it on the new one: buffered bytes, pending writes and the TLS
// session go along, and a connected io gets "connected" on the new loop.
#pragma once

#include "base/event_loop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Io;
class IoLayer;
class TlsContext;
struct TlsInfo;

enum class IoEvent : int {
  connected = 0,
  connect_error = 1,
  read = 2,
  disconnected = 3,
  error = 4,
  write_ready = 5,
  fired = 6,
};

// Results of io and layer calls.
enum class IoResult : int {
  ok = 0,
  would_block = 1,  // nothing there now / try later
  error = 3,
  invalid = 14,     // bad arguments or not possible on this kind of io
};

// What a trace hook sees. Kind 3 carries text notes (connects, closes), not data bytes.
enum class TraceKind : int { read = 1, write = 2, note = 3, other = 4 };

enum class IoKind { tcp, serial, hid, bluetooth };

// A graceful close (Io::disconnect) gives up once what it still has to write (the bytes its
// layers hold back and a serial port's output queue included) has not moved for this long;
// what is left is then dropped. Longer than a 1 KB packet takes at 9600 baud (about 1.1 s). A
// peer that keeps taking bytes is not cut off (a loop's finish-with-disconnect bounds that).
inline constexpr std::uint64_t kDisconnectStallMs = 2000;

using IoHandler = std::function<void(Io& io, IoEvent event)>;
using TraceHook = std::function<void(TraceKind kind, std::span<const std::uint8_t> bytes)>;

class Io {
public:
  ~Io();
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;

  // Registers with `loop`; events go to `handler`. Starts connecting when the io is not yet
  // connected. invalid when already attached or the io was closed before it ever connected.
  IoResult attach(EventLoop& loop, IoHandler handler);
  // Removes the registration; everything else stays. Call on the loop's thread.
  void detach();
  // Sends the following events to another handler (same loop).
  void set_handler(IoHandler handler);
  EventLoop* loop() const;
  bool attached() const { return loop() != nullptr; }

  IoKind kind() const;
  bool connected() const;
  bool closed() const;

  // Bytes received and not yet consumed.
  std::span<const std::uint8_t> read_data() const;
  void consume(std::size_t n);

  // Stops taking bytes from the connection: read_data() keeps what it holds, the rest waits
  // in the kernel (whose full buffer then holds the peer back), and no read events come
  // until reading is resumed. Writes go on. Lets a consumer bound what one peer makes it
  // hold. A peer's close is seen once reading resumes.
  void pause_reading(bool paused);
  bool reading_paused() const;

  // Queues the bytes and writes what the connection takes now; the rest goes out as the
  // connection allows (write_ready follows once all has gone). The bytes pass through the
  // user layers first. `taken` (optional) receives the count the top layer accepted.
  IoResult write(std::span<const std::uint8_t> bytes, std::size_t* taken = nullptr);
  IoResult write(std::string_view text, std::size_t* taken = nullptr);
  // Bytes still waiting to go out below the layers.
  std::size_t write_pending() const;
  // Bytes the kernel still holds for the peer of a socket: written, and not yet acknowledged by
  // the peer (SIOCOUTQ; on TLS the records as they go on the wire). 0 for an io that is no
  // socket or is closed. A system call each time: for periodic looks, not for every write.
  std::size_t kernel_unsent() const;
  // Whether the peer has sent a byte: one was read (under TLS, its handshake's too), or one waits
  // in the kernel to be read (a system call, asked only while none was read yet).
  bool peer_sent() const;

  // Graceful close: every byte the io has taken is written first (those its layers hold
  // back too, and a serial port waits until its output queue has gone out), unless nothing
  // moves for kDisconnectStallMs; TLS then sends close_notify and "disconnected" is delivered.
  // A peer that is gone ends the close at once (its end or error event). A TCP socket is then
  // handed to the loop, which reads and drops what the peer still sends until the peer closes
  // too, so that our last bytes are not lost to a reset (see linger.cpp).
  void disconnect();
  // Immediate close, for a connection that waits for nothing (a shutdown): TLS sends
  // close_notify when the socket takes it at once, then the socket closes without lingering;
  // bytes not yet written are dropped. "disconnected" is delivered from the loop.
  void close_now();
  // Cuts the connection off at once, for a peer that is being dropped (one of a flood, one that
  // reads nothing): no close_notify, no lingering close, unsent bytes are dropped and a socket
  // is reset, so that its descriptor is free when this returns. No event follows.
  void close_with_reset();

  // Text of the last error; empty when none.
  const std::string& error() const;
  // Peer of a network connection ("" for serial and HID); IPv6 without brackets.
  const std::string& peer_address() const;
  std::uint16_t peer_port() const;
  bool peer_is_ipv6() const;
  // The peer as "address:port", "[address]:port" for IPv6.
  std::string peer_text() const;

  // Puts a TLS layer on the io: a client context makes the TLS client side (verifying
  // `host` as the context's verify level asks), a server context the server side. Must be
  // called before the io connects (for accepted connections the listener does it).
  IoResult start_tls(std::shared_ptr<TlsContext> context, const std::string& host = {});
  bool tls() const;
  // Protocol, cipher and session reuse of a connected TLS io.
  TlsInfo tls_info() const;

  // User layers, stacked in the order added (the last added is the top, nearest to the
  // handler). A layer whose init() fails is not added (error).
  IoResult add_layer(std::unique_ptr<IoLayer> layer);
  std::vector<IoLayer*> layers(std::string_view name) const;

  void set_trace(TraceHook hook);

  // Serial ports only: changes the speed while open.
  IoResult set_baud(std::uint32_t baud);

  struct Impl;
  explicit Io(std::shared_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace base
