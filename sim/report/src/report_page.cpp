// Style and self-check of the report page. Nothing is loaded from elsewhere.
#include "report_page.h"

#include "sim/report/text_escape.h"

namespace sim::report {

namespace {

constexpr const char* kStyle = R"(<style>
body{font-family:sans-serif;margin:24px auto;max-width:980px;color:#222;background:#fafafa}
h1{font-size:22px;margin:0 0 12px}h2{font-size:17px;margin:28px 0 6px}
table.facts{border-collapse:collapse;font-size:14px}
table.facts th{text-align:left;padding:3px 14px 3px 0;color:#555;font-weight:normal;vertical-align:top}
table.facts td{padding:3px 0}
.ok{color:#1a7f37;font-weight:bold}.failed{color:#c62828;font-weight:bold}
ul.list{margin:4px 0;padding-left:20px;font-size:14px}
p.note{font-size:13px;color:#555;margin:4px 0 8px;max-width:940px}
svg.plot{background:#fff;border:1px solid #ddd;display:block}
#report-check{font-size:12px;color:#777;margin-top:24px}
.an-section h3{font-size:15px;margin:16px 0 4px}
table.an-table{border-collapse:collapse;font-size:13px;background:#fff;border:1px solid #ddd}
table.an-table th{text-align:left;padding:3px 8px;border-bottom:1px solid #ccc;color:#555;font-weight:normal}
table.an-table td{padding:2px 8px;border-bottom:1px solid #eee;vertical-align:top}
td.an-num{text-align:right;white-space:nowrap}td.an-ok{color:#1a7f37}td.an-bad{color:#c62828}
td.an-text{max-width:720px}p.an-none,p.an-more{font-size:13px;color:#555;margin:4px 0}
</style>)";

// First in <head>: every script error, now or later, is kept and fails the check.
constexpr const char* kErrorTrap = R"(<script>
window.reportErrors = [];
window.onerror = function (message) {
  window.reportErrors.push(String(message));
  var m = document.getElementById('report-check');
  if (m) { m.setAttribute('data-status', 'failed'); m.textContent = 'Page check failed: script error: ' + message; }
};
</script>)";

// Last in <body>: each expected plot exists and has a drawn element of some size.
constexpr const char* kCheck = R"(<script>
(function () {
  var m = document.getElementById('report-check');
  var problems = [];
  m.getAttribute('data-plots').split(' ').forEach(function (name) {
    var svg = document.querySelector('svg[data-plot="' + name + '"]');
    if (!svg) { problems.push(name + ': missing'); return; }
    var drawn = 0;
    svg.querySelectorAll('.data').forEach(function (e) {
      var b = e.getBBox();
      if (b.width > 0 || b.height > 0) drawn++;
    });
    if (drawn === 0) problems.push(name + ': nothing drawn');
  });
  window.reportErrors.forEach(function (e) { problems.push('script error: ' + e); });
  m.setAttribute('data-status', problems.length ? 'failed' : 'ok');
  m.textContent = problems.length ? 'Page check failed: ' + problems.join('; ')
                                  : 'Page check: every plot drawn, no script error.';
})();
</script>)";

}  // namespace

std::string report_page(const std::string& title, const std::string& body,
                        const std::vector<std::string>& plots) {
  std::string names;
  for (const std::string& p : plots) names += (names.empty() ? "" : " ") + p;
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         html_escape(title) + "</title>\n" + kStyle + "\n" + kErrorTrap + "\n</head><body>\n" +
         body + "\n<p id=\"report-check\" data-status=\"pending\" data-plots=\"" +
         html_escape(names) + "\">Page check did not run.</p>\n" + kCheck + "\n</body></html>\n";
}

}  // namespace sim::report
