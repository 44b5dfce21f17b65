// Arbitrary bytes as a test-plan file: every plan opens or is refused, and every test built
// from it has a name that stays inside the log folder, rows counted from 0, a service action,
// and cell texts without line breaks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/testing/fuzz_check.h"
#include "tester/window/test_plan.h"
#include "tester/window/test_plan_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TestPlanFile plan;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (plan.parse(bytes) != TestPlanFailure::none) {
    FUZZ_CHECK(!plan.isOpen());
    return 0;
  }
  const QList<testplan_test_t> tests = plan.buildTests(QString());
  for (qsizetype i = 0; i < tests.size(); ++i) {
    const testplan_test_t& test = tests[i];
    FUZZ_CHECK(!test.name.isEmpty());
    FUZZ_CHECK(!test.name.contains(QLatin1Char('/')));
    FUZZ_CHECK(!test.name.contains(QChar(u'\0')));
    FUZZ_CHECK(test.row == i);
    FUZZ_CHECK(!test.v_action.isEmpty());
    FUZZ_CHECK(test.status == TESTPLAN_TEST_STATUS_NOTRUN);
    for (const QString& text : {test.name, test.outcome}) {
      FUZZ_CHECK(!testPlanCellText(text).contains(QLatin1Char('\n')));
      testPlanCellToolTip(text);
    }
  }
  testPlanNextInfo(tests);
  return 0;
}
