// A file's path as an archive stores it: each component converted from UTF-8 to
// the archive's charset (or kept as it is), joined by the chosen separator, and
// checked to read back, through extraction's own rules, as the same path.
#ifndef TARNVOLE_PACK_STORED_NAME_H_
#define TARNVOLE_PACK_STORED_NAME_H_

#include <string>

#include "extract/names.h"
#include "pack/problem.h"
#include "platform/charset.h"

namespace ypf {

// Owns one converter; used on one thread.
struct NameEncoder {
  platform::CharsetConverter converter;  // from UTF-8; not opened when raw
  bool raw = false;
  // The way back, as ypf extract --encoding reads the same charset; closed when
  // the system converts only one way.
  NameConverter back;
  char separator = '\\';
  std::string charset;  // as given, for the messages
  NameEncoder() = default;
  NameEncoder(const NameEncoder&) = delete;
  NameEncoder& operator=(const NameEncoder&) = delete;
};

// Readies the encoder for charset (ignored when raw). Returns false, with errno
// set, when the system cannot convert UTF-8 to that charset.
bool open_name_encoder(const std::string& charset, bool raw, char separator, NameEncoder* encoder);

// Stores path ('/'-separated, as on disk) in *stored. Returns false with *problem
// set when the name cannot be converted, is longer than a record holds, or would
// not read back as path (NAME_READS_BACK, *stored then holding the bytes that
// would be stored).
bool store_name(NameEncoder* encoder, const std::string& path, std::string* stored,
                PackProblem* problem);

// The key a stored name is matched by: the path extraction writes for it, in the
// stored bytes, without empty or "." components; empty when it would be refused.
std::string name_key(const std::string& stored);

}  // namespace ypf

#endif  // TARNVOLE_PACK_STORED_NAME_H_
