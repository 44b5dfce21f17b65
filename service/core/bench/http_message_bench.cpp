// Cost of taking one XML request out of a connection's bytes, of a message that arrives a few
// bytes at a time (the parser keeps its progress, so this stays linear in the length), and of
// writing an XML reply.
#include <benchmark/benchmark.h>

#include <string>

#include "service/core/xml_framing.h"

namespace {

std::string post(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: ::1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string sale = post(
    "<TrevalaTrans><Trans identifier=\"1\"><v_action>txnrequest</v_action><action>sale</action>"
    "<amount>12.00</amount><device>ipp350</device><ticket>A-1001</ticket><cashier>7</cashier>"
    "</Trans></TrevalaTrans>");

void BM_ParseXmlRequest(benchmark::State& state) {
  for (auto _ : state) {
    comm_http_parser http;
    comm_xml_request r = comm_parse_xml(http, sale);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sale.size()));
}
BENCHMARK(BM_ParseXmlRequest);

// A request of `range(0)` bytes fed `range(1)` bytes per read event.
void BM_HttpDribbled(benchmark::State& state) {
  const std::string wire = post(std::string(static_cast<std::size_t>(state.range(0)), 'x'));
  const auto step = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    comm_http_parser http;
    comm_http_parse_result r;
    for (std::size_t n = step; r.state == comm_http_state::need_more; n += step) {
      r = http.parse(std::string_view(wire).substr(0, std::min(n, wire.size())));
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_HttpDribbled)->Args({4096, 1})->Args({65536, 1})->Args({65536, 1460});

void BM_WriteXmlReply(benchmark::State& state) {
  base::Dict reply{{"v_errorcode", "SUCCESS"}, {"code", "AUTH"}, {"ttid", "123456"}, {"auth", "OK1234"},
                   {"account", "XXXXXXXXXXXX1111"}, {"cardtype", "VISA"}, {"v_flowflags", "EMV|SIGNATURE"}};
  for (auto _ : state) {
    base::Buffer out;
    comm_write_io_xml_kvs(out, "1", reply);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteXmlReply);

}  // namespace
