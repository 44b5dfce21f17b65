// The tester's files at the sizes integrators reach: opening and building a 4 MiB plan,
// rebuilding a 2000-test plan whose tests all have result files, and counting a log folder of
// 10000 files. Each beside its floor: the same bytes read and split as CSV, the same result
// files read raw, the same folder listed with readdir.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/csv.h"
#include "base/paths.h"
#include "tester/window/log_files.h"
#include "tester/window/test_plan.h"

namespace {

// A folder removed when the program ends.
class BenchDir {
public:
  // mkdtemp fills in the XXXXXX in place, which is why it gets pattern.data(). It creates a unique
  // folder, and path_ is set only when that succeeds.
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tester-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  // The error_code overload keeps removal failures from throwing out of the destructor.
  ~BenchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string at(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// Binary mode keeps the \r\n line ends as written. The temporary stream is flushed and closed at
// the end of the statement.
void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Rows of a realistic plan until the text holds `bytes` bytes at most.
std::string planText(std::size_t bytes, std::size_t maxRows) {
  std::string text = "name,v_action,action,amount,notes,outcome\r\n";
  for (std::size_t i = 0; i < maxRows; ++i) {
    std::string row = "Sale " + std::to_string(i) + ",txnrequest,sale," + std::to_string(i % 100) +
                      ".25,Swipe the test card,\"Approved, receipt printed\"\r\n";
    // The size is checked before appending, so the text never passes `bytes`. The last row that
    // would cross it is dropped.
    if (text.size() + row.size() > bytes) break;
    text += row;
  }
  return text;
}

// A function-local static: one folder per process, made on first use and removed when the program
// ends.
const BenchDir& dir() {
  static const BenchDir d;
  return d;
}

void BM_OpenAndBuildPlan4MiB(benchmark::State& state) {
  const std::string path = dir().at("big.csv");
  // Sized up to kTestPlanMaxBytes so the plan stays within the limit, with no cap on the row
  // count.
  write(path, planText(kTestPlanMaxBytes, ~std::size_t{0}));
  const QString planPath = QString::fromStdString(path);
  // This folder is never created here, so buildTests finds no result files and only reading and
  // building are timed.
  const QString logDir = QString::fromStdString(dir().at("no-logs"));
  std::size_t tests = 0;
  for (auto _ : state) {
    TestPlanFile plan;
    if (plan.open(planPath) != TestPlanFailure::none) state.SkipWithError("plan refused");
    tests = static_cast<std::size_t>(plan.buildTests(logDir).size());
  }
  state.counters["tests"] = static_cast<double>(tests);
  // The cap, kTestPlanMaxBytes, is counted per iteration even though the file is slightly smaller,
  // since rows stop before the cap.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTestPlanMaxBytes));
}
BENCHMARK(BM_OpenAndBuildPlan4MiB)->Unit(benchmark::kMillisecond);

// The same bytes read and CSV-split, with no tests built, as the lower bound for the benchmark
// above.
void BM_Floor_ReadAndSplitPlan4MiB(benchmark::State& state) {
  const std::string path = dir().at("big-floor.csv");
  write(path, planText(kTestPlanMaxBytes, ~std::size_t{0}));
  for (auto _ : state) {
    std::string bytes;
    base::read_file(path, bytes, kTestPlanMaxBytes);
    base::Csv csv;
    benchmark::DoNotOptimize(csv.parse(bytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTestPlanMaxBytes));
}
BENCHMARK(BM_Floor_ReadAndSplitPlan4MiB)->Unit(benchmark::kMillisecond);

constexpr int kPlanTests = 2000;

// Made once per process: one JSON file per test, named after the test with status Pass. This lets
// buildTests find a verdict for each test, which the check on the last test's status confirms.
std::string resultsDir() {
  static const std::string logs = [] {
    const std::string d = dir().at("results");
    std::filesystem::create_directories(d);
    for (int i = 0; i < kPlanTests; ++i) {
      write(d + "/Sale " + std::to_string(i) + ".json",
            R"({"comments": "Receipt printed twice", "status": "Pass", "timestamp": 1700000000})");
    }
    return d;
  }();
  return logs;
}

void BM_RebuildPlanWithResults(benchmark::State& state) {
  TestPlanFile plan;
  // parse takes the text directly, so the byte cap of open does not apply here.
  if (plan.parse(planText(~std::size_t{0}, kPlanTests)) != TestPlanFailure::none) state.SkipWithError("plan refused");
  const QString logDir = QString::fromStdString(resultsDir());
  for (auto _ : state) {
    const auto tests = plan.buildTests(logDir);
    if (tests.size() != kPlanTests || tests.last().status != TESTPLAN_TEST_STATUS_PASS) state.SkipWithError("results not read");
  }
  state.SetItemsProcessed(state.iterations() * kPlanTests);
}
BENCHMARK(BM_RebuildPlanWithResults)->Unit(benchmark::kMillisecond);

// The same 2000 files read without parsing, as the floor for rebuilding.
void BM_Floor_ReadResultFilesRaw(benchmark::State& state) {
  const std::string logDir = resultsDir();
  for (auto _ : state) {
    for (int i = 0; i < kPlanTests; ++i) {
      std::string bytes;
      base::read_file(logDir + "/Sale " + std::to_string(i) + ".json", bytes);
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetItemsProcessed(state.iterations() * kPlanTests);
}
BENCHMARK(BM_Floor_ReadResultFilesRaw)->Unit(benchmark::kMillisecond);

constexpr int kLogFiles = 10000;

// Five suffixes per number: i / 5 + 1 gives 1 to 2000. For example, i = 0 to 4 make "1_req" to
// "1_lnv", and i = 9999 makes "2000_lnv".
std::string logsDir() {
  static const std::string logs = [] {
    const std::string d = dir().at("logs");
    std::filesystem::create_directories(d);
    const char* suffixes[] = {"_req", "_rsp", "_rct", "_tvl", "_lnv"};
    for (int i = 0; i < kLogFiles; ++i) write(d + "/" + std::to_string(i / 5 + 1) + suffixes[i % 5] + ".txt", "x\n");
    return d;
  }();
  return logs;
}

void BM_CountLogFolder(benchmark::State& state) {
  LogFiles logs;
  logs.currentLogDir = QString::fromStdString(logsDir());
  for (auto _ : state) {
    logs.updateLogDirCnt();
    // Expects 2001 (10000 / 5 + 1), one above the highest number used in the names.
    if (logs.logCounter != kLogFiles / 5 + 1) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kLogFiles);
}
BENCHMARK(BM_CountLogFolder)->Unit(benchmark::kMillisecond);

// Counts the names that do not start with '.', which leaves out "." and "..".
void BM_Floor_ListLogFolder(benchmark::State& state) {
  const std::string d = logsDir();
  for (auto _ : state) {
    std::size_t n = 0;
    if (DIR* listing = ::opendir(d.c_str())) {
      while (const dirent* entry = ::readdir(listing)) n += entry->d_name[0] != '.';
      ::closedir(listing);
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kLogFiles);
}
BENCHMARK(BM_Floor_ListLogFolder)->Unit(benchmark::kMillisecond);

}  // namespace
