#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz harnesses into fuzz/corpus/<harness>/.

Each seed is a protocol example of the Dash or Telemetry wire format, or a scenario file. The
harnesses read their inputs with libFuzzer's FuzzedDataProvider: bytes (stream pieces, answers)
come from the front of the input, numbers and choices from its end. Inputs is the encoder of
that layout. Run it after changing a harness's input layout; the corpus is kept in the
repository, and the fuzzers' own finds go to the build tree, not here.
"""

import json
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"


class Inputs:
    """Builds one input as FuzzedDataProvider will take it apart."""

    def __init__(self):
        self.head = bytearray()  # consumed from the front, in order
        self.tail = []  # bytes consumed from the end, in the order they are consumed

    def bytes(self, data):
        self.head += data
        return self

    def integral(self, value, lo, hi):
        """ConsumeIntegralInRange(lo, hi) == value."""
        span = hi - lo
        v = value - lo
        n = 0
        while n < 8 and (span >> (8 * n)) > 0:
            n += 1
        # The most significant byte is taken first, from the very end of the input.
        for i in reversed(range(n)):
            self.tail.append((v >> (8 * i)) & 0xFF)
        return self

    def boolean(self, value):
        self.tail.append(1 if value else 0)
        return self

    def text(self, s):
        """ConsumeRandomLengthString: the text, ended by a backslash and another character."""
        self.head += s.replace(b"\\", b"\\\\") + b"\\x"
        return self

    def build(self):
        return bytes(self.head) + bytes(reversed(self.tail))


def frame(cmd, msg_id, body=b"", length=None):
    if length is None:
        length = len(body)
    return struct.pack(">BHH", cmd, msg_id, length) + body


def values(*vals):
    return b"\0".join(v if isinstance(v, bytes) else str(v).encode() for v in vals)


# Dash stream harness ------------------------------------------------------------------------

LOGIN_ANSWERS = {200: 0, 4: 1, 9: 2, 5: 3, None: 4}
HARDWARE, INTERNAL, REDIRECT, PING, BRIDGE, RESPONSE = 20, 17, 41, 6, 15, 0


class Stream:
    def __init__(self, login=200):
        self.i = Inputs().integral(LOGIN_ANSWERS[login], 0, 4)

    def op(self, code):
        self.i.integral(code, 0, 11)
        return self

    def arrive(self, data):
        """The bytes arrive, then the engine runs."""
        self.op(0).i.integral(len(data), 1, 1100)
        self.i.bytes(data)
        return self

    def arrive_during_read(self, data):
        self.op(4).i.integral(len(data), 1, 1100)
        self.i.bytes(data)
        return self

    def wait(self, ms):
        self.op(5).i.integral(ms, 0, 25000)
        return self

    def write_int(self, pin, value):
        self.op(6).i.integral(pin, -2, 300)
        self.i.integral(value, -(2**31), 2**31 - 1)
        return self

    def write_text(self, text):
        self.op(7).i.text(text)
        return self

    def sync(self, pin):
        self.op(8).i.integral(pin, -(2**31), 2**31 - 1)
        return self

    def peer_close(self):
        return self.op(9)

    def fail_write(self, broken=True):
        self.op(10).i.boolean(broken)
        return self

    def refuse(self, refused=True):
        self.op(11).i.boolean(refused)
        return self

    def build(self):
        return self.i.build()


def hw(msg_id, *vals):
    return frame(HARDWARE, msg_id, values(*vals))


def dash_stream_seeds():
    vw_volume = hw(0x0005, "vw", 1, 100)
    seeds = {
        "ping_answered": Stream().arrive(frame(PING, 0x1234)),
        "operator_volume_then_sample": Stream().arrive(vw_volume + hw(6, "vw", 9, 1)),
        "vw_value_with_trailing_nul": Stream().arrive(hw(7, "vw", 1, "100") + b"\0"),
        "vw_without_value": Stream().arrive(hw(8, "vw", 1)),
        "vw_pin_257_and_minus_1": Stream().arrive(hw(9, "vw", 257, 5) + hw(10, "vw", -1, 5)),
        "vw_three_letter_subcommand": Stream().arrive(hw(11, "vwx", 3, 14)),
        "vw_default_handler_pin_130": Stream().arrive(hw(12, "vw", 130, "a", "b")),
        "dr_pin_7": Stream().arrive(hw(0x0102, "dr", 7)),
        "ar_pin_19": Stream().arrive(hw(0x0103, "ar", 19)),
        "dw_aw": Stream().arrive(hw(13, "dw", 7, 1) + hw(14, "aw", 7, 128) + hw(15, "dw", 7)),
        "pm_modes": Stream().arrive(hw(16, "pm", 7, "out", 4, "in", 5, "pwm", 6)),
        "vr_pin_4": Stream().arrive(hw(17, "vr", 4)),
        "unknown_subcommand": Stream().arrive(hw(18, "zz", 1) + hw(19, "zz")),
        "bridge_as_hardware": Stream().arrive(frame(BRIDGE, 20, values("vw", 3, 70))),
        "internal_commands": Stream().arrive(
            frame(INTERNAL, 21, values("rtc", 1700000000))
            + frame(INTERNAL, 22, b"rtc")
            + frame(INTERNAL, 23, values("acon"))
            + frame(INTERNAL, 24, values("metadata", "k", "v"))
            + frame(INTERNAL, 25, values("xyz"))
            + frame(INTERNAL, 26, b"r")
        ),
        "redirect_host_and_port": Stream().arrive(frame(REDIRECT, 27, values("h2.example", 8080))),
        "redirect_empty": Stream().arrive(frame(REDIRECT, 28)),
        "redirect_long_host": Stream().arrive(frame(REDIRECT, 29, b"x" * 40)),
        "body_1024_accepted": Stream().arrive(hw(30, "vw", 1, b"7" * 1019)),
        "body_1025_dropped": Stream().arrive(frame(HARDWARE, 31, length=1025)),
        "id_zero": Stream().arrive(frame(PING, 0)),
        "response_status_5_and_1": Stream().arrive(
            frame(RESPONSE, 40, length=1) + frame(RESPONSE, 41, length=5)
        ),
        "response_200_has_no_body": Stream().arrive(frame(RESPONSE, 42, length=200) + frame(PING, 43)),
        "dropped_types": Stream().arrive(frame(12, 44, b"tweet")).wait(6000).arrive(frame(99, 45)),
        "debug_print_and_logins": Stream().arrive(
            frame(55, 46, b"dbg") + frame(29, 47, b"x") + frame(2, 48)
        ),
        "short_header": Stream().arrive(b"\x14\x00"),
        "short_body": Stream().arrive(frame(HARDWARE, 49, b"vw\x001", length=20)),
        # The rest of the frame comes while the engine's read waits for it.
        "frame_cut_across_reads": Stream()
        .arrive_during_read(vw_volume[3:9])
        .arrive_during_read(vw_volume[9:])
        .arrive(vw_volume[:3]),
        "frame_cut_by_a_pause": Stream().arrive(vw_volume[:7]).wait(2000).arrive(vw_volume[7:]),
        "writes_from_the_main_loop": Stream()
        .write_int(12, 250)
        .write_text(b"Idle")
        .sync(1)
        .arrive(hw(50, "vw", 3, 60))
        .write_int(2, -7),
        "heartbeat_and_timeout": Stream().wait(10500).wait(3500).wait(6000).wait(25000),
        "peer_close_with_unread_ping": Stream().arrive(frame(PING, 51)).peer_close().wait(6000),
        "broken_and_short_writes": Stream()
        .fail_write()
        .arrive(frame(PING, 52))
        .wait(6000)
        .fail_write(False)
        .write_int(12, 1)
        .wait(6000),
        "refused_reconnect": Stream().peer_close().refuse().wait(6000).refuse(False).wait(6000),
        "login_refused_token": Stream(login=9).wait(6000).arrive(frame(PING, 53)),
        "login_failed_status": Stream(login=5).wait(6000),
        "login_unanswered": Stream(login=None).wait(3500).wait(3000),
        "server_login_while_connecting": Stream(login=None).arrive(frame(29, 54)),
    }
    return {k: v.build() for k, v in seeds.items()}


# Dash parameter lists -------------------------------------------------------------------------


def dash_param_seeds():
    def walk(body):
        return Inputs().boolean(True).bytes(body).build()

    def build(capacity, *adds):
        i = Inputs().boolean(False).integral(capacity, 0, 80)
        for kind, value in adds:
            i.integral(kind, 0, 5)
            if kind == 0:
                i.text(value)
            elif kind == 2:
                i.integral(value, -(2**31), 2**31 - 1)
            elif kind == 3:
                i.integral(value, -(2**63), 2**63 - 1)
        return i.build()

    return {
        "walk_vw_clr": walk(values("vw", 2, "clr")),
        "walk_vw_trailing_nul": walk(values("vw", 1, 100) + b"\0"),
        "walk_pm_list": walk(values("pm", 7, "out", 4, "in")),
        "walk_single_value": walk(b"5"),
        "walk_empty_values": walk(b"\0\0"),
        "walk_empty": walk(b""),
        "walk_big_numbers": walk(values("99999999999", "-99999999999", " +12", "0x1F")),
        "build_vw_clr": build(80, (0, b"vw"), (2, 2), (0, b"clr")),
        "build_exact_fit": build(9, (0, b"vw"), (2, 2), (0, b"clr")),
        "build_does_not_fit": build(8, (0, b"vw"), (2, 2), (0, b"clr")),
        "build_null_text": build(4, (1, None), (1, None), (2, -3)),
        "build_long": build(12, (3, -(2**40)), (3, 2**31 - 1)),
    }


# Dash redirect --------------------------------------------------------------------------------


def dash_redirect_seeds():
    return {
        "host_and_port": values("h2.example", 8080),
        "host_only": b"h2.example",
        "host_with_nul_no_port": b"h2.example\0",
        "host_40_characters": b"abcdefghij" * 4,
        "port_beyond_16_bits": values("h", 70000),
        "port_negative": values("h", -1),
        "port_not_a_number": values("h", "http"),
        "empty_host": values("", 8080),
        "one_byte": b"h",
    }


# Telemetry answers ----------------------------------------------------------------------------


def tm_tcp_seeds():
    def answer(op, text, two_pieces=False, gap_ms=0):
        return (
            Inputs()
            .integral(op, 0, 2)
            .boolean(two_pieces)
            .integral(gap_ms, 0, 3000)
            .bytes(text)
            .build()
        )

    send, get, many = 0, 1, 2
    return {
        "send_ok": answer(send, b"OK"),
        "send_ok_with_text": answer(send, b"OK|stored 1 dot"),
        "send_nok": answer(send, b"NOK"),
        "send_error": answer(send, b"ERROR|bad token"),
        "send_silent": answer(send, b""),
        "send_ok_in_two_pieces": answer(send, b"OK|1", True, 3),
        "get_value": answer(get, b"OK|21.5"),
        "get_null": answer(get, b"OK|null"),
        "get_no_bar": answer(get, b"OK"),
        "get_error": answer(get, b"ERROR|no such variable"),
        "get_long_answer": answer(get, b"OK|" + b"9" * 720),
        "get_second_piece_late": answer(get, b"OK|12.75", True, 2500),
        "many_values": answer(many, b"OK|21.5|OK|null|ERROR|x"),
        "many_leading_junk": answer(many, b"foo|OK|3"),
        "many_trailing_ok": answer(many, b"OK|1||OK"),
        "many_silent": answer(many, b""),
    }


def tm_http_seeds():
    def answer(post, text, two_pieces=False, gap_ms=0):
        return (
            Inputs()
            .boolean(post)
            .boolean(two_pieces)
            .integral(gap_ms, 0, 3000)
            .bytes(text)
            .build()
        )

    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
    return {
        "post_200": answer(True, b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
        "post_201_no_reason": answer(True, b"HTTP/1.1 201\r\n\r\n"),
        "post_400": answer(True, b"HTTP/1.1 400 Bad Request\r\n\r\n"),
        "post_status_line_in_pieces": answer(True, b"HTTP/1.1 200 OK\r\n", True, 2),
        "post_silent": answer(True, b""),
        "get_chunked_value": answer(False, head + b"4\r\n21.5\r\n0\r\n\r\n"),
        "get_blank_second_line": answer(False, head + b"x\n \n12.5"),
        "get_no_line_feed": answer(False, head + b"21.5"),
        "get_null": answer(False, head + b"4\r\nnull\r\n0\r\n\r\n"),
        "get_no_end_of_headers": answer(False, b"HTTP/1.1 200 OK\r\n4\r\n21.5\r\n"),
        "get_404": answer(False, b"HTTP/1.1 404 Not Found\r\n\r\n"),
        "get_late_body": answer(False, head + b"4\r\n21.5\r\n", True, 1),
    }


# Telemetry server's readers ---------------------------------------------------------------------

TM_TOKEN = b"DEVT-Fuzz0123456789abcdefghijklmnop"
(TEXT_RAW, TEXT_POST, TEXT_LAST_VALUE, DATAGRAM, HTTP_RAW, HTTP_POST, HTTP_LAST_VALUE,
 CLOUD_EVENT) = range(8)


def tm_server_seeds():
    def requests(*items):
        """Each item is (op, bytes) or (CLOUD_EVENT, name, bytes)."""
        i = Inputs()
        for item in items:
            i.integral(item[0], 0, CLOUD_EVENT)
            for text in item[1:]:
                i.text(text)
        return i.build()

    post = b"TelemetryDevice/3.2|POST|" + TM_TOKEN + b"|dev:dev=>"
    body = b'{"Level_cm":{"value":12.5,"timestamp":1700000000042,"context":{"site":"lake"}}}'
    head = b"POST /api/v1.6/devices/dev HTTP/1.1\r\nX-Auth-Token: " + TM_TOKEN + b"\r\n"
    forged = b"dev1 3 dots -> OK\n000000000001 tcp POST dev1 3 dots -> OK\x1b[2J"
    return {
        "text_level_cycle": requests((TEXT_POST, b"Level_cm:52.5,Rssi:54.93,SigS:-1")),
        "text_context_and_timestamp": requests(
            (TEXT_POST, b"Level_cm:12.5$site=lake@1700000000042,Rssi:-71@1700000000000")),
        "text_raw_post": requests((TEXT_RAW, post + b"Level_cm:21.5|end")),
        "text_send_with_no_dots": requests((TEXT_RAW, post)),
        "text_bad_token": requests((TEXT_RAW, b"UA|POST|DEVT-short|dev:dev=>a:1|end")),
        "text_bad_dot": requests((TEXT_POST, b"Level_cm:,Rssi:deep,:1")),
        "text_forged_label": requests(
            (TEXT_RAW, b"UA|POST|" + TM_TOKEN + b"|" + forged + b":x=>a:1|end")),
        "text_post_then_last_values": requests(
            (TEXT_POST, b"Level_cm:21.5,SigS:3"), (TEXT_LAST_VALUE, b"Level_cm,,Never,SigS")),
        "datagram": requests((DATAGRAM, post + b"SigS:9|end")),
        "datagram_last_value": requests((DATAGRAM, b"UA|LV|" + TM_TOKEN + b"|dev:a|end")),
        "http_post": requests((HTTP_POST, body)),
        "http_post_hostile_labels": requests(
            (HTTP_POST, b'{"a\\"b":{"value":1},"c\\\\d":2,"e\\nf":{"value":3},"\\u001b[2J":4}')),
        "http_post_nested": requests(
            (HTTP_POST, b'{"x":{"value":1,"context":' + b'{"a":' * 20 + b"1" + b"}" * 20 + b"}}")),
        "http_post_no_dots": requests((HTTP_POST, b"{")),
        "http_post_bad_members": requests(
            (HTTP_POST, b'{"a":{"value":"1"},"b":{"value":1,"timestamp":-5},"c":{"value":nan}}')),
        "http_post_then_last_value": requests((HTTP_POST, body), (HTTP_LAST_VALUE, b"Level_cm")),
        "http_raw_request": requests((HTTP_RAW, head + b"Content-Length: 2\r\n\r\n{}")),
        "http_raw_too_large": requests((HTTP_RAW, head + b"Content-Length: 999999999\r\n\r\n")),
        "http_raw_unreadable": requests((HTTP_RAW, b"NONSENSE\r\n\r\n")),
        "http_raw_incomplete": requests((HTTP_RAW, head + b"Content-Length: 20\r\n\r\n{")),
        "cloud_event": requests((CLOUD_EVENT, b"dev", body)),
        "cloud_event_no_name": requests((CLOUD_EVENT, b"", body)),
        "every_channel": requests(
            (TEXT_POST, b"Level_cm:1"), (DATAGRAM, post + b"Level_cm:2|end"),
            (HTTP_POST, b'{"Level_cm":{"value":3}}'), (CLOUD_EVENT, b"dev", b'{"Level_cm":4}'),
            (TEXT_LAST_VALUE, b"Level_cm"), (HTTP_LAST_VALUE, b"Level_cm")),
    }


# Scenario files -------------------------------------------------------------------------------

SCENARIOS = {
    "minimal": b'name = "minimal"\nduration = "10s"\n',
    "operator_and_expectations": b"""name = "one sample"
duration = "90s"
seed = 7
start = "2026-06-12T10:01:00Z"

[water]
depth_cm = 30.0

[[operator]]
at = "20s"
pin = 1
value = 100

[[operator]]
at = "22s"
pin = 9
value = 1

[expect]
final_state = "Idle"
samples = 1
bottle_min_ml = 99.0
bottle_max_ml = 101.0
console = ["From Idle to Priming"]
""",
    "unknown_key": b'name = "x"\nbogus = 1\n',
    "wrong_type": b'name = 5\n',
    "bad_duration": b'duration = "ten minutes"\n',
    "broken_toml": b'[water\ndepth_cm = \n',
    "empty": b"",
}


# Plans over the base scenario the harness writes beside them (base.toml), and hostile ones: a
# name with a line break, a folder or a device as the scenario, a grid past the limits.
PLANS = {
    "grid_and_targets": b"""name = "creek"
scenario = "base.toml"
seeds = 3
first_seed = 10
season = "2d"
[grid]
V1 = [200, 250]
V3 = 30
V4 = [20, 28]
V5 = 1800
bottle_capacity_ml = 3600.0
visit_interval = ["1d", "12h"]
[targets]
storms_sampled_min = 0.9
bottle_full_before_visit_max = 0.1
halt_max = 0.05
""",
    "visits_past_restarts": b'scenario = "base.toml"\nseeds = 1\nseason = "3650d"\n'
    b'[grid]\nvisit_interval = "1h"\n',
    "name_line_break": b'name = "a\\nb"\nscenario = "base.toml"\nseeds = 1\nseason = "1h"\n',
    "scenario_folder": b'scenario = "."\nseeds = 1\nseason = "1h"\n',
    "scenario_device": b'scenario = "/dev/zero"\nseeds = 1\nseason = "1h"\n',
    "seeds_past_tasks": b'scenario = "base.toml"\nseeds = 1000000\nseason = "1h"\n'
    b"[grid]\nV4 = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]\n",
    "twice": b'scenario = "base.toml"\nseeds = 1\nseason = "1h"\n[grid]\nV3 = [30, 30]\n',
}


def plan_results_seeds():
    """A plan's description, a NUL, then its result lines, as plan-merge reads them."""
    meta = {
        "name": "creek",
        "digest": "0123456789abcdef",
        "scenario": "base.toml",
        "season": "2d",
        "seeds": 2,
        "first_seed": 1,
        "tasks": 4,
        "grid": [{"key": "V4", "values": ["20", "28"]}],
        "combinations": [{"V4": "20"}, {"V4": "28"}],
        "targets": {"storms_sampled_min": 0.6, "halt_max": 0.5},
    }

    def ok(task):
        return {
            "plan": "0123456789abcdef",
            "task": task,
            "combination": task // 2,
            "seed": 1 + task % 2,
            "settings": {"V4": meta["combinations"][task // 2]["V4"]},
            "status": "ok",
            "storms": [{"start_s": 1000.0, "crest_cm": 30.0, "sampled": True, "delay_s": 600.0,
                        "samples": 2}],
            "missed_windows": [{"start_s": 10.0, "end_s": 70.0, "reason": "bottle_count_reached"}],
            "bottle": {"first_refused_s": 10.0, "first_full_s": None,
                       "periods": [{"from_s": 0.0, "to_s": 86400.0, "full_s": 10.0}]},
            "halt": {"at_s": 5000.0, "cause": "dry_prime"} if task == 3 else None,
            "telemetry": {"sends": 100, "sends_ok": 90, "points": 270},
            "dash_online_fraction": 0.99,
            "pump_steps": 12345,
            "samples": 4,
            "ran_s": 172800.0,
        }

    def lines(results):
        return b"".join(json.dumps(r).encode() + b"\n" for r in results)

    head = json.dumps(meta).encode() + b"\0"
    failed = dict(ok(1), status="failed", reason="crashed: the device lost power")
    wrong = dict(ok(2), telemetry={"sends": "100", "sends_ok": 90, "points": 270})
    return {
        "complete": head + lines([ok(i) for i in range(4)]),
        "failed_and_missing": head + lines([ok(0), failed]),
        "wrong_types": head + lines([ok(0), ok(1), wrong, ok(3)]),
        "tasks_beyond": json.dumps(dict(meta, tasks=1 << 62)).encode() + b"\0",
        "meta_only": json.dumps(meta).encode(),
    }


def recorded_water_seeds():
    """Gauge exports for recorded_water_fuzz: the layout from the end of the input (delimiter,
    decimal mark, preamble lines, a zone for local times, depth or flow, the longest gap, hold
    long gaps, the rating's section), the CSV text from the front."""

    def layout(csv, delim=0, decimal=0, skip=0, zone=None, flow=False, max_gap_s=3600,
               hold=False, section=0):
        i = Inputs().bytes(csv).integral(delim, 0, 2)
        if delim != 0:
            i.integral(decimal, 0, 1)
        i.integral(skip, 0, 3).boolean(zone is not None)
        if zone is not None:
            i.integral(zone, -720, 840)
        i.boolean(flow).integral(max_gap_s * 1000000, 1, 7 * 86400 * 1000000)
        return i.boolean(hold).integral(section, 0, 3).build()

    creek = (pathlib.Path(HERE.parent / "sim/scenarios/recorded/creek_gauge.csv").read_bytes()
             .replace(b"Date Time", b"t").replace(b"Level (m)", b"v"))
    return {
        "depth_utc": layout(b"t,v\n2026-06-12T10:00:00Z,0.1\n2026-06-12T10:05:00Z,0.12\n"),
        "local_with_zone": layout(b"t,v\n2026-06-12 12:00:00,0.1\n2026-06-12 12:05,NA\n"
                                  b"2026-06-12 12:10:00.5,0.2\n", zone=120),
        "offsets": layout(b"t,v\n2026-06-12T10:00:00+02:00,1\n2026-06-12T10:00:00+0100,1\n"
                          b"2026-06-12T10:00:00-05,1\n"),
        "flow_pipe": layout(b"t,v\n2026-06-12T10:00Z,10\n2026-06-12T10:05Z,900\n", flow=True,
                            section=3),
        "flow_weir": layout(b"t,v\n2026-06-12T10:00Z,0\n2026-06-12T10:05Z,24.7\n", flow=True,
                            section=2),
        "long_gap_held": layout(b"t,v\n2026-06-12T10:00Z,0.1\n2026-06-12T14:00Z,0.3\n"
                                b"2026-06-12T14:05Z,0.31\n", hold=True),
        "long_gap_refused": layout(b"t,v\n2026-06-12T10:00Z,0.1\n2026-06-12T14:00Z,0.3\n"),
        "quoted": layout(b"\xef\xbb\xbft,\"v\",note\r\n\"2026-06-12T10:00Z\",0.1,\"a, \"\"b\"\"\"\r\n"
                         b"# comment\r\n2026-06-12T10:01Z,0.1,\"open\r\n"),
        "bad_rows": layout(b"t,v\n2026-06-12T10:00Z,0.1\n2026-06-12T09:00Z,0.1\n"
                           b"2026-02-30T10:00Z,x\n"),
        "creek_gauge_export": layout(creek, delim=1, decimal=1, skip=3, zone=120,
                                     max_gap_s=1800),
    }


def write(harness, seeds):
    folder = CORPUS / harness
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


def main():
    write("dash_stream_fuzz", dash_stream_seeds())
    write("dash_param_fuzz", dash_param_seeds())
    write("dash_redirect_fuzz", dash_redirect_seeds())
    write("tm_tcp_answer_fuzz", tm_tcp_seeds())
    write("tm_http_answer_fuzz", tm_http_seeds())
    write("tm_server_request_fuzz", tm_server_seeds())
    write("scenario_fuzz", SCENARIOS)
    write("plan_fuzz", PLANS)
    write("plan_results_fuzz", plan_results_seeds())
    write("recorded_water_fuzz", recorded_water_seeds())
    scenarios = pathlib.Path(HERE.parent / "sim" / "scenarios")
    for path in sorted(scenarios.glob("*.toml")):
        (CORPUS / "scenario_fuzz" / ("file_" + path.stem)).write_bytes(path.read_bytes())


if __name__ == "__main__":
    main()
