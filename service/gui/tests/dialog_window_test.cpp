// The window: modes, what Escape and close requests do, the status page's Cancel, the entry
// timeout, the focus pull and the entry state.
#include <QGroupBox>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <functional>
#include <thread>

#include "dialog_fixture.h"

namespace {

using WindowTest = DialogTest;
using Buttons = std::vector<QDialogButtonBox::StandardButton>;
const Buttons NO_BUTTONS;
const Buttons CANCEL_ONLY{QDialogButtonBox::Cancel};
const Buttons OK_CANCEL{QDialogButtonBox::Ok, QDialogButtonBox::Cancel};

// For each mode, the window flags leave only a title bar with no close, minimise or maximise
// buttons; touchscreen mode sets 32-point text and 42-point keys and shows the keypad; fullscreen
// fills the screen with no size cap, while the others hold a set size of 400x300 or 800x600.
TEST_F(WindowTest, Modes) {
  const struct {
    v_gui_mode_t mode;
    QSize fixed;  // empty: full screen, no fixed size
    int point_size;
    int key_point_size;
    bool keypad;
  } modes[] = {
      {V_GUI_MODE_NORMAL, {400, 300}, 0, 0, false},
      {V_GUI_MODE_TOUCHSCREEN, {800, 600}, 32, 42, true},
      {V_GUI_MODE_FULLSCREEN, {}, 0, 0, false},
      {V_GUI_MODE_TOUCHSCREEN | V_GUI_MODE_FULLSCREEN, {}, 32, 42, true},
  };
  // Read before make(), so modes that set no font are expected to use the application's default
  // size.
  const int default_points = QApplication::font().pointSize();
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    make(m.mode);
    const Qt::WindowFlags flags = dlg->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_FALSE(flags & (Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(dlg->isWindow());

    EXPECT_EQ(dlg->font().pointSize(), m.point_size ? m.point_size : default_points);
    EXPECT_EQ(w("key5Btn")->font().pointSize(), m.key_point_size ? m.key_point_size : default_points);
    EXPECT_EQ(w<QGroupBox>("keyPadGroup")->isHidden(), !m.keypad);
    // The swipe box has a maximum size of 0x0, so it takes keys yet never shows.
    EXPECT_EQ(w("cardEntryEdit")->maximumSize(), QSize(0, 0));

    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    // An empty size marks the fullscreen modes.
    if (m.fixed.isEmpty()) {
      EXPECT_TRUE(dlg->windowState() & Qt::WindowFullScreen);
      EXPECT_EQ(dlg->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
      // The window system's geometry: the offscreen platform does not move the widget's own.
      EXPECT_TRUE(QTest::qWaitFor(
          [&] { return dlg->windowHandle()->geometry() == dlg->screen()->geometry(); }, 5000));
    } else {
      EXPECT_FALSE(dlg->windowState() & Qt::WindowFullScreen);
      EXPECT_EQ(dlg->minimumSize(), m.fixed);
      EXPECT_EQ(dlg->maximumSize(), m.fixed);
      EXPECT_EQ(dlg->size(), m.fixed);
    }
  }
}

// The entry page in each mode, with every field at its longest: the card number's 19 digits,
// the expiry's 4, the zip's 9, the phone number's mask. Each field shows all of it, and each
// label its whole text, inside the window.
TEST_F(WindowTest, EveryFieldShowsItsWholeValueInEveryMode) {
  const std::pair<const char*, const char*> values[] = {
      {"cardNumEdit", "4111111111111111111"}, {"expDateEdit", "1229"}, {"giftPinEdit", "12345678"},
      {"cvvEdit", "1234"},                    {"zipCodeEdit", "902101234"}, {"phoneEdit", "5551234567"},
  };
  // label_2 is the phone page's label.
  const char* labels[] = {"cardNumLabel", "expDateLabel", "giftPinLabel", "cvvLabel", "zipCodeLabel", "label_2"};
  const std::pair<const char*, v_gui_mode_t> modes[] = {
      {"normal", V_GUI_MODE_NORMAL},
      {"touchscreen", V_GUI_MODE_TOUCHSCREEN},
      {"fullscreen", V_GUI_MODE_FULLSCREEN},
      {"touchscreen fullscreen", V_GUI_MODE_TOUCHSCREEN | V_GUI_MODE_FULLSCREEN},
  };
  const std::pair<const char*, std::function<void(VantrelGUIDialog&)>> pages[] = {
      {"card", [this](VantrelGUIDialog& d) {
         // All four keyed flags, so that five fields show, as counted below.
         d.show_keyed(V_GUI_KEYED_CARD | V_GUI_KEYED_ZIP | V_GUI_KEYED_CVV | V_GUI_KEYED_GIFTPIN, fake_done, &thunk, {},
                      {}, {});
       }},
      {"phone", [this](VantrelGUIDialog& d) { d.show_phone(fake_done, &thunk); }},
  };
  // One window per mode, shown once; both pages are opened into it in turn.
  for (const auto& [mode_name, mode] : modes) {
    make(mode);
    dlg->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    for (const auto& [page_name, open] : pages) {
      SCOPED_TRACE(testing::Message() << mode_name << ", " << page_name << " page");
      open(*dlg);
      for (const auto& [name, value] : values) {
        QLineEdit* e = field(name);
        // Only the fields the page shows are filled, since hidden ones are not checked.
        if (e->isVisible()) e->setText(QLatin1StringView(value));
      }
      // The layout settles once the window's size is the window system's.
      (void)QTest::qWaitFor([&] { return dlg->windowHandle()->geometry().size() == dlg->size(); }, 5000);
      // Runs the pending layout and resize events before sizes are read; the wait above may time
      // out, which is ignored.
      QApplication::processEvents();
      int shown = 0;
      for (const auto& [name, value] : values) {
        const QLineEdit* e = field(name);
        if (!e->isVisible()) continue;
        ++shown;
        EXPECT_TRUE(showsWholeText(*e));
        // Each shown field's rectangle, mapped into dialog coordinates, must lie wholly inside the
        // dialog.
        EXPECT_TRUE(dlg->rect().contains(QRect(e->mapTo(dlg.get(), QPoint(0, 0)), e->size()))) << name;
      }
      // Card page: card number, expiry, gift pin, CVV and zip; phone page: the phone field only.
      EXPECT_EQ(shown, page_name == std::string_view("card") ? 5 : 1);
      for (const char* name : labels) {
        const auto* label = w<QLabel>(name);
        if (!label->isVisible()) continue;
        // A label narrower than its minimum size hint would clip its text.
        EXPECT_GE(label->width(), label->minimumSizeHint().width()) << name;
        EXPECT_TRUE(dlg->rect().contains(QRect(label->mapTo(dlg.get(), QPoint(0, 0)), label->size()))) << name;
      }
    }
  }
}

// 600 ms between swipe checks, a 20 ms focus pull, and a 900000 ms (15 minute) entry timeout.
TEST_F(WindowTest, TimerIntervals) {
  make();
  EXPECT_EQ(timer("swipeTimer")->interval(), 600);
  EXPECT_EQ(timer("focusTimer")->interval(), 20);
  EXPECT_EQ(timer("entryTimer")->interval(), 900000);
}

// Opens each page in turn.
const std::pair<const char*, void (*)(VantrelGUIDialog&, void*)> PAGES[] = {
    {"status", [](VantrelGUIDialog& d, void*) { d.show_status(); }},
    {"swipe", [](VantrelGUIDialog& d, void* t) { d.show_swipe(fake_done, t); }},
    {"keyed",
     [](VantrelGUIDialog& d, void* t) { d.show_keyed(15, fake_done, t, "4111111111111111", "1230", "12345"); }},
    {"phone", [](VantrelGUIDialog& d, void* t) { d.show_phone(fake_done, t); }},
};

// On every page, Escape sent to the focused widget and to the dialog, close(), and a raw close
// event all leave the window, page and buttons as they were and call no callback.
TEST_F(WindowTest, EscapeAndCloseRequestsChangeNothing) {
  make();
  dlg->set_cancel_cb(fake_cancel, &thunk);
  dlg->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
  for (const auto& [name, open] : PAGES) {
    SCOPED_TRACE(name);
    open(*dlg, &thunk);
    const int before_page = page();
    const Buttons before_buttons = buttons();
    // The status page may have no focused widget, so the dialog itself gets the key.
    QWidget* focus = dlg->focusWidget() ? dlg->focusWidget() : dlg.get();
    QTest::keyClick(focus, Qt::Key_Escape);
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    EXPECT_FALSE(dlg->close());
    // A new QCloseEvent starts accepted, so isAccepted() false below means the dialog ignored it.
    QCloseEvent request;
    QApplication::sendEvent(dlg.get(), &request);
    EXPECT_FALSE(request.isAccepted());
    QApplication::processEvents();
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_EQ(page(), before_page);
    EXPECT_EQ(buttons(), before_buttons);
    EXPECT_TRUE(service_calls().empty());
  }
}

// On the status page set_can_cancel changes the shown buttons at once rather than waiting for the
// next show.
TEST_F(WindowTest, StatusPageCancelFollowsCanCancel) {
  make();
  dlg->show_status();
  EXPECT_EQ(buttons(), CANCEL_ONLY);
  dlg->set_can_cancel(false);
  EXPECT_EQ(buttons(), NO_BUTTONS);
  dlg->show_status();  // a status page always opens with Cancel
  EXPECT_EQ(buttons(), CANCEL_ONLY);

  // On the entry page the buttons stay as they are; the stored value holds for the status page.
  dlg->show_keyed(0, fake_done, &thunk, {}, {}, {});
  dlg->set_can_cancel(false);
  EXPECT_EQ(buttons(), OK_CANCEL);
  // Cancel is allowed again before the status page opens, so that page shows Cancel after the
  // status text is set.
  dlg->set_can_cancel(true);
  dlg->set_status("Processing");
  dlg->show_status();
  EXPECT_EQ(w<QLabel>("statusLabel")->text(), "Processing");
  EXPECT_EQ(dlg->windowTitle(), "Status..");
  EXPECT_EQ(buttons(), CANCEL_ONLY);
}

// Cancel on each page clears the buttons but keeps the page, drops the entry, stops both timers
// and calls the cancel callback once with reason USER.
TEST_F(WindowTest, CancelOnEveryPage) {
  make();
  // A thunk distinct from the page's, so the call is shown to carry set_cancel_cb's thunk.
  int cancel_thunk = 0;
  dlg->set_cancel_cb(fake_cancel, &cancel_thunk);
  for (const auto& [name, open] : PAGES) {
    SCOPED_TRACE(name);
    clear_service_calls();
    open(*dlg, &thunk);
    const int before = page();
    button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(buttons(), NO_BUTTONS);
    EXPECT_EQ(page(), before);
    EXPECT_EQ(dlg->entry_type(), v_gui_entrytype_t::NONE);
    EXPECT_FALSE(timer("entryTimer")->isActive());
    EXPECT_FALSE(timer("swipeTimer")->isActive());
    EXPECT_EQ(service_calls(), std::vector{cancel_call(v_gui_cancel_reason_t::USER, &cancel_thunk)});
  }
}

// After the callback is cleared with nulls, neither a Cancel click nor the entry timeout records a
// call.
TEST_F(WindowTest, CancelWithoutCallbackCallsNothing) {
  make();
  dlg->set_cancel_cb(fake_cancel, &thunk);
  dlg->set_cancel_cb(nullptr, nullptr);
  dlg->show_swipe(fake_done, &thunk);
  button(QDialogButtonBox::Cancel)->click();
  dlg->show_keyed(0, fake_done, &thunk, {}, {}, {});
  dlg->do_timeout();
  EXPECT_TRUE(service_calls().empty());
}

// Two timeouts in a row give a single TIMEOUT cancel, with the entry timer stopped and the buttons
// cleared.
TEST_F(WindowTest, EntryTimeoutCancelsOnceAndStops) {
  make();
  dlg->set_cancel_cb(fake_cancel, &thunk);
  for (const auto& [name, open] : PAGES) {
    if (name == std::string_view("status")) continue;  // no entry timer there
    SCOPED_TRACE(name);
    clear_service_calls();
    open(*dlg, &thunk);
    ASSERT_TRUE(timer("entryTimer")->isActive());
    dlg->do_timeout();
    dlg->do_timeout();
    EXPECT_FALSE(timer("entryTimer")->isActive());
    EXPECT_EQ(buttons(), NO_BUTTONS);
    EXPECT_EQ(service_calls(), std::vector{cancel_call(v_gui_cancel_reason_t::TIMEOUT, &thunk)});
  }
}

// OK with an empty card number opens one error box and stops the focus pull while it is open; a
// page change closes the box.
TEST_F(WindowTest, PageChangeClosesTheErrorBox) {
  make();
  dlg->show();
  dlg->show_keyed(0, fake_done, &thunk, {}, {}, {});
  button(QDialogButtonBox::Ok)->click();  // no card number
  ASSERT_EQ(openErrorBoxes().size(), 1u);
  EXPECT_FALSE(timer("focusTimer")->isActive());
  dlg->show_status();
  EXPECT_TRUE(openErrorBoxes().empty());
  // Closed by the page change, the box does not restart the focus pull; the next show does.
  EXPECT_FALSE(timer("focusTimer")->isActive());
  dlg->show();
  EXPECT_TRUE(timer("focusTimer")->isActive());
}

// display_error runs the box in a nested event loop: the queued lambda checks the box there, and
// show_status closes it, letting display_error return with no box left.
TEST_F(WindowTest, DisplayErrorReturnsWhenAPageChangeClosesIt) {
  make();
  QTimer::singleShot(0, dlg.get(), [this] {
    ASSERT_EQ(openErrorBoxes().size(), 1u);
    EXPECT_EQ(openErrorBoxes()[0]->windowTitle(), "ERROR");
    EXPECT_EQ(openErrorBoxes()[0]->text(), "Vantrel cannot start:\n\nno port");
    dlg->show_status();
  });
  dlg->display_error("Vantrel cannot start:\n\nno port");
  EXPECT_TRUE(openErrorBoxes().empty());
}

// While shown, the dialog takes activation back from another window, first by a hand-called tick,
// then by the running focus timer; once hidden, the timer is stopped and a tick neither shows nor
// activates it.
TEST_F(WindowTest, VisibleWindowTakesTheFocusBack) {
  make();
  QWidget other;
  other.setWindowTitle("POS");
  other.resize(200, 100);
  dlg->show();
  QTimer* focus = timer("focusTimer");
  EXPECT_TRUE(focus->isActive());
  ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
  // The test ticks by hand; a running timer would take the focus back before the other window
  // was seen active.
  focus->stop();

  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  dlg->focus_dialog();  // the focus timer's tick
  EXPECT_TRUE(QTest::qWaitForWindowActive(dlg.get()));

  // Once more in real time: the focus timer does it by itself.
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  focus->start();
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->isActiveWindow(); }, 5000));

  dlg->hide();
  EXPECT_FALSE(focus->isActive());
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  dlg->focus_dialog();
  QApplication::processEvents();
  EXPECT_FALSE(dlg->isActiveWindow());
  EXPECT_FALSE(dlg->isVisible());
}

// After the focus pull, keyboard focus is in the page's entry field: the swipe box, the card
// number or the phone number.
TEST_F(WindowTest, FocusPullLandsInThePage) {
  make();
  QWidget other;
  dlg->show();
  const struct {
    const char* page;
    void (*open)(VantrelGUIDialog&, void*);
    const char* focus;
  } cases[] = {
      {"swipe", PAGES[1].second, "cardEntryEdit"},
      {"keyed", PAGES[2].second, "cardNumEdit"},
      {"phone", PAGES[3].second, "phoneEdit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    c.open(*dlg, &thunk);
    // Stopped after the page opens so that only the hand tick below brings the dialog back.
    timer("focusTimer")->stop();  // ticked by hand
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    dlg->focus_dialog();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    EXPECT_EQ(QApplication::focusWidget(), w(c.focus));
  }
}

// entry_type, entry_data and reset_data are called from another thread; the results are read after
// join().
TEST_F(WindowTest, EntryStateFromAnotherThread) {
  make();
  EXPECT_EQ(dlg->entry_type(), v_gui_entrytype_t::NONE);
  EXPECT_TRUE(dlg->entry_data().empty());

  // A card number only, then OK: the completed entry is KEYED with just the account key.
  dlg->show_keyed(0, fake_done, &thunk, "4111111111111111", {}, {});
  button(QDialogButtonBox::Ok)->click();
  ASSERT_EQ(service_calls(), std::vector{done_call(&thunk)});

  // The service reads and resets from its own thread.
  v_gui_entrytype_t kind{};
  base::Dict data;
  std::thread([&] {
    kind = dlg->entry_type();
    data = dlg->entry_data();
  }).join();
  EXPECT_EQ(kind, v_gui_entrytype_t::KEYED);
  EXPECT_EQ(data, (base::Dict{{"account", "4111111111111111"}}));

  dlg->show_keyed(0, fake_done, &thunk, "4111111111111111", {}, {});
  ASSERT_TRUE(timer("entryTimer")->isActive());
  // reset_data from another thread clears the entry at once, while the entry timer stops only when
  // the dialog thread handles events.
  std::thread([&] { dlg->reset_data(); }).join();
  EXPECT_EQ(dlg->entry_type(), v_gui_entrytype_t::NONE);
  EXPECT_TRUE(dlg->entry_data().empty());
  QApplication::processEvents();  // the timer stops on its own thread
  EXPECT_FALSE(timer("entryTimer")->isActive());
  // The reset page no longer completes.
  button(QDialogButtonBox::Ok)->click();
  EXPECT_EQ(service_calls().size(), 1u);
}

// reset_data clears the entry but keeps set_cancel_cb's callback and thunk for later pages.
TEST_F(WindowTest, ResetKeepsTheCancelCallback) {
  make();
  dlg->set_cancel_cb(fake_cancel, &thunk);
  dlg->show_swipe(fake_done, &thunk);
  dlg->reset_data();
  dlg->show_status();
  button(QDialogButtonBox::Cancel)->click();
  EXPECT_EQ(service_calls(), std::vector{cancel_call(v_gui_cancel_reason_t::USER, &thunk)});
}

}  // namespace
