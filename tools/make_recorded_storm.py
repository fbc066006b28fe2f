#!/usr/bin/env python3
"""Writes sim/scenarios/recorded/creek_gauge.csv: a storm at a creek as a level logger exports it.

The hydrograph is scripted, not measured: a base level that falls slowly through the day, and a
storm pulse (a gamma-shaped rise and recession, crest about 36 cm an hour and a half after the
rain starts) on top. Readings every 5 minutes, in millimetres as the logger rounds them, with a
small seeded jitter of +-2 mm, in the logger's local time (UTC+02:00, no offset written). The
export layout is a logger's: three preamble lines, a header, semicolon-separated columns (time,
level in m with a decimal comma, water temperature, a quality flag), and rows the logger left
blank while its sensor was out of the water for cleaning (a 15 minute gap, interpolated on
replay). The same script always writes the same bytes:

    tools/make_recorded_storm.py            # rewrites the file in the repository
"""

import math
import pathlib
import random

OUT = pathlib.Path(__file__).resolve().parent.parent / "sim/scenarios/recorded/creek_gauge.csv"

START_H = 11.0  # local time of the first reading, 2026-06-12
HOURS = 15  # until 02:00 the next morning
STEP_MIN = 5
RAIN_H = 13.5  # local time the rise begins
CREST_CM = 36.0  # above the base
PEAK_AFTER_H = 1.5
SHAPE = 3.0  # gamma shape: the higher, the sharper the crest
CLEANING = (16 * 60 + 5, 16 * 60 + 15)  # minutes of the day the sensor was out (no value)


def base_cm(hour):
    return 7.0 - 0.08 * (hour - START_H)


def storm_cm(hour):
    t = hour - RAIN_H
    if t <= 0:
        return 0.0
    x = t / PEAK_AFTER_H
    # A gamma curve that peaks at x = 1 with the value 1.
    return CREST_CM * (x ** SHAPE) * math.exp(SHAPE * (1 - x))


def main():
    rnd = random.Random(20260612)
    lines = [
        "Logger;creek at the mill footbridge",
        "Serial;0042-7",
        "Exported;2026-06-13 09:12",
        "Date Time;Level (m);Temp (C);Flag",
    ]
    for i in range(HOURS * 60 // STEP_MIN + 1):
        minutes = int(START_H * 60) + i * STEP_MIN
        day = 12 + minutes // (24 * 60)
        m = minutes % (24 * 60)
        stamp = f"2026-06-{day:02d} {m // 60:02d}:{m % 60:02d}:00"
        hour = minutes / 60
        temp = 14.0 + 3.0 * math.sin((hour - 9) / 24 * 2 * math.pi)
        if day == 12 and CLEANING[0] <= m <= CLEANING[1]:
            lines.append(f"{stamp};;{temp:.1f}".replace(".", ",") + ";M")
            continue
        level_mm = round((base_cm(hour) + storm_cm(hour)) * 10 + rnd.uniform(-2, 2))
        level_m = f"{level_mm / 1000:.3f}".replace(".", ",")
        lines.append(f"{stamp};{level_m};{temp:.1f}".replace(".", ",", 1) + ";G")
    OUT.write_text("\r\n".join(lines) + "\r\n", newline="")


if __name__ == "__main__":
    main()
