// Pictures of every page of the main form and of every dialog, drawn on the offscreen platform
// and kept in the build folder (screenshots/) for a person to look at.
#include <QDir>
#include <QImage>
#include <QMainWindow>
#include <QPixmap>

#include <functional>
#include <memory>

#include "scripted_tester_ui.h"
#include "tester/forms/cardclass_dialog.h"
#include "tester/forms/flags_dialog.h"
#include "tester/forms/kv_dialog.h"
#include "tester/forms/settle_dialog.h"
#include "tester/forms/test_comments_dialog.h"
#include "tester/forms/test_report_dialog.h"
#include "tester/forms/trevala_log_dialog.h"
#include "tester/forms/vantrel_tester_form.h"
#include "widget_helpers.h"

namespace {

// Shows the widget, draws it, and saves the picture as <name>.png.
void keep(QWidget& widget, const QString& name) {
  // Showing the widget and processing events lets layout and painting happen before the grab.
  widget.show();
  QApplication::processEvents();
  const QImage image = widget.grab().toImage();
  widget.hide();
  ASSERT_FALSE(image.isNull()) << name.toStdString();
  // grab() renders in device pixels, so the expected size is the widget size scaled by its pixel
  // ratio.
  EXPECT_EQ(image.size(), widget.size() * widget.devicePixelRatio()) << name.toStdString();
  // A drawn form is more than one flat colour.
  EXPECT_FALSE(image.allGray() && image.pixel(0, 0) == image.pixel(image.width() / 2, image.height() / 2))
      << name.toStdString();
  // SCREENSHOT_DIR is a string literal joined with "/%1.png" at compile time, and its folder is
  // created on first use.
  ASSERT_TRUE(QDir().mkpath(SCREENSHOT_DIR));
  EXPECT_TRUE(image.save(QStringLiteral(SCREENSHOT_DIR "/%1.png").arg(name))) << name.toStdString();
}

// Only the generated form is set up on a bare QMainWindow, so each page is drawn with its designed
// contents.
TEST(Screenshots, MainFormPages) {
  QMainWindow window;
  Ui_VantrelTester form;
  form.setupUi(&window);
  const char* screens[] = {"main_0_input", "main_1_progress", "main_2_result", "main_3_test_plan_result"};
  // The count 4 matches the four names in screens.
  for (int i = 0; i < 4; ++i) {
    form.screens->setCurrentIndex(i);
    keep(window, screens[i]);
  }
  form.screens->setCurrentIndex(0);
  // Goes back to the first page and switches the Actions stack to index 1 for a second picture of
  // the input page.
  form.Actions->setCurrentIndex(1);
  keep(window, "main_0_input_test_plan");
}

TEST(Screenshots, Dialogs) {
  // Only the test report dialog takes the scripted TesterUi.
  ScriptedTesterUi ui;
  testplan_test_t sale;
  sale.name = "Sale";
  sale.status = TESTPLAN_TEST_STATUS_PASS;
  sale.comments = "Approved on the first tap.\n\n<none> of the prompts appeared.";
  testplan_test_t refund;
  refund.name = "Refund of a partial sale";
  refund.status = TESTPLAN_TEST_STATUS_FAIL;

  // Factories build each dialog just before its picture, so only one exists at a time.
  const std::pair<const char*, std::function<std::unique_ptr<QDialog>()>> dialogs[] = {
      {"dialog_trevala_log", [] { return std::make_unique<TrevalaLogDialog>("admin", "localhost:8665", "WARN|ERROR"); }},
      {"dialog_flags", [] { return std::make_unique<FlagsDialog>("DEVICEONLY|AVS"); }},
      {"dialog_cardclass", [] { return std::make_unique<CardclassDialog>("credit"); }},
      {"dialog_kv", [] { return std::make_unique<KVDialog>("v_amount", "1.00"); }},
      {"dialog_settle",
       [] {
         return std::make_unique<SettleDialog>(QList<QHash<QString, QString>>{
             {{"batch", "12"}, {"sub", "3"}, {"status", "open"}, {"trans", "7"}, {"amount", "101.50"}}});
       }},
      {"dialog_test_report",
       [&] {
         // The lambda captures sale, refund and ui by reference, which is fine because it runs
         // inside the loop below while they still exist.
         return std::make_unique<TestReportDialog>("Certification", QList<testplan_test_t>{sale, refund}, "", nullptr,
                                                   Qt::WindowFlags{}, ui);
       }},
      {"dialog_test_comments", [] { return std::make_unique<TestCommentsDialog>("Receipt printed twice.\n"); }},
  };
  for (const auto& [name, make] : dialogs) {
    // Each dialog is destroyed at the end of its loop pass.
    std::unique_ptr<QDialog> dialog = make();
    keep(*dialog, QString::fromLatin1(name));
  }
}

}  // namespace
