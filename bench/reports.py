"""What a run of the benchmark prints and writes: one row per workload and tool with
its medians, ranges and ratios, the table, the goals (reported, never enforced),
the CSV files and the plots."""

import csv
import os
import statistics

from runs import BEFORE, is_ypf_extract, jobs_of
from workloads import KIB, MIB, describe

# What each tool's times are divided by, where the workload has them.
RATIO_TOOLS = {
    "tarnvole": ("tar", "bsdtar", "tar-lz4", "floor", "floor+start", "unpack+write"),
    "ypf-list": ("tar-tf",),
    "ypf-test": ("tar-xOf",),
}
YPF_EXTRACT_RATIO_TOOLS = ("tarnvole", "tar", "bsdtar", "tar-lz4")
# Every ratio column of results.csv.
RATIO_COLUMNS = ("tar", "bsdtar", "tar-lz4", "floor", "floor+start", "unpack+write", "tarnvole", "tar-tf",
                 "tar-xOf", "before")


def ratio_tools(tool):
    """The tools a tool's times are divided by; with a baseline, its twin from the
    other build last (the column "before")."""
    others = YPF_EXTRACT_RATIO_TOOLS if is_ypf_extract(tool) else RATIO_TOOLS.get(tool, ())
    return others + (BEFORE + tool,)


def ratio_name(other):
    return "before" if other.startswith(BEFORE) else other


def summarize(name, spec, stamp, samples, cores, cores_text):
    """One row per tool, and the medians and minima of every tool. Ratios are given
    of the medians and of the minima: on a noisy machine the minimum is the time
    least disturbed by anything else."""
    rows = []
    medians = {tool: statistics.median(s for s, _ in runs) for tool, runs in samples.items()}
    minima = {tool: min(s for s, _ in runs) for tool, runs in samples.items()}
    for tool, runs in samples.items():
        seconds = [s for s, _ in runs]
        row = dict(workload=name, entries=stamp["entries"], bytes=stamp["bytes"], cores=cores_text,
                   tool=tool, jobs=jobs_of(tool, cores) if is_ypf_extract(tool) else "",
                   runs=len(runs), median_s="%.4f" % medians[tool], min_s="%.4f" % minima[tool],
                   max_s="%.4f" % max(seconds),
                   peak_rss_mib="%.1f" % (max(r for _, r in runs) / 1024))
        for other in ratio_tools(tool):
            if other in medians:
                row["vs_" + ratio_name(other)] = "%.3f" % (medians[tool] / medians[other])
                row["vs_%s_min" % ratio_name(other)] = "%.3f" % (minima[tool] / minima[other])
        rows.append(row)
    return rows, medians, minima


def print_table(rows_by_workload, specs, stamps):
    print()
    header = "%-10s %-16s %9s %9s %9s %9s  %s" % ("workload", "tool", "median s", "min s", "max s",
                                                  "peak MiB", "tool / other: medians (minima)")
    print(header)
    print("-" * len(header))
    for name, rows in rows_by_workload.items():
        print("%s: %s" % (name, describe(specs[name], stamps[name])))
        for row in rows:
            ratios = ", ".join("%s %s (%s)" % (name, row["vs_" + name], row["vs_%s_min" % name])
                               for name in map(ratio_name, ratio_tools(row["tool"]))
                               if "vs_" + name in row)
            print("%-10s %-16s %9s %9s %9s %9s  %s" % ("", row["tool"], row["median_s"],
                                                       row["min_s"], row["max_s"],
                                                       row["peak_rss_mib"], ratios))
    print()


# Printed in place of the goals after a --quick run, whose "MISSED" lines a reader
# would take for failures.
QUICK_GOALS_LINE = ("goals: not judged; the quick workloads are too small for them to mean "
                    "anything. The full run judges them: "
                    "/usr/bin/python3 bench/run_bench.py --build build")
# The goals of ypf's threads, by workload: default -j / tar -xf, default -j / tar -I
# lz4 -xf (None: no lz4 archive) and -j 2 on 2 cores / tarnvole on 2 cores.
THREAD_GOALS = {
    "w1": (0.20, None, 0.70),
    "w2-100000": (0.20, None, 0.70),
    "w5": (0.25, 0.15, 0.60),
    "w4": (0.30, 0.20, 0.70),
    "w3": (1.00, 0.60, 0.90),
    "w7": (None, None, None),
}
# -j 2 on two cores may spend this multiple of tarnvole's CPU seconds at most.
TWO_CORE_CPU_GOAL = 1.15
# ypf's peak resident memory may pass the largest entry's stored and unpacked sizes
# by this much, at any -j.
YPF_MEMORY_SLACK = 64 * MIB
# ypf's peak on archives of empty entries may be this multiple of tarnvole's:
# in the table's memory (on TABLE_MEMORY_RATIO_ENTRIES of them) and on the
# workload of empty files.
TABLE_MEMORY_RATIO_GOAL = 2.5


def print_goals(medians_by_workload, minima_by_workload, samples_by_workload, specs, stamps,
                cores, all_runs):
    """The goals, each with the ratio of medians that meets it or not, and the ratio
    of minima beside it. Reported, never enforced. The default -j goals need every
    core of the machine, the 2-core ones a run under --cores with two."""
    lines = []

    def ratio_line(name, tool, tool_text, other, other_text, limit):
        medians = medians_by_workload[name]
        minima = minima_by_workload[name]
        if tool not in medians or other not in medians:
            return
        median = medians[tool] / medians[other]
        least = minima[tool] / minima[other]
        verdict = "(no goal)" if limit is None else "(goal <= %.2f) %s" % (
            limit, "met" if median <= limit else "MISSED")
        lines.append("  %-60s %7.3f %7.3f  %s" % (
            "%s: %s / %s" % (name, tool_text, other_text), median, least, verdict))

    def goal(name, text, other, limit):
        ratio_line(name, "tarnvole", "tarnvole", other, text, limit)

    for name in medians_by_workload:
        kind = specs[name]["kind"]
        if kind in ("tree4k", "small"):
            # The tree of three levels, where every file's directory differs from the
            # last one's, is where a walk of each path's directories would show.
            goal(name, "tar -xf", "tar", 0.85 if kind == "tree4k" else 1.0)
            goal(name, "floor", "floor", 1.2)
            goal(name, "floor with its process's start", "floor+start", 1.2)
        if kind == "onebig":
            goal(name, "(unpack + write)", "unpack+write", 1.15)
        if kind == "mixed":
            goal(name, "tar -I lz4 -xf", "tar-lz4", 1.0)
    for name in medians_by_workload:
        if name not in THREAD_GOALS:
            continue
        vs_tar, vs_lz4, two_cores = THREAD_GOALS[name]
        if cores["all"]:
            ratio_line(name, "ypf", "ypf (default -j %d)" % cores["count"], "tar", "tar -xf",
                       vs_tar)
            if vs_lz4 is not None:
                ratio_line(name, "ypf", "ypf (default -j %d)" % cores["count"], "tar-lz4",
                           "tar -I lz4 -xf", vs_lz4)
        if cores["count"] == 2:
            ratio_line(name, "ypf-j2", "ypf -j 2", "tarnvole", "tarnvole, both on 2 cores",
                       two_cores)
            # Two cores gain only by sharing the work, not by doing more of it.
            cpu = {tool: statistics.median(float(r["cpu_seconds"]) for r in all_runs
                                           if r["workload"] == name and r["tool"] == tool)
                   for tool in ("ypf-j2", "tarnvole")
                   if any(r["workload"] == name and r["tool"] == tool for r in all_runs)}
            if len(cpu) == 2:
                ratio = cpu["ypf-j2"] / cpu["tarnvole"]
                lines.append("  %-60s %7.3f %7s  (goal <= %.2f) %s" % (
                    "%s: ypf -j 2 / tarnvole, CPU seconds" % name, ratio, "", TWO_CORE_CPU_GOAL,
                    "met" if ratio <= TWO_CORE_CPU_GOAL else "MISSED"))
    if not cores["all"] and cores["count"] != 2:
        lines.append("  (the default -j goals need every core, the 2-core ones --cores with two; "
                     "this run had %s)" % cores["text"])
    # -j 1 is the sequential loop that tarnvole runs, and as fast.
    for name in medians_by_workload:
        ratio_line(name, "ypf-j1", "ypf -j 1", "tarnvole", "tarnvole", 1.03)
    for name in medians_by_workload:
        ratio_line(name, "ypf-list", "ypf list", "tar-tf", "tar -tf", None)
        ratio_line(name, "ypf-test", "ypf test", "tar-xOf", "tar -xOf", None)
    for name, samples in samples_by_workload.items():
        ypf_runs = [(r, tool) for tool, runs in samples.items()
                    if is_ypf_extract(tool) or tool in ("ypf-list", "ypf-test") for _, r in runs]
        if not ypf_runs:
            continue
        peak, tool = max(ypf_runs)
        stamp = stamps[name]
        budget = stamp["largest_stored"] + stamp["largest_unpacked"] + YPF_MEMORY_SLACK
        lines.append("  %-60s %7.1f MiB  (goal <= %.1f MiB) %s" % (
            "%s: peak RSS of every ypf run (largest: %s)" % (name, tool), peak / 1024,
            budget / MIB, "met" if peak * KIB <= budget else "MISSED"))
        if specs[name]["kind"] == "empty" and "tarnvole" in samples:
            # Entries with nothing in them: what is held is the plan of the table.
            tarnvole_peak = max(r for _, r in samples["tarnvole"])
            ratio = peak / max(1, tarnvole_peak)
            lines.append("  %-60s %7.2f x      (goal <= %.2f) %s" % (
                "%s: peak RSS of every ypf run / tarnvole's" % name, ratio,
                TABLE_MEMORY_RATIO_GOAL, "met" if ratio <= TABLE_MEMORY_RATIO_GOAL else "MISSED"))
    small = sorted((stamps[n]["entries"], m["tarnvole"]) for n, m in medians_by_workload.items()
                   if specs[n]["kind"] == "small")
    for (n0, t0), (n1, t1) in zip(small, small[1:]):
        lines.append("  workload 2: %d -> %d entries (x%d) costs x%.2f  (%.2f -> %.2f us/entry)" %
                     (n0, n1, n1 // n0, t1 / t0, t0 / n0 * 1e6, t1 / n1 * 1e6))
    print("goals:")
    print("  %-60s %7s %7s" % ("", "medians", "minima"))
    print("\n".join(lines))


def memory_report(samples_by_workload, stamps, specs):
    for name, samples in samples_by_workload.items():
        if specs[name]["kind"] != "onebig":
            continue
        stamp = stamps[name]
        budget = (stamp["largest_stored"] + stamp["largest_unpacked"]) / MIB
        peak = max(r for _, r in samples["tarnvole"]) / 1024
        print("  %s: tarnvole peak RSS %.1f MiB; stored + unpacked buffers %.1f MiB; "
              "excess %.1f MiB (goal: a few MiB)" % (name, peak, budget, peak - budget))


def write_results(out, rows, all_runs):
    """results.csv, one line per workload and tool, and runs.csv, every run."""
    fields = ["workload", "entries", "bytes", "cores", "tool", "jobs", "runs", "median_s", "min_s",
              "max_s", "peak_rss_mib"]
    fields += ["vs_" + other for other in RATIO_COLUMNS]
    fields += ["vs_%s_min" % other for other in RATIO_COLUMNS]
    with open(os.path.join(out, "results.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=fields)
        writer.writeheader()
        writer.writerows(rows)
    with open(os.path.join(out, "runs.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=["workload", "cores", "tool", "run", "seconds",
                                               "wall_seconds", "cpu_seconds", "peak_rss_kib"])
        writer.writeheader()
        writer.writerows(all_runs)


def write_plot(path, rows, stamps, specs):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 5))
    small = [r for r in rows if specs[r["workload"]]["kind"] == "small"]
    for tool, style in (("tarnvole", "o-"), ("tar", "s--"), ("floor", "^:"),
                        ("floor+start", "v:")):
        points = sorted((int(r["entries"]), float(r["median_s"]), float(r["min_s"]),
                         float(r["max_s"])) for r in small if r["tool"] == tool)
        if not points:
            continue
        xs = [p[0] for p in points]
        ys = [p[1] for p in points]
        errors = [[p[1] - p[2] for p in points], [p[3] - p[1] for p in points]]
        label = {"tar": "tar -xf", "floor": "floor (file system work only)",
                 "floor+start": "floor with its process's start and end"}.get(tool, tool)
        ax.errorbar(xs, ys, yerr=errors, fmt=style, capsize=3, label=label)
        if tool == "tarnvole":
            # Linear cost through the middle point, to judge the growth against.
            middle = points[len(points) // 2]
            ax.plot(xs, [middle[1] * x / middle[0] for x in xs], "-", color="grey", alpha=0.5,
                    linewidth=4, label="tarnvole, if linear")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("entries (files of 0-1 KiB, stored raw)")
    ax.set_ylabel("extraction time, s (median; bars: min-max)")
    ax.set_title("Workload 2: time against entry count")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def write_threads_plot(path, rows, specs, cores_text):
    """One panel per workload: ypf extract's median time against its threads, with
    tarnvole, tar -xf and tar -I lz4 -xf as lines across."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [n for n in specs if any(r["workload"] == n and r["tool"] == "ypf" for r in rows)]
    columns = min(4, len(names))
    lines = (len(names) + columns - 1) // columns
    fig, axes = plt.subplots(lines, columns, figsize=(4 * columns, 3.4 * lines), squeeze=False)
    for ax, name in zip(axes.flat, names):
        by_tool = {r["tool"]: r for r in rows if r["workload"] == name}
        points = {}
        # Where the default -j is also a measured -j N, the -j N run stands for it.
        for tool in sorted(by_tool, key=lambda t: t == "ypf"):
            if is_ypf_extract(tool):
                r = by_tool[tool]
                points.setdefault(int(r["jobs"]), (float(r["median_s"]), float(r["min_s"]),
                                                   float(r["max_s"])))
        xs = sorted(points)
        ys = [points[x][0] for x in xs]
        errors = [[points[x][0] - points[x][1] for x in xs],
                  [points[x][2] - points[x][0] for x in xs]]
        ax.errorbar(xs, ys, yerr=errors, fmt="o-", capsize=3, label="ypf extract -j N")
        for tool, style, label in (("tarnvole", "-", "tarnvole"), ("tar", "--", "tar -xf"),
                                   ("tar-lz4", ":", "tar -I lz4 -xf")):
            if tool in by_tool:
                ax.axhline(float(by_tool[tool]["median_s"]), linestyle=style, color="grey"
                           if tool != "tarnvole" else "tab:red", label=label)
        ax.set_xscale("log", base=2)
        ax.set_xticks(xs)
        ax.set_xticklabels([str(x) for x in xs])
        ax.set_ylim(bottom=0)
        ax.set_title("%s (%d files)" % (name, int(by_tool["ypf"]["entries"])))
        ax.set_xlabel("threads (-j; the default is %s)" % by_tool["ypf"]["jobs"])
        ax.set_ylabel("time, s (median; bars: min-max)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize="small")
    for ax in list(axes.flat)[len(names):]:
        ax.set_visible(False)
    fig.suptitle("ypf extract: time against threads, on cores %s" % cores_text)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
