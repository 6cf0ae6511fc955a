"""import ypf as a script uses it: round trips through ypf.create and Archive,
names, file objects, damage, refusals, errors, threads, Ctrl-C, and the same
entries and bytes as the command gives."""

import errno
import io
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import ypf
from conftest import CHILD_LIMIT, build_archive, run, text, tree_files, write_tree, ypf_command

TREE = {
    "readme.txt": b"read me\n",
    "scripts/intro.txt": text(70000, 1),
    "scripts/sub/deep.txt": text(300, 2),
    "data/raw.bin": bytes(range(256)) * 40,
    "data/empty.dat": b"",
    "表示/画面.txt": "日本語のファイル\n".encode(),
}


@pytest.mark.parametrize("compress, separator, jobs", [
    ("auto", "\\", None),
    ("never", "/", 1),
    ("auto", "/", 4),
])
def test_create_then_read_gives_the_tree_back(tmp_path, compress, separator, jobs):
    write_tree(tmp_path / "tree", TREE)
    result = ypf.create(tmp_path / "out.ypf", ["."], root=tmp_path / "tree", compress=compress,
                        separator=separator, jobs=jobs)
    assert result.files == len(TREE) and result.warnings == []
    with ypf.open(tmp_path / "out.ypf") as archive:
        assert len(archive) == len(TREE)
        assert sorted(archive.namelist()) == sorted(TREE)
        for entry in archive:
            assert entry.size == len(TREE[entry.name])
            assert archive.read(entry) == TREE[entry.name]
            assert archive.read(entry.name) == TREE[entry.name]
            assert not entry.shadowed and entry.converted
            stored = entry.name.encode("cp932").replace(b"/", separator.encode())
            assert entry.raw_name == stored
        if compress == "never":
            assert not any(e.compressed for e in archive)
        else:
            assert archive.getinfo("scripts/intro.txt").compressed
        archive.extractall(tmp_path / "out", jobs=jobs)
    assert tree_files(tmp_path / "out") == TREE


# (stored name, the name extraction writes, converted)
NAMES = [
    (b"plain/file.txt", "plain/file.txt", True),
    (b"dir\\sub\\file.txt", "dir/sub/file.txt", True),
    # 0x5C as the second byte of 表 is part of the character, not a separator.
    (b"\x95\x5c\x8e\xa6/\x89\xe6.txt", "表示/画.txt", True),
    # Bytes that are not CP932 keep their stored bytes, as os.fsdecode shows them.
    (b"\x85\x40bad.txt", os.fsdecode(b"\x85\x40bad.txt"), False),
]


@pytest.mark.parametrize("stored, name, converted", NAMES)
def test_names_are_those_extraction_writes(build_archive, tmp_path, stored, name, converted):
    path = build_archive([(stored, b"contents")])
    with ypf.open(path) as archive:
        (entry,) = archive.entries
        assert (entry.name, entry.raw_name, entry.converted) == (name, stored, converted)
        assert archive.getinfo(name) == entry and name in archive
        archive.extractall(tmp_path / "out")
    assert tree_files(tmp_path / "out") == {name if converted else os.fsdecode(stored): b"contents"}
    with ypf.open(path, raw_names=True) as archive:
        assert archive.entries[0].raw_name == stored and archive.encoding is None


def test_nec_and_ibm_duplicates_are_one_file_and_the_later_wins(build_archive, tmp_path):
    # CP932's 0x8754 (NEC) and 0xFA4A (IBM) are both U+2160.
    path = build_archive([(b"\x87\x54.txt", b"nec"), (b"\xfa\x4a.txt", b"ibm")])
    with ypf.open(path) as archive:
        nec, ibm = archive.entries
        assert nec.name == ibm.name == "\u2160.txt"
        assert (nec.shadowed, ibm.shadowed) == (True, False)
        assert archive.getinfo("\u2160.txt") == ibm
        assert archive.read("\u2160.txt") == b"ibm" and archive.read(nec) == b"nec"
        archive.extractall(tmp_path / "out")
    assert tree_files(tmp_path / "out") == {"\u2160.txt": b"ibm"}


@pytest.mark.parametrize("how", ["BytesIO", "open file", "path bytes", "PathLike"])
def test_a_file_object_or_any_path_reads_as_the_path(tmp_path, how):
    write_tree(tmp_path / "tree", TREE)
    path = tmp_path / "out.ypf"
    ypf.create(path, root=tmp_path / "tree")
    source = {
        "BytesIO": lambda: io.BytesIO(path.read_bytes()),
        "open file": lambda: open(path, "rb"),
        "path bytes": lambda: os.fsencode(path),
        "PathLike": lambda: path,
    }[how]()
    with ypf.Archive(source) as archive:
        assert {e.name: archive.read(e) for e in archive} == TREE
        with archive.open("data/raw.bin") as stream:
            assert stream.read(3) == b"\x00\x01\x02"
            stream.seek(-2, io.SEEK_END)
            assert stream.read() == b"\xfe\xff"


def test_open_streams_a_raw_entry_and_a_packed_one(tmp_path):
    write_tree(tmp_path / "tree", TREE)
    ypf.create(tmp_path / "out.ypf", root=tmp_path / "tree")
    with ypf.open(tmp_path / "out.ypf") as archive:
        for name in ("data/raw.bin", "scripts/intro.txt"):
            with archive.open(name) as stream:
                assert isinstance(stream, io.BufferedIOBase)
                pieces = iter(lambda: stream.read(4096), b"")
                assert b"".join(pieces) == TREE[name]
            assert io.BufferedReader(archive.open(name)).read() == TREE[name]


# (entry's fields, the end of BadArchive's message)
DAMAGED = [
    ({"stored": b"\x40\xff\xff\xff\xff\xff"}, "entry 1 (bad.txt): invalid snappy stream"),
    ({"stored": b"\x05\x10abcde"}, "entry 1 (bad.txt): snappy stream declares 5 bytes, not 64"),
    ({"data_offset": 1 << 30}, "entry 1 (bad.txt): stored data runs past the end of the archive"),
]


@pytest.mark.parametrize("fields, message", DAMAGED)
def test_a_damaged_entry_raises_through_read_and_open(build_archive, fields, message):
    path = build_archive([(b"good.txt", b"fine"), (b"bad.txt", text(64), True, fields)])
    with ypf.open(path) as archive:
        assert archive.read("good.txt") == b"fine"
        with pytest.raises(ypf.BadArchive) as raised:
            archive.read("bad.txt")
        assert str(raised.value) == "%s: %s" % (path, message)
        with pytest.raises(ypf.BadArchive):
            archive.open("bad.txt").read()
        problems = archive.test()
        assert [(p.index, p.message) for p in problems] == [(1, "%s: %s" % (path, message))]
    # ypf test reports the same line.
    done = ypf_command("test", path)
    assert ("ypf: %s: %s\n" % (path, message)).encode() in done.stderr


@pytest.mark.parametrize("cut, why", [
    (20, "archive header cut short (20 of 32 bytes)"),
    (40, "entry table cut short (8 of"),
])
def test_a_truncated_archive_raises_bad_archive(build_archive, tmp_path, cut, why):
    path = build_archive([(b"a.txt", b"a" * 100), (b"b.txt", b"b")])
    short = tmp_path / "short.ypf"
    short.write_bytes(path.read_bytes()[:cut])
    with pytest.raises(ypf.BadArchive) as raised:
        ypf.open(short)
    assert str(raised.value).startswith("%s: not a YPF archive, or a damaged one (%s" % (short, why))
    assert isinstance(raised.value, ypf.Error)


@pytest.mark.parametrize("name", [b"../escape.txt", b"a/../../escape.txt", b"/abs.txt"])
def test_an_escaping_name_is_refused_with_nothing_written(build_archive, tmp_path, name):
    path = build_archive([(b"first.txt", b"1"), (name, b"evil")])
    out = tmp_path / "deep" / "out"
    with ypf.open(path) as archive:
        with pytest.raises(ypf.UnsafeName) as raised:
            archive.extractall(out)
        assert "Refusing to write" in str(raised.value)
        assert [p.kind for p in archive.test()] == ["refused"]
        # Left out of the selection, it cannot stop the run.
        assert [e.name for e in archive.extractall(out, ["first.txt"]).written] == ["first.txt"]
    assert tree_files(tmp_path) == {"game.ypf": path.read_bytes(), "deep/out/first.txt": b"1"}


def test_missing_names_raise_key_error_and_files_raise_os_error(build_archive, tmp_path):
    path = build_archive([(b"a.txt", b"a")])
    with ypf.open(path) as archive:
        for call in (archive.read, archive.getinfo, archive.open, archive.extract):
            with pytest.raises(KeyError):
                call("missing.txt")
        (tmp_path / "file").write_bytes(b"")
        with pytest.raises(OSError) as raised:
            archive.extractall(tmp_path / "file" / "out")
        assert raised.value.errno in (errno.ENOTDIR, errno.EEXIST)
    for target, code in [(tmp_path / "none.ypf", errno.ENOENT), (tmp_path, errno.EISDIR)]:
        with pytest.raises(OSError) as raised:
            ypf.open(target)
        assert (raised.value.errno, raised.value.filename) == (code, str(target))
    archive = ypf.open(path)
    archive.close()
    with pytest.raises(ValueError):
        archive.read("a.txt")
    assert archive.getinfo("a.txt").size == 1


def test_extract_writes_one_entry_and_skip_existing_keeps_what_stands(build_archive, tmp_path):
    path = build_archive([(b"a.txt", b"new a"), (b"d\\b.txt", b"new b")])
    out = tmp_path / "out"
    with ypf.open(path) as archive:
        assert archive.extract("d/b.txt", out) == os.path.join(str(out), "d/b.txt")
        assert tree_files(out) == {"d/b.txt": b"new b"}
        (out / "d" / "b.txt").write_bytes(b"mine")
        result = archive.extractall(out, skip_existing=True)
        assert [e.name for e in result.written] == ["a.txt"]
        assert [e.name for e in result.skipped] == ["d/b.txt"]
        assert tree_files(out) == {"a.txt": b"new a", "d/b.txt": b"mine"}
        archive.extractall(out)
    assert tree_files(out) == {"a.txt": b"new a", "d/b.txt": b"new b"}


def test_several_threads_read_one_archive_as_one_does(tmp_path):
    files = {"f%03d.txt" % i: text(20000 + 37 * i, i) for i in range(200)}
    write_tree(tmp_path / "tree", files)
    ypf.create(tmp_path / "out.ypf", root=tmp_path / "tree")
    with ypf.open(tmp_path / "out.ypf") as archive:
        alone = [archive.read(e) for e in archive]
        results = [None] * 8

        def reader(k):
            results[k] = [archive.read(e) for e in reversed(archive.entries)][::-1]

        threads = [threading.Thread(target=reader, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(CHILD_LIMIT)
        assert all(r == alone for r in results)
    assert alone == [files[name] for name in sorted(files)]


def workload_archives(tmp_path):
    """Archives like the benchmark's, smaller: 64 KiB snappy text, small raw files,
    empty entries, and names that JSON escapes."""
    trees = {
        "snappy64k": {"g%02d/f%04d.dat" % (i // 100, i): text(65536, i) for i in range(300)},
        "small": {"h%02d/s%04d.dat" % (i // 100, i): bytes([i % 256]) * (i % 5000) for i in range(500)},
        "empty": {"e%02d/f%05d.dat" % (i // 1000, i): b"" for i in range(3000)},
    }
    paths = {}
    for kind, files in trees.items():
        write_tree(tmp_path / kind, files)
        paths[kind] = tmp_path / (kind + ".ypf")
        done = run([os.environ["MAKE_ARCHIVE"], str(paths[kind]), "--from", str(tmp_path / kind),
                    "--snappy"])
        assert done.returncode == 0, done.stderr
    return paths


def test_the_module_gives_the_entries_and_bytes_the_command_gives(tmp_path, build_archive):
    paths = workload_archives(tmp_path)
    paths["escapes"] = build_archive([(b'q"uote\\tab\there', b"1"), (b"nl\nx\x01\x7f", b"2"),
                                      (b"\x85\x40raw", b"3")], name="escapes.ypf")
    for kind, path in paths.items():
        listing = ypf_command("list", "--json", path)
        assert listing.returncode == 0, listing.stderr
        document = json.loads(listing.stdout)
        with ypf.open(path) as archive:
            got = [{"index": e.index, "name": e.name if e.converted else None,
                    "name_hex": e.raw_name.hex(), "size": e.size, "stored_size": e.stored_size,
                    "compressed": e.compressed, "offset": e.offset} for e in archive]
            assert document == {"entry_count": len(archive), "entries": got}, kind
            cat = ypf_command("cat", path, "*")
            assert cat.returncode == 0, cat.stderr
            assert cat.stdout == b"".join(archive.read(e) for e in archive), kind


def test_ctrl_c_stops_extractall_between_files(tmp_path):
    files = {"d%02d/f%05d.txt" % (i // 500, i): b"x" * 100 for i in range(20000)}
    write_tree(tmp_path / "tree", files)
    ypf.create(tmp_path / "many.ypf", root=tmp_path / "tree")
    out = tmp_path / "out"
    seen = threading.Event()

    def interrupt_once_writing():
        deadline = time.monotonic() + CHILD_LIMIT
        while not (out / "d00").exists() and time.monotonic() < deadline:
            time.sleep(0.001)
        seen.set()
        os.kill(os.getpid(), signal.SIGINT)

    with ypf.open(tmp_path / "many.ypf") as archive:
        watcher = threading.Thread(target=interrupt_once_writing)
        watcher.start()
        with pytest.raises(KeyboardInterrupt):
            archive.extractall(out, jobs=1)
        watcher.join(CHILD_LIMIT)
    written = tree_files(out)
    # What is there is whole, and a prefix of the table in its order.
    assert seen.is_set() and 0 < len(written) < len(files)
    names = sorted(files)
    assert sorted(written) == names[:len(written)]
    assert all(data == files[name] for name, data in written.items())


def test_help_reads_like_the_summary_and_every_method_has_its_doc():
    done = run([sys.executable, "-m", "pydoc", "ypf"], env=dict(os.environ))
    assert done.returncode == 0
    for word in (b"extractall", b"BadArchive", b"UnsafeName", b"Shift-JIS", b"create"):
        assert word in done.stdout
    for cls in (ypf.Archive, ypf.Entry, ypf.EntryStream):
        for name in dir(cls):
            if not name.startswith("_") and callable(getattr(cls, name, None)):
                assert getattr(cls, name).__doc__, "%s.%s" % (cls.__name__, name)
    assert ypf.__version__
