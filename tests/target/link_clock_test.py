#!/usr/bin/env python3
"""The chip's clock stands still while the host answers over the link.

Runs the link image on the emulated chip (instruction counting, no sleep) twice, answering each
request over host pipes only after a delay of its own, and checks that the chip saw each round
take a few microseconds of its own time, and the same output both times: host latency never
reaches the chip's clock, so a run over the link is as deterministic as the image.

    link_clock_test.py IMAGE.elf
"""
import os
import subprocess
import sys
import tempfile
import threading

HOST_DELAY_S = 0.1  # the host's answer time; the chip must not see it
MOST_US = 100       # what a round may take on the chip's clock: the semihosting calls alone
ROUNDS = 3


def run(image):
    with tempfile.TemporaryDirectory() as work:
        for name in ("link.req", "link.ans"):
            os.mkfifo(os.path.join(work, name))
        chip = subprocess.Popen(
            ["qemu-system-arm", "-M", "mps2-an386", "-nographic", "-monitor", "none",
             "-serial", "none", "-icount", "shift=4,sleep=off",
             "-semihosting-config", "enable=on,target=native", "-kernel", image],
            cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # A chip that ends, or never opens its ends, would leave this side's opens of the
        # pipes waiting: once it is gone (or after a minute) the other ends are opened here.
        def release():
            if chip.poll() is None:
                chip.kill()
            for name, mode in (("link.req", os.O_WRONLY), ("link.ans", os.O_RDONLY)):
                try:
                    os.close(os.open(os.path.join(work, name), mode | os.O_NONBLOCK))
                except OSError:
                    pass
        killer = threading.Timer(60, release)
        killer.start()
        threading.Thread(target=lambda: (chip.wait(), release()), daemon=True).start()
        try:
            with open(os.path.join(work, "link.req")) as requests, \
                 open(os.path.join(work, "link.ans"), "w") as answers:
                for i in range(ROUNDS):
                    if not requests.readline():
                        break
                    threading.Event().wait(HOST_DELAY_S)
                    answers.write("answer %d\n" % i)
                    answers.flush()
            out, err = chip.communicate(timeout=60)
        finally:
            killer.cancel()
            if chip.poll() is None:
                chip.kill()
    if chip.returncode != 0:
        sys.exit("the chip ended with %d: %s%s" % (chip.returncode, out, err))
    return out


def main():
    image = os.path.abspath(sys.argv[1])
    first = run(image)
    rounds = [l for l in first.splitlines() if l.startswith("round ")]
    if len(rounds) != ROUNDS:
        sys.exit("expected %d rounds, got:\n%s" % (ROUNDS, first))
    for line in rounds:
        us = int(line.split()[2])
        if us > MOST_US:
            sys.exit("the chip's clock moved %d us while the host answered: %s" % (us, line))
    second = run(image)
    if second != first:
        sys.exit("two runs differ:\n%s---\n%s" % (first, second))
    print(first, end="")
    print("the chip's clock stood still over %d answers of %.1f s each" % (ROUNDS, HOST_DELAY_S))


if __name__ == "__main__":
    main()
