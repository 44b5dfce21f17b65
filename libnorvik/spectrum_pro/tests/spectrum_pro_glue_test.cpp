// The driver's frame: its constants, slot refusals, the standard request, key presses, display
// lines and output messages, and the PIN pad blocks run alone.
#include "spectrum_pro_rig.h"

#include "base/codec.h"
#include "libnorvik/core/kd_driver.h"
#include "libnorvik/idtech/idtech_display.h"

namespace sptest {
namespace {

using idtechsim::Bytes;

TEST(SpectrumProGlue, DriverConstants) {
  EXPECT_EQ(KD_dev_model_spectrum_pro(), "ID TECH Spectrum Pro");
  EXPECT_EQ(KD_dev_manuf_spectrum_pro(), "ID TECH");
  EXPECT_EQ(KD_dev_conns_spectrum_pro(), KD_CONN_HID | KD_CONN_SERIAL);
  EXPECT_EQ(KD_dev_messaging_type_spectrum_pro(), KD_MESSAGING_NONE);
  // The 0x40 bit follows pairing: a connected but unpaired PIN pad reports 0x2F600, and the same
  // device reports 0x2F640 once paired, as the log-dump test shows.
  EXPECT_EQ(KD_dev_generic_capabilities_spectrum_pro(), 0x2F640u);
  const auto ids = KD_dev_hid_ids_spectrum_pro();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].vendor_id, 0x0ACD);
  ASSERT_EQ(ids[0].product_ids.size(), 1u);
  EXPECT_EQ(ids[0].product_ids[0], 0x4010);

  base::EventLoop loop;
  // HID and serial devices get the same reconnect policy and the same serial settings, even though
  // HID makes no use of the baud rate.
  for (const KD_conn_t conn : {KD_CONN_HID, KD_CONN_SERIAL}) {
    auto dev = KD_create(loop, conn, KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "", nullptr, 0);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->reconnect_interval_ms, 1000u);
    EXPECT_EQ(dev->max_reconnect_attempts, 60u);
    EXPECT_TRUE(dev->retry_on_open_failure);
    EXPECT_EQ(dev->serial_baud, 115200u);
    EXPECT_EQ(dev->serial_flow, 0u);
    EXPECT_EQ(dev->serial_mode, 0u);
  }
}

// Every refusal is returned synchronously. The checks after run_ms(100) show that no callback
// fired and no command reached the reader.
TEST_F(SpectrumProTest, SlotRefusals) {
  make("paired");
  ASSERT_EQ(open_device().result, KD_RESULT_SUCCESS);
  struct Case {
    const char* name;
    bool started;  // key 2: an EMV transaction runs on the reader
    std::function<KD_result_t(KD_dev_t*, Done&)> call;
    KD_result_t answer;
  };
  const Case cases[] = {
      {"display while a transaction runs", true,
       [](KD_dev_t* d, Done& done) { return KD_dev_display_string(d, "HELLO", Done::cb, &done); },
       KD_RESULT_CANNOTRUN},
      {"remove card while a transaction runs", true,
       [](KD_dev_t* d, Done& done) { return KD_dev_remove_card(d, Done::cb, &done); }, KD_RESULT_CANNOTRUN},
      {"start cancel without a transaction", false,
       [](KD_dev_t* d, Done& done) { return KD_dev_payment_start_cancel(d, Done::cb, &done); },
       KD_RESULT_CANNOTRUN},
      {"clock", false, [](KD_dev_t* d, Done& done) { return KD_dev_set_datetime(d, Done::cb, &done); },
       KD_RESULT_FUNCNOTSUPPORTED},
      {"chip-only begin (no contact capability)", false,
       [](KD_dev_t* d, Done& done) {
         // With contact alone and no stripe interface, the begin is refused as INVALIDUSE. The EMV
         // callback can be null because the call never gets far enough to use it.
         return KD_dev_payment_begin(d, KD_TRANTYPE_PURCHASE, 100, KD_INTERFACE_CONTACT, Done::cb, nullptr, &done);
       },
       KD_RESULT_INVALIDUSE},
      {"PIN while a transaction runs", true,
       [](KD_dev_t* d, Done& done) { return KD_dev_pin(d, "4111", KD_PIN_TYPE_DUKPT, Done::cb, &done); },
       KD_RESULT_CANNOTRUN},
      {"keyed", false,
       [](KD_dev_t* d, Done& done) { return KD_dev_keyed(d, KD_TRANTYPE_PURCHASE, 100, 0, Done::cb, &done); },
       KD_RESULT_FUNCNOTSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one open device, so the flag is set or removed for each case rather than
    // left from the one before.
    if (c.started) {
      store().set_bool(KD_SP_KEY_EMV_STARTED, true);
    } else {
      store().remove(KD_SP_KEY_EMV_STARTED);
    }
    const std::size_t from = mark();
    Done done;
    EXPECT_EQ(c.call(dev.get(), done), c.answer);
    // Letting the loop run for 100 ms gives any queued step a chance to send something or call
    // back. The count and mark checks then catch a refusal that only took effect later.
    run_ms(100);
    EXPECT_EQ(done.count, 0);
    EXPECT_EQ(mark(), from);
  }
}

// The load identifier is answered from the driver alone. The key is present with an empty value,
// and no command is sent.
TEST_F(SpectrumProTest, InfoAndLoadIdWithoutAFlow) {
  make("none");
  ASSERT_EQ(open_device().result, KD_RESULT_SUCCESS);
  const std::size_t from = mark();
  Done loadid;
  ASSERT_EQ(KD_dev_get_loadidentifier(dev.get(), Done::cb, &loadid), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(loadid));
  EXPECT_EQ(loadid.result, KD_RESULT_SUCCESS);
  EXPECT_TRUE(loadid.kvs.contains("loadid"));
  EXPECT_EQ(loadid.get("loadid"), "");
  EXPECT_EQ(mark(), from);
}

TEST_F(SpectrumProTest, AKeyPressWaitingWhenARequestGoesIsDropped) {
  make("paired");
  ASSERT_EQ(open_device().result, KD_RESULT_SUCCESS);
  store().set_bool(KD_SP_KEY_LISTENING, true);
  // 0x06 'E' is the Enter press, as the classification test shows. It sits unread in read_buf when
  // the status request goes out.
  sim->send_payload(Bytes{0x06, 'E'});
  settle();
  ASSERT_FALSE(dev->read_buf.empty());
  // The reader stays quiet, so the request is seen before anything answers it.
  sim->set_fault({idtechsim::Fault::silence, -1, 0});
  Done status;
  ASSERT_EQ(run_flow(KD_spectrum_pro_flow_reader_status(), status), KD_RESULT_SUCCESS);
  settle();
  EXPECT_EQ(commands().back(), "7646250000");
  // Dropping the press also clears the listening flag.
  EXPECT_FALSE(store().contains(KD_SP_KEY_LISTENING));
  EXPECT_TRUE(logged("Ignoring button press (\"Enter\")"));
  ASSERT_TRUE(finished(status));
  EXPECT_EQ(status.result, KD_RESULT_TIMEOUT);
}

// Each block flow runs on a fresh device with its own PIN pad mode. The exact command list is
// compared, so an extra or missing command fails the case.
TEST_F(SpectrumProTest, BlocksRunAlone) {
  struct Case {
    const char* name;
    std::string pinpad;
    std::function<void(SpectrumProTest&)> setup;
    KD_flow_def_t (*flow)();
    std::vector<std::string> commands;
    KD_result_t result;
    const char* error;
  };
  // The default beep and the 500 ms beep differ only in their last four bytes, so those bytes
  // carry the length. The own-passthrough case wraps the same beep in passthrough on (…0001) and
  // off (…0000).
  const Case cases[] = {
      {"beep of 200 ms", "paired", nullptr, KD_spectrum_pro_flow_single_beep_in_passthrough,
       {"7546010241303046" "43383030"}, KD_RESULT_SUCCESS, ""},
      {"beep of key 41", "paired", [](SpectrumProTest& t) { t.store().set_uint(KD_SP_KEY_BEEP_MS, 500); },
       KD_spectrum_pro_flow_single_beep_in_passthrough, {"7546010241303046" "46343031"}, KD_RESULT_SUCCESS, ""},
      {"beep with its own passthrough", "paired", nullptr, KD_spectrum_pro_flow_single_beep,
       {"724620010001", "754601024130304643383030", "724620010000"}, KD_RESULT_SUCCESS, ""},
      {"passthrough on is skipped without a PIN pad, off is always sent", "none", nullptr,
       KD_spectrum_pro_flow_single_beep, {"724620010000"}, KD_RESULT_SUCCESS, ""},
      {"stop listening with nothing to stop", "paired", nullptr, KD_spectrum_pro_flow_stop_listening_in_passthrough,
       {}, KD_RESULT_SUCCESS, ""},
      {"stop listening", "paired", [](SpectrumProTest& t) { t.store().set_bool(KD_SP_KEY_LISTENING, true); },
       KD_spectrum_pro_flow_stop_listening_in_passthrough, {"754609"}, KD_RESULT_SUCCESS, ""},
      {"stop listening with a full log: dump, stop again", "paired",
       [](SpectrumProTest& t) {
         t.store().set_bool(KD_SP_KEY_LISTENING, true);
         t.reader().log_full = true;
       },
       KD_spectrum_pro_flow_stop_listening_in_passthrough, {"754609", "78520151", "754609"}, KD_RESULT_SUCCESS, ""},
      {"a log that stays full", "paired",
       [](SpectrumProTest& t) {
         t.store().set_bool(KD_SP_KEY_LISTENING, true);
         t.reader().log_full = true;
         // The dump is made to answer 0x01, so the log still reads as full. The second stop then
         // fails with DEVICE_ERROR instead of dumping again.
         t.sim->add_command({"78520151", "dump that keeps the log",
                             [](idtechsim::Sim&, auto, auto) { return idtechsim::Reply::ack(Bytes{0x01}); }});
       },
       KD_spectrum_pro_flow_stop_listening_in_passthrough, {"754609", "78520151", "754609"},
       KD_RESULT_DEVICE_ERROR, "Dump logs call succeeded, but pinpad still reports logs full"},
      {"triple beep", "paired", nullptr, KD_spectrum_pro_flow_triple_beep_in_passthrough,
       {"754601024130304636343030", "754601024130304636343030", "754601024130304636343030"}, KD_RESULT_SUCCESS,
       ""},
      {"beeper off and on", "paired", nullptr, KD_spectrum_pro_flow_disable_beeper_in_passthrough, {"7546010100"},
       KD_RESULT_SUCCESS, ""},
      {"pairing", "connected", nullptr, KD_spectrum_pro_flow_pinpad_pair, {"7646380000"}, KD_RESULT_SUCCESS, ""},
      {"pairing refused", "connected",
       [](SpectrumProTest& t) { t.sim->set_fault({idtechsim::Fault::nak, -1, 0x9061}); },
       KD_spectrum_pro_flow_pinpad_pair, {"7646380000"}, KD_RESULT_DEVICE_ERROR,
       "pinpad pairing failed - enable removal detection on pinpad + reader, and make sure that a pairing key was "
       "injected into both devices by ID TECH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.pinpad);
    ASSERT_EQ(open_device().result, KD_RESULT_SUCCESS);
    // Setup runs after the open and before the mark, so only the flow's own commands are compared.
    if (c.setup) c.setup(*this);
    const std::size_t from = mark();
    Done done;
    ASSERT_EQ(run_flow(c.flow(), done), KD_RESULT_SUCCESS);
    ASSERT_TRUE(finished(done));
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(commands(from), c.commands);
    // Tearing down at the end of each case keeps the store flags and simulator faults from
    // carrying into the next case.
    TearDown();
  }
}

TEST_F(SpectrumProTest, LogDumpAndPairingLeaveTheirMarks) {
  make("connected");
  ASSERT_EQ(open_device().result, KD_RESULT_SUCCESS);
  store().set_bool(KD_SP_KEY_LISTENING, true);
  // With the log full, stopping to listen dumps the log. The dump's contents are logged as hex,
  // and the simulator's log is no longer full afterwards.
  reader().log_full = true;
  Done stopped;
  ASSERT_EQ(run_flow(KD_spectrum_pro_flow_stop_listening_in_passthrough(), stopped), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(stopped));
  EXPECT_TRUE(logged("Pinpad logs full, dumping logs to allow normal pinpad operation."));
  EXPECT_TRUE(logged("Pinpad logs were dumped, contents follow (in hex):\n" +
                     base::hex_encode(base::as_bytes("REMOVAL 0001 0002 0003"))));
  EXPECT_FALSE(reader().log_full);

  // A connected, unpaired PIN pad lacks the 0x40 capability bit until the pair flow succeeds.
  EXPECT_EQ(KD_dev_capabilities(dev.get()), 0x2F600u);
  Done paired;
  ASSERT_EQ(run_flow(KD_spectrum_pro_flow_pinpad_pair(), paired), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(paired));
  EXPECT_EQ(paired.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(KD_dev_capabilities(dev.get()), 0x2F640u);
  EXPECT_EQ(driver().info.get_or("pinpad_status"), "connected and paired");
}

TEST_F(SpectrumProTest, DisplayString) {
  struct Case {
    std::string text;
    std::array<std::string, 4> lines;
    std::string last_command;
  };
  const Case cases[] = {
      {"THANK YOU", {"THANK YOU", " ", " ", " "}, "724620010000"},
      // What does not fit is dropped; a word longer than a line is cut.
      {"PLEASE SEE CASHIER FOR YOUR RECEIPT AND HAVE A NICE DAY TODAY",
       {"PLEASE SEE CASHIER", "FOR YOUR RECEIPT AND", "HAVE A NICE DAY", "TODAY"}, "724620010000"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ ONE TWO THREE FOUR FIVE SIX SEVEN",
       {"ABCDEFGHIJKLMNOPQRST", "UVWXYZ ONE TWO THREE", "FOUR FIVE SIX SEVEN", " "}, "724620010000"},
      {"", {"", "", "", ""}, "724620010000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    make("paired");
    ASSERT_EQ(open_device().result, KD_RESULT_SUCCESS);
    // The lines start as "X" so that the test can see a line the driver blanked.
    reader().lines = {"X", "X", "X", "X"};
    const std::size_t from = mark();
    Done shown;
    ASSERT_EQ(KD_dev_display_string(dev.get(), c.text, Done::cb, &shown), KD_RESULT_SUCCESS);
    ASSERT_TRUE(finished(shown));
    EXPECT_EQ(shown.result, KD_RESULT_SUCCESS) << shown.error();
    EXPECT_EQ(reader().lines, c.lines);
    EXPECT_EQ(commands(from).back(), c.last_command);
    // Non-empty text takes six commands and empty text takes three. Either way the last one is
    // passthrough off.
    EXPECT_EQ(commands(from).size(), c.text.empty() ? 3u : 6u);
    TearDown();
  }
}

// ---- Pure parts ----

TEST(SpectrumProLines, Wrap) {
  // A line holds 20 bytes. Repeated and trailing spaces collapse, and blank text gives no lines.
  // Without truncate, text that does not fit gives no lines at all; with it, the lines that fit
  // are kept and a word longer than a line is cut at 20 bytes.
  struct Case {
    std::string_view text;
    std::size_t max_lines;
    bool truncate;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", 4, false, {}},
      {"   ", 4, true, {}},
      {"PURCHASE $1.00", 4, false, {"PURCHASE $1.00"}},
      {"INSERT  CARD ", 1, false, {"INSERT CARD"}},
      {"12345678901234567890", 1, false, {"12345678901234567890"}},
      {"12345678901234567890 X", 1, false, {}},
      {"12345678901234567890 X", 1, true, {"12345678901234567890"}},
      {"123456789012345678901", 4, false, {}},
      {"123456789012345678901", 4, true, {"12345678901234567890", "1"}},
      {"ONE TWO THREE FOUR FIVE SIX", 2, false, {"ONE TWO THREE FOUR", "FIVE SIX"}},
      {"RETIRER LA CARTE SVP", 4, false, {"RETIRER LA CARTE SVP"}},
      {"PAS CHARG\xC3\x89 1234567890123", 4, true, {"PAS CHARG\xC3\x89", "1234567890123"}},
      // A cut never splits a character: the "É" moves to the next line whole.
      {"1234567890123456789\xC3\x89", 4, true, {"1234567890123456789", "\xC3\x89"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KD_spectrum_pro_wrap(c.text, c.max_lines, c.truncate), c.lines);
  }
}

// The insert prompt reads the type and amount from the store and writes up to four lines under
// consecutive keys starting at KD_SP_KEY_LINE1. A key left unset means no line.
TEST_F(SpectrumProTest, PromptLines) {
  make("none");
  struct Case {
    KD_trantype_t type;
    std::uint64_t amount;
    KD_lang_t lang;
    std::vector<std::string> lines;  // "-": no line (a blank on the PIN pad)
  };
  const Case cases[] = {
      {KD_TRANTYPE_PURCHASE, 100, KD_LANG_EN, {"PURCHASE $1.00", "-", "INSERT CARD", "-"}},
      {KD_TRANTYPE_BALANCE_INQUIRY, 12345678, KD_LANG_EN, {"BALANCE INQUIRY", "$123456.78", "-", "INSERT CARD"}},
      {KD_TRANTYPE_REFUND, 0, KD_LANG_FR, {"REMBOURSEMENT", "-", "INSEREZ LA CARTE", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines[0]);
    dev->current_lang = c.lang;
    store().set_uint(KD_SP_KEY_TRANTYPE, c.type);
    store().set_uint(KD_SP_KEY_AMOUNT, c.amount);
    ASSERT_TRUE(KD_spectrum_pro_set_insert_prompt_lines(dev.get()));
    for (std::size_t i = 0; i < 4; ++i) {
      const auto got = store().get_text(KD_SP_KEY_LINE1 + i);
      EXPECT_EQ(got ? std::string(*got) : "-", c.lines[i]) << i;
    }
  }
  // Nothing to show of the transaction is an error of its own.
  store().remove(KD_SP_KEY_TRANTYPE);
  store().remove(KD_SP_KEY_AMOUNT);
  // With neither type nor amount in the store, the call returns false and records INVALIDUSE with
  // an error text.
  EXPECT_FALSE(KD_spectrum_pro_set_insert_prompt_lines(dev.get()));
  EXPECT_EQ(dev->result, KD_RESULT_INVALIDUSE);
  EXPECT_EQ(KD_dev_results(dev.get()).get_or("error"), "Transaction info is empty or doesn't fit on screen");
}

TEST(SpectrumProKeys, Classification) {
  struct Case {
    Bytes message;
    int button;
    const char* text;
    bool final;
  };
  // Only the exact forms count. The timeout needs its third byte, and a header with a trailing
  // byte is unrecognized. Of the function keys only F1 and F3 are recognized, and only the 0x06
  // lead byte is a press. Every button and the timeout are final; the header and unrecognized
  // messages are not.
  const Case cases[] = {
      {{0x15, 0x81, 0x00}, KD_SP_BUTTON_TIMEOUT, "timeout while waiting for button press", true},
      {{0x15, 0x81}, KD_SP_BUTTON_NONE, "none (message unrecognized)", false},
      {{0x06, 'W', 'F', 'P'}, KD_SP_BUTTON_HEADER, "button press header message", false},
      {{0x06, 'W', 'F', 'P', 0x00}, KD_SP_BUTTON_NONE, "none (message unrecognized)", false},
      {{0x06, 'F', '1'}, KD_SP_BUTTON_F1, "F1", true},
      {{0x06, 'F', '3'}, KD_SP_BUTTON_F3, "F3", true},
      {{0x06, 'F', '4'}, KD_SP_BUTTON_NONE, "none (message unrecognized)", false},
      {{0x06, 'C'}, KD_SP_BUTTON_CANCEL, "Cancel", true},
      {{0x06, 'B'}, KD_SP_BUTTON_CLEAR, "Clear", true},
      {{0x06, 'E'}, KD_SP_BUTTON_ENTER, "Enter", true},
      {{0x06, '*'}, KD_SP_BUTTON_STAR, "*", true},
      {{0x06, '#'}, KD_SP_BUTTON_HASH, "#", true},
      {{0x06, '?'}, KD_SP_BUTTON_QUESTION, "?", true},
      {{0x07, 'C'}, KD_SP_BUTTON_NONE, "none (message unrecognized)", false},
      {{0x06}, KD_SP_BUTTON_NONE, "none (message unrecognized)", false},
      {{}, KD_SP_BUTTON_NONE, "none (message unrecognized)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const int b = KD_spectrum_pro_button_from_peek(c.message);
    EXPECT_EQ(b, c.button);
    EXPECT_EQ(KD_spectrum_pro_button_to_string(b), c.text);
    EXPECT_EQ(KD_spectrum_pro_button_is_final(b), c.final);
  }
  EXPECT_EQ(KD_spectrum_pro_button_to_string(12), "unknown");
}

TEST_F(SpectrumProTest, OutputMessages) {
  make("none");
  // Mode 3 is a message; a display field of one free-text line (line byte 01, "HELLO", FS).
  const Bytes lang = {0x02, 0x00, 'E', 'N'};
  // The display field's length 0x0007 covers the line byte, the five letters of HELLO and the 0x1C
  // separator.
  const Bytes display = {0x07, 0x00, 0x01, 'H', 'E', 'L', 'L', 'O', 0x1C};
  auto message = [&](std::uint8_t mode, Bytes extra) {
    Bytes body{mode};
    body.insert(body.end(), extra.begin(), extra.end());
    body.insert(body.end(), lang.begin(), lang.end());
    body.insert(body.end(), display.begin(), display.end());
    Bytes out{0x27, 0x46, 0xB0, static_cast<std::uint8_t>(body.size()), 0x00};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  struct Case {
    Bytes input;
    int kind;
    const char* error;
  };
  // A frame is 27 46 B0, then a two-byte little-endian body length, then the mode. Mode 1 needs
  // two more fields, each a two-byte length and that many bytes. 01 00 1E gives a major field of
  // one byte, 0x1E; 02 00 announces a minor field of two bytes that is missing.
  const Case cases[] = {
      {Bytes{0x27, 0x46}, KD_SP_OUTPUT_NONE, ""},
      {Bytes{0x06, 0x27, 0x46, 0xB0}, KD_SP_OUTPUT_NONE, ""},
      {Bytes{0x27, 0x46, 0xB0, 0x01}, KD_SP_OUTPUT_MALFORMED, "out: couldn't read overall length of output message"},
      {Bytes{0x27, 0x46, 0xB0, 0x02, 0x00, 0x08}, KD_SP_OUTPUT_MALFORMED,
       "out: length of output message is inconsistent"},
      {Bytes{0x27, 0x46, 0xB0, 0x00, 0x00}, KD_SP_OUTPUT_MALFORMED,
       "out: couldn't read display mode from output message"},
      {Bytes{0x27, 0x46, 0xB0, 0x01, 0x00, 0x7F}, KD_SP_OUTPUT_MALFORMED,
       "out: unrecognized message display code 0x7F"},
      {Bytes{0x27, 0x46, 0xB0, 0x02, 0x00, 0x01, 0x01}, KD_SP_OUTPUT_MALFORMED,
       "out: output message is missing keypad entry major timeout field length"},
      {Bytes{0x27, 0x46, 0xB0, 0x03, 0x00, 0x01, 0x02, 0x00}, KD_SP_OUTPUT_MALFORMED,
       "out: output message is missing keypad entry major timeout field"},
      {Bytes{0x27, 0x46, 0xB0, 0x06, 0x00, 0x01, 0x01, 0x00, 0x1E, 0x02, 0x00}, KD_SP_OUTPUT_MALFORMED,
       "out: output message is missing keypad entry minor timeout field"},
      {message(0x03, {}), KD_IDTECH_DISPLAY_MESSAGE, ""},
      {Bytes{0x27, 0x46, 0xB0, 0x01, 0x00, 0x10}, KD_IDTECH_DISPLAY_CLEAR, ""},
      {message(0x01, {0x01, 0x00, 0x1E, 0x01, 0x00, 0x0A}), KD_IDTECH_DISPLAY_MENU, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The results persist on the device, so the error is removed before each case. An empty
    // expected error then shows that no error was set.
    KD_dev_results(dev.get()).remove("error");
    // Seeding the lists with 99 and "old" shows that a clear empties them and a message or menu
    // replaces them instead of appending.
    std::vector<std::uint32_t> codes{99};
    std::vector<std::string> texts{"old"};
    base::Cursor in(c.input);
    EXPECT_EQ(KD_spectrum_pro_check_for_output_message(dev.get(), in, "out", codes, texts), c.kind);
    EXPECT_EQ(KD_dev_results(dev.get()).get_or("error"), c.error);
    if (c.kind == KD_SP_OUTPUT_NONE) {
      // A frame that is not an output message leaves the cursor where it started, including when
      // another byte precedes the 27 46 B0.
      EXPECT_EQ(in.pos(), 0u);
    }
    if (c.kind == KD_IDTECH_DISPLAY_CLEAR) {
      EXPECT_TRUE(codes.empty() && texts.empty());
    }
    if (c.kind == KD_IDTECH_DISPLAY_MESSAGE || c.kind == KD_IDTECH_DISPLAY_MENU) {
      EXPECT_EQ(codes, std::vector<std::uint32_t>{KD_IDTECH_MSGTAG_CUSTOM});
      EXPECT_EQ(texts, std::vector<std::string>{"HELLO"});
    }
  }
}

}  // namespace
}  // namespace sptest
