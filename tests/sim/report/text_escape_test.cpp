// CSV fields and HTML text as the report files write them.
#include "sim/report/text_escape.h"

#include <gtest/gtest.h>

namespace sim::report {
namespace {

TEST(CsvField, QuotesOnlyWhatAReaderWouldSplitOrTrim) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Level_cm", "Level_cm"},
      {"", ""},
      {"30.5", "30.5"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {" padded", "\" padded\""},
      {"x|y=>z", "x|y=>z"},
  };
  for (const Case& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

TEST(CsvRow, JoinsFieldsAndEndsTheLine) {
  EXPECT_EQ(csv_row({"time", "device", "value"}), "time,device,value\n");
  EXPECT_EQ(csv_row({"1", "a,b", ""}), "1,\"a,b\",\n");
  EXPECT_EQ(csv_row({}), "\n");
}

TEST(HtmlEscape, EscapesMarkupAndQuotes) {
  EXPECT_EQ(html_escape("<script>alert('x') & \"y\"</script>"),
            "&lt;script&gt;alert(&#39;x&#39;) &amp; &quot;y&quot;&lt;/script&gt;");
  EXPECT_EQ(html_escape("From Idle to Priming"), "From Idle to Priming");
}

}  // namespace
}  // namespace sim::report
