"""Archive.diff: the paths that differ between an archive and another archive or a
directory, the same as `ypf diff -v --json` gives, and its errors."""

import errno
import json
import os

import pytest

import ypf
from conftest import text, write_tree, ypf_command

PACKED = text(3000, 1)
# 表示/画.txt in CP932, whose 0x5C second byte is no separator.
CP932_NAME = b"\x95\x5c\x8e\xa6/\x89\xe6.txt"

# Both sides of each case: A's entries (name, data[, compressed[, fields]]) and
# B's, a list of entries for an archive or a dict of path to bytes for a
# directory; then the changes as (change, name), in path order.
CASES = {
    "every kind of change, archives": (
        [(b"keep.txt", b"same"), (b"edit.txt", b"aaaa"), (b"resize.txt", b"aa"),
         (b"gone.txt", b"old"), (b"packed.txt", PACKED)],
        [(b"keep.txt", b"same"), (b"edit.txt", b"bbbb"), (b"resize.txt", b"aaa"),
         (b"new.txt", b"new"), (b"packed.txt", PACKED, True)],
        [("changed", "edit.txt"), ("removed", "gone.txt"), ("added", "new.txt"),
         ("stored_differently", "packed.txt"), ("changed", "resize.txt")]),
    "every kind of change, a directory": (
        [(b"keep.txt", b"same"), (b"edit.txt", b"aaaa"), (b"resize.txt", b"aa"),
         (b"gone.txt", b"old"), (b"packed.txt", PACKED, True)],
        {"keep.txt": b"same", "edit.txt": b"bbbb", "resize.txt": b"aaa", "new.txt": b"new",
         "packed.txt": PACKED},
        [("changed", "edit.txt"), ("removed", "gone.txt"), ("added", "new.txt"),
         ("changed", "resize.txt")]),
    "names as extract writes them, archives": (
        [(b"dir\\f.txt", b"f"), (CP932_NAME, PACKED, True)],
        [(b"dir/f.txt", b"f"), (CP932_NAME, PACKED, True)],
        []),
    "names as extract writes them, a directory": (
        [(b"dir\\sub\\f.txt", b"f"), (CP932_NAME, PACKED, True)],
        {"dir/sub/f.txt": b"f", "表示/画.txt": PACKED},
        []),
    "the last entry of a name counts": (
        [(b"x.txt", b"old"), (b"y.txt", b"1"), (b"X.TXT", b"other"), (b"x.txt", b"new")],
        {"x.txt": b"new", "y.txt": b"1", "X.TXT": b"other"},
        []),
    "a name that is no CP932": (
        [(b"a.txt", b"a")],
        [(b"a.txt", b"a"), (b"\x85\x40raw.txt", b"r")],
        [("added", os.fsdecode(b"\x85\x40raw.txt"))]),
    "a file in a deeper directory": (
        [(b"d/a.txt", b"a")],
        {"d/a.txt": b"a", "d/e/f/b.txt": b"b"},
        [("added", "d/e/f/b.txt")]),
    "an empty directory": (
        [(b"a.txt", b"a"), (b"d/b.txt", b"")],
        {},
        [("removed", "a.txt"), ("removed", "d/b.txt")]),
}


def json_file(side):
    """A side's file as ypf diff --json gives it."""
    if side is None:
        return None
    if isinstance(side, int):
        return {"size": side}
    return {"index": side.index, "name_hex": side.raw_name.hex(), "size": side.size,
            "stored_size": side.stored_size, "compressed": side.compressed,
            "offset": side.offset}


def json_change(difference):
    path = os.fsencode(difference.name)
    try:
        name = path.decode("utf-8")
    except UnicodeDecodeError:
        name = None
    return {"change": difference.change, "name": name, "path_hex": path.hex(),
            "a": json_file(difference.a), "b": json_file(difference.b)}


def make_b(build_archive, tmp_path, b):
    if isinstance(b, dict):
        (tmp_path / "b").mkdir()
        write_tree(tmp_path / "b", b)
        return tmp_path / "b"
    return build_archive(b, name="b.ypf")


@pytest.mark.parametrize("a, b, changes", CASES.values(), ids=CASES.keys())
def test_diff_gives_what_ypf_diff_gives(build_archive, tmp_path, a, b, changes):
    a_path = build_archive(a, name="a.ypf")
    b_path = make_b(build_archive, tmp_path, b)
    with ypf.open(a_path) as archive:
        found = archive.diff(b_path)
        assert [(d.change, d.name) for d in found] == changes
        if not isinstance(b, dict):
            with ypf.open(b_path) as other:
                assert ([json_change(d) for d in archive.diff(other)] ==
                        [json_change(d) for d in found])
        assert archive.diff(archive) == []
    for d in found:
        assert isinstance(d, ypf.Difference)
        side = d.b if d.change == "added" else d.a
        assert side is not None and (d.a is None) == (d.change == "added")
    done = ypf_command("diff", "-v", "--json", a_path, b_path)
    assert done.returncode == (1 if any(c != "stored_differently" for c, _ in changes) else 0), \
        done.stderr
    document = json.loads(done.stdout)
    assert document["changes"] == [json_change(d) for d in found]


def test_a_link_in_the_directory_is_left_out_with_a_warning(build_archive, tmp_path):
    a_path = build_archive([(b"a.txt", b"a"), (b"link", b"a")], name="a.ypf")
    write_tree(tmp_path / "b", {"a.txt": b"a"})
    os.symlink("a.txt", tmp_path / "b" / "link")
    with ypf.open(a_path) as archive:
        with pytest.warns(RuntimeWarning, match="link: a symbolic link, not compared"):
            found = archive.diff(tmp_path / "b")
    assert [(d.change, d.name) for d in found] == [("removed", "link")]
    done = ypf_command("diff", "-v", "--json", a_path, tmp_path / "b")
    assert b"a symbolic link, not compared" in done.stderr
    assert json.loads(done.stdout)["changes"] == [json_change(d) for d in found]


# What B is, made in tmp_path from the archive a.ypf, and what diff raises.
def damaged_stream(build_archive, tmp_path):
    return build_archive([(b"bad.txt", text(64))], name="b.ypf")


def cut_table(build_archive, tmp_path):
    whole = build_archive([(b"bad.txt", b"x" * 64), (b"b.txt", b"b")], name="whole.ypf")
    (tmp_path / "b.ypf").write_bytes(whole.read_bytes()[:40])
    return tmp_path / "b.ypf"


def missing(build_archive, tmp_path):
    return tmp_path / "none"


ERRORS = {
    "a damaged stream of a pair": (damaged_stream, ypf.BadArchive, None),
    "a table cut short": (cut_table, ypf.BadArchive, None),
    "a path that is nothing": (missing, OSError, errno.ENOENT),
}


@pytest.mark.parametrize("make, error, code", ERRORS.values(), ids=ERRORS.keys())
def test_trouble_raises_as_ypf_diff_reports_it(build_archive, tmp_path, make, error, code):
    # A's bad.txt is a damaged stream of the size of B's.
    a_path = build_archive([(b"bad.txt", text(64), True, {"stored": b"\x40\xff\xff\xff\xff\xff"})],
                           name="a.ypf")
    b_path = make(build_archive, tmp_path)
    with ypf.open(a_path) as archive:
        with pytest.raises(error) as raised:
            archive.diff(b_path)
    done = ypf_command("diff", a_path, b_path)
    assert done.returncode == 2
    if code is not None:
        assert (raised.value.errno, raised.value.filename) == (code, str(b_path))
    else:
        assert ("ypf: %s\n" % raised.value).encode() in done.stderr


def test_diff_of_a_closed_archive_raises_value_error(build_archive, tmp_path):
    a_path = build_archive([(b"a.txt", b"a")], name="a.ypf")
    archive = ypf.open(a_path)
    other = ypf.open(a_path)
    other.close()
    with pytest.raises(ValueError):
        archive.diff(other)
    archive.close()
    with pytest.raises(ValueError):
        archive.diff(tmp_path)
