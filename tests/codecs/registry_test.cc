// The codec registry: what start-up leaves in it, that the crash reporter is in
// force before the first registration, and how registration orders, replaces and
// copies names. Tests in this process share the registry that start-up made, so
// each one registers under names of its own.
#include "codecs/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace codecs_test {
namespace {

using codecs::codec_registry;
using codecs::read_bitmap;
using codecs::register_reader;
using codecs::register_writer;
using codecs::write_bitmap;

// Never called: the tests only compare its address, so its signature must match what
// register_reader takes, while its body can be a bare return.
int other_reader(const std::string&, uint8_t**, int32_t*, uint32_t*, uint32_t*, int32_t*, int32_t*,
                 uint32_t, int32_t*, uint8_t**) {
  return 0;
}

int other_writer(const std::string&, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t,
                 uint32_t, const uint8_t*, uint32_t) {
  return 0;
}

testing_support::RunResult run_probe(const std::string& program, const std::string& scenario,
                                     std::vector<std::string> environment = {}) {
  testing_support::RunOptions options;
  options.environment = std::move(environment);
  // The first string becomes argv[0], so the scenario arrives as argv[1]. An empty scenario
  // matches neither branch in the probe, which then prints the registry once and ends.
  return testing_support::run_program(program, {"probe", scenario}, options);
}

// Names in a map that start with prefix, in the map's order, without the prefix.
template <typename Map>
std::vector<std::string> names_under(const Map& map, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : map) {
    // A name shorter than the prefix compares unequal rather than throwing, because position 0 is
    // valid even in an empty string. A name equal to the prefix is kept and yields "": "order/ab"
    // gives "ab", "order/" gives "".
    if (entry.first.compare(0, prefix.size(), prefix) == 0) {
      names.push_back(entry.first.substr(prefix.size()));
    }
  }
  return names;
}

TEST(RegistryStartup, MainFindsExactlyTheTwoBitmapCodecs) {
  testing_support::RunResult probe = run_probe(TARNVOLE_STARTUP_PROBE, "");
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.err, "");
  // The whole output is compared, so an extra codec, a missing one or a different routine
  // ("another routine") fails here.
  EXPECT_EQ(probe.out,
            "main\n"
            "reader bitmap read_bitmap\n"
            "writer bitmap write_bitmap\n"
            "end\n");
}

// Looks only at the "bitmap" entries and not at the size of the maps, because other tests in this
// process add names of their own. The count checks are ASSERTs, since at() would throw on a
// missing name.
TEST(RegistryStartup, ThisTestBinaryRanTheSameStartUp) {
  const codecs::CodecRegistry* registry = codec_registry();
  ASSERT_NE(registry, nullptr);
  ASSERT_EQ(registry->readers.count("bitmap"), 1u);
  ASSERT_EQ(registry->writers.count("bitmap"), 1u);
  EXPECT_EQ(registry->readers.at("bitmap"), &read_bitmap);
  EXPECT_EQ(registry->writers.at("bitmap"), &write_bitmap);
}

// The registry's creation is made to fail during start-up. Only a reporter that is
// already installed turns that exception into its line and status 254 (-2); without
// one the run-time would abort. main never runs.
TEST(RegistryStartup, CrashReporterIsInstalledBeforeTheFirstRegistration) {
  testing_support::RunResult probe =
      run_probe(TARNVOLE_STARTUP_PROBE, "", {"TARNVOLE_FAIL_REGISTRY_ALLOCATION=1"});
  EXPECT_EQ(probe.signal, 0);
  EXPECT_EQ(probe.status, 254);
  EXPECT_EQ(probe.out, "");
  // With a start position of 0, rfind can match only at index 0, so this tests for a prefix. The
  // address after it varies and is left unchecked.
  EXPECT_EQ(probe.err.rfind("Unhandled exception 0xE06D7363 at 0x", 0), 0u) << probe.err;
  const std::string tail = " (C++ exception)\n";
  // Must stop the test on failure: with fewer than 17 characters the unsigned subtraction below
  // would wrap round and substr would throw.
  ASSERT_GE(probe.err.size(), tail.size()) << probe.err;
  EXPECT_EQ(probe.err.substr(probe.err.size() - tail.size()), tail) << probe.err;
  EXPECT_EQ(probe.err.find('\n'), probe.err.size() - 1) << "one line only: " << probe.err;
}

// The first "no registry" shows that asking for the registry does not create it. The last listing
// has y before x, although x was registered first, because the probe prints readers before
// writers.
TEST(RegistryCreation, TheFirstRegistrationOfEitherKindCreatesTheRegistry) {
  testing_support::RunResult probe = run_probe(TARNVOLE_BARE_PROBE, "writer-first");
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out,
            "main\n"
            "no registry\n"
            "register_writer: 1\n"
            "writer x write_bitmap\n"
            "end\n"
            "register_reader: 1\n"
            "same registry\n"
            "reader y read_bitmap\n"
            "writer x write_bitmap\n"
            "end\n");
}

// The probe sets the failure variable itself after its first listing, so the exception arises
// inside main, where it can be caught. The second "no registry" shows that nothing half-made stays
// behind, and the final registration that the failure is not remembered.
TEST(RegistryCreation, AFailedCreationLeavesNoRegistryAndALaterOneSucceeds) {
  testing_support::RunResult probe = run_probe(TARNVOLE_BARE_PROBE, "failed-creation");
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out,
            "main\n"
            "no registry\n"
            "bad_alloc\n"
            "no registry\n"
            "register_reader: 1\n"
            "reader x read_bitmap\n"
            "end\n");
}

// Both calls answer true, so the result does not tell a new name from a replaced one; only the
// stored routine does. A plain map insert would have kept the first routine.
TEST(Registry, RegisteringANameAgainReplacesItsRoutineAndKeepsOneEntry) {
  EXPECT_TRUE(register_reader("replace/codec", read_bitmap));
  EXPECT_TRUE(register_reader("replace/codec", other_reader));
  EXPECT_TRUE(register_writer("replace/codec", write_bitmap));
  EXPECT_TRUE(register_writer("replace/codec", other_writer));
  const codecs::CodecRegistry* registry = codec_registry();
  EXPECT_EQ(names_under(registry->readers, "replace/"), std::vector<std::string>{"codec"});
  EXPECT_EQ(names_under(registry->writers, "replace/"), std::vector<std::string>{"codec"});
  EXPECT_EQ(registry->readers.at("replace/codec"), &other_reader);
  EXPECT_EQ(registry->writers.at("replace/codec"), &other_writer);
  // Registering back again is a replacement too, and still answers true.
  EXPECT_TRUE(register_reader("replace/codec", read_bitmap));
  // Reads through the pointer fetched before this last registration, so it also relies on the
  // registry staying where it is.
  EXPECT_EQ(registry->readers.at("replace/codec"), &read_bitmap);
}

TEST(Registry, ReadersAndWritersAreSeparateMaps) {
  register_reader("separate/only-reader", read_bitmap);
  register_writer("separate/only-writer", write_bitmap);
  const codecs::CodecRegistry* registry = codec_registry();
  EXPECT_EQ(names_under(registry->readers, "separate/"), std::vector<std::string>{"only-reader"});
  EXPECT_EQ(names_under(registry->writers, "separate/"), std::vector<std::string>{"only-writer"});
}

TEST(Registry, NamesDifferingInCaseAreDifferentEntries) {
  register_reader("case/PNG", read_bitmap);
  register_reader("case/png", other_reader);
  register_reader("case/Png", read_bitmap);
  const codecs::CodecRegistry* registry = codec_registry();
  // Upper-case letters have the smaller byte values, so "PNG" precedes "Png" ('N' is 0x4E, 'n' is
  // 0x6E) and both precede "png", whatever the order of registration.
  EXPECT_EQ(names_under(registry->readers, "case/"),
            (std::vector<std::string>{"PNG", "Png", "png"}));
  EXPECT_EQ(registry->readers.at("case/png"), &other_reader);
}

TEST(Registry, NamesAreOrderedAsUnsignedBytesWithPrefixesFirst) {
  // Registered out of order; the map must give them back in byte order.
  const std::vector<std::string> registered = {
      "\xff", "b",    "ab", std::string("a\0b", 3), "abc", "\x80", "A",
      "",     "\x7f", "a",  std::string("\0", 1)};
  // The shared "order/" cannot affect the order, as names first differ after it. The names holding
  // a zero byte need the explicit length: without it "a\0b" would end at the zero and collide with
  // "a".
  for (const std::string& name : registered) register_writer("order/" + name, write_bitmap);
  // Compared as signed chars, "\x80" and "\xff" would be negative and come before "A". The zero
  // byte in "a\0b" counts as an ordinary smallest byte, which puts that name after "a" and before
  // "ab".
  EXPECT_EQ(names_under(codec_registry()->writers, "order/"),
            (std::vector<std::string>{"", std::string("\0", 1), "A", "a", std::string("a\0b", 3),
                                      "ab", "abc", "b", "\x7f", "\x80", "\xff"}));
}

TEST(Registry, TheMapKeepsItsOwnCopyOfTheName) {
  {
    std::string name = "copy/original";
    register_reader(name, read_bitmap);
    // The caller's string is first overwritten and then destroyed at the end of the block, so a
    // key that still referred to its bytes could not read "original" below.
    name.assign("copy/changed-after-registering");
  }
  EXPECT_EQ(names_under(codec_registry()->readers, "copy/"), std::vector<std::string>{"original"});
}

TEST(Registry, AnyNameIsAccepted) {
  // Mixes a control byte, blanks, path characters and a length of over 300 bytes. Looking up the
  // same string afterwards would find nothing if the name had been shortened or altered on the way
  // in.
  const std::string odd = std::string("any/") + "\x01 spaces\t/..\\" + std::string(300, 'z');
  EXPECT_TRUE(register_reader(odd, read_bitmap));
  EXPECT_TRUE(register_writer(odd, write_bitmap));
  EXPECT_EQ(codec_registry()->readers.count(odd), 1u);
  EXPECT_EQ(codec_registry()->writers.count(odd), 1u);
}

}  // namespace
}  // namespace codecs_test
