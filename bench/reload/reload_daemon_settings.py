#!/usr/bin/env python3
"""The time a reload of settings takes in `qvmail daemon` under load, and the requests it met:
CLIENTS raw protocol clients scan a small message over the daemon's unix socket (in a private
folder) while `add-header` is switched between two names with SIGHUP RELOADS times. Prints, per
reload, the time the daemon logs for reading and swapping its settings and the requests it says
were in flight with the old ones, then the requests answered, their rate, and any that failed
or carried neither or both fields (none expected). Bounded: at most MESSAGES requests per client
and 120 s.

    bench/reload/reload_daemon_settings.py [--qvmail build/debug/bin/qvmail] [--clients 8]
        [--reloads 20] [--messages 5000]
"""

import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "daemon"))
sys.path.insert(0, os.path.join(REPO, "tests", "milter"))

from reload_test import RELOADED, Service, fields, scan  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvmail", default=os.path.join(REPO, "build", "debug", "bin", "qvmail"))
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--reloads", type=int, default=20)
    parser.add_argument("--messages", type=int, default=5000)
    args = parser.parse_args()
    names = [b"X-Zero", b"X-One"]
    with tempfile.TemporaryDirectory(prefix="qv-bench-daemon-reload-") as folder:
        config = os.path.join(folder, "qvmail.conf")
        path = os.path.join(folder, "scan.sock")
        with open(config, "w") as f:
            f.write("add-header = X-Zero\n")
        daemon = Service([args.qvmail, "daemon", "--allow-test-signatures", "--self-check", "0",
                          "--config", config, "--scan-socket", "unix:" + path], path, config)
        daemon.start()
        answered, bad = [0], []
        lock = threading.Lock()
        stop = threading.Event()

        def client():
            end = time.monotonic() + 120
            for _ in range(args.messages):
                if stop.is_set() or time.monotonic() > end:
                    return
                try:
                    meta, output = scan(path)
                    found = [n for n in names if n in fields(output)]
                    ok = meta["status"] == "done" and len(found) == 1
                except OSError as error:
                    ok, meta = False, repr(error)
                with lock:
                    answered[0] += 1
                    if not ok:
                        bad.append(meta)

        threads = [threading.Thread(target=client) for _ in range(args.clients)]
        started = time.monotonic()
        for thread in threads:
            thread.start()
        took, met = [], []
        try:
            for index in range(args.reloads):
                time.sleep(0.1)
                daemon.configure("add-header = %s\n" % names[(index + 1) % 2].decode())
                line = RELOADED.search(daemon.reload())
                took.append(int(line.group(1)))
                met.append(int(line.group(2)))
                print("reload %2d: %6d us, %d requests in flight" % (index + 1, took[-1], met[-1]))
        finally:
            stop.set()
            for thread in threads:
                thread.join(150)
            elapsed = time.monotonic() - started
            daemon.stop()
        print("reload time: median %d us, max %d us; requests met: median %d, max %d"
              % (statistics.median(took), max(took), statistics.median(met), max(met)))
        print("%d requests in %.1f s (%.0f/s), %d bad" % (answered[0], elapsed,
                                                          answered[0] / elapsed, len(bad)))
        return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
