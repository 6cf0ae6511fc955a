// bench_unpack: the time that snappy alone takes for the one compressed entry of
// an archive, and that time plus writing the file, to measure the extractor's
// single large entry against. The stored stream is read into memory first; the
// timed part allocates the unpacked buffer, unpacks into it as the extractor does,
// releases the stored stream and then writes the file with one open, one write
// and one close.
//
//   bench_unpack ARCHIVE    run in an empty directory; prints "unpack_seconds S"
//                           and "unpack_write_seconds S"
#include <fcntl.h>
#include <snappy-sinksource.h>
#include <snappy.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "extract/archive.h"
#include "platform/file.h"

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "bench_unpack: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_unpack ARCHIVE\n");
    return 2;
  }
  int archive = platform::open_for_reading(argv[1]);
  if (archive < 0) return fail("cannot open the archive");
  uint8_t header_bytes[ypf::HEADER_SIZE];
  size_t got = 0;
  if (!platform::read_at(archive, 0, header_bytes, ypf::HEADER_SIZE, &got) ||
      got != ypf::HEADER_SIZE) {
    return fail("cannot read the header");
  }
  ypf::ArchiveHeader header = ypf::parse_header(header_bytes);
  std::unique_ptr<uint8_t[]> table(new uint8_t[header.entry_table_size]);
  if (!platform::read_at(archive, ypf::HEADER_SIZE, table.get(), header.entry_table_size, &got) ||
      got != header.entry_table_size) {
    return fail("cannot read the entry table");
  }
  size_t position = 0;
  ypf::ArchiveEntry entry;
  if (header.entry_count < 1 ||
      !ypf::next_entry(table.get(), header.entry_table_size, &position, &entry) ||
      !ypf::is_compressed(entry)) {
    return fail("the first entry is not a compressed one");
  }
  std::unique_ptr<uint8_t[]> stored(new uint8_t[entry.stored_size]);
  if (!platform::read_at(archive, entry.data_offset, stored.get(), entry.stored_size, &got) ||
      got != entry.stored_size) {
    return fail("cannot read the stored stream");
  }
  close(archive);

  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<char[]> unpacked(new char[entry.unpacked_size]);
  snappy::ByteArraySource source(reinterpret_cast<const char*>(stored.get()), entry.stored_size);
  if (!snappy::RawUncompress(&source, unpacked.get())) return fail("invalid snappy stream");
  auto unpacked_at = std::chrono::steady_clock::now();
  // Released before the write, as the extractor does: the pages it gives back are
  // the ones the kernel can hand out again for the file's data.
  stored.reset();
  int out = open("unpacked.out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0 || !platform::write_all(out, unpacked.get(), entry.unpacked_size) ||
      close(out) != 0) {
    return fail("cannot write unpacked.out");
  }
  auto written_at = std::chrono::steady_clock::now();

  std::chrono::duration<double> unpack = unpacked_at - start;
  std::chrono::duration<double> unpack_write = written_at - start;
  std::printf("unpack_seconds %.6f\nunpack_write_seconds %.6f\n", unpack.count(),
              unpack_write.count());
  return 0;
}
