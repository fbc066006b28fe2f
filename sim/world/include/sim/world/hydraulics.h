// The water path of the sampler: the intake line from the source to the pump, with the
// presence sensor at its far end, and the sample bottle the pump fills.
#pragma once

namespace sim::world {

// Volumes below this are rounding noise of summed step volumes, not water.
constexpr double kVolumeEpsilonMl = 1e-9;

// The intake line as a column of water measured from the intake: `fill` mL of the line's
// `volume` mL hold water. The presence sensor sits where the line ends, so it is wet exactly
// when the line is full.
class IntakeLine {
 public:
  IntakeLine(double volume_ml, double initial_fill_ml);

  // Pushes `ml` in at the intake; returns what passes the far end (towards the bottle).
  double push(double ml);
  // Draws up to `ml` back out through the intake; returns what actually left the line.
  double draw_back(double ml);

  double volume_ml() const { return volume_; }
  double fill_ml() const { return fill_; }
  bool water_at_sensor() const { return fill_ >= volume_ - kVolumeEpsilonMl; }

 private:
  double volume_;
  double fill_;
};

// The sample bottle. Water beyond its capacity spills.
class Bottle {
 public:
  Bottle(double capacity_ml, double initial_ml);

  // Adds `ml`; returns the part that spilled.
  double add(double ml);
  // An empty bottle of the same size takes its place; returns what the full one held. What
  // spilled so far stays counted.
  double swap();

  double capacity_ml() const { return capacity_; }
  double volume_ml() const { return volume_; }
  double spilled_ml() const { return spilled_; }
  double taken_ml() const { return taken_; }  // carried away in swapped bottles
  bool full() const { return volume_ >= capacity_ - kVolumeEpsilonMl; }

 private:
  double capacity_;
  double volume_;
  double spilled_ = 0.0;
  double taken_ = 0.0;
};

}  // namespace sim::world
