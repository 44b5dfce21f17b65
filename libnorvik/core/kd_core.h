// Inside of the device library core, shared by its life cycle, engine, reboot and dispatch
// files. Not for drivers.
//
// Safety of a device against its own callbacks: every entry from the loop (io event, timer,
// task) holds a KD_dev_entry for its whole run. A device destroyed while an entry is on the
// stack (from one of its callbacks) is torn down at once (tasks cancelled, timers stopped, io
// gone) and marked dead; its memory goes when the outermost entry returns. Flows ended while an
// entry is on the stack wait in `retired` for the same moment, since a state may still be
// running inside them.
#pragma once

#include "base/resolver.h"
#include "libnorvik/core/kd_dev.h"

#include <memory>
#include <vector>

struct KD_dev_t::Core {
  explicit Core(base::EventLoop& loop) : tasks(loop) {}

  base::TaskOwner tasks;  // every task the device queued; cancelled with it
  int busy = 0;           // loop entries on the stack
  bool dead = false;      // destroyed: free when busy drops to 0, run nothing more
  std::unique_ptr<KD_dev_t> self;  // owns the device while KD_destroy closes it or waits to free it
  std::vector<std::unique_ptr<KD_flow_t>> retired;
  std::uint64_t flow_serial = 0;  // counts installed flows, so a queued reset hits its own flow
  std::uint64_t done_serial = 0;  // counts completions, so a queued one that was overtaken is dropped
  std::uint64_t timeout_period_ms = 0;
  std::uint64_t delay_period_ms = 0;
  // An IPCLIENT device: signalled from the IP server's thread when the connection it waits for
  // may be asked for again; listed with the IP server only while `ipclient_waiting`.
  std::unique_ptr<base::Trigger> ipclient_trigger;
  bool ipclient_waiting = false;
};

class KD_dev_entry {
public:
  explicit KD_dev_entry(KD_dev_t* dev) : dev_(dev) { ++dev_->core->busy; }
  ~KD_dev_entry();
  KD_dev_entry(const KD_dev_entry&) = delete;
  KD_dev_entry& operator=(const KD_dev_entry&) = delete;

private:
  KD_dev_t* dev_;
};

namespace kd {

// The resolver of IP and Bluetooth connections; nullptr before KD_init.
base::Resolver* resolver();

inline bool dead(const KD_dev_t* dev) { return dev->core->dead; }

// Queues fn(dev) on the device's loop, owned by the device.
void queue(KD_dev_t* dev, void (*fn)(KD_dev_t* dev));
// Queues the completion of what runs now. Dropped when another completion comes first (the
// io went away meanwhile, say): that one has already ended what this one was for.
void queue_done(KD_dev_t* dev);

// Ends the flow: destroyed now, or retired when an entry is on the stack.
void retire_flow(KD_dev_t* dev);

// Handlers of the io and of the engine's timers.
void on_io_event(KD_dev_t* dev, base::IoEvent event);
void on_timeout(KD_dev_t* dev);
void on_delay_timer(KD_dev_t* dev);

// Destroys the io and forgets it. An IPCLIENT device's borrowed connection is destroyed through
// the IP server; an IP-server device only stops watching its own (the IP server decides its fate).
void drop_io(KD_dev_t* dev);
// An IPCLIENT device's close: the borrowed connection goes back to the IP server. Other devices:
// drop_io.
void give_back_io(KD_dev_t* dev);
// An IPCLIENT device that waits for its connection stops waiting (close, destroy, completion).
void forget_ipclient_wait(KD_dev_t* dev);

// Callback stack.
void push(KD_dev_t* dev, KD_done_cb_t cb, void* arg);
bool top_is(const KD_dev_t* dev, KD_done_cb_t cb);
std::size_t depth(const KD_dev_t* dev);

// Calls the op_done slot.
void op_done(KD_dev_t* dev, int reason);

// Reboot setup: pushes the reboot-disconnect and force-disconnect handlers (kd_reboot.cpp).
void reboot_setup(KD_dev_t* dev);
// The reconnect timer fired.
void on_reconnect_timer(KD_dev_t* dev);

// Stops everything that could call back: tasks, timers, the io (KD_destroy).
void tear_down(KD_dev_t* dev);

}  // namespace kd
