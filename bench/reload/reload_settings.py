#!/usr/bin/env python3
"""The time a reload of settings takes under load, and the messages it met: `qvmail milter` in a
private Postfix (tests/milter/postfix_instance.py, 127.0.0.1 only), infected messages sent by
CLIENTS SMTP clients to the milter's listener, and `on-infected` switched between tag and reject
with SIGHUP RELOADS times while they go. Prints, per reload, the time the milter logs for
reading and swapping its settings, the messages it says were in progress with the old ones,
the SMTP transactions that spanned the reload, and the time from the signal to the log line;
then the answers (no 451 expected) as a summary. QV_BENCH_LOG=1 also writes the milter's reload
lines and the times of the load and of each signal to standard error. Needs root and Debian's
postfix.

    bench/reload/reload_settings.py [--qvmail build/debug/bin/qvmail] [--messages 4000]
        [--clients 8] [--reloads 10]
"""

import argparse
import os
import signal
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "milter"))

import postfix_instance  # noqa: E402
from milter_process import MilterProcess  # noqa: E402
from test_qvmail_milter import load_message  # noqa: E402
from test_qvmail_milter_reload import send_each, wait_for  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qvmail", default=os.path.join(REPO, "build", "debug", "bin", "qvmail"))
    parser.add_argument("--messages", type=int, default=4000)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--reloads", type=int, default=10)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="qv-bench-reload-")
    os.chmod(folder, 0o755)
    socket_path = os.path.join(folder, "milter.sock")
    config = os.path.join(folder, "qvmail.conf")
    with open(config, "w") as f:
        f.write("on-infected = tag\n")
    messages = [load_message(i, infected=True) for i in range(args.messages)]
    rows = []
    # Refusals are the milter's answers here, not a client's errors to slow it down for.
    quiet = "smtpd_error_sleep_time = 0\nsmtpd_soft_error_limit = 1000\nsmtpd_hard_error_limit = 1000\n"
    with postfix_instance.PostfixInstance(milter="unix:" + socket_path, extra_main_cf=quiet) as mx:
        milter = MilterProcess([args.qvmail, "milter", "--allow-test-signatures", "--no-trace",
                                "--socket", "unix:" + socket_path, "--socket-group", "postfix",
                                "--config", config, "--self-check", "0"], socket_path)
        milter.start()
        try:
            deadline = time.monotonic() + 600
            answers = {}
            sender = threading.Thread(target=lambda: answers.update(
                send_each(mx, messages, args.clients, deadline=deadline)))
            sender.start()
            time.sleep(0.3)
            for number in range(args.reloads):
                if not sender.is_alive():
                    break
                with open(config, "w") as f:
                    f.write("on-infected = %s\n" % ("reject" if number % 2 == 0 else "tag"))
                before = len(milter.log())
                signalled = time.monotonic()
                milter.process.send_signal(signal.SIGHUP)
                wait_for(lambda: "settings reloaded in" in milter.log()[before:], "a reload")
                done = time.monotonic()
                line = [text for text in milter.log()[before:].splitlines()
                        if "settings reloaded in" in text][0]
                rows.append((line, signalled, done))
                time.sleep(0.25)
            sender.join()
            if os.environ.get("QV_BENCH_LOG"):
                sys.stderr.write("\n".join(text for text in milter.log().splitlines()
                                            if "reload" in text or "SIGHUP" in text) + "\n")
                ends = sorted(ended for _, ended, _ in answers.values())
                sys.stderr.write("load from %.2f to %.2f; reloads at %s\n" % (
                    ends[0], ends[-1], " ".join("%.2f" % r[1] for r in rows)))
        finally:
            milter.stop()
    codes = [code for _, _, code in answers.values()]
    print("| reload | settings read and swapped | in progress with the old | SMTP transactions "
          "spanning it | signal to log line |")
    print("|---:|---:|---:|---:|---:|")
    took = []
    for number, (line, signalled, done) in enumerate(rows, 1):
        micro = int(line.split("settings reloaded in ", 1)[1].split(" ", 1)[0])
        progress = int(line.split("us; ", 1)[1].split(" ", 1)[0])
        spanned = sum(1 for began, ended, _ in answers.values() if began < done and ended > signalled)
        took.append(micro)
        print("| %d | %.2f ms | %d | %d | %.1f ms |" % (number, micro / 1000, progress, spanned,
                                                       (done - signalled) * 1000))
    print("\n%d messages, %d clients: %d answered 250, %d 550, %d 451, %d other; median reload "
          "%.2f ms" % (len(messages), args.clients, codes.count(250), codes.count(550),
                       codes.count(451), len(codes) - codes.count(250) - codes.count(550)
                       - codes.count(451), statistics.median(took) / 1000 if took else 0))


if __name__ == "__main__":
    main()
