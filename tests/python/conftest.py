"""What the tests of import ypf share: the programs of the build, archives built
by the fixture builder (make_archive --spec) and by ypf create, and a child's
run with a time limit."""

import os
import subprocess

import pytest

# Every child a test starts is stopped after this many seconds.
CHILD_LIMIT = 120


def program(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.fail("%s is not set: run these tests through ctest" % variable)
    return path


def run(args, **kwargs):
    """Runs a child to its end, within CHILD_LIMIT; returns the CompletedProcess."""
    return subprocess.run(args, capture_output=True, timeout=CHILD_LIMIT, **kwargs)


def ypf_command(*args, **kwargs):
    return run([program("YPF_PROGRAM")] + [os.fspath(a) for a in args], **kwargs)


def spec_line(name, data=b"", compressed=False, **fields):
    """One entry of make_archive --spec: name and data as bytes, fields as its
    overrides (stored as bytes, the sizes and offset as numbers)."""
    words = [name.hex() or "-", "snappy" if compressed else "raw", data.hex() or "-"]
    for field, value in fields.items():
        words.append("%s=%s" % (field, value.hex() if isinstance(value, bytes) else value))
    return " ".join(words)


@pytest.fixture
def build_archive(tmp_path):
    """build_archive(entries, name="game.ypf", header=None): the archive that the
    fixture builder writes for entries, a list of (name, data[, compressed[,
    fields]]) tuples; returns its path."""

    def build(entries, name="game.ypf", header=None):
        lines = []
        if header:
            lines.append("header " + " ".join("%s=%d" % kv for kv in header.items()))
        for entry in entries:
            fields = entry[3] if len(entry) > 3 else {}
            lines.append(spec_line(entry[0], entry[1], entry[2] if len(entry) > 2 else False,
                                   **fields))
        path = tmp_path / name
        done = run([program("MAKE_ARCHIVE"), str(path), "--spec"],
                   input=("\n".join(lines) + "\n").encode())
        assert done.returncode == 0, done.stderr
        return path

    return build


def write_tree(root, files):
    """Writes files, a dict of '/'-separated path to bytes, below root."""
    for path, data in files.items():
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)


def tree_files(root):
    """Every regular file below root, as '/'-separated path to bytes."""
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            found[os.path.relpath(path, root).replace(os.sep, "/")] = open(path, "rb").read()
    return found


def text(size, seed=0):
    """size bytes of text that snappy packs, different for each seed."""
    words = [b"scene", b"line", b"voice", b"%d" % seed, b"bg", b"se", b"wait", b"\n"]
    out = bytearray()
    i = seed
    while len(out) < size:
        out += words[i % len(words)] + b" "
        i = i * 7 + 3
    return bytes(out[:size])
