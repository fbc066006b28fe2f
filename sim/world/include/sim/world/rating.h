// Flow from depth at the site's gauge: a rating for the section the water passes through. Pure
// functions of the section's figures, in SI units (metres, cubic metres a second), so that a
// rating can be checked by hand against the textbook formulas.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sim::world {

enum class Section : uint8_t {
  Rectangular,  // an open channel with vertical walls, by Manning
  Trapezoidal,  // an open channel with sloping banks, by Manning
  VNotch,       // a thin-plate V-notch weir
  Pipe,         // a circular pipe flowing part full, by Manning on the wetted segment
};

struct Rating {
  Section section = Section::Rectangular;
  double manning_n = 0.035;       // roughness: about 0.013 concrete, 0.03..0.05 natural channels
  double slope = 0.001;           // bed (energy) slope, m/m
  double bottom_width_m = 1.0;    // rectangular and trapezoidal channels
  double side_slope = 2.0;        // trapezoidal banks: horizontal run per unit of rise
  double diameter_m = 0.6;        // pipe
  double notch_angle_deg = 90.0;  // V-notch weir
  // Q = coefficient * tan(angle / 2) * h^2.5: 1.38 is the 90-degree notch's figure in SI units
  // (a discharge coefficient of about 0.58).
  double weir_coefficient = 1.38;
  // The gauge's reading at which the water starts to flow (the channel's invert, the notch's
  // vertex, the pipe's invert): the flow depth is the reading less this.
  double zero_cm = 0.0;
};

// The section's name as a scenario writes it: "rectangular", "trapezoidal", "vnotch", "pipe".
const char* section_name(Section s);
std::optional<Section> section_from_name(const std::string& name);

// Flow in m3/s at flow depth `h_m` above the section's zero (0 at or below it). A pipe above
// its crown flows full.
double flow_m3s(const Rating& r, double h_m);

// Flow in m3/s for a gauge reading of `depth_cm`.
double flow_at_depth_m3s(const Rating& r, double depth_cm);

// The most the section carries by its rating: a pipe's peak just below the crown; unbounded
// (infinity) for channels and weirs.
double max_flow_m3s(const Rating& r);

// The gauge reading in cm that gives `q_m3s`, or nothing when the section cannot carry that
// much (a pipe past its peak) or the flow is negative. 0 gives the section's zero.
std::optional<double> depth_for_flow_cm(const Rating& r, double q_m3s);

}  // namespace sim::world
