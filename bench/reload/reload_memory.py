#!/usr/bin/env python3
"""Peak memory of a reload, each mode: `qvmail daemon` on a generated database of N hash
signatures (.hdb, default 1,000,000), reloaded on SIGHUP with --reload concurrent and then
blocking. Prints, per mode, the resident size after the first load, the peak (VmHWM) after the
reload, and the seconds the reload took, as a Markdown table.

    bench/reload/reload_memory.py [--qvmail build/release/bin/qvmail] [--signatures N]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))


def write_database(path, count):
    """`count` hash signatures of 64-byte files that no mail holds."""
    with open(path, "w") as f:
        for i in range(count):
            f.write("%032x:%d:Qvmail.Bench.Hash%d\n" % (i * 2654435761 % (1 << 128), 64 + i % 1000, i))


def status(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def wait_for(log_path, text, process, timeout=600):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(log_path, errors="replace") as f:
            if text in f.read():
                return
        if process.poll() is not None:
            raise SystemExit("qvmail exited: " + open(log_path).read()[-2000:])
        time.sleep(0.05)
    raise SystemExit("timed out waiting for " + text)


def measure(qvmail, database, mode, folder):
    socket_path = os.path.join(folder, mode + ".sock")
    log_path = os.path.join(folder, mode + ".log")
    with open(log_path, "w") as log:
        process = subprocess.Popen([qvmail, "daemon", "--scan-socket", "unix:" + socket_path,
                                    "--database", database, "--self-check", "0",
                                    "--reload", mode, "--no-trace"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
    try:
        wait_for(log_path, "listening on", process)
        loaded = status(process.pid, "VmRSS")
        first_peak = status(process.pid, "VmHWM")
        began = time.monotonic()
        process.send_signal(signal.SIGHUP)
        wait_for(log_path, "engine reloaded", process)
        took = time.monotonic() - began
        peak = status(process.pid, "VmHWM")
        after = status(process.pid, "VmRSS")
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=120)
    return loaded, first_peak, peak, after, took


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qvmail", default=os.path.join(REPO, "build", "release", "bin", "qvmail"))
    parser.add_argument("--signatures", type=int, default=1000000)
    arguments = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="qv-reload-memory-")
    try:
        database = os.path.join(folder, "db")
        os.mkdir(database)
        write_database(os.path.join(database, "bench.hdb"), arguments.signatures)
        print("| mode | resident after the first load | peak at the first load | peak through the reload "
              "| resident after | reload |")
        print("|---|---|---|---|---|---|")
        for mode in ("concurrent", "blocking"):
            loaded, first_peak, peak, after, took = measure(arguments.qvmail, database, mode, folder)
            print("| %s | %d MiB | %d MiB | %d MiB | %d MiB | %.1f s |" % (
                mode, loaded >> 20, first_peak >> 20, peak >> 20, after >> 20, took))
            sys.stdout.flush()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
