// The paired-device list against a private dbus-daemon, with a small stand-in for BlueZ: an
// object manager at "/" on the name "org.bluez" that answers from a table of objects.
#include "base/bluetooth.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/tests/temp_folder.h"

// Passed to posix_spawnp so that dbus-daemon inherits this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// A device that lists this service is reported with it even when it is not its first UUID (dev_A).
// A device without it is reported with its first UUID (dev_C).
constexpr const char* kSpp = "00001101-0000-1000-8000-00805f9b34fb";

// A dbus-daemon on a socket in a temporary folder, stopped with the object.
class PrivateBus {
public:
  // Writes a bus config that listens on a socket in the temporary folder and allows any name to be
  // owned and any destination, so the fake service can take "org.bluez". It then spawns
  // dbus-daemon with its stdout on a pipe and reads the first line as the address. On any failure
  // address_ stays empty, which each test checks before going on.
  PrivateBus() {
    dir_.write("bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path=" + dir_.file("bus") + "</listen>"
               "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n");
    // out[0] is the read end, out[1] the write end.
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, so --print-address=1 writes the address
    // into the pipe.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child does not keep the read end open.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string config = "--config-file=" + dir_.file("bus.conf");
    const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--print-address=1", nullptr};
    // posix_spawnp looks the program up on PATH. The cast is needed because it takes argv as char*
    // const*.
    const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    // After this, and after the parent closes its own write end, only the daemon holds the write
    // end. If the daemon exits without printing, fgets sees end of file instead of blocking.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // pid_ goes back to -1 so the destructor does not signal a process that was never started.
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // The daemon prints its address once it listens.
    FILE* in = ::fdopen(out[0], "r");
    // An address longer than 511 characters would be cut short.
    char line[512];
    // If fdopen fails, or end of file comes before a line, address_ stays empty.
    if (in && std::fgets(line, sizeof line, in)) {
      // fgets keeps the line ending. The loop strips "\n" and any "\r" so the text can be passed
      // to sd_bus_set_address.
      address_ = line;
      while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    }
    // Closing the FILE also closes out[0].
    if (in) std::fclose(in);
  }
  // Stops the daemon with SIGTERM and reaps it with waitpid. This body runs before dir_ is
  // destroyed, so the daemon is gone before its folder is. It is skipped only when spawning
  // failed.
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Empty when the daemon did not start or did not print an address.
  const std::string& address() const { return address_; }

private:
  // Declared first so it exists before the constructor body writes the config file into it.
  base::testing::TempFolder dir_;
  // -1 means no child process to stop.
  pid_t pid_ = -1;
  std::string address_;
};

// One property value of the stand-in's objects.
using Value = std::variant<std::string, bool, std::vector<std::string>>;
// The string, bool and string-list alternatives of Value are written as D-Bus "s", "b" and "as"
// variants by fill.
struct Property {
  std::string name;
  Value value;
};
// One interface of an object, with its properties in the order they are sent.
struct Interface {
  std::string name;
  std::vector<Property> properties;
};
// One entry of the GetManagedObjects reply: an object path and its interfaces.
struct Object {
  std::string path;
  std::vector<Interface> interfaces;
};

// The stand-in for BlueZ, served on its own thread. With `answer` false it takes the name and
// never replies.
class FakeBluez {
public:
  // Opens a client connection to the given bus, requests "org.bluez" and registers handle for path
  // "/". Only then does it start a thread that serves the bus. The steps run in order and any
  // failure returns early with ready_ false and no thread. bus_ may still be set, and the
  // destructor releases it.
  FakeBluez(const std::string& address, std::vector<Object> objects, bool answer = true)
      : objects_(std::move(objects)), answer_(answer) {
    if (sd_bus_new(&bus_) < 0) return;
    // sd_bus_set_bus_client makes the connection say Hello to the daemon on start, which it needs
    // before it can request a name.
    if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0 || sd_bus_request_name(bus_, "org.bluez", 0) < 0 ||
        sd_bus_add_object(bus_, nullptr, "/", &FakeBluez::handle, this) < 0) {
      return;
    }
    // Set only when every step above succeeded, and before the serving thread starts.
    ready_ = true;
    // The serving thread handles every pending message, then waits. stop_ is read once per outer
    // pass.
    thread_ = std::thread([this] {
      while (!stop_) {
        // sd_bus_process returns a positive value while it did work. 0 (nothing pending) or a
        // negative error ends the inner loop.
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        // The timeout is in microseconds: 20000 means at most 20 ms, so a stop request is seen
        // within about that long.
        sd_bus_wait(bus_, 20000);
      }
    });
  }
  // The thread is joined before the bus is released so it never touches a freed bus. flush sends
  // any queued replies first.
  ~FakeBluez() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }

private:
  // Returns 0 for any call other than GetManagedObjects, so sd-bus goes on with its own handling.
  // With answer_ false it returns 1: the call counts as handled but gets no reply, so the caller
  // waits out its own timeout. Otherwise it builds the reply from objects_, sends it and drops its
  // reference.
  static int handle(sd_bus_message* m, void* self, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects")) return 0;
    auto* bluez = static_cast<FakeBluez*>(self);
    if (!bluez->answer_) return 1;
    sd_bus_message* reply = nullptr;
    if (sd_bus_message_new_method_return(m, &reply) < 0) return -1;
    bluez->fill(reply);
    // With a null bus, sd_bus_send uses the bus the reply message belongs to.
    const int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    // A send error goes back to sd-bus. 1 marks the call as handled.
    return r < 0 ? r : 1;
  }

  // Writes objects_ as the a{oa{sa{sv}}} body of GetManagedObjects. Every open_container has a
  // matching close_container further down, innermost first. For dev_A this gives one entry: its
  // path, three interfaces, and five properties under Device1.
  void fill(sd_bus_message* r) const {
    sd_bus_message_open_container(r, 'a', "{oa{sa{sv}}}");
    for (const Object& object : objects_) {
      sd_bus_message_open_container(r, 'e', "oa{sa{sv}}");
      sd_bus_message_append(r, "o", object.path.c_str());
      sd_bus_message_open_container(r, 'a', "{sa{sv}}");
      for (const Interface& interface : object.interfaces) {
        sd_bus_message_open_container(r, 'e', "sa{sv}");
        sd_bus_message_append(r, "s", interface.name.c_str());
        sd_bus_message_open_container(r, 'a', "{sv}");
        for (const Property& p : interface.properties) {
          sd_bus_message_open_container(r, 'e', "sv");
          sd_bus_message_append(r, "s", p.name.c_str());
          // Each property value goes in as a variant whose type follows the alternative held.
          if (const auto* text = std::get_if<std::string>(&p.value)) {
            sd_bus_message_append(r, "v", "s", text->c_str());
          } else if (const auto* flag = std::get_if<bool>(&p.value)) {
            // sd-bus reads a "b" argument as an int from the variadic arguments.
            sd_bus_message_append(r, "v", "b", static_cast<int>(*flag));
          } else {
            // A string list needs a variant container holding an array of strings, so two
            // containers are opened and then closed in reverse order.
            sd_bus_message_open_container(r, 'v', "as");
            sd_bus_message_open_container(r, 'a', "s");
            for (const auto& s : std::get<std::vector<std::string>>(p.value)) sd_bus_message_append(r, "s", s.c_str());
            sd_bus_message_close_container(r);
            sd_bus_message_close_container(r);
          }
          // Closes the {sv} property entry.
          sd_bus_message_close_container(r);
        }
        // Closes the property array, then the interface's {sa{sv}} entry.
        sd_bus_message_close_container(r);
        sd_bus_message_close_container(r);
      }
      // Closes the interface array, then the object's {oa{sa{sv}}} entry.
      sd_bus_message_close_container(r);
      sd_bus_message_close_container(r);
    }
    // Closes the outer array of objects.
    sd_bus_message_close_container(r);
  }

  // The table every GetManagedObjects call is answered from. It is not changed after construction.
  std::vector<Object> objects_;
  // False makes handle swallow the call without replying.
  bool answer_;
  // Used by the serving thread until the destructor has joined it.
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  // Atomic because the destructor writes it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Builds a device object that carries the Device1 properties between two empty interfaces. The
// reader must pick Device1 out from among others.
Object device(const std::string& path, std::vector<Property> properties) {
  return {path,
          {{"org.freedesktop.DBus.Introspectable", {}},
           {"org.bluez.Device1", std::move(properties)},
           {"org.freedesktop.DBus.Properties", {}}}};
}

// The table mixes objects that are not devices (agent manager, adapter) with five devices. The
// expected list has the three that are paired, in table order.
TEST(BluezDevices, ListsPairedDevicesWithTheirService) {
  PrivateBus bus;
  // ASSERT ends the test here, since nothing below can run without a bus.
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  using Texts = std::vector<std::string>;
  FakeBluez bluez(bus.address(), {
      {"/org/bluez", {{"org.bluez.AgentManager1", {}}}},
      {"/org/bluez/hci0", {{"org.bluez.Adapter1", {{"Address", std::string("00:1A:7D:DA:71:13")}, {"Powered", true}}}}},
      device("/org/bluez/hci0/dev_A", {{"Address", std::string("00:11:22:33:44:55")},
                                       {"Name", std::string("iCMP-1234")},
                                       {"Paired", true},
                                       {"RSSI", std::string("wrong type, skipped")},
                                       {"UUIDs", Texts{"00001200-0000-1000-8000-00805f9b34fb", kSpp}}}),
      // Not paired: left out.
      device("/org/bluez/hci0/dev_B", {{"Address", std::string("00:11:22:33:44:66")},
                                       {"Name", std::string("Headset")},
                                       {"Paired", false},
                                       {"UUIDs", Texts{kSpp}}}),
      // No Serial Port Profile: the first service; no name: the alias.
      device("/org/bluez/hci0/dev_C", {{"Address", std::string("00:11:22:33:44:77")},
                                       {"Alias", std::string("Lane, \"7\"")},
                                       {"Paired", true},
                                       {"UUIDs", Texts{"0000110a-0000-1000-8000-00805f9b34fb", "0000110b-0000-1000-8000-00805f9b34fb"}}}),
      // No services at all; Paired given with a wrong type counts as not paired.
      device("/org/bluez/hci0/dev_D", {{"Address", std::string("00:11:22:33:44:88")},
                                       {"Name", std::string("Bare")},
                                       {"Paired", true}}),
      device("/org/bluez/hci0/dev_E", {{"Address", std::string("00:11:22:33:44:99")},
                                       {"Paired", std::string("yes")}}),
  });
  // Without the name and the handler registered, every call below would find no answer.
  ASSERT_TRUE(bluez.ready());

  // Each entry is name, address and service. Only Device1 objects count, so the adapter's own
  // Address never appears. The quotes and comma in the alias come back unchanged.
  const std::vector<base::BluetoothDeviceInfo> expected = {
      {"iCMP-1234", "00:11:22:33:44:55", kSpp},
      {"Lane, \"7\"", "00:11:22:33:44:77", "0000110a-0000-1000-8000-00805f9b34fb"},
      {"Bare", "00:11:22:33:44:88", ""},
  };
  // The 5 s timeout only bounds the wait. A reply from the fake comes well within it.
  EXPECT_EQ(base::bluez_paired_devices(bus.address(), 5s), expected);
  // The system backend reads the same through its own bus address.
  EXPECT_EQ(base::make_system_bluetooth_backend(bus.address(), 5s)->enumerate(), expected);
}

// Four ways of failing, and each must give an empty list rather than an error: no socket at the
// path, an address that cannot be parsed, a bus without "org.bluez", and a name owner that never
// replies.
TEST(BluezDevices, NoBusNoBluezOrNoAnswerGivesNone) {
  base::testing::TempFolder dir;
  // The folder exists but nothing listens at this path.
  EXPECT_TRUE(base::bluez_paired_devices("unix:path=" + dir.file("nothing-here"), 500ms).empty());
  EXPECT_TRUE(base::bluez_paired_devices("not an address", 500ms).empty());

  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  // The daemon answers, but no one owns "org.bluez".
  EXPECT_TRUE(base::bluez_paired_devices(bus.address(), 5s).empty());  // BlueZ is not on the bus

  // The table holds a paired device, so an empty result can come only from the missing reply.
  FakeBluez silent(bus.address(), {device("/org/bluez/hci0/dev_A", {{"Address", std::string("00:11:22:33:44:55")},
                                                                   {"Paired", true}})},
                   false);
  ASSERT_TRUE(silent.ready());
  // Gives up after its timeout rather than waiting for an answer that never comes.
  EXPECT_TRUE(base::bluez_paired_devices(bus.address(), 300ms).empty());
}

// The backend made without arguments reaches the system bus through DBUS_SYSTEM_BUS_ADDRESS.
TEST(BluezDevices, TheSystemBusAnswersWithoutError) {
  // Whatever this machine has (often no bus, or no BlueZ): a list, never a hang or a crash.
  base::testing::ScopedEnv none("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vantrel-test-bus");
  // With that variable set to a socket path that does not exist, enumerate must return an empty
  // list.
  EXPECT_TRUE(base::make_system_bluetooth_backend()->enumerate().empty());
}

}  // namespace
