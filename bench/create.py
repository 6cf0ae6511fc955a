"""--create: ypf create, at its default -j and at -j 1, beside tar -cf and tar -cf |
lz4 -1 on the same trees, each output synced."""

import csv
import os
import statistics
import sys

from reports import QUICK_GOALS_LINE, YPF_MEMORY_SLACK
from runs import check_output, measure, remove_tree
from workloads import MIB, run_checked, tree_manifest

# The creators measured with --create, on the workloads of these kinds: small raw
# files, 64 KiB text files, the mixed tree and one file of 1 GiB.
CREATE_KINDS = ("small", "snappy64k", "mixed", "onebig")
CREATE_TOOLS = ("ypf-create", "ypf-create-j1", "tar-cf", "tar-cf-lz4")
# Goals, on every core: at most this multiple of tar -cf followed by a sync of its
# file on every workload, since create makes its archive durable before naming
# it; at most this share of tar -cf | lz4 -1 on the text workloads; and on the
# one large file at most this peak, since a file is read and compressed in
# chunks.
CREATE_GOAL_TAR = 1.0
CREATE_GOAL_LZ4 = 0.5
CREATE_GOAL_ONEBIG_MIB = 96


def create_command(tool, tree, output, tools):
    """The timed command that packs tree into output. ypf create syncs its archive
    before renaming it, so each tar run syncs its own too: the same work reaches the
    disk."""
    members = " ".join(sorted(os.listdir(tree)))
    if tool == "ypf-create":
        return [tools["ypf"], "create", "-q", "-C", tree, output] + sorted(os.listdir(tree))
    if tool == "ypf-create-j1":
        return [tools["ypf"], "create", "-q", "-j", "1", "-C", tree, output] + \
            sorted(os.listdir(tree))
    if tool == "tar-cf":
        return ["sh", "-c", "tar -cf '%s' -C '%s' %s && sync '%s'" % (output, tree, members,
                                                                     output)]
    if tool == "tar-cf-lz4":
        return ["sh", "-c", "tar -cf - -C '%s' %s | lz4 -1 -q > '%s' && sync '%s'" % (
            tree, members, output, output)]
    raise ValueError(tool)


def check_created(output, tree, tools, scratch):
    """ypf create's archive, extracted again, must give back the tree."""
    back = os.path.join(scratch, "created-back")
    if os.path.exists(back):
        remove_tree(back)
    run_checked([tools["ypf"], "extract", "-q", "-C", back, output])
    problem = check_output(back, tree, tree_manifest(tree), False)
    remove_tree(back)
    return problem


def run_create_workload(name, cache, tools, runs, pin):
    """Median seconds and peak RSS of each creator on the workload's tree, the tools
    taking turns run by run; the output removed and the disk synced between runs."""
    tree = os.path.join(cache, name, "tree")
    scratch = os.path.join(cache, "scratch")
    os.makedirs(scratch, exist_ok=True)
    # Every file read once, so that no creator pays for bringing the tree in.
    for top, _, names in os.walk(tree):
        for n in names:
            with open(os.path.join(top, n), "rb") as f:
                while f.read(16 * MIB):
                    pass
    samples = {tool: [] for tool in CREATE_TOOLS}
    sizes = {}
    for run in range(runs):
        shift = run % len(CREATE_TOOLS)
        for tool in CREATE_TOOLS[shift:] + CREATE_TOOLS[:shift]:
            out_dir = os.path.join(scratch, "out")
            if os.path.exists(out_dir):
                remove_tree(out_dir)
            os.mkdir(out_dir)
            output = os.path.join(out_dir, "created")
            result = measure(create_command(tool, tree, output, tools), out_dir, tools, pin)
            if result["status"] != 0:
                sys.exit("run_bench: %s on %s failed (status %d): %s" %
                         (tool, name, result["status"], result["stderr"].strip()))
            if run == 0 and tool.startswith("ypf-create"):
                problem = check_created(output, tree, tools, scratch)
                if problem:
                    sys.exit("run_bench: %s on %s: %s" % (tool, name, problem))
            sizes[tool] = os.path.getsize(output)
            samples[tool].append((result["wall"], result["rss_kib"], result["cpu"]))
            remove_tree(out_dir)
            os.sync()
    return {tool: dict(median=statistics.median(s for s, _, _ in got),
                       cpu=statistics.median(c for _, _, c in got),
                       rss_mib=max(r for _, r, _ in got) / 1024, size=sizes[tool])
            for tool, got in samples.items()}


def run_create_benchmark(specs, stamps, cache, tools, runs_for, pin, cores, out, quick):
    """--create: ypf create beside tar -cf and tar -cf | lz4 -1 on the same trees."""
    rows = []
    print("ypf create on %s, medians of alternating runs (each output synced)" % cores["text"])
    print("%-10s %-15s %10s %9s %10s %9s %12s %9s" % ("workload", "tool", "median_s", "cpu_s",
                                                      "vs_tar", "vs_lz4", "size_mib", "peak_mib"))
    verdicts = []
    for name, spec in specs.items():
        if spec["kind"] not in CREATE_KINDS:
            continue
        got = run_create_workload(name, cache, tools, runs_for(name), pin)
        tar = got["tar-cf"]["median"]
        lz4 = got["tar-cf-lz4"]["median"]
        for tool in CREATE_TOOLS:
            g = got[tool]
            rows.append(dict(workload=name, entries=stamps[name]["entries"],
                             bytes=stamps[name]["bytes"], cores=cores["list"], tool=tool,
                             runs=runs_for(name), median_s="%.4f" % g["median"],
                             cpu_s="%.4f" % g["cpu"],
                             vs_tar="%.3f" % (g["median"] / tar),
                             vs_lz4="%.3f" % (g["median"] / lz4),
                             peak_rss_mib="%.1f" % g["rss_mib"], size_bytes=g["size"]))
            print("%-10s %-15s %10.4f %9.3f %10.3f %9.3f %12.1f %9.1f" % (
                name, tool, g["median"], g["cpu"], g["median"] / tar, g["median"] / lz4,
                g["size"] / MIB, g["rss_mib"]))
        # ypf create holds the largest file and 64 MiB at most, as extraction does.
        largest = max((os.path.getsize(os.path.join(top, n))
                       for top, _, names in os.walk(os.path.join(cache, name, "tree"))
                       for n in names), default=0)
        bound = largest / MIB + YPF_MEMORY_SLACK / MIB
        for tool in ("ypf-create", "ypf-create-j1"):
            peak = got[tool]["rss_mib"]
            verdicts.append("%s: %s peak RSS %.1f MiB (goal <= largest file + 64 = %.1f MiB): %s" % (
                name, tool, peak, bound, "met" if peak <= bound else "MISSED"))
        ypf = got["ypf-create"]["median"]
        verdicts.append("%s: ypf create %.2f x tar -cf && sync (goal <= %.1f): %s" % (
            name, ypf / tar, CREATE_GOAL_TAR, "met" if ypf / tar <= CREATE_GOAL_TAR else
            "MISSED"))
        if spec["kind"] == "onebig":
            peak = got["ypf-create"]["rss_mib"]
            verdicts.append("%s: ypf create peak RSS %.1f MiB (goal <= %d MiB): %s" % (
                name, peak, CREATE_GOAL_ONEBIG_MIB,
                "met" if peak <= CREATE_GOAL_ONEBIG_MIB else "MISSED"))
        elif spec["kind"] in ("snappy64k", "mixed"):
            verdicts.append("%s: ypf create %.2f x tar -cf | lz4 -1 (goal <= %.1f): %s" % (
                name, ypf / lz4, CREATE_GOAL_LZ4, "met" if ypf / lz4 <= CREATE_GOAL_LZ4 else
                "MISSED"))
    if quick:
        print(QUICK_GOALS_LINE + " --create")
    else:
        for line in verdicts:
            print("goal " + line)
    path = os.path.join(out, "create.csv")
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=["workload", "entries", "bytes", "cores", "tool",
                                               "runs", "median_s", "cpu_s", "vs_tar", "vs_lz4",
                                               "peak_rss_mib", "size_bytes"])
        writer.writeheader()
        writer.writerows(rows)
    print("results: %s" % path)
