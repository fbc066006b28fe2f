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

// JSON strings as the report page carries its plots' data: escaped as JSON wants, and no text
// can close the <script> element it stands in.
TEST(JsonString, EscapesWhatJsonNeedsAndWhatWouldEndItsScriptElement) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"missed: bottle full", R"("missed: bottle full")"},
      {"", R"("")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"</script><b>&", R"("\u003c/script\u003e\u003cb\u003e\u0026")"},
      {"tab\tline\n", R"("tab\u0009line\u000a")"},
      {"3 \xc2\xb0"
       "C",
       "\"3 \xc2\xb0"
       "C\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace sim::report
