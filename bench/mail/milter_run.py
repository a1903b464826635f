#!/usr/bin/env python3
"""The milter through Postfix: qvmail's milter against clamav-milter with clamd, each behind a
private Postfix (the milter tests' instance: a front listener queues the mail, a scan listener
runs the milter with `milter_default_action = tempfail`, the virtual agent delivers into a
maildir), on the generated corpus and on real mail, with the test signatures and with 200,000
generated .hdb plus 20,000 generated .ndb signatures that match nothing. Started by
scripts/bench-mail.sh --milter, which fetches the real mail, installs the packages and builds
the programs; run.py's Postfix rows use through_postfix() below.

Rows of one corpus and signature set, run in turn `--repeat` times so that the machine's
changing load falls on all of them alike, each the median run:

- Postfix alone (no milter): the ceiling of every other row (it varies from run to run by
  more than the milters cost on small messages: hence the rounds, the processor time, and
  real mail sent `--real-passes` times over in each row);
- Postfix + qvmail milter, and Postfix + clamav-milter + clamd, each with the engine's
  temporary folder on disk (the run's folder) and on tmpfs (`--tmpdir`; clamd's
  `TemporaryDirectory`), as the service unit runs qvmail's milter in /run/qvmail.

Each milter (and clamd) is started once per signature set, its signatures loaded before any
clock starts, and stopped by process id; a fresh Postfix is started for every row, warmed up
with WARM_UP messages, and the disk's pending writes flushed before its clock starts. A row is timed from the first SMTP connection until the last message is
in the maildir, with `--clients` SMTP clients. Beside wall time: the processor seconds the milter used during the
row (for clamav-milter, clamd's too; Postfix's own processes are not counted) and the milter's
peak resident memory since its start, its load included (clamav-milter's and clamd's summed).
Each row counts the delivered messages that carry the milter's verdict and those marked
infected, which must be every message and every infected one: a milter that passes mail
unscanned cannot look fast.

Writes into --results: mail-milter.json (every figure and run) and mail-milter.md (the table and
the goal, qvmail's milter at least as fast as clamav-milter + clamd, for each corpus, set and
kind of temporary folder).
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "milter"))

import peers  # noqa: E402
import real_corpus  # noqa: E402
import real_run  # noqa: E402
import tables  # noqa: E402

VERDICT_FIELD = b"X-Qvmail-Verdict"
CLAMAV_FIELD = b"X-Virus-Status"

CORPORA = (("generated", "generated corpus"), ("real", "real mail"))
SETS = real_run.SETS

FORMS = [
    ("postfix", "Postfix alone (no milter)"),
    ("qvmail", "Postfix + qvmail milter, temporary folder on disk"),
    ("clamav", "Postfix + clamav-milter + clamd, temporary folder on disk"),
    ("qvmail-tmpfs", "Postfix + qvmail milter, --tmpdir on tmpfs"),
    ("clamav-tmpfs", "Postfix + clamav-milter + clamd, TemporaryDirectory on tmpfs"),
]

# How long a row may go without a new delivery before it counts as stuck (a milter that
# tempfails leaves its messages deferred in the queue).
STALL_SECONDS = 120


class Stuck(RuntimeError):
    pass


def header_of(path):
    with open(path, "rb") as f:
        return f.read(1 << 16).replace(b"\r\n", b"\n").split(b"\n\n", 1)[0]


def wait_for(mx, count):
    """Waits until `count` messages are in the instance's maildir; raises Stuck (with the
    queue and the log's end) when none arrives for STALL_SECONDS."""
    folder = os.path.join(mx.maildir, "new")
    seen, since = -1, time.monotonic()
    while True:
        have = len(os.listdir(folder)) if os.path.isdir(folder) else 0
        if have >= count:
            return
        if have != seen:
            seen, since = have, time.monotonic()
        elif time.monotonic() - since > STALL_SECONDS:
            raise Stuck("%d of %d messages delivered, none for %d s; queue: %s\n%s"
                        % (have, count, STALL_SECONDS, mx.queue()[:3], mx.log_tail()))
        time.sleep(0.02)


# Messages sent through a new instance before its clock starts, so that every row begins with
# Postfix's processes started and the milter's first connection made; their deliveries are
# removed before the timed ones.
WARM_UP = 20


def through_postfix(messages, milter_socket, clients, verdict=None, infected=None, meter=None):
    """Sends `messages` (bytes each) with `clients` SMTP clients through a private Postfix whose
    scan listener runs the milter on the unix socket `milter_socket` (None: no milter), and
    waits for every delivery; the first WARM_UP messages go through once untimed. `verdict`
    and `infected`: header bytes whose presence marks a delivered message as judged and as
    infected. `meter`: called before and after, giving the milter's processor seconds. Returns
    dict(seconds, cpu, delivered, marked, detected)."""
    from load_run import send_all
    from postfix_instance import PostfixInstance
    with PostfixInstance(milter="unix:" + milter_socket if milter_socket else "") as mx:
        warm = messages[:WARM_UP]
        errors = send_all(mx, warm, clients)
        if errors:
            raise RuntimeError("SMTP clients failed: %r" % errors[:3])
        wait_for(mx, len(warm))
        for path in mx.deliveries():
            os.unlink(path)
        # What the rows before left for the disk to write (a maildir, a queue, removed) is
        # written now, not while this row's Postfix flushes its queue files.
        os.sync()
        before = meter() if meter else 0.0
        start = time.monotonic()
        errors = send_all(mx, messages, clients)
        if errors:
            raise RuntimeError("SMTP clients failed: %r" % errors[:3])
        wait_for(mx, len(messages))
        seconds = time.monotonic() - start
        cpu = meter() - before if meter else 0.0
        heads = [header_of(path) for path in mx.deliveries()]
    return dict(seconds=seconds, cpu=cpu, delivered=len(heads),
                marked=sum(verdict is not None and verdict in h for h in heads),
                detected=sum(infected is not None and infected in h for h in heads))


def process_cpu(pid):
    """The processor seconds (user and system, all threads) process `pid` has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class QvmailMilter:
    """qvmail's milter on a unix socket in `folder`, the socket given to the postfix group,
    adding its verdict field; `tmpdir` for the engine's temporary folder (None: $TMPDIR)."""

    def __init__(self, binary, folder, database, tmpdir=None):
        import milter_process
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o755)
        self.socket = os.path.join(folder, "milter.sock")
        argv = [binary, "milter", "--socket", "unix:" + self.socket, "--socket-group", "postfix",
                "--database", database, "--add-header", VERDICT_FIELD.decode()]
        if tmpdir:
            argv += ["--tmpdir", tmpdir]
        self.process = milter_process.MilterProcess(argv, self.socket)

    def __enter__(self):
        self.process.start(timeout=120)
        return self

    def __exit__(self, *exc):
        self.process.stop()
        return False

    def cpu(self):
        return process_cpu(self.process.process.pid)

    def peak_kib(self):
        return peers.resident_kib(self.process.process.pid, "VmHWM")


class ClamavMilterWithClamd:
    """A private clamd (`threads` scanning threads, its temporary folder `temp`) and
    clamav-milter over it on a unix socket in `folder`."""

    def __init__(self, folder, database, threads, temp=None):
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o755)
        self.socket = os.path.join(folder, "milter.sock")
        self.clamd = peers.Clamd(os.path.join(folder, "clamd"), database, threads=threads, temp=temp)
        self.milter = peers.ClamavMilter(os.path.join(folder, "clamav-milter"), self.socket, self.clamd)

    def __enter__(self):
        self.clamd.start()
        try:
            self.milter.start()
        except BaseException:
            self.clamd.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.milter.stop()
        self.clamd.stop()
        return False

    def cpu(self):
        return process_cpu(self.milter.process.pid) + self.clamd.cpu_seconds()

    def peak_kib(self):
        return peers.resident_kib(self.milter.process.pid, "VmHWM") + self.clamd.peak_kib()


class MilterRun:
    def __init__(self, arguments):
        self.args = arguments
        self.bin = os.path.join(os.path.abspath(arguments.build_dir), "bin")
        self.work = os.path.abspath(arguments.work)
        self.results = {}
        self.counts = {}

    def say(self, text):
        print("bench-mail milter: " + text, flush=True)

    # -- set-up -------------------------------------------------------------------------------
    def prepare(self):
        os.makedirs(self.work, exist_ok=True)
        self.disk_tmp = os.path.join(self.work, "tmp")
        os.makedirs(self.disk_tmp)
        self.tmpfs = tempfile.mkdtemp(prefix="bench-mail-milter-", dir="/dev/shm")
        test = real_run.copy_test_signatures(self.bin, os.path.join(self.work, "db-test"))
        generated = os.path.join(self.work, "db-generated")
        shutil.copytree(test, generated)
        # Seeded apart from the corpus: the generated corpus's attachments are random bytes of
        # the run's seed, which the same generator would put into the signatures too.
        real_run.RealRun.write_generated(generated, self.args.hashes, self.args.bodies,
                                         random.Random("signatures %d" % self.args.seed))
        self.databases = {"test": test, "generated": generated}

    def corpus(self, key):
        """(messages as bytes, how many are infected) of corpus `key`, in a seeded order that
        spreads the infected ones through the run."""
        folder = os.path.join(self.work, "corpus-" + key)
        if key == "generated":
            subprocess.run([sys.executable, os.path.join(HERE, "corpus.py"), "--count",
                            str(self.args.generated_total), "--seed", str(self.args.seed),
                            "--into", folder], check=True)
        else:
            real_corpus.write_corpus(self.args.data, self.args.count, self.args.infected,
                                     self.args.seed, folder)
        with open(os.path.join(folder, "manifest.json")) as f:
            manifest = json.load(f)["messages"]
        if key == "generated":
            manifest = manifest[:self.args.generated_count]
        random.Random(self.args.seed).shuffle(manifest)
        messages = []
        for entry in manifest:
            with open(os.path.join(folder, entry["file"]), "rb") as f:
                messages.append(f.read())
        shutil.rmtree(folder)
        return messages, sum(bool(m["infected"]) for m in manifest)

    # -- the rows ------------------------------------------------------------------------------
    def measure(self, corpus_key, set_key, messages, infected):
        database = self.databases[set_key]
        where = os.path.join(self.work, "%s-%s" % (corpus_key, set_key))
        clamd_tmpfs = tempfile.mkdtemp(prefix="clamd-", dir=self.tmpfs)
        qvmail_tmpfs = tempfile.mkdtemp(prefix="qvmail-", dir=self.tmpfs)
        binary = os.path.join(self.bin, "qvmail")
        threads = os.cpu_count()
        runs = {form: [] for form, _ in FORMS}
        with QvmailMilter(binary, os.path.join(where, "qvmail"), database) as ours, \
                QvmailMilter(binary, os.path.join(where, "qvmail-tmpfs"), database,
                             tmpdir=qvmail_tmpfs) as ours_tmpfs, \
                ClamavMilterWithClamd(os.path.join(where, "clamav"), database, threads) as theirs, \
                ClamavMilterWithClamd(os.path.join(where, "clamav-tmpfs"), database, threads,
                                      temp=clamd_tmpfs) as theirs_tmpfs:
            milters = {"qvmail": (ours, VERDICT_FIELD, VERDICT_FIELD + b": infected"),
                       "qvmail-tmpfs": (ours_tmpfs, VERDICT_FIELD, VERDICT_FIELD + b": infected"),
                       "clamav": (theirs, CLAMAV_FIELD, CLAMAV_FIELD + b": Infected"),
                       "clamav-tmpfs": (theirs_tmpfs, CLAMAV_FIELD, CLAMAV_FIELD + b": Infected")}
            for repeat in range(self.args.repeat):
                self.say("%s, %s, round %d of %d" % (corpus_key, set_key, repeat + 1, self.args.repeat))
                for form, _ in FORMS:
                    if form == "postfix":
                        measured = through_postfix(messages, None, self.args.clients)
                        measured["peak_kib"] = 0
                    else:
                        milter, verdict, mark = milters[form]
                        measured = through_postfix(messages, milter.socket, self.args.clients,
                                                   verdict, mark, milter.cpu)
                        measured["peak_kib"] = milter.peak_kib()
                    runs[form].append(measured)
        medians = {}
        for form, measured in runs.items():
            ordered = sorted(measured, key=lambda m: m["seconds"])
            median = dict(ordered[len(ordered) // 2])
            median["runs"] = [m["seconds"] for m in measured]
            median["rate"] = len(messages) / median["seconds"]
            # The peak over the whole set: the daemons live through every round.
            median["peak_kib"] = max(m["peak_kib"] for m in measured)
            medians[form] = median
            self.say("%-13s %-9s %-9s %7.2f s %7.1f messages/s %6.2f CPU s %6.1f MiB "
                     "judged %d infected %d"
                     % (form, corpus_key, set_key, median["seconds"], median["rate"], median["cpu"],
                        median["peak_kib"] / 1024, median["marked"], median["detected"]))
        self.results.setdefault(corpus_key, {})[set_key] = medians

    # -- results ------------------------------------------------------------------------------
    def goals(self):
        goals = []
        for corpus_key, corpus_name in CORPORA:
            for set_key, set_name in SETS:
                r = self.results.get(corpus_key, {}).get(set_key)
                if not r:
                    continue
                for ours, theirs, where in (("qvmail", "clamav", "temporary folders on disk"),
                                            ("qvmail-tmpfs", "clamav-tmpfs", "temporary folders on tmpfs")):
                    ratio = r[ours]["rate"] / r[theirs]["rate"]
                    goals.append(dict(corpus=corpus_key, set=set_key, value=ratio, met=ratio >= 1,
                                      rows=[ours, theirs], shown="%.2fx" % ratio,
                                      goal="qvmail milter at least as fast as clamav-milter + clamd "
                                           "through Postfix (%s, %s, %s)" % (corpus_name, set_name, where)))
        return goals

    def write(self):
        os.makedirs(self.args.results, exist_ok=True)
        machine = dict(cpus=os.cpu_count(), load_average=os.getloadavg(), date=time.strftime("%Y-%m-%d"))
        goals = self.goals()
        data = dict(machine=machine, load_before=self.load_before, counts=self.counts,
                    clients=self.args.clients, repeat=self.args.repeat, seed=self.args.seed,
                    npm="%s@%s" % (real_corpus.NPM_PACKAGE, real_corpus.NPM_VERSION),
                    results=self.results, goals=goals)
        with open(os.path.join(self.args.results, "mail-milter.json"), "w") as f:
            json.dump(data, f, indent=1)
        lines = ["%d SMTP clients; medians of %d interleaved runs; load average %.1f before, %.1f after"
                 % (self.args.clients, self.args.repeat, self.load_before, machine["load_average"][0])]
        for corpus_key, corpus_name in CORPORA:
            if corpus_key not in self.results:
                continue
            total, infected = self.counts[corpus_key]
            head, rule = "| %s, %d messages (%d infected) |" % (corpus_name, total, infected), "|---|"
            for _, set_name in SETS:
                head += " %s: s | msg/s | ms added a message | milter CPU s | peak MiB | judged, infected |" % set_name
                rule += "---:|---:|---:|---:|---:|---:|"
            lines += ["", head, rule]
            for form, label in FORMS:
                line = "| %s |" % label
                for set_key, _ in SETS:
                    r = self.results[corpus_key].get(set_key)
                    if not r:
                        line += " - | - | - | - | - | - |"
                        continue
                    m = r[form]
                    added = (m["seconds"] - r["postfix"]["seconds"]) * 1000 / total
                    line += " %.2f | %.1f | %s | %s | %s | %s |" % (
                        m["seconds"], m["rate"], "-" if form == "postfix" else "%.2f" % added,
                        "-" if form == "postfix" else "%.2f" % m["cpu"],
                        "-" if form == "postfix" else "%.0f" % (m["peak_kib"] / 1024),
                        "-" if form == "postfix" else "%d of %d, %d of %d" % (m["marked"], total,
                                                                            m["detected"], infected))
                lines.append(line)
        lines += tables.goal_lines(goals)
        with open(os.path.join(self.args.results, "mail-milter.md"), "w") as f:
            f.write("\n".join(lines) + "\n")
        print("\n".join(lines))

    def cleanup(self):
        shutil.rmtree(self.tmpfs, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description="The milter through Postfix, on generated and real mail.")
    real_run.add_run_arguments(parser, "where the table and JSON go")
    parser.add_argument("--corpora", nargs="+", default=[key for key, _ in CORPORA],
                        choices=[key for key, _ in CORPORA])
    parser.add_argument("--generated-total", type=int, default=1000,
                        help="messages the generated corpus is written with (its seeded content)")
    parser.add_argument("--generated-count", type=int, default=600,
                        help="of them, the first ones sent")
    parser.add_argument("--clients", type=int, default=6)
    parser.add_argument("--real-passes", type=int, default=3,
                        help="each row of real mail sends it this many times over: one pass of "
                             "small messages takes about as long as Postfix's own time varies")
    # On small messages the rows vary with Postfix's own time: five rounds, not three.
    parser.set_defaults(repeat=5)
    arguments = parser.parse_args()
    if arguments.generated_count > arguments.generated_total:
        parser.error("--generated-count is more than --generated-total")
    run = MilterRun(arguments)
    run.load_before = os.getloadavg()[0]
    run.prepare()
    try:
        for corpus_key in [key for key, _ in CORPORA if key in arguments.corpora]:
            messages, infected = run.corpus(corpus_key)
            if corpus_key == "real":
                messages, infected = messages * arguments.real_passes, infected * arguments.real_passes
            run.counts[corpus_key] = (len(messages), infected)
            for set_key in [key for key, _ in SETS if key in arguments.sets]:
                run.measure(corpus_key, set_key, messages, infected)
        run.write()
    finally:
        run.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
