// Style, chart code and self-check of the report page. Nothing is loaded from elsewhere: the
// chart code and its library are inlined.
#include "report_page.h"

#include <stdexcept>

#include "report_assets.h"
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
div.chart{background:#fff;border:1px solid #ddd;width:960px;padding:4px 0}
footer{font-size:12px;color:#777;margin-top:16px}footer pre{white-space:pre-wrap}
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

// Draws each plot from its data (a <script type="application/json" id="data-NAME">) into its
// <div class="chart" data-plot="NAME">, with the chart code inlined before it.
constexpr const char* kDraw = R"(<script>
document.querySelectorAll('div.chart[data-plot]').forEach(function (el) {
  var data = document.getElementById('data-' + el.getAttribute('data-plot'));
  if (!data) return;
  try { SamplerCharts.reportPlot(el, JSON.parse(data.textContent)); }
  catch (e) { window.onerror(el.getAttribute('data-plot') + ': ' + e); }
});
</script>)";

// Last in <body>: each expected plot was drawn as a chart with something in it (marked
// data-drawn="yes"), nothing in the page loads or was requested from elsewhere, and no script
// failed.
constexpr const char* kCheck = R"(<script>
(function () {
  var m = document.getElementById('report-check');
  var problems = [];
  var charts = (window.SamplerCharts && window.SamplerCharts.charts) || {};
  m.getAttribute('data-plots').split(' ').forEach(function (name) {
    var el = document.querySelector('div.chart[data-plot="' + name + '"]');
    var c = charts[name];
    if (!el || !c) { problems.push(name + ': missing'); return; }
    var canvas = el.querySelector('.uplot canvas');
    var marks = c.marks, drawn = marks.bands.length + marks.boxes.length + marks.markers.length;
    c.u.data.slice(1).forEach(function (col) {
      col.forEach(function (v) { if (v !== null && v !== undefined) drawn++; });
    });
    if (!canvas || canvas.width === 0 || drawn === 0) { problems.push(name + ': nothing drawn'); return; }
    el.setAttribute('data-drawn', 'yes');
  });
  document.querySelectorAll('[src], link[href], iframe, object, embed').forEach(function (e) {
    problems.push('loads ' + (e.getAttribute('src') || e.getAttribute('href') || e.tagName));
  });
  performance.getEntriesByType('resource').forEach(function (r) { problems.push('requested ' + r.name); });
  window.reportErrors.forEach(function (e) { problems.push('script error: ' + e); });
  m.setAttribute('data-status', problems.length ? 'failed' : 'ok');
  m.textContent = problems.length ? 'Page check failed: ' + problems.join('; ')
                                  : 'Page check: every plot drawn, nothing fetched, no script error.';
})();
</script>)";

std::string_view asset(std::string_view name) {
  const Asset* a = find_asset(name);
  if (!a) throw std::logic_error("report page: no asset " + std::string(name));
  return a->body;
}

// A script inline; "</script" in it would end the element early, "<\/script" is the same to
// the script.
std::string inline_script(std::string_view id, std::string_view code) {
  std::string text(code);
  for (size_t at = text.find("</script"); at != std::string::npos; at = text.find("</script", at)) {
    text.insert(at + 1, "\\");
  }
  return "<script id=\"" + std::string(id) + "\">" + text + "</script>\n";
}

}  // namespace

std::string report_page(const std::string& title, const std::string& body,
                        const std::vector<std::string>& plots) {
  std::string names;
  for (const std::string& p : plots) names += (names.empty() ? "" : " ") + p;
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         html_escape(title) + "</title>\n" + kStyle + "\n<style>" +
         std::string(asset("uplot.css")) + "</style>\n<style>" + std::string(asset("charts.css")) +
         "</style>\n" + kErrorTrap + "\n</head><body>\n" + body +
         "\n<footer><details><summary>The charts are drawn with uPlot, inlined in this page; its "
         "licence</summary><pre>" +
         html_escape(asset("uplot-license.txt")) + "</pre></details></footer>\n" +
         inline_script("uplot-js", asset("uplot.js")) +
         inline_script("charts-js", asset("charts.js")) + kDraw +
         "\n<p id=\"report-check\" data-status=\"pending\" data-plots=\"" + html_escape(names) +
         "\">Page check did not run.</p>\n" + kCheck + "\n</body></html>\n";
}

}  // namespace sim::report
