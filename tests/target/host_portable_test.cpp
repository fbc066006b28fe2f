// The portable cases on the host, one GoogleTest test each: the same expected bytes as on the
// emulated chip, here under the sanitizers.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "portable_cases.h"

namespace {

std::vector<size_t> allCases() {
  std::vector<size_t> indices;
  for (size_t i = 0; i < portable::caseCount(); ++i) indices.push_back(i);
  return indices;
}

void reportFailure(const char* line, void* /*context*/) {
  ADD_FAILURE() << line;
}

class PortableCase : public ::testing::TestWithParam<size_t> {};

TEST_P(PortableCase, GivesTheExpectedBytes) {
  portable::Result result(reportFailure, nullptr);
  portable::caseAt(GetParam()).run(result);
  EXPECT_EQ(result.failures(), 0);
}

std::string caseName(const ::testing::TestParamInfo<size_t>& info) {
  const portable::Case& c = portable::caseAt(info.param);
  std::string name = std::string(c.group) + "_" + c.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Chip, PortableCase, ::testing::ValuesIn(allCases()), caseName);

}  // namespace
