#!/usr/bin/env python3
"""Prints the ratio table of one benchmark run from Google Benchmark's JSON output.

Usage: bench/ratios.py RESULT.json

Every ratio divides two times of the same run. With repetitions the median is used, otherwise
the mean of the runs of each name. Times are wall-clock times per iteration.
"""
import json
import sys

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

SHAPES = ["1x1", "3x5", "20x20", "1x100", "100x100", "1000x100"]
GOALS = {  # (numerator, denominator): bound the ratio must not exceed
    ("filter/trace_off/3x5", "replay/3x5"): 1.2,
    ("filter/trace_off/100x100", "replay/100x100"): 1.2,
    ("filter/trace_off/1000x100", "replay/1000x100"): 1.2,
    ("filter/trace_off/3x5", "walk/3x5"): 2.0,
    ("filter/trace_off/100x100", "walk/100x100"): 2.0,
    ("get/paramhelper/depth4", "get/ptree/depth4"): 0.5,
    ("set/paramhelper/new", "set/ptree/new"): 1.0,
}
# Cost per status: filter with tracing off on messages of 10^2, 10^4 and 10^5 statuses.
PER_STATUS = [("1x100", 100), ("100x100", 10_000), ("1000x100", 100_000)]
PER_STATUS_GOAL = 1.3


def load(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    medians, runs = {}, {}
    for b in data["benchmarks"]:
        ns = b["real_time"] * TO_NS[b.get("time_unit", "ns")]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[b["run_name"]] = ns
        elif "error_occurred" not in b:
            runs.setdefault(b.get("run_name", b["name"]), []).append(ns)
    times = {name: sum(v) / len(v) for name, v in runs.items()}
    times.update(medians)
    return data.get("context", {}), times


def fmt_ns(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    context, t = load(argv[1])
    rows = []

    def ratio(label, num, den, goal=None):
        if num not in t or den not in t:
            rows.append((label, "-", "-", "missing", ""))
            return None
        r = t[num] / t[den]
        mark = ""
        if goal is not None:
            mark = f"<= {goal:g}: " + ("met" if r <= goal else "NOT met")
        rows.append((label, fmt_ns(t[num]), fmt_ns(t[den]), f"{r:.2f}", mark))
        return r

    for shape in SHAPES:
        num, den = f"filter/trace_off/{shape}", f"replay/{shape}"
        ratio(f"filter (trace off) / replay, {shape}", num, den, GOALS.get((num, den)))
    for shape in SHAPES:
        num, den = f"replay/{shape}", f"walk/{shape}"
        ratio(f"replay / direct walk, {shape}", num, den)
    for trace in ("trace_off", "trace_on"):
        for shape in SHAPES:
            num, den = f"filter/{trace}/{shape}", f"walk/{shape}"
            ratio(f"filter ({trace.replace('_', ' ')}) / direct walk, {shape}", num, den,
                  GOALS.get((num, den)))
    for depth in (1, 2, 4):
        num, den = f"get/paramhelper/depth{depth}", f"get/ptree/depth{depth}"
        ratio(f"GetIntValue / ptree get, depth {depth}", num, den, GOALS.get((num, den)))
    for case in ("new", "existing"):
        num, den = f"set/paramhelper/{case}", f"set/ptree/{case}"
        ratio(f"SetStringValue / ptree put, {case} name", num, den, GOALS.get((num, den)))

    base = None
    for shape, count in PER_STATUS:
        name = f"filter/trace_off/{shape}"
        if name not in t:
            rows.append((f"filter per status, {count:,} statuses", "-", "-", "missing", ""))
            continue
        per = t[name] / count
        if base is None:
            base = per
            rows.append((f"filter per status, {count:,} statuses", fmt_ns(per), "", "1.00", ""))
        else:
            r = per / base
            mark = f"<= {PER_STATUS_GOAL:g}: " + ("met" if r <= PER_STATUS_GOAL else "NOT met") \
                if count == PER_STATUS[-1][1] else ""
            rows.append((f"filter per status, {count:,} statuses", fmt_ns(per),
                         fmt_ns(base), f"{r:.2f}", mark))

    for name in ("failure/missing_status", "failure/rewrite_existing/20",
                 "failure/rewrite_existing/1K", "failure/rewrite_existing/1M",
                 "enum/1000", "dump/10000"):
        rows.append((name, fmt_ns(t[name]) if name in t else "-", "", "", ""))

    head = ("case", "measured", "against", "ratio", "goal")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    line = lambda r: "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
    if context:
        print(f"{context.get('date', '')}  {context.get('host_name', '')}  "
              f"{context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz")
    print(line(head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
