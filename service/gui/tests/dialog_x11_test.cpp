// The dialog on a real X server (Xvfb, no window manager): for each mode and page, what the
// screen shows. Each page's screenshot is saved as a PNG in the build folder for a look by eye.
#include <QAbstractButton>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <set>

#include "dialog_fixture.h"
#include "xdotool.h"

namespace {

QImage screenshot() {
  return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
}

// Share of pixels that differ by more than a small amount in any channel.
double differingShare(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return 1.0;
  qint64 differ = 0;
  for (int y = 0; y < a.height(); ++y) {
    const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      if (std::abs(qRed(ra[x]) - qRed(rb[x])) > 24 || std::abs(qGreen(ra[x]) - qGreen(rb[x])) > 24 ||
          std::abs(qBlue(ra[x]) - qBlue(rb[x])) > 24) {
        ++differ;
      }
    }
  }
  return double(differ) / (double(a.width()) * a.height());
}

std::size_t colours(const QImage& image) {
  std::set<QRgb> seen;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) seen.insert(image.pixel(x, y));
  }
  return seen.size();
}

struct Shown {
  const char* name;  // object name; "OK" and "Cancel" are the button box's buttons
  const char* text;  // nullptr: an entry field, no text to compare
};

struct Page {
  const char* name;
  void (*open)(VantrelGUIDialog&);
  std::vector<Shown> widgets;
  bool keypad;  // the keypad shows in touchscreen mode
};

const std::vector<Shown> KEYPAD = {{"key0Btn", "0"}, {"key1Btn", "1"}, {"key2Btn", "2"}, {"key3Btn", "3"},
                                   {"key4Btn", "4"}, {"key5Btn", "5"}, {"key6Btn", "6"}, {"key7Btn", "7"},
                                   {"key8Btn", "8"}, {"key9Btn", "9"}, {"keyClearBtn", "C"},
                                   {"keyBackspaceBtn", "<"}};

const Page PAGES[] = {
    {"status",
     [](VantrelGUIDialog& d) {
       d.show_status();
       d.set_status("Waiting for the payment server");
     },
     {{"statusLabel", "Waiting for the payment server"}, {"Cancel", "Cancel"}},
     false},
    {"swipe", [](VantrelGUIDialog& d) { d.show_swipe(fake_done, nullptr); },
     {{"label", "Swipe Card"}, {"Cancel", "Cancel"}}, false},
    // Every field at its longest value.
    {"keyed",
     [](VantrelGUIDialog& d) {
       d.show_keyed(V_GUI_KEYED_CARD | V_GUI_KEYED_ZIP | V_GUI_KEYED_CVV | V_GUI_KEYED_GIFTPIN, fake_done, nullptr,
                    "4111111111111111111", "1230", "902101234");
       d.findChild<QLineEdit*>("giftPinEdit")->setText("12345678");
       d.findChild<QLineEdit*>("cvvEdit")->setText("1234");
     },
     {{"cardNumLabel", "Card #:"},
      {"cardNumEdit", nullptr},
      {"expDateLabel", "Expires (MMYY):"},
      {"expDateEdit", nullptr},
      {"giftPinLabel", "Gift Card Pin:"},
      {"giftPinEdit", nullptr},
      {"cvvLabel", "Card Code(CVV):"},
      {"cvvEdit", nullptr},
      {"zipCodeLabel", "ZipCode:"},
      {"zipCodeEdit", nullptr},
      {"OK", "OK"},
      {"Cancel", "Cancel"}},
     true},
    {"phone",
     [](VantrelGUIDialog& d) {
       d.show_phone(fake_done, nullptr);
       d.findChild<QLineEdit*>("phoneEdit")->setText("5551234567");
     },
     {{"label_2", "Phone Number:"}, {"phoneEdit", nullptr}, {"OK", "OK"}, {"Cancel", "Cancel"}}, true},
};

class X11Test : public DialogTest {
protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs the xcb platform on an X server";
    DialogTest::SetUp();
    // A steady text cursor: a blinking one (a block in the masked phone field) could differ
    // between the screenshot and the dialog's own rendering.
    QApplication::setCursorFlashTime(0);
  }

  QWidget* find(const char* name) const {
    if (name == std::string_view("OK")) return button(QDialogButtonBox::Ok);
    if (name == std::string_view("Cancel")) return button(QDialogButtonBox::Cancel);
    return w(name);
  }
};

TEST_F(X11Test, PagesOnScreen) {
  const struct {
    const char* name;
    v_gui_mode_t mode;
    QSize size;  // empty: full screen, which only a window manager applies (checked offscreen)
  } modes[] = {
      {"normal", V_GUI_MODE_NORMAL, {400, 300}},
      {"touchscreen", V_GUI_MODE_TOUCHSCREEN, {800, 600}},
      {"fullscreen", V_GUI_MODE_FULLSCREEN, {}},
  };
  for (const auto& m : modes) {
    make(m.mode);
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    const QString id = QString::number(dlg->winId());

    for (const Page& page : PAGES) {
      SCOPED_TRACE(testing::Message() << m.name << " " << page.name);
      page.open(*dlg);

      // The window holds the X input focus (the focus pull sees to it).
      EXPECT_TRUE(QTest::qWaitFor([&] { return xdotool({"getwindowfocus", "-f"}) == id; }, 10000))
          << "focus on " << xdotool({"getwindowfocus", "-f"}).toStdString() << ", dialog " << id.toStdString();

      if (!m.size.isEmpty()) {
        const QString geometry = xdotool({"getwindowgeometry", "--shell", id});
        EXPECT_TRUE(geometry.contains(QString("WIDTH=%1\n").arg(m.size.width()))) << geometry.toStdString();
        EXPECT_TRUE(geometry.contains(QString("HEIGHT=%1\n").arg(m.size.height()))) << geometry.toStdString();
      }

      // The window's region on the screen is the dialog's own rendering, once the X server
      // has drawn it.
      const QRect window = dlg->windowHandle()->geometry();
      QImage screen;
      double share = 1.0;
      (void)QTest::qWaitFor(
          [&] {
            screen = screenshot();
            share = differingShare(screen.copy(window),
                                   dlg->grab().toImage().convertToFormat(QImage::Format_RGB32));
            return share < 0.0005;
          },
          10000);
      EXPECT_LT(share, 0.0005);
      const QString file = QString("%1/gui_x11_%2_%3.png").arg(SCREENSHOT_DIR, m.name, page.name);
      EXPECT_TRUE(screen.save(file)) << file.toStdString();

      std::vector<Shown> widgets = page.widgets;
      if (page.keypad && (m.mode & V_GUI_MODE_TOUCHSCREEN)) widgets.insert(widgets.end(), KEYPAD.begin(), KEYPAD.end());
      for (const Shown& s : widgets) {
        QWidget* widget = find(s.name);
        ASSERT_NE(widget, nullptr) << s.name;
        EXPECT_TRUE(widget->isVisible()) << s.name;
        if (s.text) {
          QString text;
          if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
          if (auto* button = qobject_cast<QAbstractButton*>(widget)) text = button->text().remove('&');
          EXPECT_EQ(text, QLatin1StringView(s.text)) << s.name;
        }
        // An entry field shows its whole value.
        if (auto* field = qobject_cast<QLineEdit*>(widget)) {
          EXPECT_TRUE(showsWholeText(*field));
        }
        const QRect area(widget->mapTo(dlg.get(), QPoint(0, 0)) + window.topLeft(), widget->size());
        ASSERT_FALSE(area.isEmpty()) << s.name;
        EXPECT_GT(colours(screen.copy(area)), 1u) << s.name << " is one flat colour";
      }
    }
  }
}

// The error boxes (a keyed entry's check, and display_error) in each mode, as the X server
// shows them: on the touchscreen in the dialog's 32-point type with an OK button a finger can
// hit, at least as large as a keypad key; in the normal mode in the desktop's own type.
TEST_F(X11Test, ErrorBoxesInTheModesType) {
  const struct {
    const char* name;
    v_gui_mode_t mode;
    bool touch;
  } modes[] = {{"normal", V_GUI_MODE_NORMAL, false}, {"touchscreen", V_GUI_MODE_TOUCHSCREEN, true}};
  for (const auto& m : modes) {
    make(m.mode);
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    const QSize key = w("key0Btn")->sizeHint();
    const auto check = [&](const char* how) {
      SCOPED_TRACE(testing::Message() << m.name << " " << how);
      const auto boxes = openErrorBoxes();
      ASSERT_EQ(boxes.size(), 1u);
      QMessageBox* box = boxes[0];
      ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
      QApplication::processEvents();
      auto* label = box->findChild<QLabel*>("qt_msgbox_label");
      ASSERT_NE(label, nullptr);
      QAbstractButton* ok = box->button(QMessageBox::Ok);
      ASSERT_NE(ok, nullptr);
      // The box's region on the screen is its own rendering, once the X server has drawn it.
      const QRect window = box->windowHandle()->geometry();
      QImage screen;
      EXPECT_TRUE(QTest::qWaitFor(
          [&] {
            screen = screenshot();
            return differingShare(screen.copy(window), box->grab().toImage().convertToFormat(QImage::Format_RGB32)) <
                   0.0005;
          },
          10000));
      const QRect area(ok->mapTo(box, QPoint(0, 0)) + window.topLeft(), ok->size());
      EXPECT_GT(colours(screen.copy(area)), 1u) << "the OK button is drawn";
      const QString file = QString("%1/gui_x11_%2_error_%3.png").arg(SCREENSHOT_DIR, m.name, how);
      EXPECT_TRUE(screen.copy(window).save(file));
      if (m.touch) {
        EXPECT_EQ(label->font().pointSize(), dlg->font().pointSize());
        EXPECT_EQ(label->font().pointSize(), 32);
        EXPECT_EQ(ok->font().pointSize(), 32);
        EXPECT_GE(ok->height(), key.height()) << ok->width() << "x" << ok->height();
        EXPECT_GE(ok->width(), key.width()) << ok->width() << "x" << ok->height();
      } else {
        EXPECT_EQ(label->font().pointSize(), QApplication::font().pointSize());
        EXPECT_LT(ok->height(), 40);
      }
      // The text shows whole in the box.
      EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->width() << "x" << label->height();
      box->done(QMessageBox::Ok);
    };
    dlg->show_keyed(0, fake_done, &thunk, {}, {}, {});
    button(QDialogButtonBox::Ok)->click();  // no card number
    check("keyed");
    // As at a failed start: the box without the dialog on the screen.
    dlg->hide();
    QTimer::singleShot(0, dlg.get(), [&] { check("display_error"); });
    dlg->display_error("Vantrel cannnot start:\n\nno port");
    dlg.reset();
    QApplication::processEvents();
  }
}

}  // namespace
