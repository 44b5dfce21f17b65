// The interface across threads: a std::thread plays the service's event-loop thread while the
// test's main thread pumps the dialog every 10 ms, as the program's main loop does. Any Qt
// warning fails the test (a timer stopped from the wrong thread is one).
#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "fake_service.h"
#include "service/core/gui.h"
#include "service/gui/vantrel_gui_dialog.h"

namespace {

using namespace std::chrono_literals;

std::mutex warnings_mutex;
std::vector<std::string> warnings;

void fail_on_warning(QtMsgType type, const QMessageLogContext&, const QString& msg) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  std::lock_guard lock(warnings_mutex);
  warnings.push_back(msg.toStdString());
}

char arg0[] = "gui_api_test";
char* argv[] = {arg0, nullptr};
int argc = 1;

class GuiApiTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Qt warns when it has no runtime folder; give it one of its own.
    if (!std::getenv("XDG_RUNTIME_DIR")) {
      static char runtime_dir[] = "/tmp/vt-gui-api-XXXXXX";
      if (mkdtemp(runtime_dir)) setenv("XDG_RUNTIME_DIR", runtime_dir, 1);
    }
    qInstallMessageHandler(fail_on_warning);
  }
  static void TearDownTestSuite() {
    qInstallMessageHandler(nullptr);
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && std::string_view(dir).starts_with("/tmp/vt-gui-api-")) {
      rmdir(dir);
    }
  }

  void SetUp() override {
    clear_service_calls();
    std::string error;
    ASSERT_TRUE(v_gui_init(argc, argv, V_GUI_MODE_NORMAL, error)) << error;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* found = qobject_cast<VantrelGUIDialog*>(top)) dlg = found;
    }
    ASSERT_NE(dlg, nullptr);
  }
  void TearDown() override {
    v_gui_destroy();
    std::lock_guard lock(warnings_mutex);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    warnings.clear();
  }

  // Runs `work` on a thread of its own while this thread pumps the dialog every 10 ms; one
  // more pump after the thread has ended delivers the last of its calls.
  template <typename Work>
  static void on_service_thread(Work work) {
    std::atomic<bool> done = false;
    std::thread service([&] {
      work();
      done = true;
    });
    while (!done) {
      v_gui_process_events();
      std::this_thread::sleep_for(10ms);
    }
    service.join();
    v_gui_process_events();
  }

  template <typename T>
  T* w(const char* name) const {
    return dlg->findChild<T*>(QLatin1StringView(name));
  }
  bool has_cancel() const { return w<QDialogButtonBox>("buttonBox")->button(QDialogButtonBox::Cancel) != nullptr; }
  int page() const { return w<QStackedWidget>("stackedWidget")->currentIndex(); }

  VantrelGUIDialog* dlg = nullptr;
  int thunk = 0;
};

TEST_F(GuiApiTest, QueuedCallsRunInOrderAndCallbacksOnTheMainThread) {
  std::vector<QString> titles;
  QObject::connect(dlg, &QWidget::windowTitleChanged, [&](const QString& t) { titles.push_back(t); });

  on_service_thread([&] {
    v_gui_set_cancel_cb(fake_cancel, &thunk);
    v_gui_show_swipe(fake_done, &thunk);
    v_gui_set_status("Card read, waiting for the payment server \xE9");
    v_gui_show_status();
    v_gui_set_can_cancel(false);
  });
  // show_status opens with Cancel; only the later set_can_cancel takes it away.
  EXPECT_EQ(titles, (std::vector<QString>{"Swipe Card...", "Status.."}));
  EXPECT_EQ(page(), 0);
  EXPECT_FALSE(has_cancel());
  EXPECT_EQ(w<QLabel>("statusLabel")->text(), QString::fromUtf8("Card read, waiting for the payment server \u00e9"));

  on_service_thread([&] {
    v_gui_show_keyed(V_GUI_KEYED_ZIP, fake_done, &thunk, std::string_view(), std::string_view(), std::string_view());
  });
  ASSERT_EQ(page(), 2);
  EXPECT_TRUE(w<QLineEdit>("cardNumEdit")->text().isEmpty());
  EXPECT_TRUE(w<QLineEdit>("zipCodeEdit")->text().isEmpty());

  // The clerk completes the page on the main thread; the service reads the entry.
  w<QLineEdit>("cardNumEdit")->setText("4111111111111111");
  w<QLineEdit>("zipCodeEdit")->setText("12345");
  w<QDialogButtonBox>("buttonBox")->button(QDialogButtonBox::Ok)->click();
  EXPECT_EQ(service_calls(), std::vector<ServiceCall>{done_call(&thunk)});

  v_gui_entrytype_t kind{};
  std::optional<base::Dict> entry, after_reset;
  on_service_thread([&] {
    kind = v_gui_entry_type();
    entry = v_gui_entry_data();
    v_gui_reset();
    after_reset = v_gui_entry_data();
  });
  EXPECT_EQ(kind, v_gui_entrytype_t::KEYED);
  ASSERT_TRUE(entry.has_value());
  ASSERT_NE(entry->get("account"), nullptr);
  EXPECT_EQ(*entry->get("account"), "4111111111111111");  // a copy: the reset left it alone
  ASSERT_TRUE(after_reset.has_value());
  EXPECT_TRUE(after_reset->empty());

  // Cancel reaches the service on the main thread, until the callback is removed.
  clear_service_calls();
  on_service_thread([&] { v_gui_show_phone(fake_done, &thunk); });
  w<QDialogButtonBox>("buttonBox")->button(QDialogButtonBox::Cancel)->click();
  EXPECT_EQ(service_calls(), std::vector<ServiceCall>{cancel_call(v_gui_cancel_reason_t::USER, &thunk)});

  clear_service_calls();
  on_service_thread([&] {
    v_gui_set_cancel_cb(nullptr, nullptr);
    v_gui_show_swipe(fake_done, &thunk);
  });
  w<QDialogButtonBox>("buttonBox")->button(QDialogButtonBox::Cancel)->click();
  EXPECT_TRUE(service_calls().empty());
}

// The service resets and reads while the clerk completes and cancels pages, thousands of times.
TEST_F(GuiApiTest, ResetsAndReadsRaceCompletionsAndCancels) {
  constexpr int PAGES = 2000;
  std::atomic<bool> clerk_done = false;
  std::atomic<int> reads = 0;
  std::thread service([&] {
    for (int i = 0; !clerk_done; ++i) {
      v_gui_reset();
      if (v_gui_entry_type() != v_gui_entrytype_t::NONE) (void)v_gui_entry_data();
      if (i % 64 == 0) v_gui_set_cancel_cb(i % 128 ? fake_cancel : nullptr, &thunk);
      ++reads;
      std::this_thread::yield();
    }
  });

  auto* phone = w<QLineEdit>("phoneEdit");
  for (int i = 0; i < PAGES; ++i) {
    const bool keyed = i % 3 == 0;
    if (keyed) {
      dlg->show_keyed(0, fake_done, &thunk, "4111111111111111", {}, {});
    } else {
      dlg->show_phone(fake_done, &thunk);
      phone->setText("5551234567");
    }
    if (i % 2) {
      dlg->do_canceled();
    } else {
      dlg->get_entry_data_keyed();
    }
    v_gui_process_events();
  }
  clerk_done = true;
  service.join();
  v_gui_process_events();

  EXPECT_GT(reads.load(), 0);
  const auto calls = service_calls();
  EXPECT_LE(calls.size(), std::size_t(PAGES));
  for (const ServiceCall& call : calls) EXPECT_EQ(call.thread, std::this_thread::get_id());
}

}  // namespace
