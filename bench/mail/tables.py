"""The Markdown tables both mail benchmarks write (run.py, real_run.py)."""


def goal_lines(goals):
    """The goals table: each goal with what was measured and whether it was met."""
    lines = ["", "| goal | measured | met |", "|---|---:|---|"]
    for g in goals:
        lines.append("| %s | %s | %s |" % (g["goal"], g["shown"], "met" if g["met"] else "**NOT met**"))
    return lines


def load_lines(loads):
    """The load-time table: the engine's load time and memory per signature count, and one
    message through clamscan; nothing when nothing was measured."""
    if not loads:
        return []
    lines = ["", "| signatures | engine load | engine memory | clamscan, one message |",
             "|---:|---:|---:|---:|"]
    for load in loads:
        lines.append("| %d | %.3f s | %.1f MiB | %.3f s |"
                     % (load["signatures"], load["load_seconds"], load["engine_kib"] / 1024,
                        load["clamscan_one_message_seconds"]))
    return lines
