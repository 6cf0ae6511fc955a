// A child process that starts up as tarnvole does, with the program's own start-up
// steps, and then faults in the way its first argument names. Before faulting it
// prints "site <hex>\n" on stdout: the address of the routine that faults, which for
// the assembly routines is exactly the instruction that raises the fault.
//
//   crash_child <fault> <scratch path>
//
// The scratch path is where the at-exit handler writes its marker, and the file
// that the bus-error fault maps.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

// The faulting routines must stay whole and separate, so that the place printed for
// them is where the fault happens.
#if defined(__clang__)
#define FAULTING_ROUTINE __attribute__((noinline))
#else
#define FAULTING_ROUTINE __attribute__((noipa))
#endif

#if defined(__x86_64__)
// Each routine starts with the instruction that raises its fault, except where a
// label names the instruction after a set-up.
asm(R"(
    .text
    .p2align 4
    .globl crash_child_breakpoint
    .hidden crash_child_breakpoint
    .type crash_child_breakpoint, @function
crash_child_breakpoint:
    int3
    ret
    .size crash_child_breakpoint, .-crash_child_breakpoint

    .p2align 4
    .globl crash_child_illegal
    .hidden crash_child_illegal
    .type crash_child_illegal, @function
crash_child_illegal:
    ud2
    ret
    .size crash_child_illegal, .-crash_child_illegal

    .p2align 4
    .globl crash_child_privileged
    .hidden crash_child_privileged
    .type crash_child_privileged, @function
crash_child_privileged:
    hlt
    ret
    .size crash_child_privileged, .-crash_child_privileged

    .p2align 4
    .globl crash_child_load_byte
    .hidden crash_child_load_byte
    .type crash_child_load_byte, @function
crash_child_load_byte:
    movzbl (%rdi), %eax
    ret
    .size crash_child_load_byte, .-crash_child_load_byte

    # The trace flag takes effect after the instruction that follows the popfq, so
    # the trap comes with the next instruction, the site, still to run.
    .p2align 4
    .globl crash_child_single_step
    .hidden crash_child_single_step
    .globl crash_child_single_step_site
    .hidden crash_child_single_step_site
    .type crash_child_single_step, @function
crash_child_single_step:
    pushfq
    orq $0x100, (%rsp)
    popfq
    nop
crash_child_single_step_site:
    nop
    ret
    .size crash_child_single_step, .-crash_child_single_step

    # With the alignment-check flag set, a misaligned load in user mode faults.
    .p2align 4
    .globl crash_child_misaligned
    .hidden crash_child_misaligned
    .globl crash_child_misaligned_site
    .hidden crash_child_misaligned_site
    .type crash_child_misaligned, @function
crash_child_misaligned:
    pushfq
    orq $0x40000, (%rsp)
    popfq
crash_child_misaligned_site:
    movl 1(%rdi), %eax
    ret
    .size crash_child_misaligned, .-crash_child_misaligned
)");

extern "C" {
void crash_child_breakpoint();
void crash_child_illegal();
void crash_child_privileged();
uint8_t crash_child_load_byte(const volatile uint8_t* address);
void crash_child_single_step();
void crash_child_single_step_site();
uint32_t crash_child_misaligned(const void* aligned);
void crash_child_misaligned_site();
}
#endif

namespace {

// Read at run time, so that the compiler cannot see a null store or a zero divisor
// and put a trap instruction of its own in their place.
int* volatile null_pointer = nullptr;
volatile int one = 1;
volatile int zero = 0;
volatile bool keep_recursing = true;
volatile int sink = 0;

const char* scratch_path = "";

void print_site(const void* site) {
  std::printf("site %llx\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(site)));
  std::fflush(stdout);
}

template <typename Routine>
void print_site_of(Routine* routine) {
  print_site(reinterpret_cast<const void*>(routine));
}

FAULTING_ROUTINE void write_through_null() { *null_pointer = 1; }

FAULTING_ROUTINE void divide_by_zero() { sink = one / zero; }

// The add after the call keeps it from becoming a loop: every level needs its frame.
FAULTING_ROUTINE int recurse(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (!keep_recursing) return 0;
  return recurse(depth + 1) + frame[0];
}

[[noreturn]] FAULTING_ROUTINE void throw_uncaught() {
  throw std::runtime_error("nothing catches this");
}

// Kept, so that the allocation cannot be left out as unused.
void* volatile allocated = nullptr;

FAULTING_ROUTINE void allocate_too_much() {
  volatile size_t size = static_cast<size_t>(1) << 62;
  allocated = ::operator new(size);
}

void write_marker() {
  int fd = open(scratch_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  const ssize_t written = write(fd, "at-exit handler ran\n", 20);
  (void)written;
  close(fd);
}

#if defined(__x86_64__)
// A file mapped over two pages and then cut to nothing: the mapping stays, the
// memory behind it is gone.
const volatile uint8_t* map_vanished_file() {
  int fd = open(scratch_path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, 8192) != 0) return nullptr;
  void* mapping = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED || ftruncate(fd, 0) != 0) return nullptr;
  return static_cast<const volatile uint8_t*>(mapping);
}
#endif

int fault(const std::string& kind) {
  if (kind == "null-write") {
    print_site_of(write_through_null);
    write_through_null();
  } else if (kind == "divide-by-zero") {
    print_site_of(divide_by_zero);
    divide_by_zero();
  } else if (kind == "stack-overflow") {
    print_site_of(recurse);
    sink = recurse(0);
  } else if (kind == "uncaught-exception") {
    print_site_of(throw_uncaught);
    throw_uncaught();
  } else if (kind == "failed-allocation") {
    allocate_too_much();
  } else if (kind == "exit-normally") {
    std::atexit(write_marker);
    return 0;
  } else if (kind == "null-write-after-atexit") {
    std::atexit(write_marker);
    print_site_of(write_through_null);
    write_through_null();
#if defined(__x86_64__)
  } else if (kind == "breakpoint") {
    print_site_of(crash_child_breakpoint);
    crash_child_breakpoint();
  } else if (kind == "single-step") {
    print_site_of(crash_child_single_step_site);
    crash_child_single_step();
  } else if (kind == "illegal-instruction") {
    print_site_of(crash_child_illegal);
    crash_child_illegal();
  } else if (kind == "privileged-instruction") {
    print_site_of(crash_child_privileged);
    crash_child_privileged();
  } else if (kind == "misaligned") {
    alignas(8) static const uint8_t aligned[8] = {};
    print_site_of(crash_child_misaligned_site);
    sink = static_cast<int>(crash_child_misaligned(aligned));
  } else if (kind == "bus-error") {
    const volatile uint8_t* vanished = map_vanished_file();
    if (vanished == nullptr) return 3;
    print_site_of(crash_child_load_byte);
    sink = crash_child_load_byte(vanished);
#endif
  } else {
    std::fprintf(stderr, "crash_child: no fault called %s\n", kind.c_str());
    return 2;
  }
  // Reached only when the fault did not end the process.
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: crash_child <fault> <scratch path>\n");
    return 2;
  }
  scratch_path = argv[2];
  return fault(argv[1]);
}
