// Inside of an io object, shared by the io files (io.cpp with io_connect, io_read, io_write,
// io_close and io_queue) and the kinds (tcp, serial, hid, bluetooth). Not part of the public
// interface.
#pragma once

#include "base/io.h"
#include "base/io_layer.h"
#include "base/resolver.h"
#include "base/timer.h"

#include <asio.hpp>

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace base {

class TlsSession;

// Bytes with a read offset; consumed bytes are wiped, since they may be card data.
class ByteQueue {
public:
  ByteQueue() = default;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue() { wipe_all(); }
  std::span<const std::uint8_t> view() const { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  void append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
    commit(bytes.size());
  }
  // Room for n more bytes at the end; commit() keeps what was filled in.
  std::uint8_t* prepare(std::size_t n);
  void commit(std::size_t n) { end_ += n; }
  void consume(std::size_t n);

private:
  void wipe_all();
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// What differs between the kinds of io below the common machinery.
class IoTransport {
public:
  virtual ~IoTransport() = default;
  virtual IoKind kind() const = 0;
  // Kinds that connect after attach (TCP client, Bluetooth): start_connect() runs on the
  // loop thread and ends in Impl::connect_done() or Impl::connect_failed().
  virtual bool needs_connect() const { return false; }
  virtual void start_connect(Io::Impl& impl) { (void)impl; }
  virtual void cancel_connect() {}
  // HID: each read() gives one report, each write() must be one report.
  virtual bool message_mode() const { return false; }
  // HID devices without numbered reports: the report id 0 is put before each report read,
  // so that reports always reach the layers with the report id first.
  virtual bool prefix_report_id() const { return false; }
  // TCP: a graceful close ends in a lingering close (see linger.cpp).
  virtual bool lingers() const { return false; }
  // Serial ports whose driver does not signal readiness: read on a short timer instead.
  virtual bool busy_polling() const { return false; }
  virtual bool is_socket() const { return false; }
  // Last look at the fd before it is closed (serial: flush, restore settings). `sent` is set
  // after a graceful close that wrote everything: what the device still sends is kept.
  virtual void before_close(int fd, bool sent) {
    (void)fd;
    (void)sent;
  }
  // Bytes written to the fd that the device has not sent yet (a serial port's output queue);
  // a graceful close waits for them.
  virtual std::size_t output_queued(int fd) const {
    (void)fd;
    return 0;
  }
  virtual IoResult set_baud(int fd, std::uint32_t baud, std::string& error) {
    (void)fd;
    (void)baud;
    error = "Not a serial port";
    return IoResult::invalid;
  }
};

struct Io::Impl : LoopMember, std::enable_shared_from_this<Io::Impl> {
  enum class Phase { idle, connecting, handshaking, connected, closing, closed };

  Impl(std::unique_ptr<IoTransport> t, int fd);
  ~Impl() override;

  // Public operations (Io forwards to these).
  IoResult attach(EventLoop& loop, IoHandler handler);
  void detach();
  void destroy();
  IoResult write(std::span<const std::uint8_t> bytes, std::size_t* taken);
  void disconnect();
  void close_now();
  void close_with_reset();
  void consume(std::size_t n);
  std::span<const std::uint8_t> read_data() const { return layers.empty() ? in.view() : user_in.view(); }
  IoResult add_layer(std::unique_ptr<IoLayer> layer);

  // For the kinds.
  void set_fd(int new_fd);  // takes ownership; registers with the loop when attached
  void drop_fd();           // closes the fd (connect attempt failed)
  void wait_writable_once(std::function<void()> fn);
  void connect_done();
  void connect_failed(const std::string& text);
  void set_peer(const Endpoint& ep);

  // LoopMember.
  void finish_disconnect() override;
  bool open() const override;
  void loop_gone() override;

  // Machinery.
  bool live(std::uint64_t g) const { return gen.load() == g && loop != nullptr; }
  void post_guarded(std::function<void(Impl&)> fn);
  void activate();
  void begin_session();
  void continue_handshake();
  void arm_read();
  void arm_write();
  void watch_for_reading_only();
  void on_readable();
  void on_writable();
  void read_pass();
  void set_read_paused(bool paused);
  void flush();
  std::size_t write_stream(std::span<const std::uint8_t> bytes);
  std::size_t write_through(std::span<const std::uint8_t> bytes);
  // Graceful close: whether bytes accepted earlier still wait above the fd (held by a layer,
  // or in a serial port's output queue, which is then polled), and the end of the close.
  bool close_waits();
  void start_close_limit();
  void close_progress();  // bytes moved: the stall limit starts again
  void on_close_limit();
  void end_close();
  void unregister_layers();
  // After a failed write(2): true to retry at once (EINTR); otherwise waits for room or
  // reports the error.
  bool retry_after_write_error(int err);
  void fail_later(IoEvent ev, const std::string& text);
  void close_with(IoEvent ev, const std::string& text);
  void stop_watching();     // ends the waits and timers on the fd, which stays open
  void close_fd();
  void end_stream();
  bool deliver(IoEvent ev);
  bool deliver_up(std::size_t from_layer, IoEvent ev);
  bool propagate_read(std::size_t from_layer);
  void trace_bytes(TraceKind kind, std::span<const std::uint8_t> bytes);
  void note(const std::string& text);

  // Bottom of the layer stack.
  IoResult bottom_read(std::span<std::uint8_t> out, std::size_t& n);
  IoResult raw_write(std::span<const std::uint8_t> bytes, std::size_t& n);

  Io* owner = nullptr;
  std::unique_ptr<IoTransport> transport;
  int fd = -1;
  EventLoop* loop = nullptr;
  std::atomic<std::uint64_t> gen{1};
  std::unique_ptr<asio::posix::stream_descriptor> sd;
  std::unique_ptr<asio::steady_timer> poll_timer;
  IoHandler handler;
  TraceHook trace;
  Phase phase = Phase::idle;
  bool ever_connected = false;
  bool received = false;  // a byte was read from the descriptor (without TLS; see TlsSession::received)

  ByteQueue in;       // bytes from the connection (plaintext under TLS)
  ByteQueue user_in;  // bytes read from the top layer, when there are layers
  ByteQueue out;      // bytes waiting to be written (plaintext under TLS)
  // Message mode: whole reports. A list, since an empty deque already holds blocks and every
  // connection has this member.
  std::list<std::vector<std::uint8_t>> out_msgs;
  bool read_waiting = false;
  bool read_paused = false;  // pause_reading(): the connection is not read
  bool write_waiting = false;
  // A wait for writability was started on this descriptor: the loop now watches it for
  // writability too, until it is watched afresh.
  bool write_interest = false;
  bool write_blocked = false;   // a write had to wait: write_ready follows the drain
  bool tls_read_wants_write = false;
  bool tls_write_wants_read = false;

  // Graceful close (disconnect()).
  std::unique_ptr<Timer> close_limit;  // kDisconnectStallMs from the last bytes that moved
  std::unique_ptr<Timer> drain_poll;   // serial: the output queue is looked at again
  std::size_t drain_queued = 0;        // what that queue held at the last look
  bool close_expired = false;          // the limit passed: what is left is dropped
  bool close_sent = false;             // everything was written: the fd may close
  // The owner destroyed the io during its graceful close: the loop holds this (adopt_member)
  // until the close ends; no events go anywhere.
  bool orphaned = false;
  bool layers_unregistered = false;

  std::shared_ptr<TlsContext> tls_ctx;
  std::string tls_host;
  std::unique_ptr<TlsSession> tls;

  struct Link;
  struct LayerSlot {
    std::unique_ptr<IoLayer> layer;
    std::unique_ptr<Link> link;  // the layer's view of what is below it
  };
  std::vector<LayerSlot> layers;

  std::string error;
  std::string peer_address;
  std::uint16_t peer_port = 0;
  bool peer_ipv6 = false;
};

// A layer's view of what is below it: the layer under it, or the connection for layer 0.
struct Io::Impl::Link : IoLayerLink {
  Link(Impl& i, std::size_t idx) : impl(&i), index(idx) {}
  IoResult read(std::span<std::uint8_t> out, std::size_t& n) override;
  IoResult write(std::span<const std::uint8_t> bytes, std::size_t& n) override;
  void raise(IoEvent event) override;
  EventLoop* loop() override { return impl->loop; }

  Impl* impl;
  std::size_t index;
};

// Makes an io around a transport; `fd` may be -1 for kinds that connect later.
std::unique_ptr<Io> make_io(std::unique_ptr<IoTransport> transport, int fd);

// Takes a socket whose FIN is sent: `loop` reads and drops what the peer still sends until
// the peer closes or a limit passes, then closes it (linger.cpp).
void linger_close(EventLoop& loop, int fd);

// "text: strerror(errno)".
std::string errno_text(const std::string& what, int err);

}  // namespace base
