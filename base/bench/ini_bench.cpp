/*
 * Times three INI operations on a fixed text: parsing it, looking up one key, and a three-way
 * merge followed by writing the result back out as text. The text has 32 keys spread over three
 * sections, and it includes a comment line and a quoted value containing ';' and '#'. Lookup and
 * merge parse the text once before the timed loop, so only the operation itself is measured.
 */
#include "base/ini.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// The service's INI: all 32 keys of the vantrel, trevala and device_server sections, with
// a comment and a quoted value as real files have them.
const std::string kServiceIni =
    "; Vantrel service settings\n"
    "[vantrel]\n"
    "port = 8123\n"
    "sharedsecret = \"s3cr3t;with#marks\"\n"
    "localonly = true\n"
    "ssl_cadir = /etc/Vantrel/caroots\n"
    "ssl_cert = /home/pos/.config/Vantrel/server.cert\n"
    "ssl_key = /home/pos/.config/Vantrel/server.key\n"
    "cardwait = 60\n"
    "idle_message = Welcome to the store\n"
    "debug = false\n"
    "lnvdebug = true\n"
    "unsupportedcard = decline\n"
    "tippercent = 10|15|20\n"
    "cashbackamount = 20.00|40.00|60.00\n"
    "cashbackmax = 100.00\n"
    "nocvmfloor = 50.00\n"
    "returnbin = false\n"
    "signaturetimeout = 30\n"
    "guimode = tray notify\n"
    "serialquirks = none\n"
    "\n"
    "[trevala]\n"
    "host = payments.example.test\n"
    "port = 443\n"
    "ssl_auth_cert = /home/pos/.config/Vantrel/client.cert\n"
    "ssl_auth_key = /home/pos/.config/Vantrel/client.key\n"
    "ssl_cadir = caroots\n"
    "ssl_cert_validate = full\n"
    "persist_conn = true\n"
    "safd_comm = false\n"
    "\n"
    "[device_server]\n"
    "ipserver = RBA:9001;XPI:9002\n"
    "sslserver = RBA:9101\n"
    "ssl_cert = /etc/Vantrel/devserver.cert\n"
    "ssl_key = /etc/Vantrel/devserver.key\n"
    "ssl_cadir = /etc/Vantrel/devcaroots\n";

void BM_IniParse(benchmark::State& state) {
  for (auto _ : state) {
    base::Ini ini;
    // The result is not checked. DoNotOptimize on both the flag and the object keeps the parse
    // from being optimised away.
    bool ok = ini.parse(kServiceIni);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(ini);
  }
  // One full text per iteration, so the rate is in bytes of INI per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kServiceIni.size()));
  // 32 is the hard-coded count of keys in kServiceIni; it must change whenever keys are added to
  // or removed from the text.
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_IniParse);

void BM_IniGet(benchmark::State& state) {
  base::Ini ini;
  // Parsed once outside the loop, so only the lookup is timed.
  ini.parse(kServiceIni);
  for (auto _ : state) {
    // Keys are addressed as "section/key".
    benchmark::DoNotOptimize(ini.get("device_server/ssl_cadir"));  // the last key: worst case
  }
}
BENCHMARK(BM_IniGet);

void BM_IniMergeAndWrite(benchmark::State& state) {
  base::Ini origin;
  origin.parse(kServiceIni);
  // Both sides start as copies of the parsed origin, so the merge sees only the edits made below.
  base::Ini ours = origin;
  // On one side, an existing value changes and a key goes into a section that origin lacks.
  ours.set("vantrel/idle_message", "Closed");
  ours.set("termload/SN123", "LOAD42");
  base::Ini theirs = origin;
  // On the other side, a new key is added to an existing section, so the two sides touch different
  // keys.
  theirs.set("vantrel/hand_added", "yes");
  for (auto _ : state) {
    // Both the merge and the serialisation are inside the timed loop.
    std::string text = base::Ini::merge(origin, ours, theirs).to_text();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_IniMergeAndWrite);

}  // namespace
