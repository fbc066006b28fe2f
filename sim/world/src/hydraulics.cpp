// Intake line and bottle volumes.
#include "sim/world/hydraulics.h"

#include <algorithm>

namespace sim::world {

// Both containers book water as plain volumes and hand back what did not fit or what was really
// moved, so that the result of push() can be fed straight into Bottle::add() with nothing lost
// between them.
IntakeLine::IntakeLine(double volume_ml, double initial_fill_ml)
    : volume_(volume_ml), fill_(initial_fill_ml) {}

double IntakeLine::push(double ml) {
  const double room = volume_ - fill_;
  // A fill within the epsilon of full is snapped to full, and the max() below then keeps the
  // overflow from going negative.
  if (ml < room - kVolumeEpsilonMl) {
    fill_ += ml;
    return 0.0;
  }
  fill_ = volume_;
  return std::max(0.0, ml - room);
}

double IntakeLine::draw_back(double ml) {
  const double taken = std::min(ml, fill_);
  fill_ -= taken;
  if (fill_ < kVolumeEpsilonMl) fill_ = 0.0;
  return taken;
}

Bottle::Bottle(double capacity_ml, double initial_ml)
    : capacity_(capacity_ml), volume_(initial_ml) {}

double Bottle::add(double ml) {
  const double room = std::max(0.0, capacity_ - volume_);
  if (ml <= room + kVolumeEpsilonMl) {
    volume_ = std::min(capacity_, volume_ + ml);
    return 0.0;
  }
  volume_ = capacity_;
  spilled_ += ml - room;
  return ml - room;
}

double Bottle::swap() {
  const double taken = volume_;
  taken_ += taken;
  volume_ = 0.0;
  return taken;
}

}  // namespace sim::world
