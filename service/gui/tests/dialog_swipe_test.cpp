// The swipe page: the reader types into the invisible box; the tick completes the read once the
// typing has stopped.
#include <QTest>

#include "dialog_fixture.h"

namespace {

// Each test gets a built, shown dialog whose cancel callback records into the fake service with
// the fixture's thunk.
class SwipeTest : public DialogTest {
protected:
  void SetUp() override {
    DialogTest::SetUp();
    make();
    dlg->set_cancel_cb(fake_cancel, &thunk);
    dlg->show();
  }
  void type(const QString& text) { QTest::keyClicks(w("cardEntryEdit"), text); }
  void typeReturn() { QTest::keyClick(w("cardEntryEdit"), Qt::Key_Return); }
  // Steps the read check by hand, so tests need not wait on swipeTimer's interval.
  void tick() { dlg->get_entry_data_swipe(); }
};

TEST_F(SwipeTest, OpensWithCancelAndTimers) {
  dlg->show_swipe(fake_done, &thunk);
  EXPECT_EQ(page(), 1);
  EXPECT_EQ(dlg->windowTitle(), "Swipe Card...");
  EXPECT_EQ(buttons(), std::vector{QDialogButtonBox::Cancel});
  EXPECT_TRUE(timer("swipeTimer")->isActive());
  EXPECT_TRUE(timer("entryTimer")->isActive());
  EXPECT_EQ(dlg->focusWidget(), w("cardEntryEdit"));
}

// Lengths 0, 6 and 10 each differ from the tick before, so none completes; Return also counts as a
// change, and only the next unchanged tick completes, with trackdata lacking the line feed, after
// which neither ticks nor keys add a call.
TEST_F(SwipeTest, CompletesOnceWhenTheLengthStopsChanging) {
  dlg->show_swipe(fake_done, &thunk);
  tick();  // nothing typed yet
  type("%B4111");
  tick();  // 6 characters, new
  type("1111");
  tick();  // growing: not parsed
  EXPECT_TRUE(service_calls().empty());
  typeReturn();
  tick();
  EXPECT_TRUE(service_calls().empty());
  tick();  // unchanged: complete, without the line feed
  EXPECT_EQ(service_calls(), std::vector{done_call(&thunk)});
  EXPECT_EQ(dlg->entry_type(), v_gui_entrytype_t::SWIPE);
  EXPECT_EQ(dlg->entry_data(), (base::Dict{{"trackdata", "%B41111111"}}));
  EXPECT_FALSE(timer("swipeTimer")->isActive());
  EXPECT_FALSE(timer("entryTimer")->isActive());

  tick();
  typeReturn();
  tick();
  tick();
  EXPECT_EQ(service_calls().size(), 1u);
}

// A read made of line feeds only is never complete, however many unchanged ticks pass; the swipe
// timer keeps running.
TEST_F(SwipeTest, LineFeedsAloneNeverComplete) {
  dlg->show_swipe(fake_done, &thunk);
  typeReturn();
  typeReturn();
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_TRUE(service_calls().empty());
  EXPECT_TRUE(timer("swipeTimer")->isActive());
  EXPECT_EQ(dlg->entry_type(), v_gui_entrytype_t::NONE);
}

// Cancelled after 10 characters; had the next page kept that length, its first tick at 10
// characters would see no change and complete early.
TEST_F(SwipeTest, ReadBrokenOffByCancelDoesNotCompleteTheNextPageEarly) {
  const QString read = ";4111111111111111=2512101?";
  dlg->show_swipe(fake_done, &thunk);
  type(read.left(10));
  tick();
  button(QDialogButtonBox::Cancel)->click();
  ASSERT_EQ(service_calls(), std::vector{cancel_call(v_gui_cancel_reason_t::USER, &thunk)});
  clear_service_calls();

  // The next read reaches the broken-off length on its way: still typing.
  dlg->show_swipe(fake_done, &thunk);
  type(read.left(10));
  tick();
  EXPECT_TRUE(service_calls().empty());
  type(read.mid(10));
  tick();
  tick();
  EXPECT_EQ(service_calls(), std::vector{done_call(&thunk)});
  EXPECT_EQ(dlg->entry_data(), (base::Dict{{"trackdata", read.toStdString()}}));
}

// Splitting the read at '|', field 4 becomes e_trackdata and field 9 follows a fixed prefix in
// e_id; no plain trackdata key is stored.
TEST_F(SwipeTest, EncryptedReadStoresItsKeys) {
  const QString read = "<E1234567|||;4111=25?|R0hJ||12|||S0VZ|>";
  dlg->show_swipe(fake_done, &thunk);
  type(read);
  typeReturn();
  tick();
  tick();
  EXPECT_EQ(dlg->entry_data(), (base::Dict{{"e_trackdata", "R0hJ"}, {"e_id", "Voltage|S0VZ"}}));
}

// With no tick or Return, the running timer alone must see the length settle within 10 seconds.
TEST_F(SwipeTest, TheRunningTimerCompletesTheRead) {
  dlg->show_swipe(fake_done, &thunk);
  type("%B4111111111111111^DOE/J^2512?");
  EXPECT_TRUE(QTest::qWaitFor([] { return !service_calls().empty(); }, 10000));
  EXPECT_EQ(service_calls(), std::vector{done_call(&thunk)});
  EXPECT_EQ(dlg->entry_type(), v_gui_entrytype_t::SWIPE);
}

// The unary + makes each captureless lambda a function pointer, giving the braced list one element
// type.
TEST_F(SwipeTest, OtherPagesStopTheSwipeTimer) {
  for (auto leave : {+[](VantrelGUIDialog& d) { d.show_status(); }, +[](VantrelGUIDialog& d) { d.hide(); },
                     +[](VantrelGUIDialog& d) { d.show_phone(fake_done, nullptr); }}) {
    dlg->show_swipe(fake_done, &thunk);
    type("%B4111");
    leave(*dlg);
    EXPECT_FALSE(timer("swipeTimer")->isActive());
  }
  EXPECT_TRUE(service_calls().empty());
}

}  // namespace
