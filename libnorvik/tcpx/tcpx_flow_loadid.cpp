// The load identifier in the terminal's data table ("60"): read by the open flow, written after an
// EMV parameter load, so that the service can tell whether the terminal holds the current load.
//
// The device information's "loadid" follows what the terminal holds: it changes only once the
// terminal has acknowledged a delete or a save, so a save that failed never reports a load the
// terminal does not have.
#include "base/state_machine_def.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

namespace {

constexpr std::size_t kRecordSize = 300;  // a record's characters, the identifier zero-filled
constexpr std::size_t kReadSize = 64;     // what a read gives back of the identifier

std::string_view loadid_of(const KD_dev_t* dev) {
  return KD_load_get_emvfield(dev->load.get(), "", KD_EMVFIELD_LOAD_ID, false).value_or("");
}

void set_loadid(KD_dev_t* dev, std::string_view loadid) { KD_tcpx_data(dev)->info.set("loadid", loadid); }

int st_read_request(KD_dev_t* dev, NextId*) { return KD_tcpx_request(dev, "60", "0"); }

int st_read_receive(KD_dev_t* dev, NextId*) {
  KD_tcpx_reply_t reply;
  const int r = KD_tcpx_receive_reply(dev, "loadid check", reply);
  if (r != kNext) return r;
  if (reply.id != "60" || reply.status == 0) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "loadid check response was invalid");
    return kError;
  }
  const auto loadid = KD_tcpx_parse_loadid(reply.status, reply.data.view());
  if (!loadid) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "loadid check response didn't have correct amount of data in it");
    return kError;
  }
  KD_dev_log(dev, KD_LOG_INFO, "Retreived loadid from device: %s", loadid->c_str());
  set_loadid(dev, *loadid);
  return kNext;
}

int st_delete_request(KD_dev_t* dev, NextId*) { return KD_tcpx_request(dev, "60", "2FF"); }

int st_delete_receive(KD_dev_t* dev, NextId*) {
  KD_tcpx_reply_t reply;
  const int r = KD_tcpx_receive_reply(dev, "loadid delete", reply);
  if (r != kNext) return r;
  if (!reply.is("60")) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "loadid delete all old records failed");
    return kError;
  }
  set_loadid(dev, "");
  return kNext;
}

int st_save_request(KD_dev_t* dev, NextId*) {
  const std::string_view loadid = loadid_of(dev);
  if (loadid.size() >= kRecordSize) {
    KD_tcpx_log_error(dev, KD_RESULT_INVALIDUSE, "loadid too long (must be < 300 chars, was %d)",
                      static_cast<int>(loadid.size()));
    return kError;
  }
  KD_dev_log(dev, KD_LOG_INFO, "Saving loadid to device: %.*s", static_cast<int>(loadid.size()), loadid.data());
  base::Buffer payload("1");
  payload.add_str_just(loadid, kRecordSize, base::Justify::left, '\0');
  return KD_tcpx_request(dev, "60", payload.view());
}

int st_save_receive(KD_dev_t* dev, NextId*) {
  KD_tcpx_reply_t reply;
  const int r = KD_tcpx_receive_reply(dev, "loadid save", reply);
  if (r != kNext) return r;
  if (!reply.is("60")) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "loadid save to table failed");
    return kError;
  }
  set_loadid(dev, loadid_of(dev));
  return kNext;
}

}  // namespace

std::optional<std::string> KD_tcpx_parse_loadid(std::uint8_t status, std::string_view data) {
  if (status != '0' && status != '2') return std::string();
  if (data.size() < kRecordSize) return std::nullopt;
  const std::string_view id = data.substr(0, kReadSize);
  return std::string(id.substr(0, id.find('\0')));
}

KD_flow_def_t KD_tcpx_flow_get_loadid() {
  static const auto def = Builder("get loadid")
                              .add_state(1, "Requesting saved loadid from device data", st_read_request)
                              .add_state(2, "Receiving saved loadid from device data", st_read_receive)
                              .build();
  return def;
}

KD_flow_def_t KD_tcpx_flow_save_loadid() {
  static const auto def =
      Builder("save loadid")
          .add_state(1, "Requesting delete of all existing records", st_delete_request)
          .add_state(2, "Receiving delete all ack", st_delete_receive)
          .add_state(3, "Requesting save of current loadid to device data", st_save_request)
          .add_state(4, "Receiving acknowledgment of loadid save to device data", st_save_receive)
          .build();
  return def;
}
