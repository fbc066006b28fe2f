// Brown-outs, the charge left and the data a month, as [expect] asks.
#include "energy_checks.h"

#include <cstdio>
#include <string>

namespace sim::run {

// Turns each energy or data limit the scenario sets into one pass-or-fail result, reading the
// run's figures from summary JSON that has to be filled beforehand. A limit left unset adds no
// result at all, and a figure equal to its limit passes.
void check_energy_expectations(RunRecord& rec, const Expectations& e) {
  char what[96], got[96];
  if (e.brown_outs) {
    const uint64_t n = rec.energy.value("brown_outs", uint64_t{0});
    rec.expectations.push_back({"brown-outs " + std::to_string(*e.brown_outs), n == *e.brown_outs,
                                std::to_string(n) + " browned out"});
  }
  if (e.end_soc_min_percent) {
    const Json& b = rec.energy.value("battery", Json::object());
    // A missing battery object or figure reads as 0 %, which fails a minimum above zero and still
    // leaves a result to report.
    const double soc = b.value("end_soc_percent", 0.0);
    std::snprintf(what, sizeof what, "state of charge at the end at least %g %%",
                  *e.end_soc_min_percent);
    std::snprintf(got, sizeof got, "%.3f %% left", soc);
    rec.expectations.push_back({what, soc >= *e.end_soc_min_percent, got});
  }
  if (e.data_month_max_bytes) {
    const double month = rec.data.value("total", Json::object()).value("bytes_per_month", 0.0);
    std::snprintf(what, sizeof what, "data a month at most %.0f bytes", *e.data_month_max_bytes);
    std::snprintf(got, sizeof got, "%.0f bytes a month projected", month);
    rec.expectations.push_back({what, month <= *e.data_month_max_bytes, got});
  }
}

}  // namespace sim::run
