// Symbolic names for exception codes, the text that the crash line ends with.
// A pure table lookup: it keeps no state, allocates nothing and hands out only
// texts of static lifetime. It refuses no code; unknown codes get a default text.
#ifndef TARNVOLE_CRASH_EXCEPTION_NAME_H_
#define TARNVOLE_CRASH_EXCEPTION_NAME_H_

#include <cstdint>

namespace crash {

// The code that a thrown C++ exception object carries ('msc' with 0xE0 in front),
// used here for any exception that nothing caught.
constexpr uint32_t CXX_EXCEPTION_CODE = 0xE06D7363;

// Returns the name of code, or "Unknown exception" for any code not in the table.
// Codes are compared whole: no bits are masked and no ranges are matched. Never
// returns null, and is safe to call from a signal handler.
const char* exception_name(uint32_t code);

}  // namespace crash

#endif  // TARNVOLE_CRASH_EXCEPTION_NAME_H_
