#include "augusta_rig.h"

#include "base/hid.h"

#include <cstdlib>
#include <ctime>

namespace augtest {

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

idtechsim::Card test_card() {
  idtechsim::Card card;
  card.track1 = "%B4111111111111111^CARDHOLDER/TEST^30121010000000000000?";
  card.track2 = ";4111111111111111=30121010000000000000?";
  return card;
}

void AugustaTest::SetUp() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

void AugustaTest::make(idtechsim::Options options, const KD_load_t* load) {
  KD_init();
  sent_.clear();
  transcript_seen_ = 0;
  seen_log_.clear();
  options.model = idtechsim::Model::augusta;
  if (options.serial == idtechsim::Options{}.serial) options.serial = kSerial;
  const std::string serial = options.serial;
  sim = std::make_unique<idtechsim::Sim>(loop, std::move(options));
  sim->on_change = [this] { record(); };
  base::set_hid_backend(sim->hid_backend());
  std::string error;
  dev = KD_create(loop, KD_CONN_HID, KD_DEV_TYPE_IDTECH_AUGUSTA, serial, load, 0, &error);
  ASSERT_NE(dev, nullptr) << error;
  KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
}

void AugustaTest::make_open(idtechsim::Options options, const KD_load_t* load) {
  make(std::move(options), load);
  const Done opened = open_device();
  ASSERT_EQ(opened.result, KD_RESULT_SUCCESS) << opened.error();
}

void AugustaTest::TearDown() {
  g_flow.reset();
  dev.reset();
  base::set_hid_backend(nullptr);
  sim.reset();
  KD_deinit();
}

Done AugustaTest::open_device() {
  Done done;
  std::string error;
  EXPECT_EQ(KD_open(dev.get(), Done::cb, &done, &error), KD_RESULT_SUCCESS) << error;
  EXPECT_TRUE(finished(done));
  return done;
}

void AugustaTest::settle() {
  // Both ends run on this loop: an exchange is over once the loop has nothing left to do.
  for (int quiet = 0; quiet < 2;) quiet = loop.poll() > 0 ? 0 : quiet + 1;
}

bool AugustaTest::advance_until(const std::function<bool()>& pred, std::uint64_t max_ms) {
  constexpr std::uint64_t kStep = 10;
  settle();
  for (std::uint64_t passed = 0; !pred(); passed += kStep) {
    if (passed >= max_ms) return false;
    loop.advance(kStep);
    settle();
  }
  return true;
}

KD_result_t AugustaTest::run_flow(KD_flow_def_t def, Done& done) {
  g_flow = std::move(def);
  dev->ops.heartbeat = install_test_flow;
  return KD_dev_heartbeat(dev.get(), Done::cb, &done);
}

void AugustaTest::record() {
  const auto& transcript = sim->transcript();
  for (; transcript_seen_ < transcript.size(); ++transcript_seen_) {
    const auto& entry = transcript[transcript_seen_];
    if (entry.dir == '>') sent_.push_back({idtechsim::to_hex(entry.payload), loop.now_ms()});
  }
}

std::vector<std::string> AugustaTest::commands(std::size_t from) const {
  std::vector<std::string> out;
  for (std::size_t i = from; i < sent_.size(); ++i) out.push_back(sent_[i].hex);
  return out;
}

std::vector<std::uint64_t> AugustaTest::times_of(std::string_view prefix, std::size_t from) const {
  std::vector<std::uint64_t> out;
  for (std::size_t i = from; i < sent_.size(); ++i) {
    if (sent_[i].hex.starts_with(prefix)) out.push_back(sent_[i].at_ms);
  }
  return out;
}

std::string AugustaTest::log() {
  auto text = KD_dev_logging_get_buffer(dev.get()).value_or("");
  KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
  seen_log_ += text;
  return seen_log_;
}

bool AugustaTest::logged(const std::string& part) { return log().find(part) != std::string::npos; }

}  // namespace augtest
