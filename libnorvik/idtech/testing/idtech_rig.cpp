/*
 * Runs a simulated reader and a device against it on one manual-clock loop. start() builds the
 * sim, then points HID at the sim's backend or opens its pseudo-terminal for serial, and creates
 * the device. stop() undoes this in reverse order. advance_until() alternates settle(), which
 * polls until the loop stays idle, with 10 ms clock steps. When recording is on, the sim's change
 * hook copies new commands out of its transcript, and log() accumulates the device's buffered log.
 */
#include "libnorvik/idtech/testing/idtech_rig.h"

#include "base/hid.h"

#include <chrono>
#include <thread>

namespace idtechtest {

namespace {

// run_flow() stores the flow here, and install_test_flow() hands it to the device when the
// heartbeat runs. Only one flow is held at a time, and stop() clears it.
KD_flow_def_t g_flow;

KD_result_t install_test_flow(KD_dev_t* dev) {
  KD_dev_set_flow(dev, g_flow);
  return KD_RESULT_SUCCESS;
}

}  // namespace

idtechsim::Card test_card(int scheme) {
  idtechsim::Card card;
  card.track1 = "%B4111111111111111^CARDHOLDER/TEST^30121010000000000000?";
  card.track2 = ";4111111111111111=30121010000000000000?";
  card.scheme = scheme;
  return card;
}

bool ReaderRig::start(idtechsim::Options options, KD_dev_type_t type, KD_conn_t c, std::string address,
                      const KD_load_t* load, Record record_what, std::string& error) {
  KD_init();
  conn = c;
  // Cleared so that a reused rig counts commands and log from zero.
  sent_.clear();
  transcript_seen_ = 0;
  seen_log_.clear();
  sim = std::make_unique<idtechsim::Sim>(loop, std::move(options));
  if (record_what == Record::commands_and_log) sim->on_change = [this] { record(); };
  if (conn == KD_CONN_HID) {
    base::set_hid_backend(sim->hid_backend());
  } else {
    if (!sim->open_pty("", error)) return false;
    address = sim->pty_path();
  }
  dev = KD_create(loop, conn, type, address, load, 0, &error);
  if (dev == nullptr) return false;
  if (record_what == Record::commands_and_log) KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
  return true;
}

void ReaderRig::stop() {
  g_flow.reset();
  dev.reset();
  if (conn == KD_CONN_HID) base::set_hid_backend(nullptr);
  sim.reset();
  KD_deinit();
}

void ReaderRig::settle() {
  // Both ends run on this loop: an exchange is over once the loop has nothing left to do. A
  // pseudo-terminal hands bytes on through the kernel, so it gets a moment between looks.
  const bool pty = conn == KD_CONN_SERIAL;
  // Any poll that did work resets the count. HID stops after two idle polls in a row and serial
  // after four, sleeping 1 ms after each idle one.
  for (int quiet = 0; quiet < (pty ? 4 : 2);) {
    if (loop.poll() > 0) {
      quiet = 0;
    } else {
      ++quiet;
      if (pty) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

bool ReaderRig::advance_until(const std::function<bool()>& pred, std::uint64_t max_ms) {
  constexpr std::uint64_t kStep = 10;
  settle();
  // pred() is checked before each step, so the default 20000 ms allows up to 2000 steps. run_ms()
  // passes a predicate that never holds, so it always runs the full time.
  for (std::uint64_t passed = 0; !pred(); passed += kStep) {
    if (passed >= max_ms) return false;
    loop.advance(kStep);
    settle();
  }
  return true;
}

KD_result_t ReaderRig::run_flow(KD_flow_def_t def, Done& done) {
  g_flow = std::move(def);
  dev->ops.heartbeat = install_test_flow;
  return KD_dev_heartbeat(dev.get(), Done::cb, &done);
}

void ReaderRig::record() {
  const auto& transcript = sim->transcript();
  // transcript_seen_ makes sure each entry is recorded only once. Only '>' entries are kept,
  // stamped with the loop time at which the hook runs.
  for (; transcript_seen_ < transcript.size(); ++transcript_seen_) {
    const auto& entry = transcript[transcript_seen_];
    if (entry.dir == '>') sent_.push_back({idtechsim::to_hex(entry.payload), loop.now_ms()});
  }
}

std::vector<std::string> ReaderRig::commands(std::size_t from) const {
  std::vector<std::string> out;
  for (std::size_t i = from; i < sent_.size(); ++i) out.push_back(sent_[i].hex);
  return out;
}

std::vector<std::uint64_t> ReaderRig::times_of(std::string_view prefix, std::size_t from) const {
  std::vector<std::uint64_t> out;
  for (std::size_t i = from; i < sent_.size(); ++i) {
    if (sent_[i].hex.starts_with(prefix)) out.push_back(sent_[i].at_ms);
  }
  return out;
}

std::string ReaderRig::log() {
  auto text = KD_dev_logging_get_buffer(dev.get()).value_or("");
  // Re-enabling starts the buffer again, so each call adds only new text to seen_log_.
  KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
  seen_log_ += text;
  return seen_log_;
}

bool ReaderRig::logged(const std::string& part) { return log().find(part) != std::string::npos; }

}  // namespace idtechtest
