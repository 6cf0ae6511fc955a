// _ypf, the extension under the Python package ypf: an archive opened and planned
// by the library, its entries, their bytes, extraction, the test and the writer.
// The rules (names, selection, refusals, damage, thread counts) are the
// library's; this file turns its records into Python objects and its failures
// into exceptions, and releases the GIL around every call that reads, unpacks,
// checks, writes or packs.
//
// Entries are the hottest objects (a table may hold millions, iterated by
// scripts), so their type is written against the C API: an object of three
// fields whose attributes read the plan in place. Everything else is pybind11.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "extract/compare.h"
#include "extract/extract.h"
#include "extract/failure.h"
#include "extract/names.h"
#include "extract/plan.h"
#include "extract/planned_archive.h"
#include "extract/verify.h"
#include "pack/compare_tree.h"
#include "pack/pack.h"
#include "platform/file.h"
#include "team/beside.h"
#include "ypf/terminal_text.h"

namespace py = pybind11;

namespace {

// The exception classes, made when the module is, kept for its lifetime.
PyObject* error_class = nullptr;
PyObject* bad_archive_class = nullptr;
PyObject* unsafe_name_class = nullptr;

// Names in messages as ypf shows them, so that a script's message is the
// command's line.
std::string shown_name(const char* bytes, size_t n) {
  // The single route by which archive-supplied bytes reach a message. It is also passed as a
  // callback to describe_failure and describe_problem, so names inside their lines are escaped the
  // same way.
  return ypf_cli::escape_for_terminal(bytes, n);
}

// Takes off all trailing newlines, not just one, because the library's descriptions are lines for
// a terminal while a Python message must not end in a line break: "x\n\n" gives "x".
std::string without_newline(std::string line) {
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Bytes of a path or a name, as str: undecodable bytes as the lone surrogates
// that os.fsencode turns back into them.
py::str decoded(std::string_view bytes) {
  // The result is a new reference or null with a Python error set, so it is checked before
  // reinterpret_steal takes it over.
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// A str, bytes or os.PathLike argument as the bytes the system takes.
std::string path_bytes(py::handle path) {
  PyObject* converted = nullptr;
  // PyUnicode_FSConverter encodes a str as os.fsencode does, so the surrogates made by decoded()
  // become the original bytes again. It also refuses an embedded NUL, so the c_str() calls made on
  // such a path later see all of it.
  if (PyUnicode_FSConverter(path.ptr(), &converted) == 0) throw py::error_already_set();
  // The converter gives a new reference; stealing it here frees the bytes object on return, after
  // its content has been copied into the std::string.
  py::bytes bytes = py::reinterpret_steal<py::bytes>(converted);
  return std::string(bytes);
}

// Needs the GIL, like the other raise functions, so callers store the failure while the GIL is
// released and call this after the block. A caller that passes errno must do so before another
// system call can change it.
[[noreturn]] void raise_os_error(int error, const std::string& filename) {
  py::object filename_text = decoded(filename);
  // Calling OSError with an errno picks the matching subclass: ENOENT gives a FileNotFoundError
  // object.
  py::object exception =
      py::reinterpret_borrow<py::object>(PyExc_OSError)(error, std::strerror(error), filename_text);
  // The type set is the one the object really has, so a script's "except FileNotFoundError"
  // matches; naming PyExc_OSError here would hide the subclass chosen above.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise_with(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// Builds the path shown in errors without a leading "./" or a doubled slash: "out" and "a/b" give
// "out/a/b", "out/" and "a" give "out/a", and "." or an empty directory gives just "a".
std::string joined(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory == ".") return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// The exception for a failure of the library: OSError, with errno and the file,
// for the system's; UnsafeName for a name that extraction refuses; BadArchive for
// a damaged archive or entry. directory is the output directory, for the files
// below it.
[[noreturn]] void raise_failure(const ypf::Failure& failure, const std::string& label,
                                const std::string& directory = "") {
  // The system's failures are sorted out first because they need errno and a filename instead of a
  // message. Cases without a break do not run on into the next one: raise_os_error never returns.
  switch (failure.kind) {
    case ypf::FailureKind::OPEN_ARCHIVE:
    case ypf::FailureKind::READ_ARCHIVE:
      raise_os_error(failure.error, label);
    case ypf::FailureKind::OPEN_DIRECTORY:
      raise_os_error(failure.error, failure.name);
    case ypf::FailureKind::OPEN_OUTPUT:
    case ypf::FailureKind::WRITE_OUTPUT:
      // The failure's name is relative to the output directory, so the two are joined to give the
      // script a filename it can open from where it runs.
      raise_os_error(failure.error, joined(directory, failure.name));
    default:
      break;
  }
  // Tested before the general description, since these kinds get one common sentence that names
  // the archive and puts the particular damage in brackets.
  if (ypf::is_unreadable_table(failure.kind)) {
    // Every command's line for a file whose table cannot be read or walked.
    raise_with(bad_archive_class, shown_name(label.data(), label.size()) +
                                      ": not a YPF archive, or a damaged one (" +
                                      ypf::describe_damage(failure) + ")");
  }
  const std::string line =
      without_newline(ypf::describe_failure(failure, label.c_str(), shown_name));
  // Only kinds about the name itself become UnsafeName. The default sends everything else to
  // BadArchive, so a new kind of refusal must be added to this list to be reported as one.
  switch (failure.kind) {
    case ypf::FailureKind::REFUSED:
    case ypf::FailureKind::LINK_IN_PATH:
    case ypf::FailureKind::EMPTY_NAME:
    case ypf::FailureKind::DIRECTORY_NAME:
    case ypf::FailureKind::PATH_CLASH:
    case ypf::FailureKind::LONG_COMPONENT:
    case ypf::FailureKind::UNFIT_NAME:
      raise_with(unsafe_name_class, line);
    default:
      raise_with(bad_archive_class, line);
  }
}

// These strings are the second item of the tuples that test_archive returns, so scripts may
// compare them and a changed spelling changes the Python interface. The switch has no default,
// which lets a compiler that warns about unhandled enumerators point out a missing kind; "unknown"
// covers a value outside the list.
const char* kind_name(ypf::FailureKind kind) {
  switch (kind) {
    case ypf::FailureKind::NONE:
      return "none";
    case ypf::FailureKind::OPEN_ARCHIVE:
      return "open_archive";
    case ypf::FailureKind::READ_ARCHIVE:
      return "read_archive";
    case ypf::FailureKind::HEADER_SHORT:
      return "header_short";
    case ypf::FailureKind::TABLE_SHORT:
      return "table_short";
    case ypf::FailureKind::IMPOSSIBLE_HEADER:
      return "impossible_header";
    case ypf::FailureKind::RECORD_PAST_TABLE:
      return "record_past_table";
    case ypf::FailureKind::DATA_PAST_END:
      return "data_past_end";
    case ypf::FailureKind::INVALID_STREAM:
      return "invalid_stream";
    case ypf::FailureKind::WRONG_LENGTH:
      return "wrong_length";
    case ypf::FailureKind::REFUSED:
      return "refused";
    case ypf::FailureKind::UNFIT_NAME:
      return "unfit_name";
    case ypf::FailureKind::LINK_IN_PATH:
      return "link_in_path";
    case ypf::FailureKind::EMPTY_NAME:
      return "empty_name";
    case ypf::FailureKind::DIRECTORY_NAME:
      return "directory_name";
    case ypf::FailureKind::PATH_CLASH:
      return "path_clash";
    case ypf::FailureKind::LONG_COMPONENT:
      return "long_component";
    case ypf::FailureKind::OPEN_DIRECTORY:
      return "open_directory";
    case ypf::FailureKind::OPEN_OUTPUT:
      return "open_output";
    case ypf::FailureKind::WRITE_OUTPUT:
      return "write_output";
    case ypf::FailureKind::CANCELLED:
      return "cancelled";
  }
  return "unknown";
}

// Runs work on a thread of its own while the calling thread, the GIL released,
// wakes every 50 ms to run Python's signal handlers: a KeyboardInterrupt (or any
// exception a handler raises) sets *stop, which the library reads between files,
// and is raised once the work has stopped. Python runs its handlers on the main
// thread only; called on another, this only waits.
void run_interruptible(const std::function<void()>& work, std::atomic<bool>* stop) {
  // Holds the exception between the poll that catches it and the end of the work. It lives outside
  // the block below so that it is thrown, and destroyed, with the GIL held.
  std::unique_ptr<py::error_already_set> raised;
  {
    // The work runs without the GIL on another thread, so the functions passed in must touch no
    // Python object; the ones here only call the library and write to C++ variables.
    py::gil_scoped_release release;
    ypf::run_beside(work, std::chrono::milliseconds(50), [&] {
      // Once a handler has raised, later wake-ups do nothing. The work may need some time to
      // notice *stop, and a second interrupt must not replace the first exception.
      if (raised) return;
      py::gil_scoped_acquire acquire;
      if (PyErr_CheckSignals() != 0) {
        // Constructing error_already_set takes the pending error out of the interpreter, so no
        // Python error stays set while the GIL is given up again and the work winds down.
        raised = std::make_unique<py::error_already_set>();
        stop->store(true);
      }
    });
  }
  // Thrown before the caller looks at its own result, so an interrupted call raises
  // KeyboardInterrupt and not an exception for the cancelled work.
  if (raised) throw py::error_already_set(*raised);
}

// The thread count of a call, resolved as the commands resolve -j: None is one
// per core. The library takes the count as given, so 0 would be one thread.
unsigned jobs_argument(py::object jobs) {
  if (jobs.is_none()) return ypf::resolve_jobs(0);
  const long n = jobs.cast<long>();
  // The range is checked while the number is still a signed long; cast to unsigned first, -1 would
  // turn into a huge count.
  if (n < 1 || n > 1024) throw py::value_error("jobs must be None or a number from 1 to 1024");
  return ypf::resolve_jobs(static_cast<unsigned>(n));
}

// An archive opened, its table read and planned; entries point into its table.
struct Core {
  ypf::PlannedArchive planned;
  // This and the next two members are references into planned, so they are valid only while this
  // very object stays where it is. Its mutexes make Core impossible to copy or move, and entries
  // and iterators rely on the same fixed address.
  ypf::Archive& archive = planned.archive;
  std::vector<ypf::PlannedEntry>& entries = planned.entries;
  const std::vector<ypf::Failure>& problems = planned.problems;
  ypf::NameStyle style = ypf::NameStyle::UTF8;
  std::string encoding;  // as given; empty with raw names
  std::string label;     // names the archive in messages and in OSError
  // Made on first need, with the GIL held: for each entry the next entry whose
  // file is the same (NO_ENTRY: none), and the last entry of each path.
  bool linked = false;
  // If entries 0, 3 and 7 give one file, later[0] is 3, later[3] is 7 and later[7] is NO_ENTRY, so
  // following the chain from any of them ends at the entry whose file remains.
  std::vector<uint32_t> later;
  // The keys are views and not copies, so the path bytes behind them must stay in place for as
  // long as the map does.
  std::unordered_map<std::string_view, uint32_t> by_path;
  // Shared while a call reads the archive without the GIL, exclusive to close it.
  std::shared_mutex io;
  // Held by a call that runs the steps of the plan's team, which takes one caller.
  std::mutex team;
  // Set by close() under the exclusive lock, so a call that holds io shared can rely on the value
  // it reads until it lets go.
  bool closed = false;

  // Needs the GIL, which is the only thing that keeps two threads from filling the maps at once.
  // Reading entries, listing names and extracting everything do not come through here, so they do
  // not pay for it.
  void link() {
    if (linked) return;
    std::vector<uint32_t> earlier;
    ypf::link_same_files(entries, &earlier);
    later.assign(entries.size(), ypf::NO_ENTRY);
    for (size_t i = 0; i < earlier.size(); ++i) {
      // Turns the links round: the library says for each entry which earlier one gives the same
      // file, while shadowed() and find() need the next one. With earlier[7] equal to 3 this sets
      // later[3] to 7.
      if (earlier[i] != ypf::NO_ENTRY) later[earlier[i]] = static_cast<uint32_t>(i);
    }
    by_path.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      // Assignment and not emplace: going up the table, each entry overwrites an earlier one of
      // equal path, which leaves the last.
      by_path[entries[i].path()] = static_cast<uint32_t>(i);
    }
    // Set last, so that a call that runs out of memory halfway leaves linked false and the next
    // one builds everything again.
    linked = true;
  }
  bool shadowed(uint32_t i) {
    link();
    return later[i] != ypf::NO_ENTRY;
  }
  // The entry whose file extraction leaves for the path, or NO_ENTRY.
  uint32_t find(std::string_view path) {
    // Two steps are needed: by_path matches only a path of exactly these bytes, while later joins
    // entries that the library finds to give the same file. If the path leads to entry 3 and
    // later[3] is 7, the answer is 7.
    link();
    auto at = by_path.find(path);
    if (at == by_path.end()) return ypf::NO_ENTRY;
    uint32_t i = at->second;
    while (later[i] != ypf::NO_ENTRY) i = later[i];
    return i;
  }
};

// ypf.Entry: the archive object it came from (kept alive by it) and its place.
struct EntryObject {
  PyObject_HEAD PyObject* owner;
  Core* core;
  uint32_t index;
};

// Set once at import. The type lacks Py_TPFLAGS_BASETYPE, so Python cannot derive from it, and
// comparing type pointers is enough to recognise an Entry.
PyTypeObject* entry_type = nullptr;

PyObject* new_entry(PyObject* owner, Core* core, uint32_t index) {
  // PyObject_New leaves the three fields uninitialised, so all are set before the object can reach
  // anyone, entry_dealloc included. Returns a new reference, or null with MemoryError set.
  EntryObject* entry = PyObject_New(EntryObject, entry_type);
  if (entry == nullptr) return nullptr;
  // The reference to the archive object is what keeps core alive, since core itself is a plain
  // pointer. owner must therefore be the object that holds this very Core.
  Py_INCREF(owner);
  entry->owner = owner;
  entry->core = core;
  entry->index = index;
  return reinterpret_cast<PyObject*>(entry);
}

// The type is read first because self is gone after PyObject_Free. An instance of a heap type
// holds a reference to its type, which is given back last; dropping the owner may destroy the
// archive, so core must not be used from here on.
void entry_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_DECREF(reinterpret_cast<EntryObject*>(self)->owner);
  PyObject_Free(self);
  Py_DECREF(type);
}

// Needs no lock and no check for a closed archive: close() drops the file but leaves the entries,
// and the table does not change after open_core, so an index that was valid when the Entry was
// made remains so.
const ypf::PlannedEntry& planned_of(PyObject* self) {
  const EntryObject* e = reinterpret_cast<const EntryObject*>(self);
  return e->core->entries[e->index];
}

PyObject* entry_index(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(reinterpret_cast<EntryObject*>(self)->index);
}
PyObject* entry_name(PyObject* self, void*) {
  const std::string_view path = planned_of(self).path();
  // The same decoding as decoded(), but a failure is returned as null with the error set. These
  // getters are called from C code, through which no C++ exception may pass.
  return PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "surrogateescape");
}
PyObject* entry_raw_name(PyObject* self, void*) {
  const ypf::PlannedEntry& p = planned_of(self);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p.name), p.name_length);
}
PyObject* entry_size(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(planned_of(self).unpacked_size());
}
PyObject* entry_stored_size(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(planned_of(self).stored_size());
}
PyObject* entry_compressed(PyObject* self, void*) {
  return PyBool_FromLong(ypf::is_compressed(planned_of(self).entry()));
}
PyObject* entry_offset(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(planned_of(self).data_offset());
}
PyObject* entry_converted(PyObject* self, void*) {
  return PyBool_FromLong(planned_of(self).converted());
}
PyObject* entry_shadowed(PyObject* self, void*) {
  EntryObject* e = reinterpret_cast<EntryObject*>(self);
  try {
    // The first use on an archive builds the links for the whole table, which can run out of
    // memory; the catch turns that into MemoryError before it reaches the interpreter's C frames.
    return PyBool_FromLong(e->core->shadowed(e->index));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* entry_repr(PyObject* self) {
  PyObject* name = entry_name(self, nullptr);
  if (name == nullptr) return nullptr;
  const ypf::PlannedEntry& p = planned_of(self);
  PyObject* text =
      PyUnicode_FromFormat("<ypf.Entry %u %R size=%u%s>", p.index, name, p.unpacked_size(),
                           ypf::is_compressed(p.entry()) ? " snappy" : "");
  Py_DECREF(name);
  return text;
}

PyObject* entry_richcompare(PyObject* a, PyObject* b, int op) {
  // For an ordering or a foreign type, NotImplemented lets Python try the other operand: entry <
  // entry then ends in TypeError, and entry == 5 in False.
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(b) != entry_type) Py_RETURN_NOTIMPLEMENTED;
  const EntryObject* x = reinterpret_cast<const EntryObject*>(a);
  const EntryObject* y = reinterpret_cast<const EntryObject*>(b);
  // Each lookup or iteration makes a fresh object, so equality goes by archive and place, not by
  // object identity. The same file opened twice gives two Cores and hence unequal entries.
  const bool same = x->core == y->core && x->index == y->index;
  return PyBool_FromLong(op == Py_EQ ? same : !same);
}

Py_hash_t entry_hash(PyObject* self) {
  const EntryObject* e = reinterpret_cast<const EntryObject*>(self);
  // Uses exactly the two values that entry_richcompare compares, so equal entries hash alike. The
  // shift drops low address bits that alignment leaves the same for every Core.
  const Py_hash_t h = static_cast<Py_hash_t>(reinterpret_cast<uintptr_t>(e->core) >> 4) * 1000003 +
                      static_cast<Py_hash_t>(e->index);
  // A hash of -1 is how tp_hash reports an exception, so that value is moved to -2.
  return h == -1 ? -2 : h;
}

PyGetSetDef entry_fields[] = {
    {"index", entry_index, nullptr, "The entry's place in the table, counted from 0.", nullptr},
    {"name", entry_name, nullptr,
     "The path ypf extract writes the entry's file under, '/'-separated; bytes that are no "
     "UTF-8 (a name stored in another charset, or raw names) as os.fsdecode gives them.",
     nullptr},
    {"raw_name", entry_raw_name, nullptr, "The name's bytes as stored (decoded from the table).",
     nullptr},
    {"size", entry_size, nullptr, "The file's size in bytes.", nullptr},
    {"stored_size", entry_stored_size, nullptr, "The bytes the entry takes in the archive.",
     nullptr},
    {"compressed", entry_compressed, nullptr,
     "True when the entry is stored as a snappy stream (its sizes differ).", nullptr},
    {"offset", entry_offset, nullptr, "Where the entry's stored bytes begin in the archive.",
     nullptr},
    {"converted", entry_converted, nullptr,
     "False when the name is not valid in the archive's encoding and name keeps its stored "
     "bytes; True with raw names.",
     nullptr},
    {"shadowed", entry_shadowed, nullptr,
     "True when a later entry gives the same file, which extraction then leaves in its place.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot entry_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(entry_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(entry_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(entry_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(entry_hash)},
    {Py_tp_getset, entry_fields},
    {Py_tp_doc, const_cast<char*>(
                    "One entry of an archive's table, as iteration, Archive.entries and "
                    "Archive.getinfo give it; read its bytes with Archive.read or Archive.open.")},
    {0, nullptr},
};

// The size given here is what PyObject_New allocates. The flags leave out the garbage collector,
// in keeping with the plain PyObject_New and PyObject_Free used for these objects.
PyType_Spec entry_spec = {"ypf.Entry", sizeof(EntryObject), 0, Py_TPFLAGS_DEFAULT, entry_slots};

// The iterator over an archive's entries in table order.
struct EntryIterator {
  PyObject_HEAD PyObject* owner;
  Core* core;
  uint32_t next;
};

// Kept for the __iter__ of the archive class and not exported as a module attribute.
PyTypeObject* iterator_type = nullptr;

// Follows the same order as entry_dealloc, for the same reasons.
void iterator_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_DECREF(reinterpret_cast<EntryIterator*>(self)->owner);
  PyObject_Free(self);
  Py_DECREF(type);
}

PyObject* iterator_next(PyObject* self) {
  EntryIterator* it = reinterpret_cast<EntryIterator*>(self);
  // Null without an exception set is how tp_iternext says that it is finished. next stays at the
  // end, so an exhausted iterator remains exhausted.
  if (it->next >= it->core->entries.size()) return nullptr;
  return new_entry(it->owner, it->core, it->next++);
}

// Python's iterator protocol wants __iter__ on the iterator too; it must hand out a new reference,
// which is why the count goes up.
PyObject* iterator_self(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {0, nullptr},
};

PyType_Spec iterator_spec = {"ypf._EntryIterator", sizeof(EntryIterator), 0, Py_TPFLAGS_DEFAULT,
                             iterator_slots};

// What the pybind11 class holds.
struct ArchiveBox {
  // Held by pointer so that its address stays the same for as long as the Python object lives,
  // which every EntryObject and EntryIterator depends on.
  std::unique_ptr<Core> core;
};

// The reference is good only while the Python object lives. A self that is no _Archive makes the
// cast throw.
Core& core_of(py::handle self) { return *self.cast<ArchiveBox&>().core; }

// The entry that a member argument names: an Entry of this archive, or a name
// (str or bytes) that getinfo finds.
uint32_t member_index(Core& core, py::handle member) {
  if (Py_TYPE(member.ptr()) == entry_type) {
    const EntryObject* e = reinterpret_cast<const EntryObject*>(member.ptr());
    // An index means something only in its own table; without this test an Entry of another
    // archive would quietly select whichever entry has the same number here.
    if (e->core != &core) throw py::value_error("the entry is another archive's");
    return e->index;
  }
  // Checked before path_bytes, which would also take an os.PathLike: a member is a name inside the
  // archive and not a path of the system.
  if (!PyUnicode_Check(member.ptr()) && !PyBytes_Check(member.ptr())) {
    throw py::type_error("a member is a ypf.Entry or a name (str or bytes)");
  }
  const std::string path = path_bytes(member);
  const uint32_t i = core.find(path);
  if (i == ypf::NO_ENTRY)
    throw py::key_error("There is no item named " + std::string(py::repr(member)) +
                        " in the archive");
  return i;
}

// Fills a fresh Core in three steps: the name converter, then the source of bytes, then the plan.
// If it throws, the Core is left half made and must be discarded, as the constructor below does.
void open_core(Core* core, py::handle file, const std::string& encoding, bool raw_names) {
  ypf::NameConverter names;
  core->style = raw_names ? ypf::NameStyle::RAW : ypf::NameStyle::UTF8;
  if (!raw_names) {
    // Opened before the file is looked at, so a wrong encoding is reported even when the file is
    // missing as well.
    if (!ypf::open_name_converter(encoding, &names)) {
      throw py::value_error("unknown encoding: " + encoding);
    }
    core->encoding = encoding;
  }
  // Exactly one of the two is used: a path leaves fd at -1 and lets the library open it, a file
  // object leaves path empty and gives a descriptor.
  int fd = -1;
  std::string path;
  const bool is_path = PyUnicode_Check(file.ptr()) || PyBytes_Check(file.ptr()) ||
                       PyObject_HasAttrString(file.ptr(), "__fspath__");
  if (is_path) {
    path = path_bytes(file);
    core->label = path;
  } else {
    if (!PyObject_HasAttrString(file.ptr(), "read") ||
        !PyObject_HasAttrString(file.ptr(), "seek")) {
      throw py::type_error("file is a path (str, bytes, os.PathLike) or a binary file object");
    }
    py::object name = py::getattr(file, "name", py::none());
    // The name attribute need not be text: a file that Python opened from a descriptor number has
    // that number as its name. Only a str is used as the label.
    core->label = py::isinstance<py::str>(name) ? path_bytes(name) : "file object";
    // A file of the system is read at offsets through a descriptor of its own;
    // anything else (io.BytesIO, a wrapper) is copied to an unnamed file first.
    try {
      // io.BytesIO has a fileno() that raises, and other objects have none; both end in the catch,
      // with fd still -1, and are copied below.
      const int own = file.attr("fileno")().cast<int>();
      uint64_t size = 0;
      // A duplicate is taken because own belongs to the Python object, which may close it at any
      // time. If the size cannot be had or the duplication fails, fd stays negative and the copy
      // is made instead.
      if (platform::file_size(own, &size)) fd = platform::duplicate_descriptor(own);
    } catch (const py::error_already_set&) {
      PyErr_Clear();
    }
    if (fd < 0) {
      const char* directory = std::getenv("TMPDIR");
      if (directory == nullptr || directory[0] == '\0') directory = "/tmp";
      // The handle closes the copy on each of the exceptions that can leave the loop; only
      // release() at the end passes the descriptor on.
      platform::FileHandle copy(platform::create_unnamed_file(directory));
      if (copy.fd < 0) raise_os_error(errno, directory);
      // The archive is taken from byte 0 wherever the caller's position stood, which agrees with
      // the route that reads at offsets.
      file.attr("seek")(0);
      py::object read = file.attr("read");
      for (;;) {
        // Reads pieces of 1 MiB (2 to the 20th bytes), so a large source is never held in memory
        // whole. The GIL stays held, since read() is a Python call.
        py::object piece = read(size_t{1} << 20);
        if (!PyBytes_Check(piece.ptr())) {
          throw py::type_error("the file object's read() gives no bytes: open it in binary mode");
        }
        const Py_ssize_t n = PyBytes_GET_SIZE(piece.ptr());
        // Empty bytes are Python's sign for the end of a file. A short piece is not, so the loop
        // goes on after one.
        if (n == 0) break;
        if (!platform::write_all(copy.fd, PyBytes_AS_STRING(piece.ptr()), static_cast<size_t>(n))) {
          raise_os_error(errno, directory);
        }
      }
      fd = copy.release();
    }
  }
  ypf::Failure failure;
  bool opened = false;
  {
    // A large table is planned on every core, as the commands plan it.
    py::gil_scoped_release release;
    // names and path are locals of this function that the call only borrows; the null pointer for
    // the converter goes with the RAW style.
    opened = ypf::open_and_plan(fd, path.c_str(), core->style, raw_names ? nullptr : &names,
                                &core->planned, &failure);
  }
  if (!opened) raise_failure(failure, core->label);
  // A table that cannot be walked to its end has no listing: every command stops.
  if (!core->planned.walked) raise_failure(core->problems.back(), core->label);
}

// Stops a call on an archive that close() has closed.
void check_open(const Core& core) {
  if (core.closed) throw py::value_error("I/O operation on a closed archive");
}

py::bytes read_entry(Core& core, uint32_t i) {
  check_open(core);
  const ypf::PlannedEntry& p = core.entries[i];
  // A null source gives an uninitialised bytes object of the right size, and the library unpacks
  // straight into it, which saves a second copy. Writing to it without the GIL is possible because
  // no other code has a reference to it before the return.
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, p.unpacked_size());
  if (bytes == nullptr) throw py::error_already_set();
  py::bytes result = py::reinterpret_steal<py::bytes>(bytes);
  ypf::Failure failure;
  bool ok = false;
  bool closed = false;
  {
    py::gil_scoped_release release;
    // Taken after the GIL is released and, as locals are destroyed in reverse, let go before the
    // GIL is taken back. No thread thus waits for the GIL while holding io, which could otherwise
    // lock up against a thread doing the opposite.
    std::shared_lock<std::shared_mutex> lock(core.io);
    // close() may have run between check_open and the lock, so the flag is read again now that it
    // cannot change.
    closed = core.closed;
    if (!closed) {
      ok = ypf::read_entry_into(core.planned, p,
                                reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes)), &failure);
    }
  }
  // Comes before the test of ok: if the archive was closed meanwhile, nothing was read and failure
  // says nothing, so the closed error has to win.
  check_open(core);
  if (!ok) raise_failure(failure, core.label);
  return result;
}

py::bytes read_range(Core& core, uint32_t i, uint64_t from, uint64_t n) {
  check_open(core);
  const ypf::PlannedEntry& p = core.entries[i];
  // Only for a raw entry is byte k of the file also byte k of the stored data; a compressed one
  // has to be unpacked as a whole by read_entry.
  if (ypf::is_compressed(p.entry())) throw py::value_error("the entry is compressed");
  const uint64_t size = p.unpacked_size();
  // from is limited first so that size - from cannot wrap below zero. With a size of 10, from 8
  // and n 5 give 2 bytes, while from 12 becomes 10 and gives empty bytes, like a read at the end
  // of a file.
  from = std::min(from, size);
  n = std::min(n, size - from);
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (bytes == nullptr) throw py::error_already_set();
  py::bytes result = py::reinterpret_steal<py::bytes>(bytes);
  ypf::Failure failure;
  bool ok = false;
  {
    py::gil_scoped_release release;
    std::shared_lock<std::shared_mutex> lock(core.io);
    if (!core.closed) {
      ok = ypf::read_raw_piece(core.planned, p, from,
                               reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes)), n, &failure);
    }
  }
  check_open(core);
  if (!ok) raise_failure(failure, core.label);
  return result;
}

// owner must be the Python object that holds core, since each new entry takes a reference to it.
py::list entry_list(py::handle owner, Core& core, const std::vector<uint32_t>& indexes) {
  py::list list(indexes.size());
  for (size_t k = 0; k < indexes.size(); ++k) {
    PyObject* e = new_entry(owner.ptr(), &core, indexes[k]);
    if (e == nullptr) throw py::error_already_set();
    // PyList_SET_ITEM takes over the reference, so there is no decref here. If a later new_entry
    // fails, the list frees the entries set so far and skips the slots still null.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), e);
  }
  return list;
}

// Extracts the entries of chosen (all when empty) below directory, as ypf extract
// does; returns the entries written and those whose files stood and were kept.
py::tuple extract_members(py::handle self, const std::string& directory, std::vector<bool> chosen,
                          unsigned jobs, bool skip_existing) {
  Core& core = core_of(self);
  check_open(core);
  int fd = -1;
  {
    std::shared_lock<std::shared_mutex> lock(core.io);
    // Extraction works on a descriptor of its own, so it does not hold io for its whole length and
    // a close() in the meantime neither waits for it nor takes the file away.
    fd = platform::duplicate_descriptor(core.archive.file.fd);
  }
  if (fd < 0) raise_os_error(errno, core.label);
  ypf::NameConverter names;
  // The converter that open_core used was local to it, so another is opened from the encoding kept
  // in the Core.
  if (core.style == ypf::NameStyle::UTF8 && !ypf::open_name_converter(core.encoding, &names)) {
    // Nothing owns the descriptor yet at this point, so this way out has to close it by hand.
    platform::close_file(fd);
    throw py::value_error("unknown encoding: " + core.encoding);
  }
  std::atomic<bool> stop{false};
  std::vector<uint32_t> written;
  std::vector<uint32_t> selected;
  ypf::ExtractOptions options;
  // The options hold pointers into label, directory, names and the locals captured below; all of
  // them outlive the run, because run_interruptible returns only after the work has ended.
  options.archive_path = core.label.c_str();
  options.archive_fd = fd;
  options.directory = directory.c_str();
  options.names = core.style;
  options.charset = &names;
  // Without a filter everything is extracted, so an empty vector stands for all entries. A caller
  // with an empty selection must not come this far.
  if (!chosen.empty()) {
    options.selected = [&](const ypf::PlannedEntry& p) {
      return p.index < chosen.size() && chosen[p.index];
    };
  }
  options.work.jobs = jobs;
  options.work.existing = skip_existing ? ypf::ExistingFile::SKIP : ypf::ExistingFile::REPLACE;
  // Runs on the working side without the GIL, so it notes only the index and leaves the Entry
  // objects for later. push_back has no lock here, so the calls must come one at a time.
  options.work.written = [&](const ypf::PlannedEntry& p) { written.push_back(p.index); };
  options.work.stop = &stop;
  ypf::Failure failure;
  bool complete = false;
  run_interruptible([&] { complete = ypf::extract_planned(options, &failure); }, &stop);
  if (!complete) raise_failure(failure, core.label, directory);
  // The selected entries that were not written stood already, and were kept.
  std::vector<uint32_t> skipped;
  if (skip_existing) {
    size_t w = 0;
    // A merge of two ascending lists: with entries 0 to 4 all selected and written holding 0, 2
    // and 4, skipped becomes 1 and 3. It depends on written being in table order; an index out of
    // order would stop w from advancing.
    for (uint32_t i = 0; i < core.entries.size(); ++i) {
      if (!chosen.empty() && !chosen[i]) continue;
      if (w < written.size() && written[w] == i) {
        ++w;
      } else {
        skipped.push_back(i);
      }
    }
  }
  return py::make_tuple(entry_list(self, core, written), entry_list(self, core, skipped));
}

// Damage found in entries is returned as data, one (index, kind, line) tuple each, so one bad
// entry does not hide the others. Only a failure that stops the test itself raises.
py::list test_archive(Core& core, unsigned jobs) {
  check_open(core);
  std::vector<ypf::Failure> problems;
  ypf::Failure failure;
  bool ok = false;
  {
    py::gil_scoped_release release;
    std::shared_lock<std::shared_mutex> lock(core.io);
    // The problems already found while planning go in beside the entries, so the call has both at
    // hand when it fills the list.
    ok = ypf::test_entries(core.archive, core.entries, core.problems, jobs, nullptr, &problems,
                           &failure);
  }
  if (!ok) raise_failure(failure, core.label);
  py::list list;
  for (const ypf::Failure& f : problems) {
    list.append(
        py::make_tuple(f.index, kind_name(f.kind),
                       without_newline(ypf::describe_problem(f, core.label.c_str(), shown_name))));
  }
  return list;
}

// One side's file in a difference: the archive's Entry, or the directory's
// file's size; None where the side has none.
py::object side_file(py::handle owner, Core* core, const ypf::ListedFile* listed) {
  if (listed == nullptr) return py::none();
  // A null core is how diff_with marks the side that is a directory; its files have no Entry, so
  // the size is given.
  if (core == nullptr) return py::int_(listed->file.size);
  PyObject* e = new_entry(owner.ptr(), core, listed->file.entry);
  if (e == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(e);
}

// The diff of this archive, side a, against other, side b: another archive, or
// a directory's path, as ypf diff -v --json gives it: (change, name, a, b) for
// each path that differs, in path order. The first file that cannot be read
// raises, as the command's first line of trouble.
py::list diff_with(py::handle self, py::handle other) {
  Core& core = core_of(self);
  check_open(core);
  Core* other_core = nullptr;
  std::string root_path;
  platform::FileHandle root;
  // The type decides the meaning: an _Archive is compared as an archive, and anything else must
  // convert to a path. A str that names an archive file is therefore opened as a directory and
  // raises OSError.
  if (py::isinstance<ArchiveBox>(other)) {
    other_core = &core_of(other);
    check_open(*other_core);
  } else {
    root_path = path_bytes(other);
    root.reset(platform::open_directory(root_path.c_str()));
    if (root.fd < 0) raise_os_error(errno, root_path);
  }
  const unsigned jobs = ypf::resolve_jobs(0);
  // Declared outside the block because the rows refer to the listed files by pointer, and those
  // are read again below when the Python objects are made.
  ypf::DiffSide a;
  ypf::DiffSide b_archive;
  ypf::DirectorySide b_tree;
  std::vector<ypf::PackProblem> warnings;
  std::vector<ypf::DiffRow> rows;
  ypf::Failure failure;
  ypf::PackProblem tree_failure;
  bool a_listed = false;
  bool b_listed = false;
  bool closed = false;
  {
    py::gil_scoped_release release;
    // Both archives stay open while they are compared; of one archive given twice
    // its locks are taken once.
    Core* first = &core;
    // Locking one shared_mutex twice from the same thread is undefined, so an archive compared
    // with itself counts as one.
    Core* second = other_core == &core ? nullptr : other_core;
    // Locks are taken in address order, so a.diff(b) and b.diff(a) on two threads start with the
    // same archive. Shared locks do not exclude each other, but a close() waiting on one of them
    // may hold back new readers, and opposite orders could then wait in a circle.
    if (second != nullptr && second < first) std::swap(first, second);
    std::shared_lock<std::shared_mutex> first_open(first->io);
    std::shared_lock<std::shared_mutex> second_open;
    if (second != nullptr) second_open = std::shared_lock<std::shared_mutex>(second->io);
    closed = core.closed || (other_core != nullptr && other_core->closed);
    if (!closed) {
      {
        // The team lock is taken after io and held for one listing only. The two archives' team
        // locks are never held together, so they need no order, and an archive compared with
        // itself takes its one lock twice in turn.
        std::lock_guard<std::mutex> team(core.team);
        a_listed = ypf::list_archive_side(&core.planned, &a, &failure);
      }
      if (a_listed && other_core != nullptr) {
        std::lock_guard<std::mutex> team(other_core->team);
        b_listed = ypf::list_archive_side(&other_core->planned, &b_archive, &failure);
      } else if (a_listed) {
        b_listed = ypf::list_directory_side(root.fd, jobs, &b_tree, &warnings, &tree_failure);
      }
      // b_listed can be true only after a_listed, so both sides are complete here. The io locks
      // are still held, since comparing may have to read file contents.
      if (b_listed)
        ypf::diff_sides(a, other_core != nullptr ? b_archive : b_tree.side, jobs, &rows);
    }
  }
  if (closed) throw py::value_error("I/O operation on a closed archive");
  // The sides are judged in the order they were listed: if a failed, b was never tried and its
  // failure would be empty.
  if (!a_listed) raise_failure(failure, core.label);
  if (!b_listed) {
    if (other_core != nullptr) raise_failure(failure, other_core->label);
    raise_os_error(tree_failure.error, joined(root_path, tree_failure.path));
  }
  for (const ypf::PackProblem& warning : warnings) {
    const std::string line =
        joined(root_path, warning.path) + ": " + ypf::describe_not_compared(warning);
    // Returns non-zero when the script's filters turn warnings into errors; the exception is then
    // already set and only needs to be passed on.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, line.c_str(), 1) != 0) throw py::error_already_set();
  }
  py::list list;
  for (const ypf::DiffRow& row : rows) {
    if (row.change == ypf::DiffChange::TROUBLE) {
      // An archive describes its trouble in a Failure and a directory in an errno, so the side and
      // its type choose which field of the row is read.
      if (!row.trouble_in_b) raise_failure(row.failure, core.label);
      if (other_core != nullptr) raise_failure(row.failure, other_core->label);
      raise_os_error(row.error, joined(root_path, row.b->path));
    }
    // A path found on one side only has a null pointer for the other; whichever exists supplies
    // the name, with a preferred.
    const std::string& path = (row.a != nullptr ? row.a : row.b)->path;
    list.append(py::make_tuple(ypf::diff_change_name(row.change), decoded(path),
                               side_file(self, &core, row.a), side_file(other, other_core, row.b)));
  }
  return list;
}

[[noreturn]] void raise_pack_problem(const ypf::PackProblem& problem) {
  const std::string line = without_newline(ypf::describe_pack_problem(problem));
  switch (problem.kind) {
    case ypf::PackProblemKind::READ_TREE:
    case ypf::PackProblemKind::READ_FILE:
    case ypf::PackProblemKind::READ_TEMPLATE:
    case ypf::PackProblemKind::WRITE_OUTPUT:
      // A problem of these kinds without an errno has no OSError to become, so it breaks out and
      // is raised as ypf.Error at the end.
      if (problem.error != 0) raise_os_error(problem.error, problem.path);
      break;
    case ypf::PackProblemKind::UNKNOWN_CHARSET:
      // LookupError is what Python's own codecs raise for an unknown encoding, so scripts can
      // treat both alike.
      raise_with(PyExc_LookupError, line);
    case ypf::PackProblemKind::DAMAGED_TEMPLATE:
      raise_with(bad_archive_class, line);
    default:
      break;
  }
  raise_with(error_class, line);
}

// A rewrite in place, as ypf update and ypf delete make it: the archive is its
// own template, every entry the tree does not give is kept, and the entries
// whose paths are among removed (as extract writes them) are left out.
struct Rewrite {
  // Switches create_archive to rewriting; removed is read only when this is true. Its paths are
  // compared byte for byte with each entry's path.
  bool in_place = false;
  std::vector<std::string> removed;
};

py::tuple create_archive(const std::string& output, const std::vector<std::string>& paths,
                         const std::string& root, const std::string& like,
                         const std::string& compress, py::object encoding,
                         const std::string& separator, unsigned jobs,
                         const Rewrite& rewrite = Rewrite()) {
  ypf::PackOptions options;
  options.output = output;
  options.paths = paths;
  options.directory = root;
  options.like = like;
  // All arguments are checked before any work starts, so a ValueError from here means that the
  // output has not been touched.
  if (compress == "auto") {
    options.compress = ypf::CompressMode::AUTO;
  } else if (compress == "never") {
    options.compress = ypf::CompressMode::NEVER;
  } else if (compress == "like") {
    // LIKE takes its decisions from a template. A rewrite gives no like argument but has one all
    // the same, as the archive is its own template.
    if (like.empty() && !rewrite.in_place) {
      throw py::value_error("compress='like' needs like=ARCHIVE");
    }
    options.compress = ypf::CompressMode::LIKE;
  } else {
    throw py::value_error("compress is 'auto', 'never' or 'like'");
  }
  // None is the Python side's way to ask for raw names, the same value the encoding property gives
  // for an archive opened with them.
  if (encoding.is_none()) {
    options.raw_names = true;
  } else {
    options.encoding = encoding.cast<std::string>();
  }
  // An empty separator sets nothing and keeps the default of PackOptions, which is what _rewrite
  // relies on.
  if (separator == "\\" || separator == "/") {
    options.separator = separator[0];
  } else if (!separator.empty()) {
    throw py::value_error("separator is '\\\\' or '/'");
  }
  options.jobs = jobs;
  if (rewrite.in_place) {
    options.like = output;
    options.keep_unmatched = true;
    const std::unordered_set<std::string> removed(rewrite.removed.begin(), rewrite.removed.end());
    if (!removed.empty()) {
      // The set is captured by value because the function is called later, when the local one
      // above is out of scope.
      options.remove = [removed](const ypf::PlannedEntry& entry) {
        return removed.count(std::string(entry.path())) != 0;
      };
    }
  }
  std::atomic<bool> stop{false};
  options.stop = &stop;
  ypf::PackResult result;
  bool complete = false;
  run_interruptible([&] { complete = ypf::create_archive(options, &result); }, &stop);
  // front() needs a failed run to have left at least one error. An interrupt does not come here,
  // as run_interruptible has thrown by then.
  if (!complete) raise_pack_problem(result.errors.front());
  py::list warnings;
  for (const ypf::PackProblem& w : result.warnings) {
    warnings.append(without_newline(ypf::describe_pack_problem(w)));
  }
  return py::make_tuple(result.files, warnings);
}

PyObject* make_type(PyType_Spec* spec) {
  PyObject* type = PyType_FromSpec(spec);
  if (type == nullptr) throw py::error_already_set();
  return type;
}

}  // namespace

PYBIND11_MODULE(_ypf, m) {
  m.doc() = "The library under the package ypf; see help(ypf).";
  m.attr("__version__") = YPF_VERSION;

  // Made first because the other two name it as their base, so "except ypf.Error" in a script
  // catches all three.
  error_class = PyErr_NewExceptionWithDoc(
      "ypf.Error", "The base of the errors of ypf's own: an archive, a name or a limit.", nullptr,
      nullptr);
  bad_archive_class = PyErr_NewExceptionWithDoc(
      "ypf.BadArchive",
      "A damaged archive or entry: a header or table cut short, a stream that is no snappy "
      "stream, data past the end. The message is the line ypf prints.",
      error_class, nullptr);
  unsafe_name_class = PyErr_NewExceptionWithDoc(
      "ypf.UnsafeName",
      "A name that extraction refuses: one that would leave the output directory, or that "
      "cannot be written as it stands. Nothing has been written.",
      error_class, nullptr);
  if (error_class == nullptr || bad_archive_class == nullptr || unsafe_name_class == nullptr) {
    throw py::error_already_set();
  }
  // Setting the attribute takes a further reference, so a script that deletes ypf.Error does not
  // free the class that the C++ pointer still uses.
  m.attr("Error") = py::handle(error_class);
  m.attr("BadArchive") = py::handle(bad_archive_class);
  m.attr("UnsafeName") = py::handle(unsafe_name_class);

  // Both types have to exist before the first archive does, since its methods create instances of
  // them without checking.
  entry_type = reinterpret_cast<PyTypeObject*>(make_type(&entry_spec));
  iterator_type = reinterpret_cast<PyTypeObject*>(make_type(&iterator_spec));
  m.attr("Entry") = py::handle(reinterpret_cast<PyObject*>(entry_type));

  // dynamic_attr gives instances a __dict__, so Python code can keep attributes of its own on an
  // archive.
  py::class_<ArchiveBox>(m, "_Archive", py::dynamic_attr())
      .def(py::init([](py::handle file, const std::string& encoding, bool raw_names) {
             auto box = std::make_unique<ArchiveBox>();
             box->core = std::make_unique<Core>();
             // If this throws, box goes out of scope and takes the half-made Core with it, and the
             // script never sees an object.
             open_core(box->core.get(), file, encoding, raw_names);
             return box;
           }),
           py::arg("file"), py::kw_only(), py::arg("encoding") = "cp932",
           py::arg("raw_names") = false)
      .def(
          "close",
          [](ArchiveBox& box) {
            Core& core = *box.core;
            // The GIL goes first because the exclusive lock waits for running reads, tests and
            // diffs to finish, and those need the GIL to return to Python.
            py::gil_scoped_release release;
            std::unique_lock<std::shared_mutex> lock(core.io);
            // Only the file is dropped. The table and the plan stay in memory, which is why
            // existing Entry objects keep working.
            core.archive.file.reset();
            core.closed = true;
          },
          "Closes the archive's file. The entries' names and sizes stay readable; their bytes "
          "do not.")
      .def_property_readonly(
          "closed", [](ArchiveBox& box) { return box.core->closed; },
          "True once close() has been called.")
      .def_property_readonly(
          "filename", [](ArchiveBox& box) { return decoded(box.core->label); },
          "The archive's path as given, or the file object's name.")
      .def_property_readonly(
          "encoding",
          [](ArchiveBox& box) -> py::object {
            if (box.core->style == ypf::NameStyle::RAW) return py::none();
            return py::str(box.core->encoding);
          },
          "The charset the names are converted from; None with raw names.")
      .def("__len__", [](ArchiveBox& box) { return box.core->entries.size(); })
      .def(
          "__iter__",
          [](py::handle self) {
            Core& core = core_of(self);
            EntryIterator* it = PyObject_New(EntryIterator, iterator_type);
            if (it == nullptr) throw py::error_already_set();
            // Keeps the archive alive while the loop runs, even if the script holds no other
            // reference to it. The fields are filled before the object is handed over, since
            // iterator_dealloc releases owner whatever happens.
            Py_INCREF(self.ptr());
            it->owner = self.ptr();
            it->core = &core;
            it->next = 0;
            return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(it));
          },
          "The entries in table order, as ypf.Entry objects.")
      .def_property_readonly(
          "entries",
          [](py::handle self) {
            Core& core = core_of(self);
            std::vector<uint32_t> all(core.entries.size());
            for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
            return entry_list(self, core, all);
          },
          "Every entry in table order, as a list of ypf.Entry.")
      .def(
          "infolist", [](py::handle self) { return self.attr("entries"); },
          "The same as entries, as zipfile names it.")
      .def(
          "namelist",
          [](py::handle self) {
            Core& core = core_of(self);
            py::list names(core.entries.size());
            for (size_t i = 0; i < core.entries.size(); ++i) {
              py::str name = decoded(core.entries[i].path());
              // The list takes over the reference that release() gives up; without the release the
              // str would be freed twice.
              PyList_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i), name.release().ptr());
            }
            return names;
          },
          "Every entry's name in table order; a name given twice is listed twice.")
      .def(
          "getinfo",
          [](py::handle self, py::handle name) {
            Core& core = core_of(self);
            // Goes through member_index, so an Entry of this archive is accepted too and comes
            // back as an equal object.
            const uint32_t i = member_index(core, name);
            return py::reinterpret_steal<py::object>(new_entry(self.ptr(), &core, i));
          },
          py::arg("name"),
          "The entry whose file extraction writes for the name (of entries that give one "
          "file, the last). KeyError when none has it.")
      .def("__contains__",
           [](py::handle self, py::handle name) {
             Core& core = core_of(self);
             // A membership test answers False for a value of another type, such as a number,
             // where member_index would raise TypeError.
             if (!PyUnicode_Check(name.ptr()) && !PyBytes_Check(name.ptr())) return false;
             return core.find(path_bytes(name)) != ypf::NO_ENTRY;
           })
      .def(
          "read",
          [](py::handle self, py::handle member) {
            Core& core = core_of(self);
            return read_entry(core, member_index(core, member));
          },
          py::arg("member"),
          "The entry's bytes (an Entry, or a name as getinfo takes it), unpacked and checked. "
          "A damaged stream raises BadArchive naming the entry.")
      .def(
          "_read_range",
          [](py::handle self, py::handle member, uint64_t from, uint64_t n) {
            Core& core = core_of(self);
            return read_range(core, member_index(core, member), from, n);
          },
          "Up to n bytes of a raw entry from its byte `from` on, for the entry streams.")
      .def("_extract",
           [](py::handle self, py::handle path, py::handle members, py::object jobs,
              bool skip_existing) {
             Core& core = core_of(self);
             std::vector<bool> chosen;
             if (!members.is_none()) {
               // One flag for each entry, so a member given twice is extracted once. A name marks
               // the last entry that gives the file, while an Entry marks its own row even when a
               // later one shadows it.
               chosen.assign(core.entries.size(), false);
               for (py::handle member : members) chosen[member_index(core, member)] = true;
               // No member at all selects nothing, not everything.
               bool any = false;
               for (bool c : chosen) any = any || c;
               // Returns before extract_members, which would read a vector without a set flag as a
               // selection to run and an empty one as the whole archive.
               if (!any) return py::make_tuple(py::list(), py::list());
             }
             return extract_members(self, path_bytes(path), std::move(chosen), jobs_argument(jobs),
                                    skip_existing);
           })
      .def("_test",
           [](py::handle self, py::object jobs) {
             return test_archive(core_of(self), jobs_argument(jobs));
           })
      .def("_diff", &diff_with);

  m.def("_create", [](py::handle output, std::vector<py::object> paths, py::handle root,
                      py::handle like, const std::string& compress, py::object encoding,
                      const std::string& separator, py::object jobs) {
    std::vector<std::string> path_list;
    // Paths are converted here, with the GIL held, because the packing thread cannot call back
    // into Python for them.
    for (const py::object& p : paths) path_list.push_back(path_bytes(p));
    // An absent like becomes an empty string, which create_archive takes as no template.
    return create_archive(path_bytes(output), path_list, path_bytes(root),
                          like.is_none() ? std::string() : path_bytes(like), compress, encoding,
                          separator, jobs_argument(jobs));
  });
  m.def("_rewrite", [](py::handle archive, std::vector<py::object> paths, py::handle root,
                       std::vector<std::string> removed, const std::string& compress,
                       py::object encoding, py::object jobs) {
    std::vector<std::string> path_list;
    for (const py::object& p : paths) path_list.push_back(path_bytes(p));
    Rewrite rewrite;
    rewrite.in_place = true;
    rewrite.removed = std::move(removed);
    // The archive is passed as the output; like stays empty because create_archive replaces it
    // with the output for a rewrite.
    return create_archive(path_bytes(archive), path_list, path_bytes(root), std::string(), compress,
                          encoding, "", jobs_argument(jobs), rewrite);
  });
}
