#!/usr/bin/env python3
"""Instructions per status from callgrind: the filter (tracing off), its replay and the direct walk.

Usage: bench/instructions.py BUILD_DIR [SHAPE ...]     (default shapes 3x5 100x100 1000x100)

Runs BUILD_DIR/bin/qv_bench under callgrind once per shape, collecting only inside the plug-in's
call entry, the replay and the direct walk, and divides each one's inclusive instruction count by
the number of times it was called and by the statuses of the shape. Prints a table.
"""
import os
import re
import subprocess
import sys
import tempfile

TARGETS = {
    "filter": "MF_16ACBD2D_85AA_49f5_9CC0_DB3F27F11E45",
    "replay": "qvbench::ReplayVerdict(QVPAR::ParamNode*)",
    "walk": "qvbench::DirectWalkVerdict(QVPAR::ParamNode*)",
}


def parse(path):
    """Inclusive Ir and call count of each target from one callgrind output file."""
    names = {}
    inclusive = {k: 0 for k in TARGETS}
    calls = {k: 0 for k in TARGETS}
    current_fn = None
    pending_call = None
    rx = re.compile(r"^(c?fn)=\((\d+)\)(?: (.*))?$")
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = rx.match(line)
            if m:
                kind, ident, name = m.groups()
                if name is not None:
                    names[ident] = name
                name = names.get(ident, "")
                if kind == "fn":
                    current_fn = name
                else:
                    pending_call = name
                continue
            if line.startswith("calls="):
                count = int(line.split("=")[1].split()[0])
                for key, target in TARGETS.items():
                    if pending_call == target:
                        calls[key] += count
                continue
            if pending_call is not None and line and (line[0].isdigit() or line[0] in "+-*"):
                # The cost line after calls=: the inclusive cost of that call.
                parts = line.split()
                if len(parts) >= 2:
                    for key, target in TARGETS.items():
                        if pending_call == target and current_fn != target:
                            inclusive[key] += int(parts[1])
                pending_call = None
    return inclusive, calls


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = argv[1]
    shapes = argv[2:] or ["3x5", "100x100", "1000x100"]
    bench = os.path.join(build, "bin", "qv_bench")
    print("| shape | filter | replay | direct walk | filter / replay | filter / walk |")
    print("|---|---|---|---|---|---|")
    for shape in shapes:
        parts, objects = (int(x) for x in shape.split("x"))
        statuses = parts * objects
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "callgrind.out")
            toggles = [f"--toggle-collect={t}" for t in TARGETS.values()]
            subprocess.run(
                ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *toggles,
                 bench, f"--benchmark_filter=^(filter/trace_off|replay|walk)/{shape}$",
                 "--benchmark_min_time=0.01"],
                check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            inclusive, calls = parse(out)
        per = {k: inclusive[k] / calls[k] / statuses if calls[k] else float("nan")
               for k in TARGETS}
        print(f"| {shape} | {per['filter']:,.0f} | {per['replay']:,.0f} | {per['walk']:,.0f} | "
              f"{per['filter'] / per['replay']:.2f} | {per['filter'] / per['walk']:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
