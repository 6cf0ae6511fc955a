"""The floors on many workers: ypf extract at its default -j against the floor's
three forms (threads, threads with their own descriptor tables, processes) on as
many workers, on the benchmark's file system and on a tmpfs."""

import csv
import os
import shutil
import statistics
import subprocess
import sys

from runs import check_output, measure, read_figures, remove_tree
from workloads import tree_manifest

# ypf extract at its default -j against the best floor on as many workers.
FLOOR_GOAL = 1.10
# The workloads of many small files, where ypf extract is held against the floor on
# as many workers as it has threads.
PARALLEL_FLOOR_KINDS = ("tree4k", "empty")
# How the floor's workers run: threads sharing the process's one descriptor table,
# threads that each take a table of their own, and processes.
FLOOR_MODES = ("threads", "unshare", "processes")


def file_system_type(path):
    result = subprocess.run(["stat", "-f", "-c", "%T", path], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    return result.stdout.decode().strip() if result.returncode == 0 else ""


def floor_places(cache, tmpfs_option):
    """The file systems to extract into: the benchmark's own, and a tmpfs (the one
    given, or /dev/shm when it is one). Returns (label, scratch directory) pairs and
    the line to print when the tmpfs is skipped."""
    places = [("%s (cache)" % (file_system_type(cache) or "?"), os.path.join(cache, "scratch"))]
    skipped = None
    if tmpfs_option:
        base = os.path.abspath(tmpfs_option)
        kind = file_system_type(base)
        if not os.path.isdir(base):
            skipped = "floors on tmpfs: skipped (--tmpfs %s is no directory)" % base
        else:
            places.append(("%s (--tmpfs)" % (kind or "?"), os.path.join(base,
                                                                        "tarnvole-bench-scratch")))
    elif os.path.isdir("/dev/shm") and file_system_type("/dev/shm") == "tmpfs":
        places.append(("tmpfs (/dev/shm)", "/dev/shm/tarnvole-bench-scratch"))
    else:
        skipped = "floors on tmpfs: skipped (no tmpfs at /dev/shm; give --tmpfs DIR)"
    return places, skipped


def run_floor_workload(name, stamp, cache, scratch, tools, runs, full_compare, pin, workers,
                       place, floor_runs):
    """ypf extract at its default -j and the floor on as many workers, three ways, in
    turns, extracting below scratch. Returns figure -> list of (wall, cpu, whole)
    seconds: wall and cpu of the whole process for ypf, of the timed part for the
    floors; whole, the process's wall time less the floor's reading of the tree."""
    directory = os.path.join(cache, name)
    tree = os.path.join(directory, "tree")
    expected = tree_manifest(tree)
    order = ["ypf"] + ["floor-" + mode for mode in FLOOR_MODES]
    commands = {"ypf": [tools["ypf"], "extract", os.path.join(directory, "archive.ypf")]}
    for mode in FLOOR_MODES:
        commands["floor-" + mode] = [tools["bench_floor"], "-t", str(workers), "-m", mode, tree]
    os.makedirs(scratch, exist_ok=True)
    samples = {}
    for run in range(runs):
        shift = run % len(order)
        for tool in order[shift:] + order[:shift]:
            out_dir = os.path.join(scratch, "out")
            if os.path.exists(out_dir):
                remove_tree(out_dir)
            os.mkdir(out_dir)
            result = measure(commands[tool], out_dir, tools, pin)
            if result["status"] != 0:
                sys.exit("run_bench: %s on %s in %s failed (status %d): %s" %
                         (tool, name, scratch, result["status"], result["stderr"].strip()))
            if run == 0:
                problem = check_output(out_dir, tree, expected, full_compare)
                if problem:
                    sys.exit("run_bench: %s on %s in %s: %s" % (tool, name, scratch, problem))
            wall, cpu = result["wall"], result["cpu"]
            whole = wall
            if tool != "ypf":
                got = read_figures(result["stdout"])
                wall, cpu = got["floor_seconds"], got["floor_cpu_seconds"]
                whole = result["wall"] - got["load_seconds"]
            samples.setdefault(tool, []).append((wall, cpu, whole))
            floor_runs.append(dict(workload=name, file_system=place, tool=tool, workers=workers,
                                   run=run + 1, wall_seconds="%.6f" % wall,
                                   cpu_seconds="%.6f" % cpu,
                                   with_start_seconds="%.6f" % whole))
            remove_tree(out_dir)
            os.sync()
    shutil.rmtree(scratch, ignore_errors=True)
    return samples


def floor_section(specs, stamps, cache, tools, runs_for, quick, pin, cores, tmpfs_option, out):
    """ypf extract at its default -j against the best of the three floors on as many
    workers, on the benchmark's file system and on a tmpfs: wall and CPU seconds,
    medians, and ypf / best floor. Writes floors.csv and floor-runs.csv under out."""
    names = [n for n in specs if specs[n]["kind"] in PARALLEL_FLOOR_KINDS]
    if not names:
        return
    workers = cores["count"]
    places, skipped = floor_places(cache, tmpfs_option)
    print("floors on %d workers beside ypf extract (default -j %d), on %s ..." % (
        workers, workers, " and ".join(label for label, _ in places)), flush=True)
    rows = []
    floor_runs = []
    for label, scratch in places:
        for name in names:
            samples = run_floor_workload(name, stamps[name], cache, scratch, tools, runs_for(name),
                                         quick, pin, workers, label, floor_runs)
            medians = {tool: tuple(statistics.median(run[k] for run in runs) for k in range(3))
                       for tool, runs in samples.items()}
            best = min((t for t in medians if t != "ypf"), key=lambda t: medians[t][0])
            # The goal's floor: the fastest form as a whole process, as ypf is measured.
            best_whole = min((t for t in medians if t != "ypf"), key=lambda t: medians[t][2])
            for tool, (wall, cpu, whole) in medians.items():
                rows.append(dict(workload=name, file_system=label, tool=tool, workers=workers,
                                 runs=len(samples[tool]), median_wall_s="%.4f" % wall,
                                 min_wall_s="%.4f" % min(run[0] for run in samples[tool]),
                                 median_cpu_s="%.4f" % cpu,
                                 ypf_vs_this="%.3f" % (medians["ypf"][0] / wall),
                                 best_floor=best, median_with_start_s="%.4f" % whole,
                                 min_with_start_s="%.4f" % min(run[2] for run in samples[tool]),
                                 ypf_vs_with_start="%.3f" % (medians["ypf"][0] / whole),
                                 best_whole_floor=best_whole))

    print()
    print("ypf extract (default -j %d) / the best floor on %d workers: wall seconds of the "
          "whole ypf process, of the floors' timed part; CPU seconds beside; and the floors' "
          "whole process less their reading of the tree, with ypf / that (medians)" % (
              workers, workers))
    header = "%-8s %-20s %-16s %9s %9s %9s  %-28s %9s  %s" % (
        "workload", "file system", "tool", "wall s", "min s", "cpu s", "ypf / this: wall (cpu)",
        "whole s", "ypf / whole")
    print(header)
    print("-" * len(header))
    for row in rows:
        ypf_row = next(r for r in rows if r["workload"] == row["workload"] and
                       r["file_system"] == row["file_system"] and r["tool"] == "ypf")
        ratio = ""
        whole_ratio = ""
        if row["tool"] != "ypf":
            ratio = "%s (%.3f)%s" % (row["ypf_vs_this"], float(ypf_row["median_cpu_s"]) /
                                     max(1e-9, float(row["median_cpu_s"])),
                                     "  <- best" if row["tool"] == row["best_floor"] else "")
            whole_ratio = row["ypf_vs_with_start"] + (
                "  <- goal" if row["tool"] == row["best_whole_floor"] else "")
        print("%-8s %-20s %-16s %9s %9s %9s  %-28s %9s  %s" % (
            row["workload"], row["file_system"], row["tool"], row["median_wall_s"],
            row["min_wall_s"], row["median_cpu_s"], ratio, row["median_with_start_s"],
            whole_ratio))
    if skipped:
        print(skipped)
    if not quick:
        for row in rows:
            if row["tool"] == row["best_whole_floor"]:
                ypf_row = next(r for r in rows if r["workload"] == row["workload"] and
                               r["file_system"] == row["file_system"] and r["tool"] == "ypf")
                ratio = float(row["ypf_vs_with_start"])
                minima = float(ypf_row["min_wall_s"]) / max(1e-9, float(row["min_with_start_s"]))
                print("goal %s on %s: ypf / the best floor as a whole process (%s) %.3f, minima "
                      "%.3f (goal <= %.2f): %s" % (
                          row["workload"], row["file_system"], row["tool"], ratio, minima,
                          FLOOR_GOAL, "met" if ratio <= FLOOR_GOAL else "MISSED"))
    with open(os.path.join(out, "floors.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    with open(os.path.join(out, "floor-runs.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(floor_runs[0]))
        writer.writeheader()
        writer.writerows(floor_runs)
    print("floors:  %s, %s" % (os.path.join(out, "floors.csv"),
                               os.path.join(out, "floor-runs.csv")))
