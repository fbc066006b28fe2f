// The Telemetry answer parsers on the answers a server may give, malformed ones included: the
// HTTP status line, the "/lv" body window, and the plain-TCP fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TmAnswer.h"
#include "TmConstants.h"
#include "TmHttpAnswer.h"

namespace {

bool SameFloat(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(TmHttpStatusLine, OnlyAThreeDigit2xxCodeAfterTheVersionIsASuccess) {
  struct Case {
    const char* line;
    bool success;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", true},
      {"HTTP/1.1 201\r\n", true},
      {"HTTP/1.1 204\n", true},
      {"HTTP/1.0 299", true},
      {"HTTP/1.1 200\tOK", false},  // the code ends only at a space or the line's end
      {"HTTP/1.1 2000", false},
      {"HTTP/1.1 20", false},
      {"HTTP/1.1 2a0 OK", false},
      {"HTTP/1.1 2:0 OK", false},  // ':' follows '9'
      {"HTTP/1.1 404 Not Found", false},
      {"HTTP/1.1 500 OK", false},
      {"HTTP/1.1", false},  // no space: no code
      {"HTTP/1.1\r\n", false},
      {"HTTP/1.1\r\nX-Code: 200 OK\r\n", false},  // the code belongs to the first line
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n4\r\n1\r\n", true},  // a whole answer
      {"HTTP/1.1 404 Not Found\r\nX: HTTP/1.1 200 OK\r\n", false},
      {"http/1.1 200 OK", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tmHttpStatusIsSuccess(c.line), c.success) << '"' << c.line << '"';
  }
  EXPECT_FALSE(tmHttpStatusIsSuccess(nullptr));
}

TEST(TmHttpLastValue, ReadsTheBodysSecondLineWithinItsFirst20Characters) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  struct Case {
    std::string body;
    float value;
  };
  const Case cases[] = {
      {"4\r\n21.5\r\n0\r\n\r\n", 21.5f},
      {"x\n \n12.5", 12.0f},     // blank second line: the third, less the window's last character
      {"x\n\r\n7.25\n", 7.25f},  // white space before the number is skipped, CR included
      {"x\n\t\t3\n", 3.0f},      // tabs too
      {"x\n-0.5e1\n", -5.0f},
      {"x\nabc\n", 0.0f},  // no number: 0
      {"x\nnull\n", ERROR_VALUE},
      {"x\n \r\tnull\n", ERROR_VALUE},
      {"21.5", ERROR_VALUE},                       // no line feed
      {"4\r\n21.5", ERROR_VALUE},                  // one line feed only
      {"12345678901234567890\n1\n", ERROR_VALUE},  // the line feeds lie past the window
      {"", ERROR_VALUE},
  };
  for (const Case& c : cases) {
    const float got = tmHttpLastValue((head + c.body).c_str());
    EXPECT_TRUE(SameFloat(got, c.value)) << '"' << c.body << "\" gave " << got;
  }
}

TEST(TmHttpLastValue, AnAnswerWithoutTheEndOfItsHeadersHasNoValue) {
  EXPECT_TRUE(SameFloat(tmHttpLastValue("HTTP/1.1 200 OK\r\n4\r\n21.5\r\n"), ERROR_VALUE));
  EXPECT_TRUE(SameFloat(tmHttpLastValue(""), ERROR_VALUE));
  EXPECT_TRUE(SameFloat(tmHttpLastValue(nullptr), ERROR_VALUE));
}

TEST(TmTcpAnswer, StatusFieldEndsAtABarOrALineEnd) {
  struct Case {
    const char* answer;
    bool ok;
    float value;  // as a last-value answer
  };
  const Case cases[] = {
      {"OK", true, ERROR_VALUE},
      {"OK\r\n", true, ERROR_VALUE},
      {"OK\n", true, ERROR_VALUE},
      {"OK\r", true, ERROR_VALUE},
      {"OK|7.5", true, 7.5f},
      {"OK|7.5\r\n", true, 7.5f},
      {"OK\r\n|7.5", true, ERROR_VALUE},  // a value belongs right after the status
      {"OK \r\n", false, ERROR_VALUE},
      {"NOK", false, ERROR_VALUE},
      {"NOK\r\n", false, ERROR_VALUE},
      {"OKAY", false, ERROR_VALUE},
      {"OKAY\n", false, ERROR_VALUE},
      {"ERROR|x", false, ERROR_VALUE},
      {"ERROR\r\nOK", false, ERROR_VALUE},
      {"\r\nOK", false, ERROR_VALUE},
      {"", false, ERROR_VALUE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tmAnswerIsOk(c.answer), c.ok) << '"' << c.answer << '"';
    EXPECT_TRUE(SameFloat(tmParseLastValue(c.answer), c.value)) << '"' << c.answer << '"';
  }
}

TEST(TmTcpAnswer, AValueFieldEndingInLineEndsOrSpacesIsReadAsItsText) {
  struct Case {
    const char* answer;
    float value;
  };
  const Case cases[] = {
      {"OK|null\r\n", ERROR_VALUE}, {"OK|null\n", ERROR_VALUE}, {"OK|null ", ERROR_VALUE},
      {"OK|\r\n", ERROR_VALUE},     {"OK|21.5\r\n", 21.5f},     {"OK|21.5 \n", 21.5f},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(SameFloat(tmParseLastValue(c.answer), c.value)) << '"' << c.answer << '"';
  }
  const tcpMap values = tmParseMultipleValues("OK|null\n|OK|4\n");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_TRUE(SameFloat(values.at(0), ERROR_VALUE));
  EXPECT_TRUE(SameFloat(values.at(1), 4.0f));
}

TEST(TmTcpAnswer, NoTextGivesNoValues) {
  EXPECT_TRUE(tmParseMultipleValues(nullptr).empty());
  EXPECT_TRUE(tmErrorValuesFor(nullptr).empty());
  EXPECT_FALSE(tmAnswerIsOk(nullptr));
  EXPECT_TRUE(SameFloat(tmParseLastValue(nullptr), ERROR_VALUE));
}

}  // namespace
