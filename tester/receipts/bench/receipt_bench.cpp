// Making the example receipt of an approved swiped sale with a signature (both copies).
#include <benchmark/benchmark.h>

#include "tester/receipts/formatter.h"

namespace {

void BM_FormatReceiptApprovedSale(benchmark::State& state) {
  // No merch_proc in the response, so the default layout formats both copies.
  const KVSMap request{{"action", "sale"}, {"amount", "12.50"}, {"laneid", "3"}, {"ordernum", "12345"}};
  const KVSMap response{{"code", "AUTH"}, {"auth", "123456"}, {"batch", "17"}, {"ttid", "987"}, {"cardtype", "VISA"},
                        {"rcpt_entry_mode", "S"}, {"account", "XXXXXXXXXXXX1111"}, {"merch_name", "Quorvane Coffee"},
                        {"merch_addr1", "12 Main Street"}, {"merch_addr2", "Springfield"}, {"merch_phone", "555-0100"},
                        {"merch_id", "88"}, {"rcpt_host_ts", "030524140709"}, {"v_need_signature", "yes"},
                        {"cardholdername", "JANE Q PUBLIC"}};
  // The clock is read once outside the timed loop, so only formatting is measured.
  const ReceiptClock clock = ReceiptClock::system();
  for (auto _ : state) benchmark::DoNotOptimize(Formatter::formatReceipt(request, response, clock));
  // One item is one full receipt, both copies included.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatReceiptApprovedSale);

}  // namespace
