#!/usr/bin/env python3
"""The mail throughput benchmark on real mail: 1,000 messages of the public SpamAssassin corpus
and 100 infected copies (real_corpus.py), with two signature sets, the test signatures and
200,000 generated .hdb plus 20,000 generated .ndb signatures that match nothing. Started by
scripts/bench-mail.sh --real, which fetches the corpus, installs the packages and builds the
programs.

Rows, each run in turn `--repeat` times with the other rows of its signature set (so the
machine's changing load falls on all of them alike), each the median run:

- engine only: qvmail_engine_limit over exactly what qvmail hands the engine for these messages
  (every part and every other reading, recorded by qvmail_dump_parts), its load and scan;
  with the engine's temporary folder on disk, and on tmpfs;
- qvmail scan --jobs 1 and --jobs 8 with --output-dir on disk (every message written, durable
  as promised), with the engine's temporary folder on disk, and with --tmpdir on tmpfs;
- clamscan in one process over the same files (--file-list), its load included;
- clamdscan --multiscan --fdpass over the same files, with a private clamd of as many threads
  as there are cores, started (and loaded) before the clock.

Beside wall time: processor seconds (the process and its children; for clamdscan, clamd's
too) and peak resident memory (for clamdscan, clamd's peak, its load included). Each row also
counts the messages it found infected, which must be the 100 copies.

Writes into --results: mail-real.json, mail-real.md (the tables and the goals) and mail-real.png.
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
sys.path.insert(0, HERE)

import peers  # noqa: E402
import real_corpus  # noqa: E402
import tables  # noqa: E402

SETS = (("test", "test signatures"), ("generated", "220,000 generated signatures"))

FORMS = [
    ("limit", "engine only (what qvmail hands it), temporary folder on disk"),
    ("limit-tmpfs", "engine only, temporary folder on tmpfs"),
    ("jobs-1", "qvmail scan --jobs 1 --output-dir"),
    ("jobs-8", "qvmail scan --jobs 8 --output-dir"),
    ("jobs-1-tmpfs", "qvmail scan --jobs 1 --output-dir, --tmpdir on tmpfs"),
    ("jobs-8-tmpfs", "qvmail scan --jobs 8 --output-dir, --tmpdir on tmpfs"),
    ("clamscan", "clamscan, one process"),
    ("clamscan-tmpfs", "clamscan, one process, TMPDIR on tmpfs"),
    ("clamdscan", "clamdscan --multiscan --fdpass, clamd with one thread per core"),
    ("clamdscan-tmpfs", "clamdscan --multiscan --fdpass, clamd's TemporaryDirectory on tmpfs"),
]

# The goals, each a ratio of two rows' messages a second (`at least`) or times (`within`); the
# peers are compared with the qvmail row whose temporary folder is on the same kind of disk.
GOALS = [
    ("qvmail --jobs 1 at least 2x clamscan (one process) messages/s", "jobs-1", "clamscan", 2, "rate"),
    ("the same, temporary folders on tmpfs", "jobs-1-tmpfs", "clamscan-tmpfs", 2, "rate"),
    ("qvmail --jobs 8 at least 2x clamdscan --multiscan --fdpass", "jobs-8", "clamdscan", 2, "rate"),
    ("the same, temporary folders on tmpfs", "jobs-8-tmpfs", "clamdscan-tmpfs", 2, "rate"),
    ("qvmail --jobs 1 within 1.3x the engine-only limit's time", "jobs-1", "limit", 1.3, "time"),
    ("the same, temporary folders on tmpfs", "jobs-1-tmpfs", "limit-tmpfs", 1.3, "time"),
    ("--jobs 8 at least 5x --jobs 1", "jobs-8", "jobs-1", 5, "rate"),
    ("the same, temporary folders on tmpfs", "jobs-8-tmpfs", "jobs-1-tmpfs", 5, "rate"),
]


def timed(argv, env=None, capture=False):
    """Runs argv; gives (wall seconds, processor seconds, peak resident KiB, exit status, stdout)."""
    start = time.monotonic()
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=env)
    out = process.stdout.read() if capture else b""
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.monotonic() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.stdout:
        process.stdout.close()
    return seconds, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, process.returncode, out


def copy_test_signatures(bin_folder, folder):
    """A copy of the test signatures beside the programs in `bin_folder`, in the new `folder`
    (every tool of a run reads the same copy); returns `folder`."""
    os.makedirs(folder)
    source = os.path.join(os.path.dirname(bin_folder), "share", "qvmail", "test-signatures")
    for name in sorted(os.listdir(source)):
        if name.rsplit(".", 1)[-1] in ("ndb", "ndu", "hdb"):
            shutil.copy(os.path.join(source, name), folder)
    return folder


def add_run_arguments(parser, results):
    """The options both runs on real mail take; `results` says what goes into --results."""
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--work", required=True, help="an empty folder for the run's files")
    parser.add_argument("--results", required=True, help=results)
    parser.add_argument("--data", required=True, help="the npm package's data folder")
    parser.add_argument("--count", type=int, default=1000, help="real messages")
    parser.add_argument("--infected", type=int, default=100, help="infected copies of real ones")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--hashes", type=int, default=200000, help="generated .hdb signatures")
    parser.add_argument("--bodies", type=int, default=20000, help="generated .ndb signatures")
    parser.add_argument("--sets", nargs="+", default=[key for key, _ in SETS],
                        choices=[key for key, _ in SETS])


def found_files(output):
    """The files a clamscan or clamdscan output names as FOUND."""
    return {line.rsplit(":", 1)[0] for line in output.decode("utf-8", "replace").splitlines()
            if line.endswith(" FOUND")}


class RealRun:
    def __init__(self, arguments):
        self.args = arguments
        self.bin = os.path.join(os.path.abspath(arguments.build_dir), "bin")
        self.work = arguments.work
        self.results = {}
        self.loads = []

    def say(self, text):
        print("bench-mail real: " + text, flush=True)

    def prepare(self):
        os.makedirs(self.work, exist_ok=True)
        self.corpus = os.path.join(self.work, "corpus")
        real_corpus.write_corpus(self.args.data, self.args.count, self.args.infected,
                                 self.args.seed, self.corpus)
        with open(os.path.join(self.corpus, "manifest.json")) as f:
            manifest = json.load(f)["messages"]
        self.files = [os.path.join(self.corpus, m["file"]) for m in manifest]
        self.infected = {m["file"] for m in manifest if m["infected"]}
        self.corpus_bytes = sum(m["size"] for m in manifest)
        self.list_file = os.path.join(self.work, "files.txt")
        with open(self.list_file, "w") as f:
            f.write("".join(path + "\n" for path in self.files))
        self.tmpfs = tempfile.mkdtemp(prefix="bench-mail-real-", dir="/dev/shm")
        self.disk_tmp = os.path.join(self.work, "tmp")
        os.makedirs(self.disk_tmp)
        test = copy_test_signatures(self.bin, os.path.join(self.work, "db-test"))
        self.databases = {"test": test, "generated": self.generated_database(test)}

    def generated_database(self, test):
        """The test signatures and `--hashes` .hdb plus `--bodies` .ndb signatures that match
        nothing in the corpus."""
        folder = os.path.join(self.work, "db-generated")
        shutil.copytree(test, folder)
        self.write_generated(folder, self.args.hashes, self.args.bodies, random.Random(self.args.seed))
        return folder

    @staticmethod
    def write_generated(folder, hashes, bodies, rng):
        """`hashes` file hashes (generated.hdb) and `bodies` body patterns of 24 random bytes
        (generated.ndb), named Bench.Generated.*, into `folder`."""
        with open(os.path.join(folder, "generated.hdb"), "w") as f:
            for index in range(hashes):
                f.write("%s:%d:Bench.Generated.Hash.%d\n"
                        % (rng.randbytes(16).hex(), rng.randint(1000, 1 << 20), index))
        with open(os.path.join(folder, "generated.ndb"), "w") as f:
            for index in range(bodies):
                f.write("Bench.Generated.Body.%d:0:*:%s\n" % (index, rng.randbytes(24).hex()))

    def env(self, tmp):
        return dict(os.environ, TMPDIR=tmp)

    # -- the forms ----------------------------------------------------------------------------
    def engine_only(self, parts, database, tmp):
        seconds, cpu, peak, status, out = timed(
            [os.path.join(self.bin, "qvmail_engine_limit"), parts, "--database", database],
            env=self.env(tmp), capture=True)
        if status != 0:
            raise RuntimeError("qvmail_engine_limit exited %d" % status)
        figures = json.loads(out)
        # The engine's own work: its load and its scan, not the reading of the pieces.
        return dict(seconds=figures["load_seconds"] + figures["scan_seconds"], cpu=cpu, peak_kib=peak,
                    detected=figures["infected_messages"], process_seconds=seconds)

    def qvmail(self, database, jobs, tmpdir):
        out = tempfile.mkdtemp(prefix="out-", dir=self.work)
        argv = [os.path.join(self.bin, "qvmail"), "scan", "--database", database, "--jobs", str(jobs),
                "--output-dir", out]
        if tmpdir:
            argv += ["--tmpdir", tmpdir]
        seconds, cpu, peak, status, _ = timed(argv + self.files, env=self.env(self.disk_tmp))
        if status != 0:
            raise RuntimeError("qvmail scan --jobs %d exited %d" % (jobs, status))
        detected = 0
        for path in self.files:
            with open(path, "rb") as a, open(os.path.join(out, os.path.basename(path)), "rb") as b:
                detected += a.read() != b.read()
        shutil.rmtree(out)
        return dict(seconds=seconds, cpu=cpu, peak_kib=peak, detected=detected)

    def clamscan(self, database, tmp):
        seconds, cpu, peak, status, out = timed(
            ["clamscan", "--no-summary", "-d", database, *peers.CLAMSCAN_OPTIONS.split(),
             "--file-list=" + self.list_file], env=self.env(tmp), capture=True)
        if status not in (0, 1):
            raise RuntimeError("clamscan exited %d" % status)
        return dict(seconds=seconds, cpu=cpu, peak_kib=peak, detected=len(found_files(out)))

    def clamdscan(self, clamd):
        before = clamd.cpu_seconds()
        seconds, cpu, _, status, out = timed(
            ["clamdscan", "--multiscan", "--fdpass", "--no-summary", *clamd.clamdscan_options().split(),
             "--file-list=" + self.list_file], capture=True)
        if status not in (0, 1):
            raise RuntimeError("clamdscan exited %d" % status)
        return dict(seconds=seconds, cpu=cpu + clamd.cpu_seconds() - before, peak_kib=clamd.peak_kib(),
                    detected=len(found_files(out)))

    def measure_set(self, key):
        database = self.databases[key]
        parts = os.path.join(self.work, "parts-" + key)
        subprocess.run([os.path.join(self.bin, "qvmail_dump_parts"), parts, "--database", database,
                        *self.files], check=True, env=self.env(self.tmpfs))
        runs = {form: [] for form, _ in FORMS}
        clamd_tmpfs = tempfile.mkdtemp(prefix="clamd-", dir=self.tmpfs)
        with peers.Clamd(os.path.join(self.work, "clamd-" + key), database, threads=os.cpu_count()) as clamd, \
                peers.Clamd(os.path.join(self.work, "clamd-tmpfs-" + key), database,
                            threads=os.cpu_count(), temp=clamd_tmpfs) as clamd_on_tmpfs:
            for repeat in range(self.args.repeat):
                self.say("%s, round %d of %d" % (key, repeat + 1, self.args.repeat))
                runs["limit"].append(self.engine_only(parts, database, self.disk_tmp))
                runs["limit-tmpfs"].append(self.engine_only(parts, database, self.tmpfs))
                for jobs in (1, 8):
                    runs["jobs-%d" % jobs].append(self.qvmail(database, jobs, None))
                    runs["jobs-%d-tmpfs" % jobs].append(self.qvmail(database, jobs, self.tmpfs))
                runs["clamscan"].append(self.clamscan(database, self.disk_tmp))
                runs["clamscan-tmpfs"].append(self.clamscan(database, self.tmpfs))
                runs["clamdscan"].append(self.clamdscan(clamd))
                runs["clamdscan-tmpfs"].append(self.clamdscan(clamd_on_tmpfs))
        shutil.rmtree(parts)
        medians = {}
        for form, measured in runs.items():
            ordered = sorted(measured, key=lambda m: m["seconds"])
            median = dict(ordered[len(ordered) // 2])
            median["runs"] = [m["seconds"] for m in measured]
            median["rate"] = len(self.files) / median["seconds"]
            medians[form] = median
            self.say("%-12s %-10s %8.2f s %8.1f messages/s %8.2f CPU s %7.1f MiB found %d"
                     % (form, key, median["seconds"], median["rate"], median["cpu"],
                        median["peak_kib"] / 1024, median["detected"]))
        self.results[key] = medians

    def load_rows(self):
        """The engine's load time and memory with up to a million generated signatures, and one
        message through clamscan (the reload every per-message form pays)."""
        sample = self.files[0]
        for count in [0] + self.args.load_signatures:
            folder = os.path.join(self.work, "db-load-%d" % count)
            shutil.copytree(self.databases["test"], folder)
            if count:
                self.write_generated(folder, count - count // 10, count // 10, random.Random(count))
            out = subprocess.run([os.path.join(self.bin, "qvmail_engine_limit"), "--load-only",
                                  "--database", folder], check=True, capture_output=True, text=True)
            figures = json.loads(out.stdout)
            seconds, _, _, _, _ = timed(["clamscan", "--no-summary", "-d", folder,
                                         *peers.CLAMSCAN_OPTIONS.split(), sample])
            load = dict(signatures=figures["signatures"], load_seconds=figures["load_seconds"],
                        engine_kib=figures["rss_after_load_kib"] - figures["rss_before_kib"],
                        clamscan_one_message_seconds=seconds)
            self.loads.append(load)
            self.say("load: %(signatures)d signatures, %(load_seconds).3f s, %(engine_kib)d KiB; "
                     "clamscan on one message %(clamscan_one_message_seconds).3f s" % load)
            shutil.rmtree(folder)

    # -- results ------------------------------------------------------------------------------
    def goals(self):
        goals = []
        for key, which in SETS:
            r = self.results.get(key)
            if not r:
                continue
            for text, ours, theirs, factor, kind in GOALS:
                if kind == "time":
                    ratio = r[ours]["seconds"] / r[theirs]["seconds"]
                    met, shown = ratio <= factor, "%.2fx the time" % ratio
                else:
                    ratio = r[ours]["rate"] / r[theirs]["rate"]
                    met, shown = ratio >= factor, "%.2fx" % ratio
                goals.append(dict(set=key, goal="%s (%s)" % (text, which), value=ratio, met=met,
                                  shown=shown, rows=[ours, theirs]))
        return goals

    def write(self):
        os.makedirs(self.args.results, exist_ok=True)
        machine = dict(cpus=os.cpu_count(), load_average=os.getloadavg(), date=time.strftime("%Y-%m-%d"))
        goals = self.goals()
        data = dict(machine=machine, count=len(self.files), infected=len(self.infected),
                    corpus_bytes=self.corpus_bytes, seed=self.args.seed, repeat=self.args.repeat,
                    npm="%s@%s" % (real_corpus.NPM_PACKAGE, real_corpus.NPM_VERSION),
                    results=self.results, goals=goals, loads=self.loads,
                    load_before=self.load_before)
        with open(os.path.join(self.args.results, "mail-real.json"), "w") as f:
            json.dump(data, f, indent=1)
        head = "| form |"
        rule = "|---|"
        for _, which in SETS:
            head += " %s: s | msg/s | CPU s | peak MiB | infected found |" % which
            rule += "---:|---:|---:|---:|---:|"
        lines = ["%d messages (%d infected copies), %.1f MB; medians of %d interleaved runs; load "
                 "average %.1f before, %.1f after" % (len(self.files), len(self.infected),
                                                      self.corpus_bytes / 1e6, self.args.repeat,
                                                      self.load_before, machine["load_average"][0]),
                 "", head, rule]
        for form, label in FORMS:
            line = "| %s |" % label
            for key, _ in SETS:
                m = self.results.get(key, {}).get(form)
                line += (" %.2f | %.0f | %.2f | %.0f | %d of %d |"
                         % (m["seconds"], m["rate"], m["cpu"], m["peak_kib"] / 1024, m["detected"],
                            len(self.infected)) if m else " - | - | - | - | - |")
            lines.append(line)
        lines += tables.goal_lines(goals) + tables.load_lines(self.loads)
        with open(os.path.join(self.args.results, "mail-real.md"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.draw(os.path.join(self.args.results, "mail-real.png"))
        print("\n".join(lines))

    def draw(self, path):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        figure, axes = plt.subplots(figsize=(11, 5.5))
        height = 0.38
        for offset, (key, which), colour in zip((-height / 2, height / 2), SETS, ("#1f77b4", "#ff7f0e")):
            rates = [self.results.get(key, {}).get(form, {}).get("rate", 0) for form, _ in FORMS]
            positions = [i + offset for i in range(len(FORMS))]
            axes.barh(positions, rates, height, label=which, color=colour)
            for y, rate in zip(positions, rates):
                axes.text(rate, y, " %.0f" % rate, va="center", fontsize=7)
        axes.set_yticks(range(len(FORMS)), [label for _, label in FORMS], fontsize=8)
        axes.invert_yaxis()
        axes.set_xlabel("messages per second")
        axes.set_title("real mail: %d SpamAssassin messages and %d infected copies, %d cores"
                       % (len(self.files) - len(self.infected), len(self.infected), os.cpu_count()),
                       fontsize=10)
        axes.legend(fontsize=8)
        figure.tight_layout()
        figure.savefig(path, dpi=110)
        plt.close(figure)

    def cleanup(self):
        shutil.rmtree(self.tmpfs, ignore_errors=True)


def run_to_end(run, sets, *after_sets):
    """Prepares `run`, measures each signature set of `sets`, then each step of `after_sets`,
    writes the results and cleans up, whatever failed. Returns the exit status."""
    run.load_before = os.getloadavg()[0]
    run.prepare()
    try:
        for key in sets:
            run.measure_set(key)
        for step in after_sets:
            step()
        run.write()
    finally:
        run.cleanup()
    return 0


def main():
    parser = argparse.ArgumentParser(description="The mail throughput benchmark on real mail.")
    add_run_arguments(parser, "where the table, JSON and PNG go")
    parser.add_argument("--load-signatures", type=int, nargs="*", default=[10000, 100000, 1000000])
    arguments = parser.parse_args()
    run = RealRun(arguments)
    return run_to_end(run, arguments.sets, run.load_rows)


if __name__ == "__main__":
    sys.exit(main())
