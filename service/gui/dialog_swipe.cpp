// The swipe page: an invisible text box holds the focus, a keyboard-wedge reader types into it,
// and the 600 ms tick takes the text once the typing has stopped.
#include <QStackedWidget>
#include <QTextEdit>

#include <utility>

#include "service/gui/kbd_parse.h"
#include "service/gui/vantrel_gui_dialog.h"
#include "ui_vantrel_gui_dialog.h"

void VantrelGUIDialog::show_swipe(v_gui_cb done_cb, void* thunk) {
  reset_state();
  setWindowTitle(QStringLiteral("Swipe Card..."));
  ui_->stackedWidget->setCurrentIndex(1);
  set_buttons(v_gui_entrytype_t::NONE, true);
  ui_->cardEntryEdit->setFocus();
  // A read broken off on an earlier page left its length behind; if it stayed, the first
  // partial read of this page with that length would count as complete.
  oldlen_ = 0;
  await_entry(done_cb, thunk);
  swipe_timer_.start();
}

void VantrelGUIDialog::get_entry_data_swipe() {
  if (!awaiting() || ui_->stackedWidget->currentIndex() != 1) return;
  QString text = ui_->cardEntryEdit->toPlainText();
  if (text.isEmpty()) return;

  // The reader is done when the length has not changed since the previous tick.
  const qsizetype before = std::exchange(oldlen_, text.size());
  if (before != text.size()) {
    kbd::wipe(text);
    return;
  }
  text.remove(u'\n');
  if (text.isEmpty()) return;  // line feeds alone are no read

  swipe_timer_.stop();
  base::Dict data;
  kbd::parseKeyboardData(text, data);
  kbd::wipe(text);
  oldlen_ = 0;
  complete_entry(v_gui_entrytype_t::SWIPE, std::move(data));
}
