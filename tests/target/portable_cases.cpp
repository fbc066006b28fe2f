// Every portable case, group after group.
#include "portable_cases.h"

namespace portable {
namespace {

// Joins the four lists into one numbered sequence: caseCount() adds up their lengths, and caseAt()
// takes each length off the index until it falls inside a list.
CaseList group(size_t i) {
  switch (i) {
    case 0:
      return numberTextCases();
    case 1:
      return kitsCases();
    case 2:
      return dashCases();
    default:
      return telemetryCases();
  }
}
// Must match the switch: a larger number would count the telemetry cases again through its
// default.
constexpr size_t kGroups = 4;

}  // namespace

size_t caseCount() {
  size_t n = 0;
  for (size_t g = 0; g < kGroups; ++g) n += group(g).count;
  return n;
}

const Case& caseAt(size_t i) {
  for (size_t g = 0; g < kGroups; ++g) {
    const CaseList list = group(g);
    if (i < list.count) return list.cases[i];
    i -= list.count;
  }
  return group(0).cases[0];  // callers stay below caseCount()
}

}  // namespace portable
