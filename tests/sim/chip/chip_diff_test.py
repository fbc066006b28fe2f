#!/usr/bin/env python3
"""The firmware as the chip image behaves as the host build does, scenario by scenario.

Runs each scenario twice, on the host build and with --chip (the cross-compiled image on the
emulated Cortex-M4), and compares what the two did:

- the state transitions, in order, and the V2 texts (the dashboard's terminal), exactly;
- the Dash frames, byte for byte but for what time decides: the message ids (a heartbeat's
  timing moves them), the heartbeat pings themselves, the numbers written to pins (readings
  and phase durations) and the build's date in the device's self-description;
- the Telemetry points: the same variables on the same channels in the same order, values
  aside (they carry noise and time);
- the same expectations met;
- each cycle's prime, sample and purge times within PHASE_TOLERANCE of each other, or
  PHASE_TOLERANCE_S for a short phase. A pump phase steps on the first iteration of its loop
  after the step interval has passed, so its length follows the iteration's: the host charges
  each platform call a modelled cost, calibrated against the chip, the chip takes the time its
  instructions take. They agree within 0.4 %. The bound is 1 %, not less: an iteration lasts
  some 60 us against the 1000 us interval, and a step waits for the first iteration boundary
  after it, so a microsecond's difference in an iteration can move the step period by a part of
  an iteration (1 us of calibration moved phases by up to 2.5 % in the search for it); 1 %
  leaves that margin for a change of the firmware's work and still catches a phase whose
  iterations cost the chip a few hundred instructions more than the host thinks.
- every chip run within the chip's budgets (the pump-phase iteration at most 3,200
  instructions, the painted stack within its static bound), as make target checks them.

The device's frames and the server's are compared as two sequences: an operator's write and the
device's own traffic may cross in a different order when their times differ by microseconds.

A scenario given as FILE.toml@DURATION runs only that long (both ways). With --repeat FILE.toml
the chip runs that scenario a second time, and the two runs must agree byte for byte (all but the
measured wall-clock figures of the summary).

    chip_diff_test.py SAMPLER_SIM CHIP_IMAGE WORK_DIR [--repeat SCENARIO.toml] SCENARIO.toml[@D] ...
"""
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tools"))
import footprint  # noqa: E402  the chip's budgets, as make target checks them

PHASE_TOLERANCE_S = 0.02  # a few step periods: what a phase of a second or less can differ by
PHASE_TOLERANCE = 0.01
RUN_TIMEOUT_S = 1500


def run(sim, scenario, out, chip=None, duration=None):
    shutil.rmtree(out, ignore_errors=True)
    cmd = [sim, "--scenario", scenario, "--out", out, "--quiet"]
    if duration:
        cmd += ["--duration", duration]
    if chip:
        cmd += ["--chip", chip]
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=RUN_TIMEOUT_S)
    if done.returncode not in (0, 1):
        sys.exit("%s ended with %d:\n%s%s" % (" ".join(cmd), done.returncode, done.stdout,
                                              done.stderr))
    return done


def events(out):
    with open(os.path.join(out, "events.jsonl")) as f:
        return [json.loads(line) for line in f]


def transitions(evs):
    return [(e["from"], e["to"]) for e in evs if e["type"] == "state"]


FRAME = re.compile(r"^\[[^\]]*\]\s+\S+\s+(.*)$")


def dash_frames(out):
    """The frame entries of dash_traffic.log with what time decides masked."""
    frames, texts = [], []
    with open(os.path.join(out, "dash_traffic.log")) as f:
        for line in f:
            m = FRAME.match(line.rstrip("\n"))
            if not m:
                continue
            entry = m.group(1)
            if " PING " in entry + " " or entry.startswith("conn#"):
                continue
            entry = re.sub(r"\bid=\d+", "id=#", entry)
            v2 = re.match(r"dev>srv HARDWARE id=# vw\|2\|(.*)$", entry)
            if v2:
                texts.append(v2.group(1))
            entry = re.sub(r"(vw\|\d+\|)-?\d+(\.\d+)?$", r"\1<n>", entry)
            entry = re.sub(r"build\|[^|]*", "build|<date>", entry)
            frames.append(entry)
    return frames, texts


def telemetry(out):
    rows = []
    with open(os.path.join(out, "telemetry.csv")) as f:
        next(f)
        for line in f:
            cells = line.rstrip("\n").split(",")
            rows.append((cells[3], cells[5]))
    return rows


def summary(out):
    with open(os.path.join(out, "summary.json")) as f:
        return json.load(f)


def phases(s):
    got = []
    for c in s["analysis"]["cycles"]:
        got.append({k: c.get(k) for k in ("prime_s", "sample_s", "purge_s")})
    return got


def close(a, b):
    if a is None or b is None:
        return a is None and b is None
    return abs(a - b) <= max(PHASE_TOLERANCE_S, PHASE_TOLERANCE * max(abs(a), abs(b)))


def compare(name, host, chip):
    problems = []
    if transitions(events(host)) != transitions(events(chip)):
        problems.append("state transitions differ:\n  host %s\n  chip %s" %
                        (transitions(events(host)), transitions(events(chip))))
    host_frames, host_texts = dash_frames(host)
    chip_frames, chip_texts = dash_frames(chip)
    if host_texts != chip_texts:
        problems.append("V2 texts differ:\n  host %s\n  chip %s" % (host_texts, chip_texts))
    # Pings and their answers come when the link has been quiet: drop the bare answers too.
    strip = lambda fs: [f for f in fs if f != "srv>dev RESPONSE id=# status=200"]
    for side in ("dev>srv", "srv>dev"):
        pick = lambda fs: [f for f in strip(fs) if (f.startswith("dev>srv")) == (side == "dev>srv")]
        a, b = pick(host_frames), pick(chip_frames)
        if a != b:
            i = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), min(len(a), len(b)))
            problems.append("%s frames differ at frame %d:\n  host %s\n  chip %s" %
                            (side, i, a[i:i + 3], b[i:i + 3]))
    if telemetry(host) != telemetry(chip):
        problems.append("Telemetry points differ:\n  host %s\n  chip %s" %
                        (telemetry(host), telemetry(chip)))
    hs, cs = summary(host), summary(chip)
    he = [(x["what"], x["ok"]) for x in hs["expectations"]]
    ce = [(x["what"], x["ok"]) for x in cs["expectations"]]
    if he != ce:
        problems.append("expectations differ:\n  host %s\n  chip %s" % (he, ce))
    hp, cp = phases(hs), phases(cs)
    if len(hp) != len(cp):
        problems.append("cycles differ: host %d, chip %d" % (len(hp), len(cp)))
    worst = 0.0
    for i, (a, b) in enumerate(zip(hp, cp)):
        for k in a:
            if not close(a[k], b[k]):
                problems.append("cycle %d %s: host %s s, chip %s s" % (i + 1, k, a[k], b[k]))
            elif a[k] is not None:
                worst = max(worst, abs(a[k] - b[k]) / max(abs(a[k]), 1e-9))
    if "chip" not in cs:
        problems.append("the chip run's summary has no chip figures")
    else:
        _, over = footprint.chip_report(cs, None)
        problems.extend("over budget on the chip: " + o for o in over)
    print("%s: %d transitions, %d Dash frames, %d V2 texts, %d Telemetry points, "
          "%d expectations alike; phase times within %.1f %%" %
          (name, len(transitions(events(host))), len(strip(host_frames)), len(host_texts),
           len(telemetry(host)), len(he), 100 * worst))
    if "chip" in cs:
        c = cs["chip"]
        print("  chip: stack %d of %d B, idle pass %d instructions, pump iteration %d on average "
              "(%d at the most), %d link calls, %.2f x real time" %
              (c["stack_high_water_bytes"], c["stack_bytes"], c["idle_pass_instructions"],
               c["pump_iteration_instructions_mean"], c["pump_iteration_instructions_max"],
               c["link_calls"], cs["wall_clock"]["speed"]))
    return problems


REPORT_FILES = ("console.log", "events.jsonl", "dash_traffic.log", "telemetry.csv", "summary.txt",
                "summary.json")


def unmeasured(out, name):
    """A report file without what the wall clock decides (the run's speed)."""
    with open(os.path.join(out, name)) as f:
        text = f.read()
    if name == "summary.json":
        s = json.loads(text)
        s.pop("wall_clock", None)
        return json.dumps(s, sort_keys=True)
    if name == "summary.txt":
        return re.sub(r"speed: .*", "", text)
    return text


def repeat(sim, image, work, scenario):
    first = os.path.join(work, "repeat.1")
    second = os.path.join(work, "repeat.2")
    run(sim, scenario, first, image)
    run(sim, scenario, second, image)
    differ = [n for n in REPORT_FILES if unmeasured(first, n) != unmeasured(second, n)]
    print("%s on the chip twice: %s" % (os.path.basename(scenario),
                                         "differ in " + ", ".join(differ) if differ
                                         else "byte-identical reports"))
    return differ


def main():
    args = sys.argv[1:]
    again = None
    if "--repeat" in args:
        i = args.index("--repeat")
        again = args[i + 1]
        del args[i:i + 2]
    sim, image, work = args[:3]
    os.makedirs(work, exist_ok=True)
    failed = []
    if again and repeat(sim, image, work, again):
        failed.append("the repeated run")
    for given in args[3:]:
        scenario, _, duration = given.partition("@")
        name = os.path.splitext(os.path.basename(scenario))[0]
        host = os.path.join(work, name + ".host")
        chip = os.path.join(work, name + ".chip")
        run(sim, scenario, host, duration=duration or None)
        run(sim, scenario, chip, image, duration=duration or None)
        problems = compare(name, host, chip)
        for p in problems:
            print("  DIFFERS %s" % p)
        if problems:
            failed.append(name)
    if failed:
        sys.exit("the chip and the host differ in: " + ", ".join(failed))


if __name__ == "__main__":
    main()
