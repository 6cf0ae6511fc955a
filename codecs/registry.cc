#include "codecs/registry.h"

namespace codecs {

namespace {

// Constant-initialised, so it is already null when the first start-up step of any
// translation unit runs. Never deleted: the registry lives until the process ends.
CodecRegistry* registry = nullptr;

CodecRegistry* registry_instance() {
  // The pointer is set only once the instance is fully built, so a failed
  // allocation leaves it null for the next attempt.
  if (registry == nullptr) registry = new CodecRegistry();
  return registry;
}

template <typename Routine>
void set_entry(std::map<std::string, Routine>* map, const std::string& name, Routine routine) {
  auto at = map->lower_bound(name);
  if (at != map->end() && at->first == name) {
    at->second = routine;
  } else {
    map->emplace_hint(at, name, routine);
  }
}

}  // namespace

bool register_reader(const std::string& name, ImageReadFn routine) {
  set_entry(&registry_instance()->readers, name, routine);
  return true;
}

bool register_writer(const std::string& name, ImageWriteFn routine) {
  set_entry(&registry_instance()->writers, name, routine);
  return true;
}

const CodecRegistry* codec_registry() { return registry; }

}  // namespace codecs
