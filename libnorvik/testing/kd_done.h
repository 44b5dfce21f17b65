// What an operation's callbacks reported, for the device library's tests and benchmarks: pass
// `Done::cb` (and `Done::emv_cb` where the operation takes EMV statuses) with the recorder as
// their argument, then wait until `count` moved.
//
//   kd_testing::Done opened;
//   KD_open(dev.get(), kd_testing::Done::cb, &opened, &error);
//   loop.run_until([&] { return opened.count > 0; }, 5s);
//   EXPECT_EQ(opened.result, KD_RESULT_SUCCESS) << opened.error();
#pragma once

#include "base/dict.h"
#include "base/event_loop.h"
#include "libnorvik/core/kd_dev.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kd_testing {

struct Done {
  int count = 0;                                        // completions so far
  KD_result_t result = KD_RESULT_NONE;                  // the last completion's result
  base::Dict kvs{true};                                 // and its values
  std::vector<KD_emvstatus_t> emv;                      // the EMV statuses, in order
  std::function<void(KD_result_t, base::Dict&)> then;  // when set, runs inside the completion
  base::EventLoop* loop = nullptr;                      // when set, `at_ms` takes its clock...
  std::uint64_t at_ms = 0;                              // ...at the last completion

  static void cb(KD_result_t result, base::Dict& kvs, void* arg) {
    auto* done = static_cast<Done*>(arg);
    ++done->count;
    done->result = result;
    done->kvs = kvs;
    if (done->loop != nullptr) done->at_ms = done->loop->now_ms();
    if (done->then) done->then(result, kvs);
  }
  static void emv_cb(KD_emvstatus_t status, void* arg) { static_cast<Done*>(arg)->emv.push_back(status); }

  std::string error() const { return std::string(kvs.get_or("error", "")); }
  std::string get(std::string_view key) const { return std::string(kvs.get_or(key, "")); }
};

}  // namespace kd_testing
