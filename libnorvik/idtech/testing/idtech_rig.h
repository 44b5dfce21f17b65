// An ID TECH reader simulated in-process (tools/idtech_sim) with a device for it, on a manual
// clock: the part the Augusta and Spectrum Pro tests and benchmarks share. Each driver's fixture
// adds its own reader and driver accessors and how it builds the reader.
//
// Time moves only when the caller moves it: advance_until() steps the clock 10 ms at a time and
// lets every exchange over the connection finish between steps, so the driver's and the reader's
// timers fire in order with each reply in place.
#pragma once

#include "idtech_sim.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_ops.h"
#include "libnorvik/testing/kd_done.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace idtechtest {

using kd_testing::Done;

// A command the reader received, with the loop time it came.
struct Sent {
  std::string hex;
  std::uint64_t at_ms;
};

// A swipe and chip card for the reader.
idtechsim::Card test_card(int scheme = 1);

// Whether the rig keeps the commands the reader receives and the device's log (tests) or
// neither (benchmarks).
enum class Record { commands_and_log, nothing };

class ReaderRig {
public:
  // The library, the reader and a device of `type` for it at `address` (on a serial connection,
  // the reader's pseudo-terminal instead); false with the reason in `error`.
  bool start(idtechsim::Options options, KD_dev_type_t type, KD_conn_t conn, std::string address,
             const KD_load_t* load, Record record, std::string& error);
  // The device, the backend, the reader, then the library.
  void stop();

  // Moves the clock in 10 ms steps until pred() holds; false after `max_ms` of loop time.
  bool advance_until(const std::function<bool()>& pred, std::uint64_t max_ms = 20000);
  void run_ms(std::uint64_t ms) { advance_until([] { return false; }, ms); }
  bool finished(const Done& done, std::uint64_t max_ms = 20000) {
    return advance_until([&] { return done.count > 0; }, max_ms);
  }
  // Lets every exchange in flight finish, without moving the clock.
  void settle();

  // Runs `def` as the device's operation (through the heartbeat slot, which these drivers leave
  // empty): the building blocks that no operation runs alone.
  KD_result_t run_flow(KD_flow_def_t def, Done& done);

  // Commands the reader received, in hex; `from` skips the first ones.
  std::vector<std::string> commands(std::size_t from = 0) const;
  std::size_t mark() const { return sent_.size(); }
  const std::vector<Sent>& sent() const { return sent_; }
  // Times of the commands that begin with `prefix`.
  std::vector<std::uint64_t> times_of(std::string_view prefix, std::size_t from = 0) const;
  std::size_t count_of(std::string_view prefix, std::size_t from = 0) const { return times_of(prefix, from).size(); }
  bool sent_reaches(std::string_view prefix, std::size_t n, std::size_t from = 0, std::uint64_t max_ms = 20000) {
    return advance_until([&] { return count_of(prefix, from) >= n; }, max_ms);
  }
  // The device's log so far (read out of its buffer, which starts again).
  std::string log();
  bool logged(const std::string& part);

  base::EventLoop loop{base::ClockMode::manual};
  std::unique_ptr<idtechsim::Sim> sim;
  std::unique_ptr<KD_dev_t> dev;
  KD_conn_t conn = KD_CONN_HID;

private:
  void record();
  std::vector<Sent> sent_;
  std::size_t transcript_seen_ = 0;
  std::string seen_log_;
};

}  // namespace idtechtest
