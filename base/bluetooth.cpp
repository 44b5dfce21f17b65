/*
 * Connects to Bluetooth RFCOMM services through a replaceable backend, held in a process-wide
 * pointer guarded by a mutex. bluetooth_connect checks the adapter, the address and the UUID up
 * front, then wraps a BluetoothTransport in an Io. The transport's start_connect runs the blocking
 * backend connect as a resolver job; the closure that job returns either reports the failure or
 * hands the fd to the Io. The system backend first finds the RFCOMM channel for the UUID through
 * an SDP search, then connects the socket and makes it non-blocking. The fake backend instead
 * gives out one end of a Unix socket pair per connect and keeps the other end for the test.
 */
#include "base/bluetooth.h"

#include "base/io_core.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace base {

namespace {

// The base UUID whose leading bytes are overwritten by 16- and 32-bit short forms in
// parse_bluetooth_uuid.
constexpr std::uint8_t kBaseUuid[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                        0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// Returns -1 for a non-hex character, so callers use one call both to validate and to convert.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Closes an fd that a finished connect handed over but nobody took (the io went away).
struct FdHolder {
  int fd = -1;
  ~FdHolder() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the fd over and clears the holder, so the destructor does not close an fd that someone
  // else now owns.
  int take() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

class SystemBluetoothBackend : public BluetoothBackend {
public:
  SystemBluetoothBackend(std::string bus_address, std::chrono::milliseconds list_timeout)
      : bus_address_(std::move(bus_address)), list_timeout_(list_timeout) {}

  bool available(std::string& error) override {
    // A negative route means there is no local adapter to connect through.
    if (hci_get_route(nullptr) < 0) {
      error = "No Bluetooth adapter found";
      return false;
    }
    return true;
  }

  int connect(const std::string& address, const std::string& uuid_text, std::string& error) override {
    bdaddr_t target{};
    // Both checks must pass: str2ba parses the address and bachk checks its format.
    if (str2ba(address.c_str(), &target) != 0 || bachk(address.c_str()) != 0) {
      error = "Not a Bluetooth address: '" + address + "'";
      return -1;
    }
    std::uint8_t uuid_bytes[16];
    // An empty UUID falls back to the Serial Port Profile.
    if (!parse_bluetooth_uuid(uuid_text.empty() ? kSerialPortServiceUuid : uuid_text, uuid_bytes)) {
      error = "Not a service UUID: '" + uuid_text + "'";
      return -1;
    }
    // find_channel has already filled `error` whenever it returns 0 or less.
    const int channel = find_channel(target, uuid_bytes, address, error);
    if (channel <= 0) return -1;
    const int fd = ::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM);
    if (fd < 0) {
      error = errno_text("Cannot create RFCOMM socket", errno);
      return -1;
    }
    sockaddr_rc addr{};
    addr.rc_family = AF_BLUETOOTH;
    addr.rc_bdaddr = target;
    addr.rc_channel = static_cast<std::uint8_t>(channel);
    // This connect blocks, which is acceptable only because it runs on the resolver's worker
    // thread.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error = errno_text("Cannot connect to " + address, errno);
      ::close(fd);
      return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The socket was made non-blocking only after the blocking connect, so the loop receives it in
    // that state.
    return fd;
  }

  std::vector<BluetoothDeviceInfo> enumerate() override { return bluez_paired_devices(bus_address_, list_timeout_); }

private:
  // Asks the device's SDP server for records matching the UUID with every attribute in the 0x0000
  // to 0xFFFF range. The first record that yields a positive RFCOMM port wins, and every record is
  // freed either way.
  static int find_channel(const bdaddr_t& target, const std::uint8_t uuid_bytes[16], const std::string& address,
                          std::string& error) {
    bdaddr_t any{};
    sdp_session_t* session = sdp_connect(&any, &target, SDP_RETRY_IF_BUSY);
    if (session == nullptr) {
      error = errno_text("Cannot reach service directory of " + address, errno);
      return -1;
    }
    uuid_t uuid;
    sdp_uuid128_create(&uuid, uuid_bytes);
    sdp_list_t* search = sdp_list_append(nullptr, &uuid);
    std::uint32_t range = 0x0000FFFF;
    sdp_list_t* attrs = sdp_list_append(nullptr, &range);
    sdp_list_t* records = nullptr;
    int channel = -1;
    if (sdp_service_search_attr_req(session, search, SDP_ATTR_REQ_RANGE, attrs, &records) == 0) {
      for (sdp_list_t* r = records; r != nullptr; r = r->next) {
        auto* rec = static_cast<sdp_record_t*>(r->data);
        sdp_list_t* protos = nullptr;
        // Once a channel has been found, later records are skipped and only freed.
        if (channel <= 0 && sdp_get_access_protos(rec, &protos) == 0) {
          channel = sdp_get_proto_port(protos, RFCOMM_UUID);
          // protos is a list of lists: each inner list is freed before the outer one.
          for (sdp_list_t* p = protos; p != nullptr; p = p->next) sdp_list_free(static_cast<sdp_list_t*>(p->data), nullptr);
          sdp_list_free(protos, nullptr);
        }
        sdp_record_free(rec);
      }
    }
    sdp_list_free(records, nullptr);
    sdp_list_free(search, nullptr);
    sdp_list_free(attrs, nullptr);
    sdp_close(session);
    // Reached also when the search request itself failed; the error then reads as the service not
    // being offered.
    if (channel <= 0) error = "Service not offered by " + address;
    return channel;
  }

  std::string bus_address_;
  std::chrono::milliseconds list_timeout_;
};

class BluetoothTransport : public IoTransport {
public:
  BluetoothTransport(Resolver& resolver, std::shared_ptr<BluetoothBackend> backend, std::string address,
                     std::string uuid)
      : resolver_(resolver), backend_(std::move(backend)), address_(std::move(address)), uuid_(std::move(uuid)) {}

  IoKind kind() const override { return IoKind::bluetooth; }
  bool is_socket() const override { return true; }
  bool needs_connect() const override { return true; }

  // The backend, address and UUID are copied into the job, so the worker thread never touches the
  // transport. The fd sits in a shared FdHolder, so if the returned closure is destroyed without
  // running, the holder's destructor closes the fd.
  void start_connect(Io::Impl& impl) override {
    auto backend = backend_;
    const std::string address = address_;
    const std::string uuid = uuid_;
    Io::Impl* target = &impl;
    // job_ is kept so that cancel_connect can cancel the pending job.
    job_ = resolver_.submit(*impl.loop, [backend, address, uuid, target]() -> std::function<void()> {
      std::string error;
      auto fd = std::make_shared<FdHolder>();
      fd->fd = backend->connect(address, uuid, error);
      return [fd, error, target, address] {
        if (fd->fd < 0) {
          target->connect_failed(error);
          return;
        }
        target->peer_address = address;
        // take() moves ownership into the Io and leaves the holder empty.
        target->set_fd(fd->take());
        target->connect_done();
      };
    });
  }

  void cancel_connect() override { job_.cancel(); }

private:
  Resolver& resolver_;
  std::shared_ptr<BluetoothBackend> backend_;
  std::string address_;
  std::string uuid_;
  JobHandle job_;
};

// Guards g_backend for bluetooth_backend and set_bluetooth_backend.
std::mutex g_backend_mutex;
std::shared_ptr<BluetoothBackend> g_backend;

}  // namespace

// Dashes are dropped wherever they appear. Example: "1101" gives 4 hex digits, start = 4 - 2 = 2,
// and bytes 2 and 3 become 0x11 and 0x01 over the base UUID.
bool parse_bluetooth_uuid(const std::string& text, std::uint8_t out[16]) {
  std::string hex;
  for (char c : text) {
    if (c == '-') continue;
    if (hex_value(c) < 0) return false;
    hex += c;
  }
  // The 128-bit form needs 32 hex digits and 36 characters in total, which leaves room for four
  // dashes.
  if (hex.size() == 32 && text.size() == 36) {
    for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
    return true;
  }
  // A short form must contain no dashes, because the hex length has to equal the text length.
  if ((hex.size() == 4 || hex.size() == 8) && hex.size() == text.size()) {
    std::memcpy(out, kBaseUuid, 16);
    const std::size_t start = 4 - hex.size() / 2;  // short forms fill the first 32 bits from the right
    for (std::size_t i = 0; i < hex.size() / 2; ++i) {
      out[start + i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
    }
    return true;
  }
  return false;
}

std::shared_ptr<BluetoothBackend> make_system_bluetooth_backend(std::string bus_address,
                                                               std::chrono::milliseconds list_timeout) {
  return std::make_shared<SystemBluetoothBackend>(std::move(bus_address), list_timeout);
}

// Creates the system backend on first use. Callers hold a shared_ptr, so a backend they already
// have stays alive even if it is later replaced.
std::shared_ptr<BluetoothBackend> bluetooth_backend() {
  std::lock_guard lock(g_backend_mutex);
  if (!g_backend) g_backend = make_system_bluetooth_backend();
  return g_backend;
}

// Passing nullptr makes the next bluetooth_backend() call create a fresh system backend.
void set_bluetooth_backend(std::shared_ptr<BluetoothBackend> backend) {
  std::lock_guard lock(g_backend_mutex);
  g_backend = std::move(backend);
}

std::vector<BluetoothDeviceInfo> bluetooth_enumerate() { return bluetooth_backend()->enumerate(); }

std::unique_ptr<Io> bluetooth_connect(Resolver& resolver, const std::string& address, const std::string& uuid,
                                      std::string& error) {
  // A single snapshot of the backend is used for the availability check and for the transport.
  auto backend = bluetooth_backend();
  if (!backend->available(error)) return nullptr;
  if (address.empty()) {
    error = "No Bluetooth address given";
    return nullptr;
  }
  std::uint8_t bytes[16];
  // A malformed UUID fails here synchronously, before any job starts; the parsed bytes are
  // discarded.
  if (!uuid.empty() && !parse_bluetooth_uuid(uuid, bytes)) {
    error = "Not a service UUID: '" + uuid + "'";
    return nullptr;
  }
  // The fd is -1 for now; the transport sets it once the connect succeeds.
  return make_io(std::make_unique<BluetoothTransport>(resolver, std::move(backend), address, uuid), -1);
}

// Closes the device ends of connections that are still held.
FakeBluetoothBackend::~FakeBluetoothBackend() {
  for (auto& p : peers_) {
    if (p.device_fd >= 0) ::close(p.device_fd);
  }
}

void FakeBluetoothBackend::add_device(const std::string& address, const std::string& uuid, const std::string& name) {
  std::lock_guard lock(mutex_);
  // Duplicate addresses are accepted, but connect and device_fd use only the first matching peer.
  peers_.push_back(Peer{address, uuid, name, -1});
}

std::vector<BluetoothDeviceInfo> FakeBluetoothBackend::enumerate() {
  std::lock_guard lock(mutex_);
  std::vector<BluetoothDeviceInfo> devices;
  if (!adapter_) return devices;
  for (const auto& p : peers_) devices.push_back({p.name, p.address, p.uuid});
  return devices;
}

int FakeBluetoothBackend::device_fd(const std::string& address) {
  std::lock_guard lock(mutex_);
  for (const auto& p : peers_) {
    if (p.address == address) return p.device_fd;
  }
  return -1;
}

bool FakeBluetoothBackend::available(std::string& error) {
  // `error` is written only when there is no adapter.
  if (!adapter_) error = "No Bluetooth adapter found";
  return adapter_;
}

int FakeBluetoothBackend::connect(const std::string& address, const std::string& uuid, std::string& error) {
  std::lock_guard lock(mutex_);
  for (auto& p : peers_) {
    if (p.address != address) continue;
    // The UUID is compared as exact text; an empty UUID matches any peer.
    if (!uuid.empty() && p.uuid != uuid) {
      error = "Service not offered by " + address;
      return -1;
    }
    int pair[2];
    // Non-blocking and close-on-exec, matching the fd that the system backend returns.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      error = errno_text("Cannot make fake Bluetooth link", errno);
      return -1;
    }
    // A reconnect closes the previous device end, so device_fd always answers the latest
    // connection.
    if (p.device_fd >= 0) ::close(p.device_fd);
    p.device_fd = pair[1];
    return pair[0];
  }
  // Reached for any address that add_device never registered.
  error = "Cannot connect to " + address + ": Host is down";
  return -1;
}

}  // namespace base
