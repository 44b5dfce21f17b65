// Files on an RBA terminal against the simulator: the upload-file operation, the forms, printing,
// the MSD parameter file, the device load with its EMV configuration files, and the end-to-end
// key package.
#include "rba_rig.h"

#include "base/codec.h"
#include "base/xml.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/rba/rba_builders.h"
#include "libnorvik/rba/rba_config_xml.h"
#include "libnorvik/rba/rba_resources.h"

#include <cstdio>

namespace rbatest {
namespace {

using Frames = std::vector<std::string>;
using Names = std::vector<std::string>;

// A one-character string holding the field separator, for building expected frames by
// concatenation.
const std::string kFsText(1, rba::kFs);

// The device file names of the "62." uploads among `frames`, in order (first chunks only: the
// header is 10 characters after "62.", then the name and FS).
Names uploads(const Frames& frames) {
  Names names;
  for (const std::string& frame : frames) {
    // Frames shorter than 13 characters, or whose fourth character is neither '0' nor '1', are
    // skipped, so later chunks of a file are not counted again.
    if (!frame.starts_with("62.") || frame.size() < 13 || (frame[3] != '0' && frame[3] != '1')) continue;
    // The name runs from index 13 to the first FS, so "62.1801000011TEST.BIN" followed by FS gives
    // "TEST.BIN". With no FS, find gives npos and substr keeps the rest of the frame.
    names.push_back(frame.substr(13, frame.find(rba::kFs) - 13));
  }
  return names;
}

std::size_t count_prefix(const Frames& frames, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(frames.begin(), frames.end(), [&](const std::string& f) { return f.starts_with(prefix); }));
}

// Contact data for Visa and Mastercard, a second RID, contactless data, two keys and a load id.
std::unique_ptr<KD_load_t> load_data(bool contactless = true) {
  // The empty AID carries the terminal-wide fields, among them the load id LOAD42 that a load
  // writes with 60.14. With contactless false, no contactless field is set at all.
  auto ld = KD_load_create();
  KD_load_t* l = ld.get();
  KD_load_set_emvfield(l, "A0000000031010", KD_EMVFIELD_DESCRIPTION, "VISA CREDIT", false);
  KD_load_set_emvfield(l, "A0000000031010", KD_EMVFIELD_PINBYPASS_ALLOWED, "true", false);
  KD_load_set_emvfield(l, "A0000000041010", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "25.00", false);
  KD_load_set_emvfield(l, "", KD_EMVFIELD_TERMCAPS, "E0F8C8", false);
  KD_load_set_emvfield(l, "", KD_EMVFIELD_LOAD_ID, "LOAD42", false);
  if (contactless) KD_load_set_emvfield(l, "A0000000041010", KD_EMVFIELD_TERMCAPS, "E0F8C8", true);
  KD_load_add_capk(l, "A000000003", "92", "ABCDEF", "03", "0102");
  KD_load_add_capk(l, "A000000004", "05", "123456", "03", "0304");
  return ld;
}

class Files : public RbaTest {
protected:
  void SetUp() override {
    RbaTest::SetUp();
    create(KD_CONN_IP);
    open();
    // The record is cleared after open(), so frames() holds only what each test sends.
    sim.terminal().clear_record();
    log();
  }
  Done upload(std::string_view name, const std::string& data) {
    Done done;
    // Each helper expects the call to be accepted, then returns the finished Done so the test can
    // check the result and the error.
    EXPECT_EQ(KD_dev_upload_file_data(dev.get(), base::as_bytes(data), name, Done::cb, &done), KD_RESULT_SUCCESS);
    return finish(done);
  }
  Done print(const std::string& data) {
    Done done;
    EXPECT_EQ(KD_dev_print(dev.get(), base::as_bytes(data), Done::cb, &done), KD_RESULT_SUCCESS);
    return finish(done);
  }
  Done load(bool full) {
    Done done;
    EXPECT_EQ(KD_dev_load(dev.get(), full, Done::cb, &done), KD_RESULT_SUCCESS);
    return finish(done);
  }
  Done e2e(std::string_view package, bool reload) {
    Done done;
    EXPECT_EQ(KD_dev_load_e2e_keys(dev.get(), package, reload, Done::cb, &done), KD_RESULT_SUCCESS);
    return finish(done);
  }
  // Runs the forms flow for a terminal of `model`.
  Done forms(std::uint32_t model, bool force = false) {
    // The setup lambda sets the model and, for a forced run, the force key on the device before
    // the flow runs.
    Done done = run_flow(KD_dev_rba_flow_upload_forms, [=](KD_dev_t* d) {
      KD_dev_rba(d)->model = model;
      if (force) d->store.set_bool(KD_RBA_KEY_FORCE, true);
    });
    settle();
    return done;
  }
  std::string file(const std::string& name) { return sim.state().files[name].data; }
};

// ---- Upload file ----

TEST_F(Files, UploadFileNames) {
  // The 12-character limit applies to the part before the extension: 13 letters fail and 12 pass.
  // "A.B.C" passes although its last part is one character, and FS or 0x7F in a name is refused.
  const struct {
    std::string name;
    KD_result_t result;
    const char* error;
  } cases[] = {
      {"ABCDEFGHIJKLM.TXT", KD_RESULT_INVALIDUSE, "Filename cannot exceed 12 characters"},
      {"ABCDEFGHIJKL.TXT", KD_RESULT_SUCCESS, ""},
      {"FILE.TEXT", KD_RESULT_INVALIDUSE, "Filename extension must be 3 characters"},
      {"A.B.C", KD_RESULT_SUCCESS, ""},
      {"NOEXT", KD_RESULT_INVALIDUSE, "Filename is missing extension"},
      {std::string("BAD") + rba::kFs + ".TXT", KD_RESULT_INVALIDUSE, "Filename contains invalid characters"},
      {"BAD\x7F.TXT", KD_RESULT_INVALIDUSE, "Filename contains invalid characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.terminal().clear_record();
    const Done done = upload(c.name, "data");
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.get("error"), c.error);
    // A refused name sends no upload frame, and an accepted one sends exactly one.
    EXPECT_EQ(count_prefix(frames(), "62."), c.result == KD_RESULT_SUCCESS ? 1u : 0u);
  }
  EXPECT_EQ(file("A.B.C"), "data");
}

TEST_F(Files, AnEmptyUploadSucceedsWithoutSendingAFile) {
  // Empty data succeeds at once, with no upload frame and no file on the terminal.
  EXPECT_EQ(upload("EMPTY.TXT", "").result, KD_RESULT_SUCCESS);
  EXPECT_EQ(count_prefix(frames(), "62."), 0u);
  EXPECT_EQ(sim.state().files.count("EMPTY.TXT"), 0u);
}

TEST_F(Files, EveryByteValueArrivesIntactInThreeAcknowledgedChunks) {
  // Byte i holds i % 256, so every value from 0 to 255 appears 39 times, and values 0 to 15 a
  // fortieth time.
  std::string data(10000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 256);
  EXPECT_EQ(upload("test.bin", data).result, KD_RESULT_SUCCESS);
  ASSERT_FALSE(frames().empty());
  // The "PLEASE WAIT" message goes out before any chunk.
  EXPECT_TRUE(contains(frames()[0], "PLEASE WAIT")) << frames()[0];
  Frames chunks;
  for (const std::string& f : frames()) {
    if (f.starts_with("62.")) chunks.push_back(f);
  }
  // The 10000 bytes travel in three 62. frames, each numbered in its header.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].substr(0, 13), "62.1801000011");
  EXPECT_EQ(chunks[1].substr(0, 13), "62.2802000011");
  EXPECT_EQ(chunks[2].substr(0, 13), "62.3803000011");
  // The lower-case name is sent upper-cased and followed by FS, in the first chunk only.
  EXPECT_TRUE(chunks[0].substr(13).starts_with("TEST.BIN" + kFsText));
  EXPECT_EQ(file("TEST.BIN"), data);
  // A plain file does not call for a restart of the terminal.
  EXPECT_FALSE(dev->needs_reboot);
}

TEST_F(Files, ARefusedUploadFails) {
  sim.state().refused_uploads.insert("TEST.BIN");
  const Done done = upload("TEST.BIN", "data");
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(done.get("error"), "Failed to upload file");
}

TEST_F(Files, APackageWaitsTwoHundredSecondsForTheTerminal) {
  sim.replace_replies("62.0", {});  // installing, never answering
  Done done;
  ASSERT_EQ(KD_dev_upload_file_data(dev.get(), base::as_bytes(std::string("pkg")), "RBA.OGZ", Done::cb, &done),
            KD_RESULT_SUCCESS);
  // Waits for the single upload frame, so the 200000 ms count starts once the package is out.
  ASSERT_TRUE(run_until([&] { return count_prefix(frames(), "62.") == 1; }));
  expect_timeout_after(done, 200000);
}

TEST_F(Files, APackageRebootsTheTerminalAndTheNextOpenIsAFirstOpen) {
  // The simulator comes back 500 ms after restarting; advance_until moves time 250 ms at a time,
  // up to 20000 ms.
  sim.reboot_ms = 500;
  Done done;
  ASSERT_EQ(KD_dev_upload_file_data(dev.get(), base::as_bytes(std::string("pkg")), "rba.ogz", Done::cb, &done),
            KD_RESULT_SUCCESS);
  ASSERT_TRUE(advance_until([&] { return done.count > 0; }, 250, 20000));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.get("error");
  EXPECT_EQ(file("RBA.OGZ"), "pkg");
  // Two connections: the first one and the one made after the terminal restarted.
  EXPECT_EQ(sim.terminal().connections(), 2u);
  // The restart resets opened_once, so the next open takes the first-open path.
  EXPECT_FALSE(rba().opened_once);

  Done closed;
  ASSERT_EQ(KD_close(dev.get(), Done::cb, &closed), 1);
  ASSERT_TRUE(wait(closed));
  settle();
  sim.terminal().clear_record();
  open();
  EXPECT_EQ(count_prefix(frames(), "07."), 1u);  // device information: the first-open path
  EXPECT_TRUE(rba().opened_once);
}

// ---- Forms ----

TEST_F(Files, FormsGoWhereTheTerminalLacksThem) {
  // A missing HWCNF.PAR alone uploads nothing, but with VNAD.K3Z also missing both go, HWCNF.PAR
  // first. The iUC285 is asked about 3 files, the iPP350 about 5 and the iWL250 about 6.
  const struct {
    const char* name;
    std::uint32_t model;
    std::vector<std::string> missing;
    std::size_t asked;
    Names uploaded;
  } cases[] = {
      {"iWL250 lacking only HWCNF.PAR", KD_RBA_MODEL_IWL250, {"HWCNF.PAR"}, 6, {}},
      {"iWL250 lacking VNAD.K3Z and HWCNF.PAR", KD_RBA_MODEL_IWL250, {"VNAD.K3Z", "HWCNF.PAR"}, 6,
       {"HWCNF.PAR", "VNAD.K3Z"}},
      {"iUC285 has three files", KD_RBA_MODEL_IUC285, {"VNCCOD.K3Z"}, 3, {"VNCCOD.K3Z"}},
      {"iPP350 holding everything", KD_RBA_MODEL_IPP350, {}, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dev->needs_reboot = false;
    sim.terminal().clear_record();
    // Each case starts with all six files held with the text "held", then removes its missing
    // ones.
    for (const char* name : {"VNCSEL.K3Z", "VNASEL.K3Z", "VNCCOD.K3Z", "VNAD.K3Z", "VNAD.PNG", "HWCNF.PAR"}) {
      sim.state().files[name] = {"held", 0};
    }
    for (const std::string& name : c.missing) sim.state().files.erase(name);
    const Done done = forms(c.model);
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.get("error");
    EXPECT_EQ(count_prefix(frames(), "63./HOST/"), c.asked);
    EXPECT_EQ(uploads(frames()), c.uploaded);
    // A restart is needed exactly when some file went up.
    EXPECT_EQ(dev->needs_reboot, !c.uploaded.empty());
    // Each uploaded file replaces the "held" text.
    for (const std::string& name : c.uploaded) EXPECT_NE(file(name), "held") << name;
  }
  // The model's own form went up.
  const auto idle = KD_rba_get_form_data(KD_RBA_FORM_IDLE, KD_RBA_MODEL_IWL250);
  ASSERT_TRUE(idle);
  sim.state().files.erase("VNAD.K3Z");
  EXPECT_EQ(forms(KD_RBA_MODEL_IWL250).result, KD_RESULT_SUCCESS);
  EXPECT_EQ(file("VNAD.K3Z"), std::string(idle->begin(), idle->end()));
}

TEST_F(Files, AForcedFormUploadSendsEveryFileWithoutAsking) {
  const Done done = forms(KD_RBA_MODEL_ICM122, true);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  // Forcing skips every 63. question and uploads all six files in a fixed order; HWCNF.PAR is 227
  // bytes long.
  EXPECT_EQ(count_prefix(frames(), "63."), 0u);
  EXPECT_EQ(uploads(frames()), (Names{"HWCNF.PAR", "VNAD.PNG", "VNAD.K3Z", "VNCCOD.K3Z", "VNASEL.K3Z", "VNCSEL.K3Z"}));
  EXPECT_EQ(file("HWCNF.PAR").size(), 227u);
}

TEST_F(Files, AFormCheckOrUploadFailureEndsTheFlow) {
  // A "63.X" answer to the first question ends the flow with a device error.
  sim.replace_replies("63./HOST/VNCSEL", {"63.X"});
  Done done = forms(KD_RBA_MODEL_IPP350);
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_FALSE(done.get("error").empty());
  // Rules are cleared, so the second run gets normal replies and only the refused upload fails.
  sim.terminal().clear_rules();
  sim.state().refused_uploads.insert("VNAD.PNG");
  done = forms(KD_RBA_MODEL_IPP350, true);
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(done.get("error"), "Failed to upload file");
}

// ---- Print ----

TEST_F(Files, PrintSendsChunksAndReadsTheFinalStatus) {
  // 1016 bytes go out in two 91. frames, 91.1 then 91.3. Each has 4 header characters, so the two
  // payloads add up to 1016.
  const std::string data(1016, 'P');
  EXPECT_EQ(print(data).result, KD_RESULT_SUCCESS);
  ASSERT_EQ(count_prefix(frames(), "91."), 2u);
  EXPECT_TRUE(frames()[0].starts_with("91.1"));
  EXPECT_TRUE(frames()[1].starts_with("91.3"));
  EXPECT_EQ(frames()[0].size() - 4 + frames()[1].size() - 4, data.size());
  ASSERT_EQ(sim.state().printed.size(), 1u);
  EXPECT_EQ(sim.state().printed[0], data);

  const struct {
    const char* status;
    KD_result_t result;
    const char* error;
  } cases[] = {{"1", KD_RESULT_SUCCESS, ""}, {"2", KD_RESULT_DEVICE_ERROR, "Failed to print"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The status the simulator reports after printing decides the result: "1" succeeds and "2"
    // fails.
    sim.state().print_status = c.status;
    const Done done = print("receipt");
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.get("error"), c.error);
  }
}

TEST_F(Files, PrintLeavesTheFramingBytesOutOfTheText) {
  // 0x03, 0x02, 0x1C and 0x1D are removed, while "\n" and "\r\n" stay in the printed text.
  const struct {
    std::string data;
    std::vector<std::string> printed;  // what the terminal printed, in all
  } cases[] = {
      {"THANK\x03 YOU\x02\n\x1C" "CARD\x1D\r\n", {"THANK YOU\nCARD\r\n"}},
      // Nothing left: nothing sent, nothing printed.
      {"\x03\x02\x1C\x1D", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    sim.state().printed.clear();
    sim.terminal().clear_record();
    const Done done = print(c.data);
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.get("error");
    EXPECT_EQ(sim.state().printed, c.printed);
    // One 91. frame per print job, and none when nothing is left to print.
    EXPECT_EQ(count_prefix(frames(), "91."), c.printed.size());
    // No frame is NAKed, so none of the removed bytes reached the link inside the text.
    EXPECT_EQ(sim.terminal().naks(), 0u);
  }
}

// ---- MSD parameter file ----

TEST_F(Files, TheMsdFileGoesWhenTheTerminalsDiffers) {
  // The question sent for the MSD file: its path, then FS, then "1".
  const std::string ask = "63./HOST/EMVCLESS.XML" + kFsText + "1";
  // The CRC comparison ignores case. A different CRC, or "63.1" for no such file, leads to an
  // upload, and a forced run uploads without asking.
  const struct {
    const char* name;
    std::vector<std::string> reply;  // none: the simulator's own
    bool force;
    bool uploaded;
  } cases[] = {
      {"the same file", {}, false, false},
      {"its CRC in lower case", {"63.0" + kFsText + "698ba27c"}, false, false},
      {"another CRC", {"63.0" + kFsText + "698BA27D"}, false, true},
      {"no such file", {"63.1"}, false, true},
      {"full load", {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.terminal().clear_rules();
    sim.terminal().clear_record();
    // An empty reply list keeps the simulator's own answer, which matches its copy of the file.
    if (!c.reply.empty()) sim.replace_replies("63.", c.reply);
    const Done done = run_flow(KD_dev_rba_flow_upload_msd_config, [&](KD_dev_t* d) {
      if (c.force) d->store.set_bool(KD_RBA_KEY_FORCE, true);
    });
    settle();
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.get("error");
    EXPECT_EQ(count_prefix(frames(), ask), c.force ? 0u : 1u);
    EXPECT_EQ(uploads(frames()), c.uploaded ? Names{"EMVCLESS.XML"} : Names{});
  }
  // After the uploads the terminal holds the built-in MSD resource.
  const auto msd = KD_rba_res_vnmsdcless();
  EXPECT_EQ(file("EMVCLESS.XML"), std::string(msd.begin(), msd.end()));

  sim.terminal().clear_rules();
  sim.terminal().clear_record();
  // An unreadable "63.?" answer fails the flow with a device error.
  sim.replace_replies("63.", {"63.?"});
  const Done bad = run_flow(KD_dev_rba_flow_upload_msd_config);
  EXPECT_EQ(bad.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(bad.get("error"), "Device contactless config failure: 18446744073709551615");

  // With contactless EMV the generated files replace it: nothing is asked.
  sim.terminal().clear_rules();
  sim.terminal().clear_record();
  // Once contactless EMV data is set on the device, the flow sends no frame at all.
  KD_dev_set_ld(dev.get(), load_data().get(), false);
  EXPECT_EQ(run_flow(KD_dev_rba_flow_upload_msd_config).result, KD_RESULT_SUCCESS);
  settle();
  EXPECT_TRUE(frames().empty());
}

// ---- Load ----

TEST_F(Files, APlainLoadSendsTheEmvFilesAndTheLoadId) {
  KD_dev_set_ld(dev.get(), load_data().get(), false);
  const Done done = load(false);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.get("error");
  ASSERT_FALSE(frames().empty());
  EXPECT_TRUE(contains(frames()[0], "LOADING...")) << frames()[0];
  // The three EMV files go up without any 63. or 61. question, and the PIN-bypass table is sent in
  // one 60.21 write.
  EXPECT_EQ(uploads(frames()), (Names{"EMVCONTACT.XML", "EMVCLESS.XML", "EMVCLPR.XML"}));
  EXPECT_EQ(count_prefix(frames(), "60.21"), 1u);
  EXPECT_EQ(count_prefix(frames(), "63."), 0u);
  EXPECT_EQ(count_prefix(frames(), "61."), 0u);
  // The load id is written with 60.14 just before the final "00.0000", and the terminal then needs
  // a restart.
  EXPECT_EQ(frames()[frames().size() - 2], "60." + gs({"14", "3", "LOAD42"}));
  EXPECT_EQ(frames().back(), "00.0000");
  EXPECT_TRUE(dev->needs_reboot);
  // The terminal holds exactly what the generators write.
  EXPECT_EQ(file("EMVCONTACT.XML"), KD_rba_gen_contact_xml(dev->load.get()));
  // EMVCLESS.XML is the contactless file generated with false, and EMVCLPR.XML the one generated
  // with true.
  EXPECT_EQ(file("EMVCLESS.XML"), KD_rba_gen_cless_xml(dev->load.get(), false));
  EXPECT_EQ(file("EMVCLPR.XML"), KD_rba_gen_cless_xml(dev->load.get(), true));

  // A second load on the same device object writes the regular file as the first did.
  const std::string regular = file("EMVCLESS.XML");
  sim.state().files.erase("EMVCLESS.XML");
  EXPECT_EQ(load(false).result, KD_RESULT_SUCCESS);
  EXPECT_EQ(file("EMVCLESS.XML"), regular);
}

TEST_F(Files, AFullLoadWritesSettingsFormsAndMsdWithoutAsking) {
  KD_dev_set_ld(dev.get(), load_data(false).get(), false);
  // Without contactless data, a full load sends one 60.10 write and uploads the contact file, the
  // forms and then EMVCLESS.XML, all without asking.
  const Done done = load(true);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.get("error");
  EXPECT_EQ(count_prefix(frames(), "61."), 0u);
  EXPECT_EQ(count_prefix(frames(), "63."), 0u);
  EXPECT_EQ(count_prefix(frames(), "60.10"), 1u);
  EXPECT_EQ(uploads(frames()), (Names{"EMVCONTACT.XML", "VNAD.PNG", "VNAD.K3Z", "VNCCOD.K3Z", "VNASEL.K3Z",
                                      "VNCSEL.K3Z", "EMVCLESS.XML"}));
}

TEST_F(Files, ALoadWithoutEmvDataOnlyShowsTheMessageAndStoresTheLoadId) {
  auto ld = KD_load_create();
  KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_LOAD_ID, "EMPTY1", false);
  KD_dev_set_ld(dev.get(), ld.get(), false);
  // Only three frames: the message, the load id write and one more. Since no EMV file was sent, no
  // restart is needed.
  EXPECT_EQ(load(false).result, KD_RESULT_SUCCESS);
  ASSERT_EQ(frames().size(), 3u);
  EXPECT_TRUE(contains(frames()[0], "LOADING..."));
  EXPECT_EQ(frames()[1], "60." + gs({"14", "3", "EMPTY1"}));
  EXPECT_FALSE(dev->needs_reboot);
}

TEST_F(Files, TheFirstFailingLoadStepEndsTheLoad) {
  KD_dev_set_ld(dev.get(), load_data().get(), false);
  const struct {
    const char* name;
    std::function<void()> arrange;
    const char* error;
    Names uploaded;
  } cases[] = {
      {"contact file refused", [&] { sim.state().refused_uploads.insert("EMVCONTACT.XML"); },
       "Failed to upload EMV contact configuration", {"EMVCONTACT.XML"}},
      {"PIN bypass refused", [&] { sim.replace_replies("60.21", {"60.9"}); }, "Could not configure PIN Bypass",
       {"EMVCONTACT.XML"}},
      {"contactless file refused", [&] { sim.state().refused_uploads.insert("EMVCLPR.XML"); },
       "Failed to upload EMV cless configuration", {"EMVCONTACT.XML", "EMVCLESS.XML", "EMVCLPR.XML"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.state().refused_uploads.clear();
    sim.terminal().clear_rules();
    sim.terminal().clear_record();
    dev->needs_reboot = false;
    // Each case arranges one failure after clearing the rules and refusals of the previous case.
    c.arrange();
    const Done done = load(false);
    EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(done.get("error"), c.error);
    // Uploads stop at the failing step; in the contactless case all three files are sent and the
    // last one fails.
    EXPECT_EQ(uploads(frames()), c.uploaded);
    // The load id is never written after a failure.
    EXPECT_EQ(count_prefix(frames(), "60.14"), 0u);
  }
  // The contact file went up before the PIN-bypass write failed: the terminal must restart.
  sim.state().refused_uploads.clear();
  sim.terminal().clear_rules();
  dev->needs_reboot = false;
  sim.replace_replies("60.21", {"60.9"});
  load(false);
  EXPECT_TRUE(dev->needs_reboot);
}

TEST_F(Files, ThePinBypassWriteHoldsTwelveEntries) {
  KD_dev_set_ld(dev.get(), load_data().get(), false);
  for (const std::uint32_t version : {219999u, 220000u}) {
    SCOPED_TRACE(version);
    sim.terminal().clear_record();
    rba().version = version;
    EXPECT_EQ(load(false).result, KD_RESULT_SUCCESS);
    const auto it = std::find_if(frames().begin(), frames().end(), [](auto& f) { return f.starts_with("60.21"); });
    ASSERT_NE(it, frames().end());
    const std::string& write = *it;
    // 12 entries joined by FS give 11 separators and no trailing one.
    EXPECT_EQ(std::count(write.begin(), write.end(), rba::kFs), 11);
    EXPECT_NE(write.back(), rba::kFs);
    // From version 220000 on, the last field of the first entry changes from 0 to 2.
    const char second = version >= 220000 ? '2' : '0';
    EXPECT_TRUE(write.starts_with("60." + gs({"21", "1", "A0000000031010   55 2 02 0 0 0 "}) + second)) << write;
    EXPECT_TRUE(contains(write, kFsText + gs({"21", "2", "A0000000041010   55 0 01 0 0 0 0"}) + kFsText));
    EXPECT_TRUE(write.ends_with(gs({"21", "12", "A0000000651010   55 0 08 0 0 0 0"})));
    // The fifth entry lands in the simulator's config under ConfigKey(21, 5).
    EXPECT_EQ(sim.state().config[rbasim::ConfigKey(21, 5)], "A00000002501     55 0 04 0 0 0 0");
  }
}

// ---- End-to-end keys ----

class E2e : public Files {
protected:
  // A package for an RBA 23 terminal; `extra` pieces are appended ("|key:value").
  static std::string package(std::string_view extra = "") {
    // Builds a package that passes validation: SECURITY and SECBIN carry base64 text, and `extra`
    // goes after TERMID.
    return "keytype:IngenicoRSA|ver:RBA23|KEYID:KEY0001|SECURITY:" + base::base64_encode(base::as_bytes("security")) +
           "|SECBINID:BIN0001|SECBIN:" + base::base64_encode(base::as_bytes("secbin")) + "|TERMID:12345" +
           std::string(extra);
  }
  // Sets the values the terminal reads return: KEYID at (91, 15), SECBINID at (92, 2) and TERMID
  // at (4, 13).
  void hold(std::string_view keyid, std::string_view secbinid, std::string_view termid) {
    sim.state().config[{91, 15}] = keyid;
    sim.state().config[{92, 2}] = secbinid;
    sim.state().config[{4, 13}] = termid;
  }
};

TEST_F(E2e, PackageValidation) {
  const std::string security = "SECURITY:" + base::base64_encode(base::as_bytes("s"));
  // "keytype" without a colon counts as an empty package. The key type is compared ignoring case,
  // so "ingenicorsa" reaches the version check. "abc:def" leaves SECURITY missing, a 9-digit
  // TERMID is too long, and "@@@@" is not base64.
  const struct {
    std::string package;
    KD_result_t result;
    std::string error;
  } cases[] = {
      {"keytype", KD_RESULT_INVALIDUSE, "E2E package is empty"},
      {"ver:RBA23", KD_RESULT_PARAMNOTSUPPORTED, "E2E key type is empty"},
      {"keytype:DUKPT|ver:RBA23", KD_RESULT_PARAMNOTSUPPORTED, "E2E key type (DUKPT) not supported"},
      {"keytype:ingenicorsa|ver:RBA22", KD_RESULT_PARAMNOTSUPPORTED, "E2E Incorrect RBA version (RBA22)"},
      {"keytype:IngenicoRSA|ver:rba23|KEYID:K|SECURITY:abc:def|SECBINID:B|SECBIN:QQ==|TERMID:1",
       KD_RESULT_PARAMNOTSUPPORTED,
       "E2E Package missing pieces: KEYID=found, SECURITY=missing, SECBINID=found, SECBIN=found, TERMID=found"},
      {"keytype:IngenicoRSA|ver:RBA23|KEYID:K|" + security + "|SECBINID:B|SECBIN:QQ==|TERMID:123456789",
       KD_RESULT_PARAMNOTSUPPORTED, "TERMID cannot exceed 8 characters"},
      {"keytype:IngenicoRSA|ver:RBA23|KEYID:K|SECURITY:@@@@|SECBINID:B|SECBIN:QQ==|TERMID:1",
       KD_RESULT_GENERICFAIL, "Could not decode E2E SECURITY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    sim.terminal().clear_record();
    const Done done = e2e(c.package, false);
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.get("error"), c.error);
    // A refused package uploads nothing.
    EXPECT_EQ(uploads(frames()), Names{});
  }
  // "ver" in lower case passes the version check.
  EXPECT_EQ(e2e(package().replace(package().find("RBA23"), 5, "rba23"), false).result, KD_RESULT_SUCCESS);
}

TEST_F(E2e, AReloadInstallsEverythingWithoutReading) {
  // On a reload the held values play no part, since nothing is read.
  hold("KEY0001", "BIN0001", "00012345");
  const Done done = e2e(package(), true);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.get("error");
  EXPECT_EQ(count_prefix(frames(), "61."), 0u);
  EXPECT_EQ(uploads(frames()), (Names{"SECURITY.PGZ", "SECBIN.PGZ"}));
  // The files hold the decoded base64 bytes.
  EXPECT_EQ(file("SECURITY.PGZ"), "security");
  EXPECT_EQ(file("SECBIN.PGZ"), "secbin");
  // TERMID 12345 is written padded with zeros to 8 characters, as 00012345.
  EXPECT_EQ(count_prefix(frames(), "60." + gs({"4", "13", "00012345"})), 1u);
  EXPECT_TRUE(contains(frames().back(), "LOADING..."));
  // The encryption setting ends at 3.
  EXPECT_EQ(rba().encryption, 3u);
  EXPECT_TRUE(dev->needs_reboot);
  // The key material is not in the log.
  const std::string text = log();
  EXPECT_FALSE(contains(text, base::base64_encode(base::as_bytes("security"))));
}

TEST_F(E2e, WithoutReloadOnlyWhatTheTerminalLacksIsInstalled) {
  const struct {
    const char* name;
    std::uint32_t encryption;
    std::array<const char*, 3> held;  // KEYID, SECBINID, TERMID on the terminal
    std::size_t reads;
    Names uploaded;
    bool termid_written;
  } cases[] = {
      {"not TransArmor: the key file always goes", 0, {"KEY0001", "BIN0001", "00012345"}, 2, {"SECURITY.PGZ"}, false},
      {"TransArmor holding everything", 3, {"key0001 ", "BIN0001", "00012345"}, 3, {}, false},
      {"a stored id that only starts with the package's", 3, {"KEY00011", "BIN00012", "000123456"}, 3,
       {"SECURITY.PGZ", "SECBIN.PGZ"}, true},
      {"a fresh terminal", 3, {"", "", ""}, 3, {"SECURITY.PGZ", "SECBIN.PGZ"}, true},
  };
  // With encryption 0 the KEYID is not read, and SECURITY.PGZ always goes up. "key0001 " matches
  // KEY0001, so case and a trailing space are ignored, while ids that only start with the
  // package's count as different.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.terminal().clear_record();
    dev->needs_reboot = false;
    rba().encryption = c.encryption;
    hold(c.held[0], c.held[1], c.held[2]);
    const Done done = e2e(package(), false);
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.get("error");
    EXPECT_EQ(count_prefix(frames(), "61."), c.reads);
    // Two reads, SECBINID and TERMID; the KEYID read is never sent.
    if (c.reads == 2) {
      EXPECT_EQ(count_prefix(frames(), "61.0091"), 0u);
      EXPECT_EQ(count_prefix(frames(), "61.0092" + std::string(1, rba::kGs) + "0002"), 1u);
      EXPECT_EQ(count_prefix(frames(), "61.0004" + std::string(1, rba::kGs) + "0013"), 1u);
    }
    EXPECT_EQ(uploads(frames()), c.uploaded);
    // TERMID is written only when the held one differs from the package's.
    EXPECT_EQ(count_prefix(frames(), "60.4"), c.termid_written ? 1u : 0u);
    EXPECT_EQ(dev->needs_reboot, !c.uploaded.empty());
    EXPECT_TRUE(contains(frames().back(), "LOADING..."));
    EXPECT_EQ(rba().encryption, 3u);
  }
}

TEST_F(E2e, ACancelDuringTheTermidWriteResetsTheTerminal) {
  sim.replace_replies("60.4", {});  // the write is never answered
  Done done;
  ASSERT_EQ(KD_dev_load_e2e_keys(dev.get(), package(), true, Done::cb, &done), KD_RESULT_SUCCESS);
  // Waits until the unanswered 60.4 write is out.
  ASSERT_TRUE(run_until([&] { return count_prefix(frames(), "60.4") == 1; }));
  settle();
  EXPECT_EQ(KD_cancel(dev.get()), KD_RESULT_SUCCESS);
  EXPECT_EQ(finish(done).result, KD_RESULT_CANCEL);
  // After the cancel the terminal is reset, with "00.0000" as the last frame.
  ASSERT_TRUE(run_until([&] { return frames().back() == "00.0000"; }));
}

}  // namespace
}  // namespace rbatest
