// The limits a scenario's drawn weather is read against.
#pragma once

#include <cstdint>
#include <string>

#include "sim/world/weather.h"

namespace sim::scenario {

using world::DrawnStorm;
using world::kMaxWeatherDepthCm;
using world::RandomWeather;

constexpr TimeUs kMinute = world::kWeatherMinute;
constexpr TimeUs kDay = world::kWeatherDay;

// The most storms a run may draw on average; each is a segment of the water and an entry of
// the listing at the start of the event log.
constexpr uint64_t kMaxDrawnStorms = 10000;
// Why a run of `duration_us` cannot draw from `w` ("about N storms would be drawn ..."), or ""
// when it may.
std::string drawn_storms_refusal(const RandomWeather& w, TimeUs duration_us);

}  // namespace sim::scenario
