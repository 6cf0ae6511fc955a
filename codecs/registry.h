// The process-wide registry of named image codecs: one ordered map of readers and
// one of writers, filled by start-up steps before main. It is created by the first
// registration and never destroyed; it owns copies of the names and holds the
// routines as plain pointers. It rejects no name, and offers no lookup or removal.
#ifndef TARNVOLE_CODECS_REGISTRY_H_
#define TARNVOLE_CODECS_REGISTRY_H_

#include <map>
#include <string>

#include "codecs/bitmap_reader.h"
#include "codecs/bitmap_writer.h"

namespace codecs {

// Names are ordered byte by byte as unsigned values, a prefix before the longer
// name, and compared case-sensitively.
struct CodecRegistry {
  std::map<std::string, ImageReadFn> readers;
  std::map<std::string, ImageWriteFn> writers;
};

// Makes readers[name] refer to routine, creating the registry first if none
// exists. A name already present keeps its place and gets the new routine. Always
// returns true; a failed allocation throws std::bad_alloc and leaves the registry
// as it was.
bool register_reader(const std::string& name, ImageReadFn routine);

// The same for writers.
bool register_writer(const std::string& name, ImageWriteFn routine);

// The registry, or null before the first registration. For tests: the program
// itself never looks at it.
const CodecRegistry* codec_registry();

}  // namespace codecs

#endif  // TARNVOLE_CODECS_REGISTRY_H_
