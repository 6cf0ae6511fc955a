// A file that is no YPF archive (a zip, random bytes) given to every command: its
// header's count and table size are whatever its bytes say, so the table does
// not fit the file or cannot be walked, and each command gives the same one line,
// "ypf: FILE: not a YPF archive, or a damaged one (WHY)", status 1, nothing on
// stdout and nothing written.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/archive_fixtures.h"
#include "tests/ypf/ypf_fixture.h"

namespace ypf {
namespace {

uint32_t crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (char ch : bytes) {
    crc ^= static_cast<uint8_t>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

void put16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string* out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A zip file of stored (uncompressed) members, as zip -0 writes one, dated
// 2026-12-25 12:00.
std::string zip_file(const std::vector<std::pair<std::string, std::string>>& members) {
  const uint32_t time = 12 << 11;
  const uint32_t date = (2026 - 1980) << 9 | 12 << 5 | 25;
  std::string out;
  std::string central;
  for (const auto& [name, data] : members) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = crc32(data);
    auto common = [&](std::string* to) {
      put16(to, 10);  // version needed
      put16(to, 0);   // flags
      put16(to, 0);   // stored
      put16(to, time);
      put16(to, date);
      put32(to, crc);
      put32(to, static_cast<uint32_t>(data.size()));
      put32(to, static_cast<uint32_t>(data.size()));
      put16(to, static_cast<uint32_t>(name.size()));
      put16(to, 0);  // extra field
    };
    put32(&out, 0x04034B50);
    common(&out);
    out += name + data;
    put32(&central, 0x02014B50);
    put16(&central, 0x031E);  // made by: Unix
    common(&central);
    put16(&central, 0);  // comment
    put16(&central, 0);  // disk
    put16(&central, 0);  // internal attributes
    put32(&central, 0100644u << 16);
    put32(&central, offset);
    central += name;
  }
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(&out, 0x06054B50);
  put16(&out, 0);
  put16(&out, 0);
  put16(&out, static_cast<uint32_t>(members.size()));
  put16(&out, static_cast<uint32_t>(members.size()));
  put32(&out, static_cast<uint32_t>(central.size()));
  put32(&out, central_offset);
  put16(&out, 0);
  return out;
}

TEST(NotAnArchive, EveryCommandGivesOneLineStatus1AndWritesNothing) {
  const std::string zip =
      zip_file({{"readme.txt", "Not an archive of that kind.\n"}, {"data/one.dat", "1234"}});
  ASSERT_EQ(zip.compare(0, 4, "PK\x03\x04"), 0);
  struct Input {
    const char* what;
    std::string bytes;
    std::string why;  // empty: only its shape is checked
  };
  const std::vector<Input> inputs = {
      // The zip's method and time give the count, its date and CRC the table's
      // size, far past the file's end.
      {"a zip file", zip, ""},
      {"4 KiB of random bytes", random_bytes(4096, 1), ""},
      {"1 MiB of random bytes", random_bytes(1 << 20, 2), ""},
      {"random bytes shorter than a header", random_bytes(17, 3),
       "archive header cut short (17 of 32 bytes)"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"list", "game.ypf"},
      {"list", "--json", "game.ypf"},
      {"list", "game.ypf", "readme.txt"},
      {"test", "game.ypf"},
      {"cat", "game.ypf", "readme.txt"},
      {"extract", "game.ypf"},
      {"extract", "-C", "out", "game.ypf", "readme.txt"},
  };
  const std::string start = "ypf: game.ypf: not a YPF archive, or a damaged one (";
  for (const Input& input : inputs) {
    YpfScratch scratch(input.bytes);
    for (const std::vector<std::string>& args : commands) {
      std::string what = input.what;
      for (const std::string& arg : args) what += " " + arg;
      SCOPED_TRACE(what);
      YpfRun x = scratch.run(args);
      EXPECT_EQ(x.run.status, 1);
      EXPECT_EQ(x.run.out, "");
      EXPECT_TRUE(x.tree.empty());
      if (!input.why.empty()) {
        EXPECT_EQ(x.run.err, start + input.why + ")\n");
        continue;
      }
      // One line, the library's words for what was found inside the parentheses.
      EXPECT_EQ(x.run.err.compare(0, start.size(), start), 0) << x.run.err;
      EXPECT_EQ(x.run.err.find('\n'), x.run.err.size() - 1) << x.run.err;
      EXPECT_EQ(x.run.err.substr(x.run.err.size() - 2), ")\n") << x.run.err;
      const std::string why = x.run.err.substr(start.size());
      EXPECT_TRUE(why.rfind("entry table cut short (", 0) == 0 ||
                  why.find(": record runs past the entry table)") != std::string::npos)
          << x.run.err;
    }
  }
}

TEST(NotAnArchive, TheLineNamesWhatTheHeaderClaims) {
  // The zip's count and table size as its bytes give them, read back here so
  // that the line's figures are known.
  const std::string zip = zip_file({{"a.txt", "a"}});
  const uint32_t table = static_cast<uint8_t>(zip[12]) | static_cast<uint8_t>(zip[13]) << 8 |
                         static_cast<uint32_t>(static_cast<uint8_t>(zip[14])) << 16 |
                         static_cast<uint32_t>(static_cast<uint8_t>(zip[15])) << 24;
  ASSERT_GT(table, zip.size() - 32);
  YpfRun x = run_ypf_bytes(zip, {"list", "game.ypf"});
  EXPECT_EQ(x.run.status, 1);
  EXPECT_EQ(x.run.err,
            "ypf: game.ypf: not a YPF archive, or a damaged one (entry table cut short (" +
                std::to_string(zip.size() - 32) + " of " + std::to_string(table) + " bytes))\n");
}

}  // namespace
}  // namespace ypf
