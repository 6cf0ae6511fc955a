// Prints the codec registry as main finds it, one line per entry. Built twice: as
// startup_probe, with the program's own start-up steps linked in, and as
// bare_registry_probe, with none, so that registrations start from nothing.
//
// While TARNVOLE_FAIL_REGISTRY_ALLOCATION is set, every allocation of exactly
// sizeof(CodecRegistry) bytes fails, which makes the registry's creation throw:
// before main in startup_probe, or when main asks for it here.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codecs/registry.h"

void* operator new(std::size_t size) {
  if (size == sizeof(codecs::CodecRegistry) &&
      std::getenv("TARNVOLE_FAIL_REGISTRY_ALLOCATION") != nullptr) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const char* routine_name(codecs::ImageReadFn routine) {
  return routine == codecs::read_bitmap ? "read_bitmap" : "another routine";
}

const char* routine_name(codecs::ImageWriteFn routine) {
  return routine == codecs::write_bitmap ? "write_bitmap" : "another routine";
}

void print_registry() {
  const codecs::CodecRegistry* registry = codecs::codec_registry();
  if (registry == nullptr) {
    std::printf("no registry\n");
    return;
  }
  for (const auto& entry : registry->readers) {
    std::printf("reader %s %s\n", entry.first.c_str(), routine_name(entry.second));
  }
  for (const auto& entry : registry->writers) {
    std::printf("writer %s %s\n", entry.first.c_str(), routine_name(entry.second));
  }
  std::printf("end\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("main\n");
  print_registry();
  const char* scenario = argc > 1 ? argv[1] : "";
  if (std::strcmp(scenario, "writer-first") == 0) {
    std::printf("register_writer: %d\n", codecs::register_writer("x", codecs::write_bitmap));
    const codecs::CodecRegistry* created = codecs::codec_registry();
    print_registry();
    std::printf("register_reader: %d\n", codecs::register_reader("y", codecs::read_bitmap));
    std::printf("%s\n", codecs::codec_registry() == created ? "same registry" : "new registry");
    print_registry();
  } else if (std::strcmp(scenario, "failed-creation") == 0) {
    setenv("TARNVOLE_FAIL_REGISTRY_ALLOCATION", "1", 1);
    try {
      codecs::register_reader("x", codecs::read_bitmap);
      std::printf("no exception\n");
    } catch (const std::bad_alloc&) {
      std::printf("bad_alloc\n");
    }
    unsetenv("TARNVOLE_FAIL_REGISTRY_ALLOCATION");
    print_registry();
    std::printf("register_reader: %d\n", codecs::register_reader("x", codecs::read_bitmap));
    print_registry();
  }
  return 0;
}
