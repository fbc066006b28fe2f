// The groups of portable test cases, each defined in its own file.
#pragma once

#include <cstddef>

#include "portable_check.h"

namespace portable {
struct CaseList {
  const Case* cases;
  size_t count;
};
}  // namespace portable

portable::CaseList kitsCases();
portable::CaseList dashCases();
portable::CaseList telemetryCases();
portable::CaseList numberTextCases();
