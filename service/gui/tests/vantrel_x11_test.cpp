// The program Vantrel on a real X server: a start failure shows its error box (the window titled
// "ERROR"), which Return closes; with --silent-startup no box is shown.
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "xdotool.h"

namespace {

// A listening socket on every address, IPv4 and IPv6, on a free port: the POS port taken.
class TakenPort {
public:
  // Binds the zeroed address, so port 0 on in6addr_any, and lets the kernel pick a free port,
  // which getsockname reads back; with IPV6_V6ONLY off the socket also takes IPv4. If any step
  // fails, port_ stays 0, which SetUp asserts against.
  TakenPort() : fd_(socket(AF_INET6, SOCK_STREAM, 0)) {
    int off = 0;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin6_port);
    }
  }
  // The port stays taken until the fixture is destroyed, so for the whole of each test.
  ~TakenPort() { close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int port() const { return port_; }

private:
  int fd_;
  int port_ = 0;
};

class VantrelX11Test : public ::testing::Test {
protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the xcb platform on an X server";
    ASSERT_TRUE(home.isValid());
    ASSERT_NE(taken.port(), 0);
    const QString folder = home.path() + "/cfg/Vantrel";
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile ini(folder + "/vantrel.ini");
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    // Vantrel is pointed at the port this fixture already holds, so its start fails.
    ini.write(QStringLiteral("[vantrel]\nport = %1\n[trevala]\nhost = pay.example.invalid\nport = 443\n")
                  .arg(taken.port())
                  .toLatin1());
    ini.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME and XDG_CONFIG_HOME lead Vantrel to the ini written above, under cfg/Vantrel.
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/cfg");
    vantrel.setProcessEnvironment(env);
    vantrel.setProcessChannelMode(QProcess::ForwardedChannels);
  }
  void TearDown() override {
    // Vantrel may still be running when an assertion ended the test early.
    if (vantrel.state() != QProcess::NotRunning) {
      vantrel.kill();
      vantrel.waitForFinished(30000);
    }
  }

  QTemporaryDir home;
  TakenPort taken;
  QProcess vantrel;
};

TEST_F(VantrelX11Test, StartFailureShowsItsErrorUntilReturn) {
  vantrel.start(VANTREL_PATH, {});
  ASSERT_TRUE(vantrel.waitForStarted(30000));
  QString box;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // Only the first matching window is kept; xdotool answers empty on failure, so empty means
        // no box yet.
        box = xdotool({"search", "--name", "^ERROR$"}).section('\n', 0, 0);
        // A process that ends without a box stops the wait early instead of using all 60 seconds.
        return !box.isEmpty() || vantrel.state() == QProcess::NotRunning;
      },
      60000));
  ASSERT_FALSE(box.isEmpty()) << "Vantrel ended with " << vantrel.exitCode() << " and no box";

  // The box holds Vantrel open until it is answered.
  EXPECT_EQ(vantrel.state(), QProcess::Running);
  // The focus must have arrived before the key is sent, or Return may go to another window.
  xdotool({"windowfocus", "--sync", box});
  xdotool({"key", "Return"});
  ASSERT_TRUE(vantrel.waitForFinished(60000));
  EXPECT_EQ(vantrel.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(vantrel.exitCode(), 2);
}

TEST_F(VantrelX11Test, SilentStartupShowsNoBox) {
  vantrel.start(VANTREL_PATH, {"--silent-startup"});
  // A timeout here means Vantrel is still running, most likely held by a box.
  ASSERT_TRUE(vantrel.waitForFinished(60000)) << "still running: a box waits?";
  EXPECT_EQ(vantrel.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(vantrel.exitCode(), 2);
}

}  // namespace
