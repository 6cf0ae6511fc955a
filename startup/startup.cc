// The program's own start-up steps, run before main as the initialisers of
// namespace-scope booleans that nothing reads. They share this one file because
// the language orders initialisers only within a translation unit: here the
// order is the order of definition, whatever the toolchain or the link order.
//
//   1. open /dev/null on each of the descriptors 0, 1 and 2 that is closed;
//   2. ignore SIGXFSZ;
//   3. install the crash reporter, so that it is in force for every step after it;
//   4. register the bitmap reader under "bitmap" (this creates the codec registry);
//   5. register the bitmap writer under "bitmap".

#include "codecs/registry.h"
#include "crash/reporter.h"
#include "platform/file.h"

namespace {

// Step 1. Before anything opens a file, which would otherwise be given a closed
// standard descriptor and receive what is written to stdout or stderr.
bool standard_descriptors_open = platform::ensure_standard_descriptors();

// Step 2. A write past the file size limit then fails with its own message and
// status, like any other failed write.
bool file_size_signal_ignored = platform::ignore_file_size_signal();

// Step 3. Before the registrations, so that an exception in them is reported.
bool crash_reporter_installed = crash::install_crash_reporter();

// Steps 4 and 5. The "bitmap" strings are temporaries of the calls; the registry
// keeps its own copies.
bool bitmap_reader_registered = codecs::register_reader("bitmap", codecs::read_bitmap);
bool bitmap_writer_registered = codecs::register_writer("bitmap", codecs::write_bitmap);

}  // namespace
