"""What the stack bound of the firmware image relies on, beyond the compiler's call graph:
where its walk starts, which functions an indirect call can reach, and how deep the bounded
re-entries go. Each rule states why it holds; the report fails on any indirect call or
recursion that no rule covers."""

import re

# The application thread: setup once, then loop forever.
ROOTS = ["_Z5setupv", "_Z4loopv"]
# The only interrupt the image enables.
INTERRUPT = "SysTick_Handler"

# (caller, callees, why): a regular expression on the caller's demangled name, and the
# expressions of every function its indirect calls can reach.
INDIRECT = [
    (r"^DashApi<.*>::processCmd\(",
     [r"^DashWidget(Read|Write)(\d+|Default)?\("],
     "the virtual-pin handler tables hold only the named handlers and the do-nothing defaults"),
    (r"^(_printf_float|_printf_common|_printf_i|_svfprintf_r|_vfprintf_r)$",
     [r"^__s[sf]puts_r$"],
     "the C library's formatter writes through its output function: a string or a stream"),
    (r"(std|__gnu_cxx)::.*bool \(\*\)\(float, float\)",
     [r"ascendingNaNLast\(float, float\)"],
     "the median sorts with its one comparison function"),
    (r"^TmProtocolHandler::send\(char const\*, char const\*, TmFlags\*\)",
     [r"^Tm(TCP|HTTP|UDP|Cloud)::sendData\("],
     "the dot buffer hands its payload to its transport through the TmProtocol interface"),
    (r"^TmProtocolHandler::setDebug\(",
     [r"^Tm(TCP|HTTP|UDP|Cloud)::setDebug\("],
     "the dot buffer passes the debug switch to its transport"),
]

# Bounded re-entry. A function may be active at most max_active times on one path; at that
# depth, and when entered while one of only_yields_inside is active, it follows only the calls
# that cannot lead back to it.
REENTRY = [
    {
        "function": r"^DashProtocol<.*>::run\(bool\)",
        "max_active": 3,
        "only_yields_inside": [r"^DashApi<.*>::processCmd\("],
        "why": "run counts its active calls: a third one, or one entered while a hardware "
               "command is handled, only yields to the platform and returns",
    },
    {
        "function": r"^void std::__introsort_loop<|^std::__introsort_loop<",
        "max_active": 13,
        "why": "the median sorts at most 100 readings: introsort's depth limit is "
               "2 * floor(log2 100) = 12 levels below the first call",
    },
]

DESCRIPTION = [
    "Re-entry counted: Dash run() at most 3 deep (the third only yields), and a run() inside a",
    "hardware command's handler only yields; introsort at most 13 deep for 100 readings.",
]


def indirect_targets(caller):
    for pattern, targets, _why in INDIRECT:
        if re.search(pattern, caller):
            return targets
    return None
