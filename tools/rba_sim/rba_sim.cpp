#include "rba_sim.h"

#include "rba_sim_handlers.h"

#include <asio.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>

namespace rbasim {

namespace {

// The handler files, each a group of rows.
constexpr std::span<const HandlerRow> (*kHandlerGroups[])() = {
    unit_handlers, config_handlers, variable_handlers, emv_handlers, file_handlers, print_handlers,
    card_handlers,  prompt_handlers, signature_handlers,
};

constexpr std::size_t kReport = 32;
constexpr std::size_t kReportData = 30;
constexpr std::uint8_t kReportId = 0x02;
constexpr std::uint64_t kRedialMs = 1000;

// An id may have handlers in several groups (a reset also ends the card transaction): they run
// in the order of the groups.
using Handlers = std::array<std::vector<Handler>, 100>;

Handlers build_table() {
  Handlers table{};
  for (const auto group : kHandlerGroups) {
    for (const HandlerRow& row : group()) table[static_cast<std::size_t>(row.id)].push_back(row.handler);
  }
  return table;
}

const Handlers& handlers() {
  static const Handlers table = build_table();
  return table;
}

// The terminal's end of a fake USB HID device: one report per packet, both ways
// (report id 2, data length 1-30, data, zero padding to 32 bytes).
class HidLink : public faketerm::FakeTerminal::Link, public std::enable_shared_from_this<HidLink> {
public:
  HidLink(asio::io_context& ctx, std::shared_ptr<base::FakeHidDevice> device, std::vector<std::string>& record)
      : fd_(ctx), device_(std::move(device)), record_(&record) {}
  ~HidLink() override { close(); }

  bool assign() {
    // The device keeps its own fd (it closes it when unplugged); ours is a copy.
    const int fd = ::dup(device_->device_fd());
    asio::error_code ec;
    if (fd >= 0) fd_.assign(fd, ec);
    if (fd < 0 || ec) {
      if (fd >= 0) ::close(fd);
      open = false;
      return false;
    }
    return true;
  }

  void start(std::function<void(std::string_view)> data, std::function<void()> closed) override {
    on_data_ = std::move(data);
    on_close_ = std::move(closed);
    read();
  }

  void write(std::string bytes) override {
    if (!open) return;
    for (std::size_t at = 0; at < bytes.size(); at += kReportData) {
      const std::size_t len = std::min(kReportData, bytes.size() - at);
      std::string report(kReport, '\0');
      report[0] = static_cast<char>(kReportId);
      report[1] = static_cast<char>(len);
      std::memcpy(report.data() + 2, bytes.data() + at, len);
      out_.push_back(std::move(report));
    }
    if (!writing_) pump();
  }

  void close() override {
    if (!open) return;
    open = false;
    on_data_ = nullptr;
    on_close_ = nullptr;
    asio::error_code ec;
    fd_.close(ec);
    device_->unplug();
  }

private:
  void read() {
    auto self = shared_from_this();
    fd_.async_read_some(asio::buffer(buf_), [self](const asio::error_code& ec, std::size_t n) {
      if (!self->open) return;
      if (ec || n == 0) {
        auto cb = std::move(self->on_close_);
        self->close();
        if (cb) cb();
        return;
      }
      self->record_->emplace_back(self->buf_.data(), n);
      const std::size_t len = static_cast<std::uint8_t>(self->buf_[1]);
      // A report the host should never send is ignored: anything but 32 bytes of report id,
      // length 1-30, the data and zero padding.
      const bool padded = n == kReport && std::all_of(self->buf_.begin() + 2 + std::min(len, kReportData),
                                                       self->buf_.begin() + kReport, [](char c) { return c == 0; });
      if (padded && static_cast<std::uint8_t>(self->buf_[0]) == kReportId && len >= 1 && len <= kReportData &&
          self->on_data_) {
        self->on_data_({self->buf_.data() + 2, len});
      }
      if (self->open) self->read();
    });
  }

  void pump() {
    if (!open || out_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto self = shared_from_this();
    asio::async_write(fd_, asio::buffer(out_.front()), [self](const asio::error_code& ec, std::size_t) {
      if (!self->open) return;
      self->out_.pop_front();
      if (ec) {
        self->writing_ = false;
        return;
      }
      self->pump();
    });
  }

  asio::posix::stream_descriptor fd_;
  std::shared_ptr<base::FakeHidDevice> device_;
  std::vector<std::string>* record_;  // the simulator's, which outlives its links
  std::array<char, 256> buf_{};
  std::deque<std::string> out_;
  bool writing_ = false;
  std::function<void(std::string_view)> on_data_;
  std::function<void()> on_close_;
};

}  // namespace

RbaSim::RbaSim(base::EventLoop& loop)
    : loop_(loop), terminal_(loop), state_(make_state(Unit{}, 0)) {
  terminal_.fault_reboot_ms = reboot_ms;
  terminal_.set_handler([this](faketerm::FakeTerminal&, const std::string& payload) { return on_frame(payload); });
  terminal_.on_change = [this] { on_change(); };
  terminal_.on_traffic = [this](char direction, std::string_view payload) {
    if (transcript_.is_open()) transcript_ << transcript_line(direction, payload) << '\n' << std::flush;
  };
}

RbaSim::~RbaSim() {
  alive_.reset();
  terminal_.on_change = nullptr;
  if (hid_device_) hid_device_->set_on_open(nullptr);
  if (hid_backend_) hid_backend_->remove_device(hid_info_.path);
}

bool RbaSim::on_frame(const std::string& payload) {
  if (terminal_.has_rule_for(payload)) return false;  // script rules come first
  // A message is two decimal digits, ".", then its body.
  if (payload.size() < 3 || !std::isdigit(static_cast<unsigned char>(payload[0])) ||
      !std::isdigit(static_cast<unsigned char>(payload[1])) || payload[2] != '.') {
    return true;  // not a message: the ACK was all
  }
  const int id = (payload[0] - '0') * 10 + (payload[1] - '0');
  const Request request{id, std::string_view(payload).substr(3)};
  for (const Handler handler : handlers()[static_cast<std::size_t>(id)]) handler(*this, request);
  return true;
}

void RbaSim::replace_replies(std::string match, std::vector<std::string> replies) {
  terminal_.add_rule({std::move(match), std::move(replies), 0, {}});
}

// ---- Connections that come and go with reboots ----

void RbaSim::on_change() {
  const bool rebooting = terminal_.rebooting();
  const bool rebooted = was_rebooting_ && !rebooting;
  const bool started = !was_rebooting_ && rebooting;
  was_rebooting_ = rebooting;
  if (hid_backend_) {
    // The device leaves the bus while the terminal boots.
    if (started) {
      hid_backend_->remove_device(hid_info_.path);
      hid_device_.reset();
    }
    if (rebooted) plug_hid();
  }
  if (dial_port_ != 0 && !rebooting && !terminal_.linked()) {
    if (rebooted) {
      start_dial();
    } else if (!redial_->running()) {
      redial_->start(kRedialMs);
    }
  }
}

void RbaSim::serve_hid(std::shared_ptr<base::FakeHidBackend> backend, base::HidDeviceInfo info) {
  hid_backend_ = std::move(backend);
  hid_info_ = std::move(info);
  plug_hid();
}

void RbaSim::plug_hid() {
  hid_device_ = hid_backend_->add_device(hid_info_, true);
  std::weak_ptr<base::FakeHidDevice> weak = hid_device_;
  hid_device_->set_on_open([this, weak, alive = std::weak_ptr<bool>(alive_)] {
    loop_.post([this, weak, alive] {
      auto device = weak.lock();
      if (alive.expired() || !device || device->device_fd() < 0) return;
      auto link = std::make_shared<HidLink>(loop_.context(), device, hid_reports_);
      if (link->assign()) terminal_.adopt_link(std::move(link));
    });
  });
}

void RbaSim::dial(std::string host, std::uint16_t port, bool tls, std::string ca_file) {
  dial_host_ = std::move(host);
  dial_port_ = port;
  dial_tls_ = tls;
  dial_ca_ = std::move(ca_file);
  redial_ = std::make_unique<base::Timer>(loop_, [this] { start_dial(); });
  terminal_.on_dial_failed = [this](const std::string& why) {
    if (on_dial_failed) on_dial_failed(why);
  };
  start_dial();
}

void RbaSim::start_dial() {
  if (terminal_.linked() || terminal_.rebooting()) return;
  // A connection that fails to come up closes, and the change starts the redial timer.
  std::string error;
  if (!terminal_.dial(dial_host_, dial_port_, dial_tls_, dial_ca_, error)) {
    if (on_dial_failed) on_dial_failed(error);
    redial_->start(kRedialMs);
  }
}

// ---- Timed actions ----

void RbaSim::later(std::uint64_t ms, std::function<void()> fn) {
  if (ms == 0) {
    fn();
    return;
  }
  // Timers that fired go, except the one whose callback runs now (the callback is inside it).
  std::erase_if(later_, [this](const auto& t) { return !t.second->running() && t.first != firing_; });
  const std::uint64_t id = ++later_count_;
  auto timer = std::make_unique<base::Timer>(loop_, [this, id, fn = std::move(fn)] {
    firing_ = id;
    fn();
    firing_ = 0;
  });
  timer->start(ms);
  later_.emplace_back(id, std::move(timer));
}

void RbaSim::cancel_later() {
  for (auto& [id, timer] : later_) timer->stop();
}

// ---- Transcript ----

bool RbaSim::open_transcript(const std::string& path, std::string& error) {
  return faketerm::open_transcript(transcript_, path, error);
}

std::string RbaSim::transcript_line(char direction, std::string_view payload) {
  return std::string{direction, ' '} + faketerm::transcript_text(payload);
}

}  // namespace rbasim
