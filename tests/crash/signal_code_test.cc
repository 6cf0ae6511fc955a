// How a fatal signal is named: the exception code for each signal and si_code, the
// rule that tells a stack overflow from another bad access, and the decoder that
// finds privileged instructions behind a general-protection fault.
#include "crash/signal_code.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <vector>

namespace {

using crash::SignalFacts;
using crash::StackBounds;

// One row of the signal table. The lookup is given facts alone; what is only the text printed when
// the row fails.
struct CodeCase {
  const char* what;
  SignalFacts facts;
  uint32_t code;
};

// Builds the input of one row. Both flags default to false, so a row that names neither is judged
// by signal and si_code alone, and a row that sets one shows what the flag changes: SIGSEGV with
// SI_KERNEL gives 0xC0000005, and the same pair with privileged_opcode gives 0xC0000096.
SignalFacts facts(int signal_number, int signal_code, bool stack_overflow = false,
                  bool privileged_opcode = false) {
  SignalFacts f;
  f.signal_number = signal_number;
  f.signal_code = signal_code;
  f.stack_overflow = stack_overflow;
  f.privileged_opcode = privileged_opcode;
  return f;
}

// Grouped by signal. The stack_overflow flag wins over SEGV_MAPERR and SEGV_ACCERR alike. SI_USER
// says nothing about the kind of fault, so those rows fix a fallback for each signal, such as
// 0x80000003 for SIGTRAP. The last row fixes 0 as the answer for a signal outside the mapping.
const CodeCase CODES[] = {
    {"unmapped address", facts(SIGSEGV, SEGV_MAPERR), 0xC0000005},
    {"write to read-only memory", facts(SIGSEGV, SEGV_ACCERR), 0xC0000005},
    {"protection key", facts(SIGSEGV, SEGV_PKUERR), 0xC0000005},
    {"general-protection fault", facts(SIGSEGV, SI_KERNEL), 0xC0000005},
    {"sent SIGSEGV", facts(SIGSEGV, SI_USER), 0xC0000005},
    {"stack overflow", facts(SIGSEGV, SEGV_MAPERR, true), 0xC00000FD},
    {"stack overflow into a protected guard page", facts(SIGSEGV, SEGV_ACCERR, true), 0xC00000FD},
    {"privileged instruction", facts(SIGSEGV, SI_KERNEL, false, true), 0xC0000096},
    {"bounds check", facts(SIGSEGV, SEGV_BNDERR), 0xC000008C},

    {"misaligned access", facts(SIGBUS, BUS_ADRALN), 0x80000002},
    {"mapped file cut short", facts(SIGBUS, BUS_ADRERR), 0xC0000006},
    {"object error", facts(SIGBUS, BUS_OBJERR), 0xC0000006},
    {"memory error", facts(SIGBUS, BUS_MCEERR_AR), 0xC0000006},
    {"sent SIGBUS", facts(SIGBUS, SI_USER), 0xC0000006},

    {"integer divide by zero", facts(SIGFPE, FPE_INTDIV), 0xC0000094},
    {"integer overflow", facts(SIGFPE, FPE_INTOVF), 0xC0000095},
    {"float divide by zero", facts(SIGFPE, FPE_FLTDIV), 0xC000008E},
    {"float overflow", facts(SIGFPE, FPE_FLTOVF), 0xC0000091},
    {"float underflow", facts(SIGFPE, FPE_FLTUND), 0xC0000093},
    {"float inexact", facts(SIGFPE, FPE_FLTRES), 0xC000008F},
    {"float invalid", facts(SIGFPE, FPE_FLTINV), 0xC0000090},
    {"subscript out of range", facts(SIGFPE, FPE_FLTSUB), 0xC000008C},
    {"undiagnosed float trap", facts(SIGFPE, FPE_FLTUNK), 0xC0000090},
    {"sent SIGFPE", facts(SIGFPE, SI_USER), 0xC0000090},

    {"illegal opcode", facts(SIGILL, ILL_ILLOPC), 0xC000001D},
    {"illegal operand (ud2)", facts(SIGILL, ILL_ILLOPN), 0xC000001D},
    {"illegal addressing mode", facts(SIGILL, ILL_ILLADR), 0xC000001D},
    {"coprocessor error", facts(SIGILL, ILL_COPROC), 0xC000001D},
    {"privileged opcode", facts(SIGILL, ILL_PRVOPC), 0xC0000096},
    {"privileged register", facts(SIGILL, ILL_PRVREG), 0xC0000096},
    {"sent SIGILL", facts(SIGILL, SI_USER), 0xC000001D},

    {"int3", facts(SIGTRAP, SI_KERNEL), 0x80000003},
    {"breakpoint", facts(SIGTRAP, TRAP_BRKPT), 0x80000003},
    {"trace flag", facts(SIGTRAP, TRAP_TRACE), 0x80000004},
    {"branch trace", facts(SIGTRAP, TRAP_BRANCH), 0x80000004},
    {"hardware breakpoint", facts(SIGTRAP, TRAP_HWBKPT), 0x80000004},
    {"sent SIGTRAP", facts(SIGTRAP, SI_USER), 0x80000003},

    {"a signal the reporter is not installed for", facts(SIGABRT, SI_USER), 0},
};

TEST(SignalCode, EachSignalAndKindOfFaultHasItsCode) {
  for (const CodeCase& c : CODES) {
    EXPECT_EQ(crash::exception_code_for_signal(c.facts), c.code) << c.what;
  }
}

// The faulting address and the stack pointer at that moment. The two can lie far apart when a
// large frame has been allocated but not yet touched.
struct OverflowCase {
  const char* what;
  uint64_t fault_address;
  uint64_t stack_pointer;
  bool overflow;
};

TEST(StackOverflow, AFaultAtTheKnownStacksLowEnd) {
  // An 8 MiB stack, as RLIMIT_STACK gives the main thread.
  const StackBounds stack = {0x7FFD00000000, 0x7FFD00800000};
  // Taken from the header, so the two edge rows follow the constant: a fault at low - span still
  // counts, and one a byte lower does not.
  const uint64_t span = crash::STACK_GUARD_SPAN;
  // In the large-frame row the fault is 65536 - 4096 = 61440 bytes above the stack pointer, so
  // nearness to the stack pointer would miss it and the stack's low bound has to decide. The null
  // and heap rows work the other way: the stack pointer is close to the limit, yet the answer is
  // false because the fault is nowhere near it.
  const OverflowCase cases[] = {
      {"a call just past the limit", stack.low - 8, stack.low, true},
      {"a large frame's store above its new stack pointer", stack.low - 4096, stack.low - 65536,
       true},
      {"the far end of the guard gap", stack.low - span, stack.low - span, true},
      {"below the guard gap", stack.low - span - 1, stack.low - 8, false},
      {"the limit's own page, when the kernel would not grow to it", stack.low + 100,
       stack.low + 64, true},
      {"a null pointer, with the stack nearly used up", 0, stack.low + 64, false},
      {"a wild pointer into the heap", 0x555555560000, stack.low + 4096, false},
      {"a wild pointer far below the stack", stack.low - 0x10000000, stack.high - 4096, false},
      {"above the stack's top", stack.high, stack.high - 4096, false},
  };
  for (const OverflowCase& c : cases) {
    EXPECT_EQ(crash::is_stack_overflow(c.fault_address, c.stack_pointer, stack), c.overflow)
        << c.what;
  }
}

TEST(StackOverflow, AFaultNextToTheStackPointerOfAnUnknownStack) {
  // Lies below main_stack.low, so neither set of bounds used here contains it and the distance
  // from the stack pointer has to settle each row.
  const uint64_t sp = 0x7F0012345000;
  const StackBounds unknown = {};
  // A thread stack elsewhere, with the main stack's bounds known but not this one's.
  const StackBounds main_stack = {0x7FFD00000000, 0x7FFD00800000};
  // The accepted window reaches at least 128 bytes below the stack pointer and 4000 above it, and
  // has ended by 4097 below and 4096 above. The last row is only 0x200 - 0x100 = 256 bytes away
  // and is still refused, so nearness is not enough for an address this close to zero.
  const OverflowCase cases[] = {
      {"a push or a call", sp - 8, sp, true},
      {"a leaf's red zone", sp - 128, sp, true},
      {"a probe at the stack pointer", sp, sp, true},
      {"a store into a frame just allocated", sp + 4000, sp, true},
      {"a page below", sp - 4097, sp, false},
      {"a page above", sp + 4096, sp, false},
      {"a null pointer", 0, sp, false},
      {"a small address next to a small stack pointer", 0x100, 0x200, false},
  };
  // Bounds that belong to another stack must give the same answers as no bounds at all.
  for (const StackBounds& bounds : {unknown, main_stack}) {
    for (const OverflowCase& c : cases) {
      EXPECT_EQ(crash::is_stack_overflow(c.fault_address, c.stack_pointer, bounds), c.overflow)
          << c.what << (bounds.high == 0 ? ", no bounds known" : ", on another thread");
    }
  }
}

struct OpcodeCase {
  const char* what;
  std::vector<uint8_t> bytes;
  bool privileged;
};

TEST(PrivilegedOpcode, TheInstructionsOnlyTheKernelMayRun) {
  // A non-canonical load and int 0x21 also end in a general-protection fault, so they must be told
  // apart by their bytes. rdtsc (0F 31) sits between wrmsr (0F 30) and rdmsr (0F 32), which rules
  // out a plain range test. An x86 instruction has at most 15 bytes: fourteen prefixes leave room
  // for F4, but 0F would need a sixteenth byte, so that row is false.
  const OpcodeCase cases[] = {
      {"hlt", {0xF4}, true},
      {"cli", {0xFA}, true},
      {"sti", {0xFB}, true},
      {"in al, 0x60", {0xE4, 0x60}, true},
      {"out dx, al", {0xEE}, true},
      {"rep outsb", {0xF3, 0x6E}, true},
      {"in ax, dx with an operand-size prefix", {0x66, 0xED}, true},
      {"mov rax, cr0", {0x0F, 0x20, 0xC0}, true},
      {"mov cr3, rax", {0x0F, 0x22, 0xD8}, true},
      {"mov rax, dr7", {0x0F, 0x21, 0xF8}, true},
      {"wrmsr", {0x0F, 0x30}, true},
      {"rdmsr", {0x0F, 0x32}, true},
      {"wbinvd", {0x0F, 0x09}, true},
      {"clts", {0x0F, 0x06}, true},
      {"mov r8, cr8 with a REX prefix", {0x44, 0x0F, 0x20, 0xC0}, true},
      {"a load from a non-canonical address", {0x48, 0x8B, 0x00}, false},
      {"int 0x21", {0xCD, 0x21}, false},
      {"ud2", {0x0F, 0x0B}, false},
      {"rdtsc", {0x0F, 0x31}, false},
      {"syscall", {0x0F, 0x05}, false},
      {"nop", {0x90}, false},
      {"ret", {0xC3}, false},
      {"fourteen prefixes and a one-byte privileged opcode",
       {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0xF4},
       true},
      {"fourteen prefixes and the first byte of a two-byte opcode",
       {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x0F},
       false},
  };
  for (const OpcodeCase& c : cases) {
    // Only a pointer is passed, with no length, so the decoder must stop by itself. Each vector
    // ends with the bytes its row lists, and a read beyond them would leave the buffer.
    EXPECT_EQ(crash::is_privileged_x86_opcode(c.bytes.data()), c.privileged) << c.what;
  }
}

}  // namespace
