// Ratings of the four sections. Manning: Q = (1/n) A R^(2/3) S^(1/2), with A the wetted area and
// R = A / P the hydraulic radius (P the wetted perimeter); a V-notch weir: Q = C tan(θ/2) h^2.5.
#include "sim/world/rating.h"

#include <cmath>
#include <limits>

namespace sim::world {

namespace {

constexpr double kPi = 3.14159265358979323846;

double manning(const Rating& r, double area, double perimeter) {
  if (area <= 0 || perimeter <= 0) return 0;
  return area * std::cbrt((area / perimeter) * (area / perimeter)) * std::sqrt(r.slope) /
         r.manning_n;
}

// The wetted segment of a circle of diameter d filled to h (0 < h < d): its central angle
// θ = 2 acos(1 - 2h/d), area d²/8 (θ - sin θ) and arc d θ / 2.
double pipe_flow(const Rating& r, double h) {
  const double d = r.diameter_m;
  if (h >= d) return manning(r, kPi * d * d / 4, kPi * d);
  const double theta = 2 * std::acos(1 - 2 * h / d);
  return manning(r, d * d / 8 * (theta - std::sin(theta)), d * theta / 2);
}

// The depth of a pipe's greatest flow: above about 0.94 d the perimeter grows faster than the
// area. The flow is unimodal over the upper half, so a golden-section search finds it.
double pipe_peak_depth(const Rating& r) {
  const double g = (std::sqrt(5.0) - 1) / 2;
  double lo = 0.5 * r.diameter_m, hi = r.diameter_m * (1 - 1e-12);
  for (int i = 0; i < 200; ++i) {
    const double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
    if (pipe_flow(r, a) < pipe_flow(r, b)) {
      lo = a;
    } else {
      hi = b;
    }
  }
  return (lo + hi) / 2;
}

}  // namespace

const char* section_name(Section s) {
  switch (s) {
    case Section::Rectangular:
      return "rectangular";
    case Section::Trapezoidal:
      return "trapezoidal";
    case Section::VNotch:
      return "vnotch";
    case Section::Pipe:
      return "pipe";
  }
  return "rectangular";
}

std::optional<Section> section_from_name(const std::string& name) {
  for (Section s : {Section::Rectangular, Section::Trapezoidal, Section::VNotch, Section::Pipe}) {
    if (name == section_name(s)) return s;
  }
  return std::nullopt;
}

double flow_m3s(const Rating& r, double h) {
  if (!(h > 0)) return 0;
  switch (r.section) {
    case Section::Rectangular:
      return manning(r, r.bottom_width_m * h, r.bottom_width_m + 2 * h);
    case Section::Trapezoidal:
      return manning(r, (r.bottom_width_m + r.side_slope * h) * h,
                     r.bottom_width_m + 2 * h * std::sqrt(1 + r.side_slope * r.side_slope));
    case Section::VNotch:
      return r.weir_coefficient * std::tan(r.notch_angle_deg * kPi / 360) * std::pow(h, 2.5);
    case Section::Pipe:
      return pipe_flow(r, h);
  }
  return 0;
}

double flow_at_depth_m3s(const Rating& r, double depth_cm) {
  return flow_m3s(r, (depth_cm - r.zero_cm) / 100);
}

double max_flow_m3s(const Rating& r) {
  if (r.section != Section::Pipe) return std::numeric_limits<double>::infinity();
  return pipe_flow(r, pipe_peak_depth(r));
}

std::optional<double> depth_for_flow_cm(const Rating& r, double q) {
  if (!(q >= 0) || !std::isfinite(q)) return std::nullopt;
  if (q == 0) return r.zero_cm;
  // Channels and weirs rise without bound: widen the bracket until it holds the flow. A pipe's
  // depth is sought on its rising branch, up to its peak (the lower of two depths near the crown).
  double lo = 0, hi = 1;
  if (r.section == Section::Pipe) {
    hi = pipe_peak_depth(r);
    if (q > pipe_flow(r, hi)) return std::nullopt;
  } else {
    while (flow_m3s(r, hi) < q) {
      hi *= 2;
      if (hi > 1e6) return std::nullopt;
    }
  }
  for (int i = 0; i < 200 && hi - lo > 1e-12; ++i) {
    const double mid = (lo + hi) / 2;
    if (flow_m3s(r, mid) < q) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return r.zero_cm + (lo + hi) / 2 * 100;
}

}  // namespace sim::world
