"""Read, check, extract and write YPF package archives, as zipfile and tarfile do
for theirs.

    import ypf

    with ypf.open("game.ypf") as archive:
        for entry in archive:                  # ypf.Entry, in table order
            print(entry.index, entry.name, entry.size, entry.compressed)
        data = archive.read("scripts/intro.txt")
        with archive.open("movie/op.mpg") as stream:   # a binary file object
            head = stream.read(16)
        archive.extractall("out", jobs=4)
        problems = archive.test()              # [] for a sound archive
        changes = archive.diff("new.ypf")      # ypf.Difference, in path order

    ypf.create("new.ypf", ["data", "scripts"], root="tree")

Names are converted from Windows code page 932 (Shift-JIS), or the encoding
given, to the UTF-8 paths that `ypf extract` writes, split on '/' and '\\';
with raw_names=True they keep their stored bytes. A name is looked up as
extraction would write it: of two entries that give one file, the later.

Errors: ypf.BadArchive for a damaged archive or entry, with the line that ypf
prints; ypf.UnsafeName for a name that extraction refuses (nothing is written
then); OSError, with errno and filename, for a file that cannot be opened, read
or written; KeyError for a name the archive does not have. Both derive from
ypf.Error.

The GIL is released while the library reads, unpacks, extracts, tests or
packs, so several threads can read one archive at once; Ctrl-C stops
extractall and create between two files, with what a killed command leaves
(create leaves the output as it was).
"""

import collections
import io
import os

from ._ypf import BadArchive, Entry, Error, UnsafeName, __version__
from ._ypf import _Archive, _create, _rewrite

__all__ = [
    "Archive",
    "BadArchive",
    "CreateResult",
    "Difference",
    "Entry",
    "EntryStream",
    "Error",
    "ExtractResult",
    "Problem",
    "UnsafeName",
    "create",
    "delete",
    "open",
    "update",
]


def _record(name, fields, doc):
    # collections.namedtuple rather than typing.NamedTuple: importing typing would
    # double what `import ypf` costs a short script. The .pyi gives the types.
    record = collections.namedtuple(name, fields)
    record.__module__ = __name__
    record.__doc__ = doc
    return record


ExtractResult = _record(
    "ExtractResult", "written skipped",
    """What extractall wrote: the entries whose files were written whole, in table
order, and, with skip_existing, the entries whose files stood already and were
left alone.""")

Problem = _record(
    "Problem", "index kind message",
    """One problem that Archive.test found: the entry's index, the kind of problem
(for example "invalid_stream", "refused", "data_past_end") and the line that
`ypf test` prints for it.""")

Difference = _record(
    "Difference", "change name a b",
    """One path that Archive.diff found different, as `ypf diff -v --json` gives it:
change is "added" (only in b), "removed" (only in a), "changed" (other bytes) or
"stored_differently" (the same bytes, stored otherwise in the other archive);
name is the path extract writes; a and b are each side's file there: an Entry of
an archive, the size of a directory's file, or None where the side has none.""")

CreateResult = _record(
    "CreateResult", "files warnings",
    """What create wrote: the number of entries, and a warning line for each file
left out (a symbolic link, a device, an empty directory).""")


class EntryStream(io.BufferedIOBase):
    """An entry's bytes as a readable, seekable binary file, from Archive.open.

    A raw entry is read from the archive a piece at a time, as it is asked for;
    a compressed one is unpacked whole on the first read (a snappy stream cannot
    be entered in the middle), its stored bytes never held whole."""

    def __init__(self, archive, entry):
        super().__init__()
        self._archive = archive
        self._entry = entry
        self._position = 0
        self._data = None

    @property
    def name(self):
        """The entry's name."""
        return self._entry.name

    @property
    def entry(self):
        """The ypf.Entry being read."""
        return self._entry

    def readable(self):
        """True: an entry stream is read."""
        return True

    def seekable(self):
        """True: any position of the entry can be read from."""
        return True

    def read(self, size=-1):
        """Up to size bytes (all that is left when size is negative or None)."""
        if self.closed:
            raise ValueError("I/O operation on a closed entry stream")
        left = self._entry.size - self._position
        n = left if size is None or size < 0 else min(size, left)
        if n <= 0:
            return b""
        if self._entry.compressed:
            if self._data is None:
                self._data = self._archive.read(self._entry)
            piece = self._data[self._position:self._position + n]
        else:
            piece = self._archive._read_range(self._entry, self._position, n)
        self._position += len(piece)
        return piece

    def read1(self, size=-1):
        """The same as read: there is no buffer to take from first."""
        return self.read(size)

    def readinto(self, buffer):
        """Reads into a writable buffer; returns the bytes read."""
        view = memoryview(buffer).cast("B")
        piece = self.read(len(view))
        view[:len(piece)] = piece
        return len(piece)

    def readinto1(self, buffer):
        """The same as readinto."""
        return self.readinto(buffer)

    def seek(self, offset, whence=io.SEEK_SET):
        """Moves to offset from the start, the position or the end; returns the position."""
        if self.closed:
            raise ValueError("I/O operation on a closed entry stream")
        if whence == io.SEEK_SET:
            position = offset
        elif whence == io.SEEK_CUR:
            position = self._position + offset
        elif whence == io.SEEK_END:
            position = self._entry.size + offset
        else:
            raise ValueError("whence is SEEK_SET, SEEK_CUR or SEEK_END")
        if position < 0:
            raise ValueError("negative seek position %d" % position)
        self._position = position
        return position

    def tell(self):
        """The position in the entry's bytes."""
        if self.closed:
            raise ValueError("I/O operation on a closed entry stream")
        return self._position

    def close(self):
        """Closes the stream and drops the unpacked bytes it holds."""
        self._data = None
        super().close()


class Archive(_Archive):
    """A YPF archive opened for reading: Archive(file, *, encoding="cp932",
    raw_names=False).

    file is a path (str, bytes or os.PathLike) or a binary file object that can
    seek; a file object without a descriptor of the system (io.BytesIO) is copied
    to an unnamed temporary file first. The header and the whole entry table are
    read and planned at once: a table that cannot be read or walked raises
    BadArchive. A context manager; len(), iteration and `in` work on its
    entries."""

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
        return False

    def __repr__(self):
        state = "closed" if self.closed else "%d entries" % len(self)
        return "<ypf.Archive %r %s>" % (self.filename, state)

    def open(self, member):
        """The entry's bytes as a readable binary stream (an EntryStream); member
        is an Entry or a name as getinfo takes it."""
        entry = member if isinstance(member, Entry) else self.getinfo(member)
        if self.closed:
            raise ValueError("I/O operation on a closed archive")
        return EntryStream(self, entry)

    def extract(self, member, path="."):
        """Writes the one entry's file below path, with extractall's rules, and
        returns the path of the file written. An Entry is written as itself, even
        when a later entry has its name; a name is the entry getinfo finds."""
        entry = member if isinstance(member, Entry) else self.getinfo(member)
        self._extract(path, [entry], None, False)
        return os.path.join(os.fspath(path), entry.name)

    def extractall(self, path=".", members=None, *, jobs=None, skip_existing=False):
        """Writes the entries' files below path (made when missing), in table
        order, with the rules of `ypf extract`: the whole table is checked first,
        and a selected entry whose name would leave path (UnsafeName), whose data
        is past the end or whose path is a file and a directory stops the run
        with nothing written; a damaged stream (BadArchive) leaves the files of
        the entries before it. Files that stand are replaced, or with
        skip_existing left alone. members: Entry objects or names (all when
        None). jobs: threads (None: one per core). Returns an ExtractResult."""
        written, skipped = self._extract(path, None if members is None else list(members),
                                         jobs, skip_existing)
        return ExtractResult(written, skipped)

    def diff(self, other):
        """The paths that differ between this archive (a) and other (b), as `ypf
        diff -v` compares them, as a list of Difference in path order: other is an
        Archive, or a path of a directory (whose regular files are compared by
        their paths below it; a symbolic link, a device, a FIFO or a socket is
        left out with a RuntimeWarning) or of an archive, opened with this
        archive's encoding. Each side's files are those extraction would write,
        under the paths it writes (of entries that give one file, the last); sizes
        are compared first, then the bytes on every core. A file that cannot be
        read raises (BadArchive for a damaged entry, OSError for a directory's)."""
        if not isinstance(other, _Archive) and not os.path.isdir(other):
            with Archive(other, encoding=self.encoding or "cp932",
                         raw_names=self.encoding is None) as opened:
                return [Difference(*d) for d in self._diff(opened)]
        return [Difference(*d) for d in self._diff(other)]

    def test(self, *, jobs=None):
        """Every problem that `ypf test` finds, as a list of Problem in table
        order, with nothing written: names extraction would refuse, data past the
        end, paths that are a file and a directory, damaged streams (checked on
        jobs threads; None: one per core). An empty list for a sound archive."""
        return [Problem(*problem) for problem in self._test(jobs)]


def open(file, *, encoding="cp932", raw_names=False):  # noqa: A001 - as tarfile.open
    """Opens an archive for reading: the same as Archive(file, ...)."""
    return Archive(file, encoding=encoding, raw_names=raw_names)


def create(output, paths=(".",), *, root=".", like=None, compress="auto", encoding="cp932",
           separator="\\", jobs=None):
    """Writes a new archive output of the regular files under each of paths (files,
    or directories walked), named by their paths relative to root, with the rules
    of `ypf create`: a path that is absolute or climbs out with '..' raises
    ypf.Error, links, devices and empty directories are left out with a warning,
    and the archive is written to a temporary file renamed over output only when
    whole. like: a template archive whose header's and records' unexamined bytes
    and order are kept; compress: "auto", "never" or "like"; encoding: the charset
    names are stored in (None: their bytes as they are on disk); separator: "\\"
    or "/" (None with like: the template's). Returns a CreateResult."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    files, warnings = _create(output, list(paths), root, like, compress, encoding,
                              "" if separator is None else separator, jobs)
    return CreateResult(files, warnings)


def update(archive, paths, *, root=".", compress="like", encoding="cp932", jobs=None):
    """Replaces in archive, or adds to it, the regular files under each of paths
    (relative to root, as for create), and keeps every other entry as it was: its
    stored name, its unexamined bytes, its stored data and its place, as
    `ypf update` does. The new archive is written beside archive and renamed over
    it. compress: "like" (a replaced file as its entry was, a new one as "auto"),
    "auto" or "never"; encoding: as for create. Returns a CreateResult."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    files, warnings = _rewrite(archive, list(paths), root, [], compress, encoding, jobs)
    return CreateResult(files, warnings)


def delete(archive, names, *, encoding="cp932", jobs=None):
    """Removes from archive the entries whose name, as extract writes it, is one
    of names or lies below one of them as a directory, and keeps every other
    entry as it was, as `ypf delete` does; the archive is rewritten beside itself
    and renamed over. A name that selects no entry raises KeyError before anything
    is written. Returns a CreateResult."""
    if isinstance(names, (str, os.PathLike)):
        names = [names]
    wanted = [os.fspath(n) for n in names]
    removed = set()
    with Archive(archive, encoding=encoding) as opened:
        paths = [e.name for e in opened if e.name is not None]
    for name in wanted:
        below = name.rstrip("/") + "/"
        found = [p for p in paths if p == name or p.startswith(below)]
        if not found:
            raise KeyError(name)
        removed.update(found)
    files, warnings = _rewrite(archive, [], ".", sorted(removed), "like", encoding, jobs)
    return CreateResult(files, warnings)
