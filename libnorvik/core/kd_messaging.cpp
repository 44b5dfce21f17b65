#include "libnorvik/core/kd_messaging.h"

#include "base/frame.h"
#include "libnorvik/core/kd_core.h"
#include "libnorvik/core/kd_engine.h"

#include <string>

namespace {

using base::ctl::ack;
using base::ctl::can;
using base::ctl::eot;
using base::ctl::nak;
using base::ctl::stx;

KD_messaging_fan_t* fan_of(KD_dev_t* dev) {
  return dev != nullptr && dev->messaging_type == KD_MESSAGING_FAN ? dev->fan.get() : nullptr;
}

const KD_messaging_ops_t* hooks_of(KD_dev_t* dev) {
  return dev != nullptr && dev->messaging_type == KD_MESSAGING_HOOKS ? dev->messaging_hooks.get() : nullptr;
}

bool passthrough(const KD_dev_t* dev) { return dev != nullptr && dev->messaging_type == KD_MESSAGING_PASSTHROUGH; }

// Number of bytes at the front of the read buffer that satisfy `is`.
template <class Pred>
std::size_t leading(const base::Buffer& in, Pred is) {
  std::size_t n = 0;
  while (n < in.size() && is(in[n])) ++n;
  return n;
}

void resend_last(KD_dev_t* dev, KD_messaging_fan_t& fan) {
  if (!fan.last_frame) return;
  dev->write_buf.append(fan.last_frame->bytes());
  fan.can_write = false;
  KD_dev_write(dev);
  fan.resend_timer.start(fan.resend_timeout_ms);
}

// The write side of the layer, emptied: nothing queued, nothing to resend, writing allowed.
void clear_write_side(KD_dev_t* dev, KD_messaging_fan_t& fan) {
  fan.can_write = true;
  fan.write_queue.clear();
  fan.last_frame.reset();
  dev->write_buf.clear();
  fan.resend_count = 0;
  fan.refusals = 0;
  fan.resend_timer.stop();
}

// A NAK of the last frame: sent again, unless the terminal has refused it too often. Then the
// frame and what waits behind it are dropped and the operation fails; its clean-ups write
// frames of their own, each with its own count.
void on_refusal(KD_dev_t* dev, KD_messaging_fan_t& fan) {
  if (!fan.last_frame) return;
  if (++fan.refusals < KD_FAN_MAX_REFUSALS) {
    resend_last(dev, fan);
    return;
  }
  KD_dev_log(dev, KD_LOG_WARN, "Message refused %u times by the device (%zu bytes), giving it up", fan.refusals,
             fan.last_frame->size());
  clear_write_side(dev, fan);
  KD_op_fail(dev, KD_RESULT_DEVICE_ERROR,
             "The device refused the same message " + std::to_string(KD_FAN_MAX_REFUSALS) + " times");
}

std::size_t entry_cost(const KD_messaging_fan_t::Entry& e) { return sizeof(e) + e.bytes.size(); }

// `n` more ACK markers: the run at the back of the queue grows, or a new run starts. The bytes
// the queue holds afterwards grow only by a new run's entry.
std::size_t queue_acks(KD_messaging_fan_t& fan, std::size_t n) {
  if (!fan.read_queue.empty() && fan.read_queue.back().ack) {
    fan.read_queue.back().acks += n;
    return 0;
  }
  fan.read_queue.push_back({true, {}, n});
  return entry_cost(fan.read_queue.back());
}

// The peer made the layer hold more than it may: nothing of it is kept, and the connection goes.
void cut_off(KD_dev_t* dev, KD_messaging_fan_t& fan, std::size_t held) {
  KD_dev_log(dev, KD_LOG_WARN, "Received data over the limit of %zu bytes held (%zu): closing the connection",
             fan.read_limit, held);
  KD_messaging_clear_pending_messages(dev);
  if (dev->io) dev->io->close_now();
  if (fan.on_cut_off) {
    auto notify = fan.on_cut_off;  // the callback may end the device, and the fan with it
    notify(dev);
  }
}

void on_resend_timer(KD_dev_t* dev) {
  KD_messaging_fan_t& fan = *dev->fan;
  fan.resend_timer.stop();
  if (fan.resend_count >= fan.max_resends) return;
  // A resend of the timer's is bounded by its own count: the NAKs that answer it (in mode 2 a
  // terminal may answer our NAK with its own) start a count of their own.
  fan.refusals = 0;
  KD_dev_log(dev, KD_LOG_INFO, "NO RESPONSE: RESEND!");
  if (fan.resend_mode == 2) {
    KD_messaging_fan_write_ack_nak(dev, false);
  } else if (fan.resend_mode == 1) {
    resend_last(dev, fan);
  }
  if (fan.restart_op_timers) {
    KD_op_timeout_restart(dev);
    if (dev->delay_timer.running() && dev->core->delay_period_ms != 0) {
      dev->delay_timer.start(dev->core->delay_period_ms);
    }
  }
  ++fan.resend_count;
  if (fan.resend_count < fan.max_resends) fan.resend_timer.start(fan.resend_timeout_ms);
}

}  // namespace

KD_messaging_fan_t::KD_messaging_fan_t(KD_dev_t& dev)
    : resend_timer(*dev.loop, [d = &dev] {
        KD_dev_entry entry(d);
        on_resend_timer(d);
      }) {}

// ---- Default frame ----

base::Buffer KD_messaging_fan_wrap(KD_dev_t*, std::span<const std::uint8_t> payload) {
  return base::make_frame(payload);
}

int KD_messaging_fan_unwrap(KD_dev_t*, base::Buffer& input, base::Buffer& message, int) {
  const base::FrameScan scan = base::scan_frame(input.bytes());
  switch (scan.kind) {
    case base::FrameEventKind::frame:
      message.append(scan.payload);
      input.consume(scan.consumed);
      return KD_UNWRAP_MESSAGE;
    case base::FrameEventKind::bad_lrc:
      input.consume(scan.consumed);
      return KD_UNWRAP_BAD_LRC;
    case base::FrameEventKind::need_more:
      return KD_UNWRAP_MORE;
    default:
      // A lone control byte (EOT) or a frame that outgrew the reader: dropped.
      input.consume(scan.consumed);
      return KD_UNWRAP_MORE;
  }
}

// ---- By messaging type ----

void KD_messaging_create(KD_dev_t* dev) {
  if (dev != nullptr && dev->messaging_type == KD_MESSAGING_FAN) dev->fan = std::make_unique<KD_messaging_fan_t>(*dev);
}

void KD_messaging_destroy(KD_dev_t* dev) {
  if (dev == nullptr) return;
  if (dev->messaging_hooks && dev->messaging_hooks->destroy != nullptr) {
    dev->messaging_hooks->destroy(dev, dev->messaging_hooks->arg);
  }
  dev->messaging_hooks.reset();
  dev->fan.reset();
}

void KD_messaging_add_message(KD_dev_t* dev, std::span<const std::uint8_t> payload) {
  if (payload.empty()) return;
  if (fan_of(dev) != nullptr) {
    KD_messaging_fan_add_message(dev, payload);
  } else if (passthrough(dev)) {
    dev->write_buf.append(payload);
    KD_dev_write(dev);
  } else if (const auto* h = hooks_of(dev); h != nullptr && h->add != nullptr) {
    h->add(dev, h->arg, payload);
  }
}

void KD_messaging_record_message(KD_dev_t* dev) {
  if (fan_of(dev) != nullptr) {
    KD_messaging_fan_record_message(dev);
  } else if (const auto* h = hooks_of(dev); h != nullptr && h->record != nullptr) {
    h->record(dev, h->arg);
  }
}

std::optional<base::Buffer> KD_messaging_get_message(KD_dev_t* dev) {
  if (fan_of(dev) != nullptr) return KD_messaging_fan_get_message(dev).message;
  if (passthrough(dev)) {
    if (dev->read_buf.empty()) return std::nullopt;
    return dev->read_buf.take(dev->read_buf.size());
  }
  if (const auto* h = hooks_of(dev); h != nullptr && h->get != nullptr) return h->get(dev, h->arg);
  return std::nullopt;
}

bool KD_messaging_has_read_messages(KD_dev_t* dev) {
  if (auto* fan = fan_of(dev)) return !fan->read_queue.empty();
  if (passthrough(dev)) return !dev->read_buf.empty();
  if (const auto* h = hooks_of(dev); h != nullptr && h->has_read != nullptr) return h->has_read(dev, h->arg);
  return false;
}

bool KD_messaging_has_write_messages(KD_dev_t* dev) {
  if (auto* fan = fan_of(dev)) return !fan->write_queue.empty();
  if (passthrough(dev)) return !dev->write_buf.empty();
  if (const auto* h = hooks_of(dev); h != nullptr && h->has_write != nullptr) return h->has_write(dev, h->arg);
  return false;
}

void KD_messaging_set_can_write(KD_dev_t* dev, bool can_write) {
  if (auto* fan = fan_of(dev)) {
    fan->can_write = can_write;
  } else if (const auto* h = hooks_of(dev); h != nullptr && h->set_can_write != nullptr) {
    h->set_can_write(dev, h->arg, can_write);
  }
}

void KD_messaging_clear_pending_messages(KD_dev_t* dev) {
  if (dev == nullptr) return;
  dev->read_buf.clear();
  if (auto* fan = fan_of(dev)) {
    clear_write_side(dev, *fan);
    fan->read_queue.clear();
  } else if (passthrough(dev)) {
    dev->write_buf.clear();
  } else if (const auto* h = hooks_of(dev); h != nullptr && h->clear != nullptr) {
    h->clear(dev, h->arg);
  }
}

void KD_messaging_clear_after_operation(KD_dev_t* dev) {
  KD_messaging_fan_t* fan = fan_of(dev);
  if (fan == nullptr) {
    KD_messaging_clear_pending_messages(dev);
    return;
  }
  clear_write_side(dev, *fan);
  std::erase_if(fan->read_queue, [](const KD_messaging_fan_t::Entry& e) { return e.ack; });
}

std::size_t KD_messaging_fan_held(const KD_dev_t* dev) {
  if (dev == nullptr || !dev->fan || dev->messaging_type != KD_MESSAGING_FAN) return 0;
  std::size_t held = dev->read_buf.size();
  for (const auto& e : dev->fan->read_queue) held += entry_cost(e);
  return held;
}

// ---- Fan ----

void KD_messaging_fan_add_message(KD_dev_t* dev, std::span<const std::uint8_t> payload) {
  KD_messaging_fan_t* fan = fan_of(dev);
  if (fan == nullptr || payload.empty()) return;
  if (fan->wrapper == nullptr) fan->wrapper = KD_messaging_fan_wrap;
  fan->write_queue.push_back(fan->wrapper(dev, payload));
  KD_messaging_fan_write_message(dev, false);
}

void KD_messaging_fan_write_message(KD_dev_t* dev, bool resend) {
  KD_messaging_fan_t* fan = fan_of(dev);
  if (fan == nullptr) return;
  if (resend) {
    resend_last(dev, *fan);
    return;
  }
  if (!fan->can_write || fan->write_queue.empty()) return;
  base::Buffer frame = std::move(fan->write_queue.front());
  fan->write_queue.pop_front();
  dev->write_buf.append(frame.bytes());
  fan->can_write = false;
  // A bare acknowledgement is never repeated by a resend.
  if (frame.empty() || (frame[0] != ack && frame[0] != nak)) {
    fan->last_frame = std::move(frame);
    fan->refusals = 0;
  }
  KD_dev_write(dev);
  fan->resend_timer.start(fan->resend_timeout_ms);
}

void KD_messaging_fan_write_ack_nak(KD_dev_t* dev, bool ack_it) {
  KD_messaging_fan_t* fan = fan_of(dev);
  if (fan == nullptr) return;
  dev->write_buf.push_back(ack_it ? ack : nak);
  KD_dev_write(dev);
  if (!ack_it) fan->resend_timer.start(fan->resend_timeout_ms);
}

void KD_messaging_fan_record_message(KD_dev_t* dev) {
  KD_messaging_fan_t* fan = fan_of(dev);
  if (fan == nullptr || dev->read_buf.empty()) return;
  if (fan->unwrapper == nullptr) fan->unwrapper = KD_messaging_fan_unwrap;
  base::Buffer& in = dev->read_buf;
  const auto is_nak = [fan](std::uint8_t b) { return b == nak || (fan->nak_also_can && b == can); };
  const auto is_ack = [](std::uint8_t b) { return b == ack; };
  // Junk is whatever can neither start a frame nor be an acknowledgement, so that an ACK or NAK
  // that follows stray bytes is still seen.
  const auto is_junk = [&](std::uint8_t b) {
    return b != stx && !(fan->frame_start_eot && b == eot) && !is_ack(b) && !is_nak(b);
  };
  // What the queue holds, kept up to date below while a limit is set.
  std::size_t held = 0;
  if (fan->read_limit != 0) {
    for (const auto& e : fan->read_queue) held += entry_cost(e);
  }
  const auto over = [fan](std::size_t bytes) { return fan->read_limit != 0 && bytes > fan->read_limit; };
  // Our ACKs and NAKs that the peer has not read count too: a peer that never reads would
  // otherwise make us keep one byte for each of its frames.
  const auto unread = [dev] { return dev->io ? dev->io->write_pending() : 0; };
  // After a NAK the resent frame waits for its own ACK: what follows the NAK in the same read
  // is handled, but does not stop that frame's resends.
  bool resent = false;
  while (!in.empty()) {
    if (const std::size_t naks = leading(in, is_nak); naks > 0) {
      in.consume(naks);
      on_refusal(dev, *fan);
      resent = true;
      continue;
    }
    if (!resent) {
      fan->resend_count = 0;
      fan->resend_timer.stop();
    }
    if (const std::size_t acks = leading(in, is_ack); acks > 0) {
      in.consume(acks);
      fan->refusals = 0;
      fan->can_write = true;
      KD_messaging_fan_write_message(dev, false);
      held += queue_acks(*fan, acks);
      if (over(held)) {
        cut_off(dev, *fan, held);
        return;
      }
      continue;
    }
    if (const std::size_t junk = leading(in, is_junk); junk > 0) {
      in.consume(junk);
      KD_dev_log(dev, KD_LOG_WARN, "Unexpected data was dropped (%zu bytes).", junk);
      continue;
    }
    base::Buffer message;
    const std::size_t before = in.size();
    const int code = fan->unwrapper(dev, in, message, 2);
    if (code == KD_UNWRAP_MESSAGE) {
      fan->read_queue.push_back({false, std::move(message)});
      held += entry_cost(fan->read_queue.back());
      if (over(held)) {
        cut_off(dev, *fan, held);
        return;
      }
      KD_messaging_fan_write_ack_nak(dev, true);
    } else if (code == KD_UNWRAP_BAD_LRC) {
      KD_dev_log(dev, KD_LOG_WARN, "Message LRC verification failed.");
      KD_messaging_fan_write_ack_nak(dev, false);
    }
    if (code == KD_UNWRAP_MESSAGE || code == KD_UNWRAP_BAD_LRC) {
      if (const std::size_t all = held + unread(); over(all)) {
        cut_off(dev, *fan, all);
        return;
      }
    }
    // Nothing taken: the frame is not complete yet (or an unwrapper took nothing).
    if (in.size() == before) break;
  }
  // A frame still arriving counts too: one that outgrows the limit is not waited for.
  if (const std::size_t all = held + in.size() + unread(); over(all)) cut_off(dev, *fan, all);
}

KD_fan_read_t KD_messaging_fan_get_message(KD_dev_t* dev) {
  KD_fan_read_t read;
  KD_messaging_fan_t* fan = fan_of(dev);
  if (fan == nullptr) return read;
  while (!fan->read_queue.empty()) {
    KD_messaging_fan_t::Entry& entry = fan->read_queue.front();
    if (entry.ack) {
      if (read.ack) return read;  // a second marker stays for the next call
      read.ack = true;
      if (--entry.acks == 0) fan->read_queue.pop_front();
      continue;
    }
    read.message = std::move(entry.bytes);
    fan->read_queue.pop_front();
    return read;
  }
  return read;
}

bool KD_messaging_fan_get_ack(KD_dev_t* dev) {
  for (;;) {
    const KD_fan_read_t read = KD_messaging_fan_get_message(dev);
    if (!read.message) return read.ack;
    const base::Buffer& message = *read.message;
    if (!message.empty()) KD_dev_log(dev, KD_LOG_INFO, "Received unexpected message (%zu bytes)", message.size());
  }
}
