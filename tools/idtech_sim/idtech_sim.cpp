/*
 * Frames payloads as STX, a little-endian u16 length, the payload, an XOR LRC, a byte sum and ETX,
 * and runs one simulated reader over a byte stream or HID reports. Stream bytes and report
 * fragments are assembled into frames and checked, and only valid payloads reach on_command.
 * on_command matches them against the model's command table by hex prefix, spots resends and
 * applies the queued faults. Replies are framed and written back on the transport the last input
 * came from. Every frame and event is kept in a transcript that can also be written to a file.
 */
#include "idtech_sim.h"

#include "fake_terminal.h"

#include <asio.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace idtechsim {

namespace {

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
// The six framing bytes: STX, two length bytes, LRC, sum and ETX.
constexpr std::size_t kOverhead = 6;
// Each 64-byte report starts with a header byte. Its low 7 bits count the data bytes that follow
// (at most 63), and kMoreBit says another report continues the frame.
constexpr std::size_t kReportData = 63;
constexpr std::size_t kDeviceReport = 64;  // what the reader sends: header and data, no report id
constexpr std::uint8_t kMoreBit = 0x80;
// The longest frame payload a reader takes.
constexpr std::size_t kMaxPayload = 6000;
constexpr std::uint16_t kUnknownCommand = 0x6900;
constexpr std::uint8_t kNotice[] = {0x62, 0x46, 0xA3};

struct FaultName {
  Fault fault;
  std::string_view name;
};
// The names parse_fault accepts as the first colon-separated field.
constexpr FaultName kFaultNames[] = {
    {Fault::nak, "nak"},         {Fault::bad_lrc, "bad_lrc"}, {Fault::bad_sum, "bad_sum"}, {Fault::no_etx, "no_etx"},
    {Fault::silence, "silence"}, {Fault::split, "split"},     {Fault::notice, "notice"},   {Fault::unplug, "unplug"},
};

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

// ---- Names and bytes ----

std::optional<Model> model_from_name(std::string_view name) {
  if (name == "spectrum_pro") return Model::spectrum_pro;
  if (name == "augusta") return Model::augusta;
  return std::nullopt;
}

// Any model other than augusta is named spectrum_pro.
std::string_view model_name(Model model) { return model == Model::augusta ? "augusta" : "spectrum_pro"; }

std::uint16_t product_id(Model model) { return model == Model::augusta ? 0x3820 : 0x4010; }

// For example, payload 06 gives 02 01 00 06 06 06 03. The length is little-endian, the LRC is the
// XOR of the payload bytes and the sum is their total modulo 256.
Bytes frame(std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(payload.size() + kOverhead);
  std::uint8_t lrc = 0;
  std::uint8_t sum = 0;
  for (const std::uint8_t b : payload) {
    lrc ^= b;
    sum = static_cast<std::uint8_t>(sum + b);
  }
  out.push_back(kStx);
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(lrc);
  out.push_back(sum);
  out.push_back(kEtx);
  return out;
}

// Accepts digits in either case. Odd length or any non-hex character gives nullopt.
std::optional<Bytes> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// An ACK is 06 followed by the data, and a NAK is 15 followed by the code high byte first. A raw
// reply is its data as it stands. None gives an empty payload, which on_command treats as no
// reply.
Bytes Reply::payload() const {
  switch (kind) {
    case Kind::ack: {
      Bytes out{kAck};
      out.insert(out.end(), data.begin(), data.end());
      return out;
    }
    case Kind::nak:
      return {kNak, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
    case Kind::raw:
      return data;
    case Kind::none:
      break;
  }
  return {};
}

// The form is name[:code][:count]. nak needs a 4-digit hex code, so "nak:6A01:2" NAKs with 6A01
// twice. A count must be at most 6 decimal digits, and without one the count is FaultSpec's
// default.
std::optional<FaultSpec> parse_fault(std::string_view text) {
  FaultSpec spec;
  // Returns the text up to the next colon and removes it and the colon from text. Without a colon,
  // it takes everything.
  auto cut = [&text]() {
    const auto colon = text.find(':');
    const std::string_view head = text.substr(0, colon);
    text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    return head;
  };
  const std::string_view name = cut();
  const auto row = std::find_if(std::begin(kFaultNames), std::end(kFaultNames),
                                [&](const FaultName& r) { return r.name == name; });
  if (row == std::end(kFaultNames)) return std::nullopt;
  spec.fault = row->fault;
  if (spec.fault == Fault::nak) {
    const auto code = from_hex(cut());
    if (!code || code->size() != 2) return std::nullopt;
    spec.code = static_cast<std::uint16_t>((*code)[0] << 8 | (*code)[1]);
  }
  if (!text.empty()) {
    if (text.find_first_not_of("0123456789") != std::string_view::npos || text.size() > 6) return std::nullopt;
    spec.count = std::stoi(std::string(text));
  }
  return spec;
}

std::string TranscriptEntry::line() const {
  std::string out(1, dir);
  out += ' ';
  // Event lines ('!') carry only the note. Other lines carry the payload in hex, with the note in
  // parentheses.
  if (dir == '!') return out + note;
  out += to_hex(payload);
  if (!note.empty()) out += " (" + note + ")";
  return out;
}

// ---- Report transport ----

// One end of a packet socket carrying HID reports: the fake device's end or an accepted socket.
struct Sim::ReportLink : std::enable_shared_from_this<ReportLink> {
  ReportLink(asio::io_context& ctx, int fd) : sd(ctx) {
    asio::error_code ec;
    sd.assign(fd, ec);
    sd.non_blocking(true, ec);
  }
  ~ReportLink() { close(); }

  void start(std::function<void(std::span<const std::uint8_t>)> on_report, std::function<void()> on_close) {
    report_cb = std::move(on_report);
    close_cb = std::move(on_close);
    wait();
  }

  // Arms one read-readiness callback at a time. The captured shared pointer keeps the link alive
  // until that callback runs.
  void wait() {
    auto self = shared_from_this();
    sd.async_wait(asio::posix::descriptor_base::wait_read, [self](const asio::error_code& ec) {
      if (ec || !self->sd.is_open()) return;
      self->drain();
    });
  }

  // Reads every queued packet without blocking and passes each one to report_cb, stopping if the
  // callback closed the link. A zero-length read (the peer left) or a hard error closes the link
  // and runs close_cb once. close_cb is moved out first because close() clears it.
  void drain() {
    std::uint8_t buf[4096];
    for (;;) {
      const ssize_t n = ::recv(sd.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (report_cb) report_cb({buf, static_cast<std::size_t>(n)});
        if (!sd.is_open()) return;
        continue;
      }
      // Only "would block" or an interruption re-arms the wait.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      auto cb = std::move(close_cb);
      close();
      if (cb) cb();
      return;
    }
    wait();
  }

  // One report goes out per send on the packet socket. A short send counts as failure, and
  // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
  bool send(std::span<const std::uint8_t> report) {
    if (!sd.is_open()) return false;
    return ::send(sd.native_handle(), report.data(), report.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(report.size());
  }

  void close() {
    report_cb = nullptr;
    close_cb = nullptr;
    asio::error_code ec;
    sd.close(ec);
  }

  asio::posix::stream_descriptor sd;
  std::function<void(std::span<const std::uint8_t>)> report_cb;
  std::function<void()> close_cb;
};

// The fake backend that tells the reader when the host opened it.
class Sim::Backend : public base::FakeHidBackend {
public:
  explicit Backend(Sim& sim) : sim_(&sim), alive_(sim.alive_) {}
  Opened open(const base::HidDeviceInfo& device, std::string& error) override {
    Opened opened = base::FakeHidBackend::open(device, error);
    // The weak alive_ copy lets open() skip the notice once the Sim has been destroyed.
    if (opened.fd >= 0 && !alive_.expired()) {
      // The device's end stays the fake device's; the reader reads and writes a copy of it.
      sim_->host_opened(::dup(sim_->device_->device_fd()), sim_->device_);
    }
    return opened;
  }

private:
  Sim* sim_;
  std::weak_ptr<bool> alive_;
};

struct Sim::Acceptor {
  explicit Acceptor(asio::io_context& ctx, int fd) : sd(ctx) {
    asio::error_code ec;
    sd.assign(fd, ec);
  }
  asio::posix::stream_descriptor sd;
};

// ---- Life ----

Sim::Sim(base::EventLoop& loop, Options options)
    : loop_(loop), options_(std::move(options)), alive_(std::make_shared<bool>(true)) {
  // The model picks the command table, and options' faults seed the fault queue.
  commands_ = options_.model == Model::augusta ? augusta_commands() : spectrum_pro_commands();
  faults_ = options_.faults;
  // If fopen fails, the file stays null and record() just skips writing.
  if (!options_.transcript_path.empty()) transcript_file_ = std::fopen(options_.transcript_path.c_str(), "w");
}

Sim::~Sim() {
  // Dropping alive_ first makes a pending accept callback and the backend see the Sim as gone.
  alive_.reset();
  if (reports_) reports_->close();
  if (acceptor_) {
    asio::error_code ec;
    acceptor_->sd.close(ec);
  }
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (transcript_file_ != nullptr) std::fclose(transcript_file_);
}

void Sim::changed() {
  if (on_change) on_change();
}

void Sim::after(std::uint64_t ms, std::function<void()> fn) {
  // Timers that are no longer running are pruned here, so the list holds pending timers plus any
  // that fired since the last call.
  std::erase_if(timers_, [](const std::unique_ptr<base::Timer>& t) { return !t->running(); });
  auto timer = std::make_unique<base::Timer>(loop_, std::move(fn));
  timer->start(ms);
  timers_.push_back(std::move(timer));
}

// ---- Transports ----

std::shared_ptr<base::HidBackend> Sim::hid_backend() {
  // Built on the first call only. Later calls return the same backend, and the device stays
  // registered on it.
  if (!backend_) {
    backend_ = std::make_shared<Backend>(*this);
    base::HidDeviceInfo info{"/sim/idtech/" + std::string(model_name(options_.model)), kVendorId,
                             product_id(options_.model), options_.serial, "ID TECH",
                             options_.model == Model::augusta ? "Augusta" : "Spectrum Pro"};
    device_ = backend_->add_device(info, false);
  }
  return backend_;
}

std::shared_ptr<base::FakeHidDevice> Sim::hid_device() {
  hid_backend();
  return device_;
}

// A new host connection replaces any earlier one and drops any half-assembled frame. The close
// callback resets reports_ only if it still points at this link, so an old link closing cannot
// drop a newer one. It also unplugs the fake device so the host can open it again.
void Sim::host_opened(int fd, std::shared_ptr<base::FakeHidDevice> device) {
  if (fd < 0) return;
  if (reports_) reports_->close();
  assembling_.clear();
  reports_ = std::make_shared<ReportLink>(loop_.context(), fd);
  via_reports_ = true;
  ReportLink* link = reports_.get();
  reports_->start([this](std::span<const std::uint8_t> r) { on_report(r); },
                  [this, link, device = std::weak_ptr<base::FakeHidDevice>(device)] {
                    if (reports_.get() == link) reports_.reset();
                    // The host closed the fake device: it may be opened again.
                    if (auto d = device.lock()) d->unplug();
                    changed();
                  });
  changed();
}

bool Sim::listen_hid_socket(const std::string& dir, std::string& error) {
  hid_dir_ = dir;
  if (hid_serial_.empty()) hid_serial_ = options_.serial;
  // The socket's name comes from the vendor id, the product id and hid_serial_. hid_serial_
  // defaults to the options' serial and is replaced by reboot_as.
  const std::string path = dir + "/" + base::hid_socket_name(kVendorId, product_id(options_.model), hid_serial_);
  sockaddr_un addr{};
  // sun_path must also hold the terminating NUL, which the zero-initialised addr supplies. Any
  // stale file at the path is unlinked before bind.
  if (path.size() >= sizeof addr.sun_path) {
    error = "socket path too long: " + path;
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    error = "cannot listen on " + path;
    if (fd >= 0) ::close(fd);
    return false;
  }
  socket_path_ = path;
  acceptor_ = std::make_unique<Acceptor>(loop_.context(), fd);
  accept_next();
  return true;
}

// Each accepted connection becomes the report link through host_opened. The wait is re-armed after
// every wake-up, even when accept fails.
void Sim::accept_next() {
  acceptor_->sd.async_wait(asio::posix::descriptor_base::wait_read,
                           [this, alive = std::weak_ptr<bool>(alive_)](const asio::error_code& ec) {
                             if (ec || alive.expired()) return;
                             const int conn = ::accept4(acceptor_->sd.native_handle(), nullptr, nullptr,
                                                        SOCK_NONBLOCK | SOCK_CLOEXEC);
                             if (conn >= 0) host_opened(conn);
                             accept_next();
                           });
}

bool Sim::listen_tcp(std::uint16_t port, std::string& error) {
  // The TCP listener and the pty share one stream, created by whichever is opened first. Its raw
  // bytes go to on_stream.
  if (!stream_) {
    stream_ = std::make_unique<faketerm::FakeTerminal>(loop_);
    stream_->set_raw_handler([this](faketerm::FakeTerminal&, std::string_view bytes) { on_stream(bytes); });
    stream_->on_change = [this] { changed(); };
  }
  return stream_->listen_tcp(port, error);
}

std::uint16_t Sim::tcp_port() const { return stream_ ? stream_->tcp_port() : 0; }

bool Sim::open_pty(const std::string& link, std::string& error) {
  if (!stream_) {
    stream_ = std::make_unique<faketerm::FakeTerminal>(loop_);
    stream_->set_raw_handler([this](faketerm::FakeTerminal&, std::string_view bytes) { on_stream(bytes); });
    stream_->on_change = [this] { changed(); };
  }
  return stream_->open_pty(link, error);
}

std::string Sim::pty_path() const { return stream_ ? stream_->pty_path() : std::string(); }

bool Sim::connected() const { return reports_ != nullptr || (stream_ && stream_->connected()); }

void Sim::unplug() {
  if (device_) device_->unplug();
  if (reports_) {
    reports_->close();
    reports_.reset();
  }
  if (stream_) stream_->hang_up();
  record('!', {}, "unplugged");
  changed();
}

// Reboots under the serial the device currently shows, or the options' serial before a device
// exists.
void Sim::reboot(std::uint64_t refuse_ms) {
  reboot_as(device_ ? device_->info().serial_number : options_.serial, refuse_ms);
}

// The HID device, the HID socket and the stream all go away and come back after refuse_ms. The
// device and socket return under hid_serial, so the host can see a reboot as a different device.
// Any open report link is closed and not restored.
void Sim::reboot_as(const std::string& hid_serial, std::uint64_t refuse_ms) {
  record('!', {}, "reboot");
  if (backend_ && device_) {
    base::HidDeviceInfo info = device_->info();
    info.serial_number = hid_serial;
    device_->unplug();
    backend_->remove_device(info.path);
    after(refuse_ms, [this, info] {
      device_ = backend_->add_device(info, false);
      changed();
    });
  }
  if (reports_) {
    reports_->close();
    reports_.reset();
  }
  if (acceptor_) {
    // The socket goes away and comes back under the name of the device that re-enumerates.
    asio::error_code ec;
    acceptor_->sd.close(ec);
    acceptor_.reset();
    ::unlink(socket_path_.c_str());
    socket_path_.clear();
    hid_serial_ = hid_serial;
    after(refuse_ms, [this] {
      std::string error;
      if (!listen_hid_socket(hid_dir_, error)) record('!', {}, error);
      changed();
    });
  }
  if (stream_) stream_->reboot(refuse_ms);
  changed();
}

// ---- Receiving ----

void Sim::on_stream(std::string_view bytes) {
  via_reports_ = false;
  stream_in_.insert(stream_in_.end(), bytes.begin(), bytes.end());
  std::size_t pos = 0;
  // A length can only be read once STX and both length bytes are present.
  while (stream_in_.size() - pos >= 3) {
    if (stream_in_[pos] != kStx) {
      // Bytes outside a frame: noted once per run, skipped up to the next frame start.
      if (!in_junk_) bad_input("junk before STX");
      in_junk_ = true;
      ++pos;
      continue;
    }
    in_junk_ = false;
    const std::size_t len = stream_in_[pos + 1] | (std::size_t{stream_in_[pos + 2]} << 8);
    if (len > kMaxPayload) {
      bad_input("bad frame: length");
      pos = stream_in_.size();  // no frame start can be trusted in what is buffered
      break;
    }
    // The frame is not complete yet. For example, a 1-byte payload needs 7 buffered bytes from its
    // STX.
    if (stream_in_.size() - pos < len + kOverhead) break;
    on_frame(std::span(stream_in_).subspan(pos, len + kOverhead));
    pos += len + kOverhead;
  }
  stream_in_.erase(stream_in_.begin(), stream_in_.begin() + static_cast<std::ptrdiff_t>(pos));
}

// Rebuilds a frame from reports. Each report's counted data bytes are appended, and the frame is
// handed on at the first report without the more bit.
void Sim::on_report(std::span<const std::uint8_t> report) {
  via_reports_ = true;
  // The host writes the report id (0) first; a report that reaches us without it is 64 bytes:
  // the header, then the data (63 bytes in a report with more to follow) and zeros.
  const bool with_id = report.size() == kDeviceReport + 1 && report[0] == 0;
  const std::span<const std::uint8_t> r = with_id ? report.subspan(1) : report;
  const std::size_t count = r.empty() ? 0 : r[0] & 0x7F;
  const bool more = !r.empty() && (r[0] & kMoreBit) != 0;
  const char* bad = nullptr;
  if (r.size() != kDeviceReport) {
    bad = "bad report: size";
  } else if (count > kReportData || (more && count != kReportData)) {
    bad = "bad report: data count";
  } else if (std::any_of(r.begin() + 1 + static_cast<std::ptrdiff_t>(count), r.end(),
                         [](std::uint8_t b) { return b != 0; })) {
    bad = "bad report: padding";
  }
  // After a bad report, the following reports are dropped through the next one without the more
  // bit, which ends the lost frame. Assembly then starts fresh, and only the first bad report is
  // logged.
  if (bad != nullptr || discarding_) {
    // The frame under way is lost, up to its last report.
    if (bad != nullptr && !discarding_) bad_input(bad);
    assembling_.clear();
    discarding_ = more;
    return;
  }
  assembling_.insert(assembling_.end(), r.begin() + 1, r.begin() + 1 + static_cast<std::ptrdiff_t>(count));
  if (more) return;
  Bytes message = std::move(assembling_);
  assembling_.clear();
  on_frame(message);
}

// Checks STX, the length, the LRC, the sum and ETX in that order. The first failure is counted and
// noted, and only a frame that passes them all reaches on_command.
void Sim::on_frame(std::span<const std::uint8_t> f) {
  const char* bad = nullptr;
  std::size_t len = 0;
  if (f.size() < kOverhead || f[0] != kStx) {
    bad = "STX";
  } else {
    len = f[1] | (std::size_t{f[2]} << 8);
    std::uint8_t lrc = 0;
    std::uint8_t sum = 0;
    if (f.size() != len + kOverhead) {
      bad = "length";
    } else {
      for (const std::uint8_t b : f.subspan(3, len)) {
        lrc ^= b;
        sum = static_cast<std::uint8_t>(sum + b);
      }
      if (f[3 + len] != lrc) {
        bad = "LRC";
      } else if (f[4 + len] != sum) {
        bad = "sum";
      } else if (f[5 + len] != kEtx) {
        bad = "ETX";
      }
    }
  }
  if (bad != nullptr) {
    ++bad_frames_;
    record('!', {}, std::string("bad frame: ") + bad);
    changed();
    return;
  }
  const auto payload = f.subspan(3, len);
  on_command(Bytes(payload.begin(), payload.end()));
  changed();
}

void Sim::bad_input(const std::string& what) {
  ++bad_frames_;
  record('!', {}, what);
  changed();
}

// Returns the host's payloads in order, resends included.
std::vector<Bytes> Sim::received() const {
  std::vector<Bytes> out;
  for (const auto& e : transcript_) {
    if (e.dir == '>') out.push_back(e.payload);
  }
  return out;
}

// The first row whose hex prefix starts the payload wins. add_command puts rows in front, so added
// rows override the model's own. The handler gets the whole payload and the part after the prefix.
void Sim::on_command(const Bytes& payload) {
  const Command* row = nullptr;
  std::size_t prefix_len = 0;
  for (const Command& c : commands_) {
    const auto prefix = from_hex(c.prefix);
    if (prefix && starts_with(payload, *prefix)) {
      row = &c;
      prefix_len = prefix->size();
      break;
    }
  }
  const std::uint64_t now = loop_.now_ms();
  // A payload equal to the last one, within duplicate_window_ms of it, is a resend when a reply is
  // stored, unless its row is repeatable. A resend gets the stored reply again without running the
  // handler or taking a nak fault.
  const bool resend = !(row != nullptr && row->repeatable) && last_reply_ && payload == last_command_ &&
                      now - last_command_ms_ <= duplicate_window_ms;
  record('>', payload, resend ? "resend" : "");
  last_command_ = payload;
  last_command_ms_ = now;
  // An unplug fault drops the link before any reply, after the command has been recorded.
  if (take(Fault::unplug)) {
    unplug();
    return;
  }
  Bytes reply;
  if (resend) {
    reply = *last_reply_;
  } else {
    FaultSpec nak;
    if (take(Fault::nak, &nak)) {
      reply = Reply::nak(nak.code).payload();
    } else if (row != nullptr) {
      reply = row->handler(*this, payload, std::span(payload).subspan(prefix_len)).payload();
    } else {
      reply = Reply::nak(kUnknownCommand).payload();
    }
    // NAKs from faults and unknown commands are stored too, so a resend repeats them.
    last_reply_ = reply;
  }
  if (reply.empty()) return;
  // A silence fault swallows the reply, but it stays stored for a resend.
  if (take(Fault::silence)) {
    record('!', {}, "silent");
    return;
  }
  if (take(Fault::notice)) send_frame(Bytes(std::begin(kNotice), std::end(kNotice)));
  send_frame(reply);
}

// Uses the first fault of this kind with a non-zero count. A positive count is decremented, and
// the fault is removed when it reaches zero. A negative count never runs out. The function returns
// right after erasing, so the erased iterator is never used again.
bool Sim::take(Fault fault, FaultSpec* spec) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->fault != fault || it->count == 0) continue;
    if (spec != nullptr) *spec = *it;
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return true;
  }
  return false;
}

void Sim::set_fault(FaultSpec fault) {
  // Replaces any queued fault of the same kind.
  std::erase_if(faults_, [&](const FaultSpec& f) { return f.fault == fault.fault; });
  faults_.push_back(fault);
}

void Sim::clear_faults() { faults_.clear(); }

void Sim::add_command(Command command) { commands_.insert(commands_.begin(), std::move(command)); }

// ---- Sending ----

void Sim::send_payload(std::span<const std::uint8_t> payload) { send_frame(Bytes(payload.begin(), payload.end())); }

// Corrupting faults flip bits in the LRC (third byte from the end) or the sum, or blank the ETX.
// The transcript records the clean payload, with a note naming the last fault applied.
void Sim::send_frame(const Bytes& payload) {
  Bytes bytes = frame(payload);
  std::string note;
  if (take(Fault::bad_lrc)) {
    bytes[bytes.size() - 3] ^= 0x5A;
    note = "bad LRC";
  }
  if (take(Fault::bad_sum)) {
    bytes[bytes.size() - 2] ^= 0x5A;
    note = "bad sum";
  }
  if (take(Fault::no_etx)) {
    bytes.back() = 0x00;
    note = "no ETX";
  }
  record('<', payload, note);
  write_frame(bytes);
}

void Sim::write_frame(const Bytes& bytes) {
  if (take(Fault::split)) {
    // HID: the first half of the reports now, the rest later; serial: the first half of the bytes.
    std::size_t cut = bytes.size() / 2;
    // For HID, the cut falls on a report boundary. For example, 200 bytes give (3 + 1) / 2 * 63 =
    // 126, so two reports go now. A frame too small for that (10 bytes gives 0) is cut at min(63,
    // size / 2), which is 5.
    if (reports_) cut = (bytes.size() / kReportData + 1) / 2 * kReportData;
    if (cut == 0 || cut >= bytes.size()) cut = std::min<std::size_t>(kReportData, bytes.size() / 2);
    const Bytes rest(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.end());
    // The first part's last report carries the more bit, so the host waits for the rest.
    write_bytes(std::span(bytes).first(cut), true);
    after(split_delay_ms, [this, rest] { write_bytes(rest, false); });
    return;
  }
  write_bytes(bytes, false);
}

void Sim::write_bytes(std::span<const std::uint8_t> bytes, bool more_follows) {
  // Bytes go to the stream when it has a peer and either the last input came from the stream or
  // there is no report link. Otherwise they go out as reports, and with neither they are dropped.
  if (!(via_reports_ && reports_) && stream_ && stream_->connected()) {
    stream_->send_raw(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return;
  }
  if (!reports_) return;
  for (std::size_t pos = 0; pos < bytes.size(); pos += kReportData) {
    const std::size_t n = std::min(kReportData, bytes.size() - pos);
    const bool more = pos + n < bytes.size() || more_follows;
    // Each report is the header (count plus the more bit), up to 63 data bytes and zero padding,
    // with no report id.
    std::uint8_t report[kDeviceReport] = {};
    report[0] = static_cast<std::uint8_t>(n | (more ? kMoreBit : 0));
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, report + 1);
    reports_->send(report);
  }
}

void Sim::record(char dir, std::span<const std::uint8_t> payload, std::string note) {
  // Every entry stays in memory for received(). It is also written to the transcript file and
  // flushed at once.
  transcript_.push_back({dir, Bytes(payload.begin(), payload.end()), std::move(note)});
  if (transcript_file_ != nullptr) {
    std::fprintf(transcript_file_, "%s\n", transcript_.back().line().c_str());
    std::fflush(transcript_file_);
  }
}

}  // namespace idtechsim
