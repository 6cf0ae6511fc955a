"""The table's memory: the peak resident memory of tarnvole and of ypf's list, list
--json, test and extract on archives of empty entries, where the entry table is all
there is to hold."""

import csv
import os
import sys

from reports import TABLE_MEMORY_RATIO_GOAL, YPF_MEMORY_SLACK
from runs import measure, remove_tree, test_summary
from workloads import MIB, run_checked

# The archives of empty entries that the table's memory is measured on, by entry
# count: the full run's, and --quick's, which shows only that the section works.
TABLE_MEMORY_COUNTS = (1000000, 3000000)
TABLE_MEMORY_QUICK_COUNTS = (20000,)
# On this many entries, ypf list, test and extract may peak at this multiple of
# tarnvole's peak on the same archive; on every count, ypf extract within 64 MiB
# of what ypf list holds (the table and its plan, which grow with the entries),
# since no entry has data.
TABLE_MEMORY_RATIO_ENTRIES = 1000000
TABLE_MEMORY_RATIO_TOOLS = ("ypf list", "ypf test", "ypf extract")
# The commands measured, in order: name, arguments before the archive, whether it
# extracts (into the run's fresh directory) or prints (to /dev/null).
TABLE_MEMORY_COMMANDS = (
    ("tarnvole", "tarnvole", [], True),
    ("ypf list", "ypf", ["list"], False),
    ("ypf list --json", "ypf", ["list", "--json"], False),
    ("ypf test", "ypf", ["test"], False),
    ("ypf extract", "ypf", ["extract"], True),
)


def empty_entries_archive(cache, count, tools):
    """The archive of count empty entries under cache, written by make_archive
    --empty unless it is there already; returns its path and its table's size."""
    directory = os.path.join(cache, "empty-%d" % count)
    path = os.path.join(directory, "archive.ypf")
    # Each name is d0000/e0000000, 14 bytes, in a record of 23 bytes besides it.
    table = count * (14 + 23)
    if not (os.path.exists(path) and os.path.getsize(path) == 32 + table):
        print("generating %d empty entries in %s ..." % (count, directory), flush=True)
        os.makedirs(directory, exist_ok=True)
        run_checked([tools["make_archive"], path, "--empty", str(count)])
    return path, table


def count_files(root):
    return sum(len(files) for _, _, files in os.walk(root))


def table_memory(tools, cache, out, counts, pin, judge):
    """Peak resident memory, from wait4 in bench_timed_run, of tarnvole and of
    ypf's list, list --json, test and extract on archives of empty entries, where
    the entry table is all there is to hold. One run of each: a peak moves far
    less between runs than a time. Prints each with its ratio to tarnvole's peak
    on the same archive, and, when judge is set, the goals; writes memory.csv."""
    scratch = os.path.join(cache, "scratch")
    os.makedirs(scratch, exist_ok=True)
    out_dir = os.path.join(scratch, "out")
    rows = []
    for count in counts:
        archive, table = empty_entries_archive(cache, count, tools)
        peaks = {}
        for name, program, args, extracts in TABLE_MEMORY_COMMANDS:
            if os.path.exists(out_dir):
                remove_tree(out_dir)
            os.mkdir(out_dir)
            result = measure([tools[program]] + args + [archive], out_dir, tools, pin,
                             discard_stdout=not extracts)
            if result["status"] != 0:
                sys.exit("run_bench: %s on %d empty entries failed (status %d): %s" %
                         (name, count, result["status"], result["stderr"].strip()))
            if extracts and count_files(out_dir) != count:
                sys.exit("run_bench: %s on %d empty entries wrote %d files" %
                         (name, count, count_files(out_dir)))
            if name == "ypf test" and result["stderr"].splitlines()[-1:] != [
                    test_summary(count, 0)]:
                sys.exit("run_bench: ypf test on %d empty entries ended with %r" %
                         (count, result["stderr"].strip()[-200:]))
            remove_tree(out_dir)
            os.sync()
            peaks[name] = result["rss_kib"]
            rows.append(dict(entries=count, table_bytes=table, tool=name,
                             peak_rss_mib="%.1f" % (result["rss_kib"] / 1024),
                             vs_tarnvole="%.2f" % (result["rss_kib"] / peaks["tarnvole"]),
                             seconds="%.2f" % result["wall"]))
    print()
    print("memory: peak RSS on archives of empty entries (one run each; the table is all "
          "there is to hold)")
    header = "  %-9s %-16s %9s %11s %8s" % ("entries", "tool", "peak MiB", "/ tarnvole",
                                             "wall s")
    print(header)
    for row in rows:
        goal = ""
        if judge and row["tool"] == "ypf extract":
            listed = [r for r in rows if r["entries"] == row["entries"] and r["tool"] == "ypf list"]
            bound = float(listed[0]["peak_rss_mib"]) * MIB + YPF_MEMORY_SLACK
            goal = "  (goal <= %.1f MiB, list's table and plan + 64 MiB) %s" % (
                bound / MIB, "met" if float(row["peak_rss_mib"]) * MIB <= bound else "MISSED")
        if (judge and row["entries"] == TABLE_MEMORY_RATIO_ENTRIES and
                row["tool"] in TABLE_MEMORY_RATIO_TOOLS):
            goal += "  (goal <= %.2f x tarnvole) %s" % (
                TABLE_MEMORY_RATIO_GOAL,
                "met" if float(row["vs_tarnvole"]) <= TABLE_MEMORY_RATIO_GOAL else "MISSED")
        print("  %-9d %-16s %9s %11s %8s%s" % (row["entries"], row["tool"], row["peak_rss_mib"],
                                               row["vs_tarnvole"], row["seconds"], goal))
    with open(os.path.join(out, "memory.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=["entries", "table_bytes", "tool", "peak_rss_mib",
                                               "vs_tarnvole", "seconds"])
        writer.writeheader()
        writer.writerows(rows)
    return os.path.join(out, "memory.csv")
