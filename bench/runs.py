"""Running the tools on a workload: the command of each, one timed run through
bench_timed_run in a fresh directory, the check of what it wrote or printed, and
the tools taking turns run by run."""

import filecmp
import os
import subprocess
import sys
import tempfile

from workloads import MIB, PACKED_KINDS, tree_manifest

def measure(args, directory, tools, pin, discard_stdout=False):
    """Runs args in directory through bench_timed_run; returns wall seconds, peak RSS
    in KiB, CPU seconds (of the command and the children it waited for), status and
    what it printed. pin (taskset and its core list, or nothing) goes before the
    starter, so that its own start stays outside the timing and the command inherits
    the cores. With discard_stdout the command writes its stdout to /dev/null, which
    costs the listings nothing beyond making them."""
    parent = os.path.dirname(directory)
    report = os.path.join(parent, "report.txt")
    with open(os.path.join(parent, "stdout.txt"), "w+b") as out, \
            open(os.path.join(parent, "stderr.txt"), "w+b") as err:
        subprocess.run(pin + [tools["bench_timed_run"], report] + args, cwd=directory,
                       stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL if discard_stdout else out, stderr=err,
                       check=True)
        out.seek(0)
        err.seek(0)
        figures = read_figures(open(report).read())
        return dict(wall=figures["wall_seconds"], rss_kib=int(figures["peak_rss_kib"]),
                    cpu=figures["cpu_seconds"], status=int(figures["status"]),
                    stdout=out.read().decode(errors="replace"),
                    stderr=err.read().decode(errors="replace"))


def check_output(out_dir, tree, expected, full_compare):
    dirs, files = tree_manifest(out_dir)
    if (dirs, files) != expected:
        missing = set(expected[1]) - set(files)
        wrong = [n for n in files if expected[1].get(n) != files[n]]
        return "output differs from the tree (%d files missing, %d wrong or extra)" % (
            len(missing), len(wrong))
    if full_compare:
        for name in files:
            if not filecmp.cmp(os.path.join(out_dir, name), os.path.join(tree, name),
                               shallow=False):
                return "contents of %s differ" % name
    return None


def remove_tree(path):
    subprocess.run(["rm", "-rf", "--", path], check=True)


# The tools that extract the whole archive into the run's directory, whose output is
# checked against the tree; ypf's at any -j are named "ypf-jN" and "ypf" (default -j).
EXTRACTING = ("tarnvole", "tar", "bsdtar", "tar-lz4", "floor")
# Where bsdtar (libarchive) is installed, it extracts the plain tar too; main sets this.
HAVE_BSDTAR = False
# The tools that only read the archive and print to stdout: listing and testing.
READING = ("ypf-list", "tar-tf", "ypf-test", "tar-xOf")
# The workloads of one entry: ypf cat of it to /dev/null is timed too, for its
# speed and its peak memory.
ONE_ENTRY = ("onebig", "oneraw")


# With --baseline, a second build's programs run beside this build's, the two
# taking turns like every other tool: "before:ypf" is the baseline's ypf.
BEFORE = "before:"


def plain(tool):
    """The tool a baseline twin stands for, or the tool itself."""
    return tool[len(BEFORE):] if tool.startswith(BEFORE) else tool


def is_ypf_extract(tool):
    return tool == "ypf" or tool.startswith("ypf-j")


def jobs_of(tool, cores):
    """The threads of a ypf extraction: its -j, or for the default every core the
    process may use, as ypf counts them (sched_getaffinity)."""
    return cores if tool == "ypf" else int(tool[len("ypf-j"):])


def tools_for(kind, sweep_jobs, listing, with_baseline=False):
    tools = ["tarnvole", "tar"]
    if HAVE_BSDTAR:
        tools.append("bsdtar")
    if kind in PACKED_KINDS:
        tools.append("tar-lz4")
    if kind == "onebig":
        tools.append("unpack")
    tools.append("floor")
    tools += ["ypf-j%d" % n for n in sorted({1, 2} | set(sweep_jobs))] + ["ypf"]
    if kind in ONE_ENTRY:
        tools.append("ypf-cat")
    if listing:
        tools += ["ypf-list", "tar-tf"]
    if kind == "mixed":
        tools += ["ypf-test", "tar-xOf"]
    if with_baseline:
        tools += [BEFORE + t for t in tools
                  if t in ("tarnvole", "ypf-list", "ypf-test", "ypf-cat") or is_ypf_extract(t)]
    return tools


def command_for(tool, directory, tools):
    if tool.startswith(BEFORE):
        return command_for(plain(tool), directory, tools["before"])
    ypf_archive = os.path.join(directory, "archive.ypf")
    tar_archive = os.path.join(directory, "archive.tar")
    if tool.startswith("ypf-j"):
        return [tools["ypf"], "extract", "-j", tool[len("ypf-j"):], ypf_archive]
    return {
        "tarnvole": [tools["tarnvole"], ypf_archive],
        "tar": ["tar", "-xf", tar_archive],
        "bsdtar": ["bsdtar", "-xf", tar_archive],
        "tar-lz4": ["tar", "-I", "lz4", "-xf", os.path.join(directory, "archive.tar.lz4")],
        "floor": [tools["bench_floor"], os.path.join(directory, "tree")],
        "unpack": [tools["bench_unpack"], ypf_archive],
        "ypf": [tools["ypf"], "extract", ypf_archive],
        "ypf-list": [tools["ypf"], "list", ypf_archive],
        "tar-tf": ["tar", "-tf", tar_archive],
        "ypf-test": [tools["ypf"], "test", ypf_archive],
        "ypf-cat": [tools["ypf"], "cat", ypf_archive] + [
            os.path.basename(n) for n in os.listdir(os.path.join(directory, "tree"))],
        "tar-xOf": ["tar", "-xOf", tar_archive],
    }[tool]


def check_reader(tool, directory, tools, stamp):
    """Runs a listing or testing command once, untimed, and checks what it prints,
    since the timed runs send that to /dev/null. None when it is right."""
    command = command_for(tool, directory, tools)
    tool = plain(tool)
    with tempfile.TemporaryFile() as err:
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=err)
        printed = b""
        size = 0
        # tar -xOf prints every byte of the tree: count it rather than keep it.
        while True:
            chunk = child.stdout.read(MIB)
            if not chunk:
                break
            size += len(chunk)
            if tool != "tar-xOf":
                printed += chunk
        status = child.wait()
        err.seek(0)
        complaints = err.read().decode(errors="replace")
        if status != 0:
            return "failed (status %d): %s" % (status, complaints.strip())
    lines = printed.decode(errors="replace").splitlines()
    entries = stamp["entries"]
    if tool == "ypf-list" and len(lines) != entries:
        return "listed %d lines for %d entries" % (len(lines), entries)
    # tar lists the directories too, each with a "/" at the end.
    if tool == "tar-tf" and sum(not line.endswith("/") for line in lines) != entries:
        return "listed %d files for %d" % (sum(not line.endswith("/") for line in lines), entries)
    # ypf test ends with its summary line, on stderr, with what extraction would write.
    summary = (complaints.splitlines() or lines or [""])[-1]
    if tool == "ypf-test" and summary != test_summary(entries, stamp["bytes"]):
        return "ended with %r" % summary
    if tool == "tar-xOf" and size != stamp["bytes"]:
        return "printed %d bytes of %d" % (size, stamp["bytes"])
    return None


def counted(n, one, many):
    return "%d %s" % (n, one if n == 1 else many)


def test_summary(entries, total):
    """The last line of a ypf test that finds no problem in an archive of that many
    entries, which would write total bytes."""
    return "%s, 0 problems, %s to write" % (counted(entries, "entry", "entries"),
                                            counted(total, "byte", "bytes"))


def read_figures(stdout):
    figures = {}
    for line in stdout.splitlines():
        key, _, value = line.partition(" ")
        figures[key] = float(value)
    return figures


def run_workload(name, spec, stamp, cache, tools, runs, full_compare, all_runs, pin, sweep_jobs,
                 listing, cores_text):
    directory = os.path.join(cache, name)
    tree = os.path.join(directory, "tree")
    expected = tree_manifest(tree)
    # Read every input once so that no tool pays for bringing it into the cache.
    for entry in os.listdir(directory):
        if entry.startswith("archive."):
            with open(os.path.join(directory, entry), "rb") as f:
                while f.read(16 * MIB):
                    pass
    scratch = os.path.join(cache, "scratch")
    os.makedirs(scratch, exist_ok=True)
    order = tools_for(spec["kind"], sweep_jobs, listing, "before" in tools)
    for tool in order:
        if plain(tool) in READING:
            problem = check_reader(tool, directory, tools, stamp)
            if problem:
                sys.exit("run_bench: %s on %s: %s" % (tool, name, problem))
    samples = {}  # figure name -> list of (seconds, rss_kib)
    for run in range(runs):
        # Each round starts with a different tool, so that none always runs first.
        shift = run % len(order)
        for tool in order[shift:] + order[:shift]:
            out_dir = os.path.join(scratch, "out")
            if os.path.exists(out_dir):
                remove_tree(out_dir)
            os.mkdir(out_dir)
            result = measure(command_for(tool, directory, tools), out_dir, tools, pin,
                             discard_stdout=plain(tool) in READING or plain(tool) == "ypf-cat")
            if result["status"] != 0:
                sys.exit("run_bench: %s on %s failed (status %d): %s" %
                         (tool, name, result["status"], result["stderr"].strip()))
            if run == 0 and (plain(tool) in EXTRACTING or is_ypf_extract(plain(tool))):
                problem = check_output(out_dir, tree, expected, full_compare)
                if problem:
                    sys.exit("run_bench: %s on %s: %s" % (tool, name, problem))
            if run == 0 and plain(tool) in READING and os.listdir(out_dir):
                sys.exit("run_bench: %s on %s wrote files" % (tool, name))
            figures = {tool: result["wall"]}
            if tool == "floor":
                got = read_figures(result["stdout"])
                figures = {"floor": got["floor_seconds"]}
                # With the start and end of its process, less its reading of the
                # tree: what a program doing only this work would take, start-up
                # included like tarnvole's. Only where the data read in is small,
                # since the end of the process pays for freeing it.
                if spec["kind"] in ("tree4k", "small", "empty"):
                    figures["floor+start"] = result["wall"] - got["load_seconds"]
            elif tool == "unpack":
                got = read_figures(result["stdout"])
                figures = {"unpack": got["unpack_seconds"],
                           "unpack+write": got["unpack_write_seconds"]}
            for figure, seconds in figures.items():
                samples.setdefault(figure, []).append((seconds, result["rss_kib"]))
                all_runs.append(dict(workload=name, cores=cores_text, tool=figure, run=run + 1,
                                     seconds="%.6f" % seconds, wall_seconds="%.6f" % result["wall"],
                                     cpu_seconds="%.6f" % result["cpu"],
                                     peak_rss_kib=result["rss_kib"]))
            remove_tree(out_dir)
            os.sync()
    return samples
