/*
 * Plays a terminal on the host side of a fake serial line: raw bytes from the host collect in
 * inbuf_, scan_host cuts them into ACK, NAK, junk and frames, and on_frame applies armed faults,
 * ACKs, and answers either from replies set with replace_replies or from the handler whose prefix
 * matches longest. Answers go through reply(), which records them, frames them, keeps a clean copy
 * for a host NAK and applies the reply-side faults. While download mode is active the scanner is
 * bypassed and the bytes go to on_download_bytes. Delayed actions run on timers kept in timers_,
 * and traffic_ records both directions, copied line by line to the transcript file when one is
 * open.
 */
#include "xpi_sim.h"

#include "xpi_sim_handlers.h"

#include <algorithm>
#include <cstdio>

namespace xpisim {

namespace {

// Pairs each fault with its option name; fault_from_name searches it in order.
struct FaultName {
  Fault fault;
  std::string_view name;
};
constexpr FaultName kFaultNames[] = {
    {Fault::withhold_ack, "withhold_ack"}, {Fault::nak, "nak"},       {Fault::bad_lrc, "bad_lrc"},
    {Fault::split, "split"},               {Fault::junk, "junk"},     {Fault::silence, "silence"},
    {Fault::disconnect, "disconnect"},     {Fault::reboot, "reboot"}, {Fault::eot, "eot"},
    {Fault::lose_exit, "lose_exit"},
};

// Where the length of a length-prefixed command starts, and its data.
constexpr std::size_t kLengthAt = 4;
// A length-prefixed frame is STX, a three-byte id, two length bytes at offsets 4 and 5, then the
// data from offset 6.
constexpr std::size_t kDataAt = 6;

bool host_len_prefixed(std::string_view id) {
  return std::find(std::begin(kHostLenPrefixed), std::end(kHostLenPrefixed), id) != std::end(kHostLenPrefixed);
}

// XOR of all the bytes; scan_host applies it to the payload plus ETX, leaving out STX.
char lrc_of(std::string_view bytes) {
  char lrc = 0;
  for (char c : bytes) lrc = static_cast<char>(lrc ^ c);
  return lrc;
}

// The handler of a payload: the longest prefix that matches.
const HandlerRow* find_handler(std::string_view payload) {
  // Scans every group; only a strictly longer prefix replaces the best so far, so a longer id
  // beats a shorter one it starts with, and a tie keeps the first row found.
  const HandlerRow* best = nullptr;
  for (auto group : {unit_handlers(), info_handlers(), card_handlers(), prompt_handlers(), emv_handlers()}) {
    for (const HandlerRow& row : group) {
      if (payload.starts_with(row.prefix) && (best == nullptr || row.prefix.size() > best->prefix.size())) {
        best = &row;
      }
    }
  }
  return best;
}

}  // namespace

std::optional<Fault> fault_from_name(std::string_view name) {
  for (const auto& row : kFaultNames) {
    if (row.name == name) return row.fault;
  }
  // Unknown names give no fault, so the caller can report the option as bad.
  return std::nullopt;
}

HostScan scan_host(std::string_view in) {
  HostScan scan;
  // Empty input returns the default scan, which the tests show as need_more with nothing consumed.
  if (in.empty()) return scan;
  if (in[0] == kAck || in[0] == kNak) {
    scan.kind = in[0] == kAck ? HostScan::ack : HostScan::nak;
    scan.consumed = 1;
    return scan;
  }
  if (in[0] != kStx) {
    scan.kind = HostScan::junk;
    // Junk runs up to the first STX, ACK or NAK; with none of them in the input, npos is clamped
    // to the whole input.
    scan.consumed = std::min(in.find_first_of(std::string_view("\x02\x06\x15", 3)), in.size());
    return scan;
  }
  std::size_t etx = std::string_view::npos;
  // Fewer than four bytes cannot yet show the three-byte id that decides how the frame ends.
  if (in.size() < 4) return scan;
  if (host_len_prefixed(in.substr(1, 3))) {
    if (in.size() < kDataAt) return scan;
    // Length high byte first: bytes 0x01 0x02 give 258.
    const std::size_t length = (std::size_t{static_cast<unsigned char>(in[kLengthAt])} << 8) |
                               static_cast<unsigned char>(in[kLengthAt + 1]);
    // Needs all the data and the byte after it before deciding whether that byte is ETX.
    if (in.size() < kDataAt + length + 1) return scan;
    if (in[kDataAt + length] != kEtx) {
      // The length does not end at ETX: a bad frame, which ends at the next ETX and its LRC.
      etx = in.find(kEtx, kDataAt + length);
      // Waits until the LRC after that ETX has arrived; the LRC of a bad-length frame is not
      // checked.
      if (etx == std::string_view::npos || etx + 1 >= in.size()) return scan;
      return {HostScan::bad_length, etx + 2, in.substr(1, etx - 1)};
    }
    etx = kDataAt + length;
  } else {
    // A fixed command ends at the first ETX after STX.
    etx = in.find(kEtx, 1);
  }
  if (etx == std::string_view::npos || etx + 1 >= in.size()) return scan;
  // Consumed covers STX, payload, ETX and LRC: payload length plus 3.
  scan.consumed = etx + 2;
  scan.payload = in.substr(1, etx - 1);
  // Payload "S01" framed needs in[5] to equal the XOR of 'S', '0', '1' and ETX.
  scan.kind = lrc_of(in.substr(1, etx)) == in[etx + 1] ? HostScan::frame : HostScan::bad_lrc;
  return scan;
}

XpiSim::XpiSim(base::EventLoop& loop) : loop_(loop), terminal_(loop) {
  // All bytes arrive raw through on_bytes; connection and reboot changes arrive through on_change.
  terminal_.set_raw_handler([this](faketerm::FakeTerminal&, std::string_view bytes) { on_bytes(bytes); });
  terminal_.on_change = [this] { on_change(); };
  // The screen starts out showing the idle prompt, as after a reboot.
  state_.screen = {state_.idle_prompt};
}

XpiSim::~XpiSim() {
  // The callbacks capture `this`, so they are cleared before the members go away.
  terminal_.on_change = nullptr;
  terminal_.set_raw_handler(nullptr);
}

// A negative count never runs out, because take() decrements only positive counts; zero disarms.
void XpiSim::set_fault(Fault fault, int count) { faults_[fault] = count; }

// A count of 2 gives true, true, then false; a missing or zero entry gives false at once.
bool XpiSim::take(Fault fault) {
  auto it = faults_.find(fault);
  if (it == faults_.end() || it->second == 0) return false;
  if (it->second > 0) --it->second;
  return true;
}

// Reads the silence count without using it up; on_frame's take() is what counts a silenced frame.
bool XpiSim::silent() const {
  const auto it = faults_.find(Fault::silence);
  return it != faults_.end() && it->second != 0;
}

void XpiSim::replace_replies(std::string match, std::vector<std::string> replies) {
  // Entries are appended, and on_frame uses the first one whose match starts the payload.
  replaced_.emplace_back(std::move(match), std::move(replies));
}

// ---- Connection ----

void XpiSim::on_change() {
  // A new connection, or the end of a reboot, starts from a clean line.
  if (terminal_.connections() != connections_seen_) {
    // Bytes left from an earlier connection must not join the start of the new one.
    connections_seen_ = terminal_.connections();
    inbuf_.clear();
  }
  const bool rebooting = terminal_.rebooting();
  // Bytes that came in just before or during the reboot are dropped when it ends.
  if (was_rebooting_ && !rebooting) inbuf_.clear();
  was_rebooting_ = rebooting;
}

void XpiSim::reboot() {
  // A reboot ends any waiting command without an EOT, leaves download mode and forgets the last
  // frame, so a NAK after it resends nothing.
  pending.reset();
  state_.download.active = false;
  after_junk_ = false;
  last_frame_.reset();
  inbuf_.clear();
  state_.idle = true;
  state_.screen = {state_.idle_prompt};
  terminal_.reboot(state_.reboot_ms);
}

// ---- Receiving ----

void XpiSim::on_bytes(std::string_view bytes) {
  // In download mode only the byte count is kept here; on_download_bytes reads inbuf_ itself.
  inbuf_ += bytes;
  if (state_.download.active) {
    download_bytes_ += bytes.size();
    on_download_bytes();
    return;
  }
  std::size_t pos = 0;
  while (pos < inbuf_.size()) {
    // "*01P00" switched the line to download mode: the rest is read its way.
    if (state_.download.active) {
      // The frame just handled switched to download mode, so the consumed bytes go and the rest is
      // read as download data.
      inbuf_.erase(0, pos);
      on_download_bytes();
      return;
    }
    const HostScan scan = scan_host(std::string_view(inbuf_).substr(pos));
    // An incomplete frame stays in inbuf_ from `pos` until more bytes come.
    if (scan.kind == HostScan::need_more) break;
    // A copy, because scan.payload points into inbuf_, which a handler may clear.
    const std::string payload(scan.payload);
    pos += scan.consumed;
    switch (scan.kind) {
      case HostScan::ack:
        ++acks_;
        break;
      case HostScan::nak:
        ++naks_;
        // The resent frame always carries a good LRC, whatever fault spoiled the first copy, and
        // goes without a new ACK.
        if (last_frame_) write(*last_frame_);
        break;
      case HostScan::junk:
        junk_bytes_ += scan.consumed;
        break;
      case HostScan::bad_lrc:
      case HostScan::bad_length:
        ++bad_frames_;
        write(std::string(1, kNak));
        break;
      case HostScan::frame:
        on_frame(payload);
        break;
      case HostScan::need_more:
        break;
    }
    // A handler may have rebooted or dropped the connection, which empties the input.
    if (pos > inbuf_.size()) return;
  }
  // Drops the handled bytes and keeps any incomplete tail for the next call.
  inbuf_.erase(0, pos);
}

void XpiSim::on_frame(std::string_view payload) {
  // Recorded before any fault applies, so a silenced or withheld frame still shows in received().
  record('>', payload, false);
  // With silence armed, the short-circuit leaves the withhold_ack count untouched.
  if (take(Fault::silence) || take(Fault::withhold_ack)) return;
  if (take(Fault::disconnect)) {
    terminal_.hang_up();
    return;
  }
  if (take(Fault::reboot)) {
    reboot();
    return;
  }
  if (take(Fault::nak)) {
    write(std::string(1, kNak));
    return;
  }
  // Every fault below this point comes after the ACK.
  write(std::string(1, kAck));
  if (take(Fault::eot)) {
    send_eot();
    return;
  }
  // Set replies take the place of the normal handler.
  for (const auto& [match, replies] : replaced_) {
    if (payload.starts_with(match)) {
      for (const std::string& r : replies) reply(r);
      return;
    }
  }
  const HandlerRow* row = find_handler(payload);
  // A payload with no handler, or an exact command with extra bytes, is ACKed and left unanswered.
  if (row == nullptr || (row->exact && payload.size() != row->prefix.size())) return;
  // The handler gets only the bytes after the matched prefix.
  row->handler(*this, payload.substr(row->prefix.size()));
}

// ---- Sending ----

void XpiSim::write(std::string bytes) {
  // While silence is armed nothing at all goes out, ACKs and resends included.
  if (bytes.empty() || silent()) return;
  terminal_.send_raw(bytes);
}

void XpiSim::reply(std::string_view payload) {
  if (silent()) return;
  record('<', payload, false);
  // bad_lrc spoils only the copy sent now; last_frame_ keeps the good one for a NAK.
  std::string bytes = frame(payload, !take(Fault::bad_lrc));
  last_frame_ = frame(payload, true);
  if (take(Fault::junk)) bytes = junk + bytes;
  // Faults stack: with bad_lrc, junk and split armed together, the junk-prefixed bad frame is what
  // gets split.
  if (take(Fault::split)) {
    // A 9-byte frame goes out as 4 bytes now and 5 after split_delay_ms.
    const std::size_t half = bytes.size() / 2;
    std::string rest = bytes.substr(half);
    bytes.resize(half);
    write(std::move(bytes));
    after(split_delay_ms, [this, rest = std::move(rest)] { write(rest); });
    return;
  }
  write(std::move(bytes));
}

void XpiSim::send_eot() {
  if (silent()) return;
  // Marked as EOT so the transcript shows "EOT" rather than the escaped byte; it does not replace
  // last_frame_.
  record('<', std::string(1, kEot), true);
  write(std::string(1, kEot));
}

void XpiSim::cancel_pending() {
  // Only a waiting command ends with EOT; otherwise a cancel sends nothing.
  if (!pending) return;
  pending.reset();
  send_eot();
}

void XpiSim::remove_card() {
  state_.card.in_reader = false;
  // Only a waiting I02 is answered; any other pending command stays as it is.
  if (pending == "I02") {
    pending.reset();
    reply("I0200");
  }
}

void XpiSim::ask_card_removal() {
  pending = "I02";
  // No value means the card stays in; any value, zero included, arms the timer.
  if (const auto ms = state_.card.remove_after_ms) after(*ms, [this] { remove_card(); });
}

void XpiSim::after(std::uint64_t ms, std::function<void()> fn) {
  // Stopped timers are dropped first so timers_ does not grow with every call.
  std::erase_if(timers_, [](const std::unique_ptr<base::Timer>& t) { return !t->running(); });
  auto timer = std::make_unique<base::Timer>(loop_, std::move(fn));
  // timers_ owns the timer and keeps it alive until a later call finds it stopped.
  timer->start(ms);
  timers_.push_back(std::move(timer));
}

// ---- Record ----

void XpiSim::record(char direction, std::string_view payload, bool eot) {
  // Each entry is stamped with the loop's time, so a manual clock gives test-controlled times.
  traffic_.push_back({direction, std::string(payload), eot, loop_.now_ms()});
  if (transcript_.is_open()) {
    transcript_ << transcript_line(traffic_.back()) << '\n';
    // Flushed per line so the file is complete while the simulator still runs.
    transcript_.flush();
  }
}

// Host-to-terminal payloads in order of arrival.
std::vector<std::string> XpiSim::received() const {
  std::vector<std::string> out;
  for (const Traffic& t : traffic_) {
    if (t.direction == '>') out.push_back(t.payload);
  }
  return out;
}

// Terminal-to-host payloads in order, EOT included as its byte.
std::vector<std::string> XpiSim::sent() const {
  std::vector<std::string> out;
  for (const Traffic& t : traffic_) {
    if (t.direction == '<') out.push_back(t.payload);
  }
  return out;
}

void XpiSim::clear_record() {
  traffic_.clear();
  // The counters reset together with the traffic; an open transcript file is kept and goes on
  // growing.
  acks_ = naks_ = bad_frames_ = junk_bytes_ = 0;
}

bool XpiSim::open_transcript(const std::string& path, std::string& error) {
  return faketerm::open_transcript(transcript_, path, error);
}

std::string XpiSim::transcript_line(const Traffic& t) {
  // The direction mark and a space, then "EOT" or the payload with controls escaped.
  std::string line{t.direction, ' '};
  if (t.eot) return line + "EOT";
  return line + faketerm::transcript_text(t.payload);
}

}  // namespace xpisim
