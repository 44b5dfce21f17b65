// Opening a TCPX terminal: identify it (serial number, versions, model, contactless reader, the
// load identifier it holds) and open the VEGA session. After a reboot only the versions are read
// again and the session reopened.
#include "base/state_machine_def.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/tcpx/tcpx.h"
#include "libnorvik/tcpx/tcpx_flows.h"

#include <cstdio>

namespace {

// Width of the serial number after the reply's first byte; KD_tcpx_parse_serial needs more than
// this many bytes.
constexpr std::size_t kSerialField = 16;
// The serial number form "AAAAAA 000000BB" some terminals report.
constexpr std::size_t kSpacedSerialSize = 15;
// Characters 6 to 12 of the spaced form; characters 13 and 14 are the two moved to the front.
constexpr std::string_view kSpacedSerialMiddle = " 000000";

// Component numbers KD_tcpx_parse_versions looks for at the start of a field; the number after
// each becomes the kernel or application version.
constexpr std::uint64_t kKernelComponent = 3065;
constexpr std::uint64_t kAppComponent = 829635;
constexpr std::size_t kFirstComponentField = 3;  // fields before it say other things
constexpr std::size_t kMaxDigits = 18;           // a number that still fits in 64 bits

// Strips only spaces from both ends; empty or all-space input gives an empty view, and "  AB1 "
// gives "AB1".
std::string_view trim_spaces(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// A run of decimal digits at `pos`, moving past it; nothing for no digits or too many.
std::optional<std::uint64_t> read_number(std::string_view s, std::size_t& pos) {
  // In "3065 0412" from pos 0 it returns 3065 and leaves pos at 4, on the space.
  const std::size_t start = pos;
  std::uint64_t value = 0;
  for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
    // Accumulation stops after 18 digits so value cannot overflow, yet the loop still moves pos
    // past the whole run before the length check rejects it.
    if (pos - start < kMaxDigits) value = value * 10 + static_cast<std::uint64_t>(s[pos] - '0');
  }
  if (pos == start || pos - start > kMaxDigits) return std::nullopt;
  return value;
}

// The last two decimal digits go after the dot, the rest before, each at least two wide: 412 gives
// "04.12", 5 gives "00.05", 12345 gives "123.45".
std::string two_part_version(std::uint64_t version) {
  char text[48];
  std::snprintf(text, sizeof text, "%02llu.%02llu", static_cast<unsigned long long>(version / 100),
                static_cast<unsigned long long>(version % 100));
  return text;
}

// ---- States ----

int st_flush(KD_dev_t* dev, NextId*) {
  KD_tcpx_flush_reads(dev);
  return kNext;
}

int st_serial_request(KD_dev_t* dev, NextId*) { return KD_tcpx_request(dev, "51", "S"); }

// When info already holds a different serial number, both go into the results and the flow fails
// with KD_RESULT_DEVICE_SWAPPED, leaving the stored one unchanged; on the first open it is simply
// stored.
int st_serial_receive(KD_dev_t* dev, NextId*) {
  KD_tcpx_reply_t reply;
  const int r = KD_tcpx_receive_reply(dev, "serial number request", reply);
  if (r != kNext) return r;
  if (!reply.is("51")) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "serial number request failed");
    return kError;
  }
  const KD_tcpx_serial_t serial = KD_tcpx_parse_serial(reply.data.view());
  if (!serial.error.empty()) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s", serial.error.c_str());
    return kError;
  }
  if (serial.normalised) {
    KD_dev_log(dev, KD_LOG_INFO, "Moneris serial number found: '%s', normalizing to standard format",
               serial.given.c_str());
  }
  base::Dict& info = KD_tcpx_data(dev)->info;
  const std::string* known = info.get("serialnum");
  if (known != nullptr && *known != serial.value) {
    base::Dict& results = KD_dev_results(dev);
    results.set("serialnum_previous", *known);
    results.set("serialnum", serial.value);
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_SWAPPED, "Device swapped!");
    return kError;
  }
  info.set("serialnum", serial.value);
  KD_dev_log(dev, KD_LOG_INFO, "serialnum: '%s'", serial.value.c_str());
  return kNext;
}

int st_versions_request(KD_dev_t* dev, NextId*) { return KD_tcpx_request(dev, "5D", "4"); }

// app_version falls back to 0 when the application component is absent, but the kernel and
// application texts in info are set only when found, so earlier values stay otherwise.
int st_versions_receive(KD_dev_t* dev, NextId*) {
  KD_tcpx_reply_t reply;
  const int r = KD_tcpx_receive_reply(dev, "version request", reply);
  if (r != kNext) return r;
  if (!reply.is("5D")) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "version request failed");
    return kError;
  }
  KD_tcpx_data_t& tcpx = *KD_tcpx_data(dev);
  const KD_tcpx_versions_t versions = KD_tcpx_parse_versions(reply.data.view());
  tcpx.app_version = versions.app_version.value_or(0);
  if (versions.kernel) {
    tcpx.info.set("device_kernver", *versions.kernel);
    KD_dev_log(dev, KD_LOG_INFO, "device_kernver: EMV DC Kernel %s", versions.kernel->c_str());
  }
  if (versions.app) {
    tcpx.info.set("device_appver", *versions.app);
    KD_dev_log(dev, KD_LOG_INFO, "device_appver: TCPX %s", versions.app->c_str());
  }
  return kNext;
}

int st_model_request(KD_dev_t* dev, NextId*) { return KD_tcpx_request(dev, "5D", "3"); }

int st_model_receive(KD_dev_t* dev, NextId*) {
  KD_tcpx_reply_t reply;
  const int r = KD_tcpx_receive_reply(dev, "device model request", reply);
  if (r != kNext) return r;
  if (!reply.is("5D")) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "device model request failed");
    return kError;
  }
  // Manufacturer and application below are fixed strings, not read from the terminal.
  const std::string model = KD_tcpx_parse_model(reply.data.view());
  base::Dict& info = KD_tcpx_data(dev)->info;
  info.set("device_model", model);
  info.set("device_manuf", "Ingenico");
  info.set("device_app", "TCPX");
  KD_dev_log(dev, KD_LOG_INFO, "device_model: '%s'\ndevice_manuf: Ingenico\ndevice_app: TCPX", model.c_str());
  return kNext;
}

int st_contactless_request(KD_dev_t* dev, NextId*) { return KD_tcpx_request(dev, "5D", "5"); }

int st_contactless_receive(KD_dev_t* dev, NextId*) {
  KD_tcpx_reply_t reply;
  const int r = KD_tcpx_receive_reply(dev, "contactless check", reply);
  if (r != kNext) return r;
  KD_tcpx_data_t& tcpx = *KD_tcpx_data(dev);
  // Cleared before any check, so an invalid reply leaves the terminal without a reader for the EMV
  // load's contactless check.
  tcpx.contactless = false;
  if (reply.id != "5D" || reply.status == 0) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "response to contactless check was invalid");
    return kError;
  }
  const auto contactless = KD_tcpx_parse_contactless(reply.status, reply.data.view());
  if (!contactless) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "couldn't read contactless status byte");
    return kError;
  }
  tcpx.contactless = *contactless;
  const char* text = *contactless ? "true" : "false";
  tcpx.info.set("device_has_contactless", text);
  KD_dev_log(dev, KD_LOG_INFO, "device_has_contactless: %s", text);
  return kNext;
}

}  // namespace

// ---- Replies ----

KD_tcpx_serial_t KD_tcpx_parse_serial(std::string_view data) {
  // Takes the 16 bytes after the first, trims spaces and accepts them when no space is left
  // inside. Otherwise only the 15-character spaced form is rearranged: "ABC123 00000042" becomes
  // "42ABC123", with the text as given kept and normalised set for the log.
  KD_tcpx_serial_t out;
  if (data.size() <= kSerialField) {
    out.error = "serial number request failed";
    return out;
  }
  const std::string_view serial = trim_spaces(data.substr(1, kSerialField));
  if (serial.find(' ') == std::string_view::npos) {
    out.value = serial;
    return out;
  }
  if (serial.size() == kSpacedSerialSize && serial.substr(6, kSpacedSerialMiddle.size()) == kSpacedSerialMiddle) {
    std::string value = std::string(serial.substr(13, 2)) + std::string(serial.substr(0, 6));
    // The leading six must be a serial number of their own: no space in them either.
    if (value.find(' ') == std::string::npos) {
      out.value = std::move(value);
      out.given = serial;
      out.normalised = true;
      return out;
    }
  }
  out.error = "invalid serial number format (given: '" + std::string(serial) + "')";
  return out;
}

// Skips the first byte and splits the rest on '/'; from the fourth field on, a field is a
// component number, any non-digits, then a version. With "xa/b/c/3065 0412/829635-0517" the kernel
// becomes "04.12" and the application "05.17" with app_version 517; a later field with the same
// component overwrites an earlier one, and empty data leaves all absent.
KD_tcpx_versions_t KD_tcpx_parse_versions(std::string_view data) {
  KD_tcpx_versions_t out;
  if (data.empty()) return out;
  std::string_view rest = data.substr(1);
  for (std::size_t field = 0;; ++field) {
    const std::size_t slash = rest.find('/');
    const std::string_view text = rest.substr(0, slash);
    if (field >= kFirstComponentField) {
      std::size_t pos = 0;
      const auto component = read_number(text, pos);
      while (pos < text.size() && (text[pos] < '0' || text[pos] > '9')) ++pos;
      // A field without a leading component number is skipped, and one without version digits sets
      // nothing.
      const auto version = component ? read_number(text, pos) : std::nullopt;
      if (version && *component == kKernelComponent) out.kernel = two_part_version(*version);
      if (version && *component == kAppComponent) {
        out.app = two_part_version(*version);
        out.app_version = *version;
      }
    }
    // Checked after the field is handled, so the text after the last slash is read too.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::string KD_tcpx_parse_model(std::string_view data) { return std::string(data.empty() ? data : data.substr(1)); }

// Any status but '0' means no reader rather than an error; with '0' the data must be exactly two
// bytes, and a 'C' second byte means a reader.
std::optional<bool> KD_tcpx_parse_contactless(std::uint8_t status, std::string_view data) {
  if (status != '0') return false;
  if (data.size() != 2) return std::nullopt;
  return data[1] == 'C';
}

// ---- Flows ----

KD_flow_def_t KD_tcpx_flow_open() {
  // Built once; the serial, version, model and contactless answers fill the device information
  // before the load identifier is read and the VEGA session opened.
  static const auto def =
      Builder("open")
          .add_state(1, "Clearing any old leftover reads", st_flush)
          .add_sub_machine(2, "Close any hanging input or MSR commands", KD_tcpx_flow_cancel_ignore_errors())
          .add_state(3, "Requesting serial number", st_serial_request)
          .add_state(4, "Receiving serial number", st_serial_receive)
          .add_state(5, "Requesting TCPX version number", st_versions_request)
          .add_state(6, "Receiving TCPX version number", st_versions_receive)
          .add_state(7, "Requesting device model", st_model_request)
          .add_state(8, "Receiving device model", st_model_receive)
          .add_state(9, "Checking for contactless support", st_contactless_request)
          .add_state(10, "Receiving contactless support status", st_contactless_receive)
          .add_sub_machine(11, "Retrieving loadid from device (if any)", KD_tcpx_flow_get_loadid())
          .add_sub_machine(12, "Opening session", KD_tcpx_flow_session_open())
          .build();
  return def;
}

KD_flow_def_t KD_tcpx_flow_open_reboot() {
  // Reuses ids 5, 6 and 12 of the full open flow; serial number, model, contactless support and
  // load identifier are not read again.
  static const auto def = Builder("open - reboot")
                              .add_state(5, "Requesting TCPX version number", st_versions_request)
                              .add_state(6, "Receiving TCPX version number", st_versions_receive)
                              .add_sub_machine(12, "Opening session", KD_tcpx_flow_session_open())
                              .build();
  return def;
}
