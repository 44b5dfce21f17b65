#include "spectrum_pro_rig.h"

#include "base/hid.h"

#include <chrono>
#include <thread>

namespace sptest {

namespace {

KD_flow_def_t g_flow;

KD_result_t install_test_flow(KD_dev_t* dev) {
  KD_dev_set_flow(dev, g_flow);
  return KD_RESULT_SUCCESS;
}

}  // namespace

void Done::cb(KD_result_t result, base::Dict& kvs, void* arg) {
  auto* done = static_cast<Done*>(arg);
  ++done->count;
  done->result = result;
  done->kvs = kvs;
}

void Done::emv_cb(KD_emvstatus_t status, void* arg) { static_cast<Done*>(arg)->emv.push_back(status); }

idtechsim::Card test_card(int scheme) {
  idtechsim::Card card;
  card.track1 = "%B4111111111111111^CARDHOLDER/TEST^30121010000000000000?";
  card.track2 = ";4111111111111111=30121010000000000000?";
  card.scheme = scheme;
  return card;
}

void SpectrumProTest::make(const std::string& pinpad, KD_conn_t c) {
  idtechsim::Options o;
  o.pinpad = pinpad;
  make(o, c);
}

void SpectrumProTest::make(idtechsim::Options options, KD_conn_t c) {
  KD_init();
  conn = c;
  sent_.clear();
  transcript_seen_ = 0;
  seen_log.clear();
  sim = std::make_unique<idtechsim::Sim>(loop, options);
  sim->on_change = [this] { record(); };
  std::string text;
  if (conn == KD_CONN_HID) {
    base::set_hid_backend(sim->hid_backend());
  } else {
    std::string error;
    ASSERT_TRUE(sim->open_pty("", error)) << error;
    text = sim->pty_path();
  }
  std::string error;
  dev = KD_create(loop, conn, KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, text, nullptr, 0, &error);
  ASSERT_NE(dev, nullptr) << error;
  KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
}

void SpectrumProTest::TearDown() {
  g_flow.reset();
  dev.reset();
  if (conn == KD_CONN_HID) base::set_hid_backend(nullptr);
  sim.reset();
  KD_deinit();
}

Done SpectrumProTest::open_device() {
  Done done;
  std::string error;
  EXPECT_EQ(KD_open(dev.get(), Done::cb, &done, &error), KD_RESULT_SUCCESS) << error;
  EXPECT_TRUE(finished(done));
  return done;
}

Done SpectrumProTest::close_device() {
  Done done;
  EXPECT_EQ(KD_close(dev.get(), Done::cb, &done), 1);
  EXPECT_TRUE(finished(done));
  return done;
}

void SpectrumProTest::settle() {
  // Both ends run on this loop: an exchange is over once the loop has nothing left to do. A
  // pseudo-terminal hands bytes on through the kernel, so it gets a moment between looks.
  const bool pty = conn == KD_CONN_SERIAL;
  for (int quiet = 0; quiet < (pty ? 4 : 2);) {
    if (loop.poll() > 0) {
      quiet = 0;
    } else {
      ++quiet;
      if (pty) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

bool SpectrumProTest::advance_until(const std::function<bool()>& pred, std::uint64_t max_ms) {
  constexpr std::uint64_t kStep = 10;
  settle();
  for (std::uint64_t passed = 0; !pred(); passed += kStep) {
    if (passed >= max_ms) return false;
    loop.advance(kStep);
    settle();
  }
  return true;
}

KD_result_t SpectrumProTest::run_flow(KD_flow_def_t def, Done& done) {
  g_flow = std::move(def);
  dev->ops.heartbeat = install_test_flow;
  return KD_dev_heartbeat(dev.get(), Done::cb, &done);
}

void SpectrumProTest::record() {
  const auto& transcript = sim->transcript();
  for (; transcript_seen_ < transcript.size(); ++transcript_seen_) {
    const auto& entry = transcript[transcript_seen_];
    if (entry.dir == '>') sent_.push_back({idtechsim::to_hex(entry.payload), loop.now_ms()});
  }
}

std::vector<std::string> SpectrumProTest::commands(std::size_t from) const {
  std::vector<std::string> out;
  for (std::size_t i = from; i < sent_.size(); ++i) out.push_back(sent_[i].hex);
  return out;
}

std::vector<std::uint64_t> SpectrumProTest::times_of(std::string_view prefix) const {
  std::vector<std::uint64_t> out;
  for (const Sent& s : sent_) {
    if (s.hex.starts_with(prefix)) out.push_back(s.at_ms);
  }
  return out;
}

std::string SpectrumProTest::log() {
  auto text = KD_dev_logging_get_buffer(dev.get()).value_or("");
  KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
  seen_log += text;
  return seen_log;
}

bool SpectrumProTest::logged(const std::string& part) { return log().find(part) != std::string::npos; }

}  // namespace sptest
