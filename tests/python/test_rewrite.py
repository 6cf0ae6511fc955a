"""ypf.update and ypf.delete against ypf update and ypf delete: the same archive,
byte for byte, from the same archive and the same tree; and a name that selects
nothing raises KeyError before anything is written."""

import shutil

import pytest

import ypf
from conftest import text, write_tree, ypf_command

# 第一章 in Shift-JIS.
KANJI = b"\x91\xe6\x88\xea\x8f\xcd"

ENTRIES = [
    (b"scripts\\intro.txt", text(5000, 1), True),
    (b"scripts\\" + KANJI + b".txt", text(3000, 2), True),
    (b"data\\one.dat", b"one"),
    (b"data\\two.dat", b"two"),
    (b"readme.txt", b"read me"),
]


def both_ways(build_archive, tmp_path, command, call):
    """The archive the command makes and the one the call makes, from copies of one."""
    original = build_archive(ENTRIES)
    by_command = tmp_path / "by_command.ypf"
    by_module = tmp_path / "by_module.ypf"
    shutil.copy(original, by_command)
    shutil.copy(original, by_module)
    done = ypf_command(*command(by_command))
    assert done.returncode == 0, done.stderr
    call(by_module)
    return by_command.read_bytes(), by_module.read_bytes(), original.read_bytes()


@pytest.mark.parametrize("what, command, call", [
    ("update one file",
     lambda a: ["update", "-q", "-C", a.parent / "work", a, "scripts/intro.txt"],
     lambda a: ypf.update(a, ["scripts/intro.txt"], root=a.parent / "work")),
    ("update and add",
     lambda a: ["update", "-q", "-C", a.parent / "work", a, "."],
     lambda a: ypf.update(a, ".", root=a.parent / "work")),
    ("delete one entry", lambda a: ["delete", "-q", a, "readme.txt"],
     lambda a: ypf.delete(a, "readme.txt")),
    ("delete a directory and a kanji name",
     lambda a: ["delete", "-q", a, "data", "scripts/第一章.txt"],
     lambda a: ypf.delete(a, ["data", "scripts/第一章.txt"])),
])
def test_the_module_rewrites_as_the_command_does(build_archive, tmp_path, what, command, call):
    write_tree(tmp_path / "work", {"scripts/intro.txt": text(6000, 9), "new/added.txt": b"new"})
    by_command, by_module, original = both_ways(build_archive, tmp_path, command, call)
    assert by_module == by_command, what
    assert by_module != original, what


def test_a_name_that_selects_nothing_raises_before_anything_is_written(build_archive):
    archive = build_archive(ENTRIES)
    before = archive.read_bytes()
    with pytest.raises(KeyError):
        ypf.delete(archive, ["readme.txt", "no/such/entry"])
    assert archive.read_bytes() == before
