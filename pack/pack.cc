// The writer's front: the tree walked, the manifest made and checked, the data
// and table written to a temporary file beside the output, which is renamed over
// it once whole.
#include "pack/pack.h"

#include <cerrno>
#include <string>
#include <vector>

#include "pack/layout.h"
#include "pack/like.h"
#include "pack/manifest.h"
#include "pack/tree.h"
#include "pack/writer.h"
#include "platform/file.h"

namespace ypf {

namespace {

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool create_archive(const PackOptions& options, PackResult* result) {
  PackProblem failure;
  auto fail = [&]() {
    result->errors.push_back(failure);
    return false;
  };
  platform::FileHandle root(platform::open_directory(options.directory.c_str()));
  if (root.fd < 0) {
    failure = unreadable(PackProblemKind::READ_TREE, options.directory, errno);
    return fail();
  }
  ArchiveTemplate like;
  if (!options.like.empty() && !read_template(options.like, &like, &failure)) return fail();

  // An archive written inside the tree must not take in its own earlier self.
  SkippedFile skip;
  const std::string output_directory = directory_of(options.output);
  {
    platform::FileHandle dir(platform::open_directory(output_directory.c_str()));
    const std::string base = options.output.substr(options.output.rfind('/') + 1);
    platform::FileInfo info;
    if (dir.fd >= 0 && platform::file_info_at(dir.fd, base.c_str(), &info) &&
        info.kind == platform::FileKind::REGULAR) {
      skip = SkippedFile{true, info.device, info.inode};
    }
  }
  Manifest manifest;
  {
    TreeFiles files;
    if (!walk_operands(root.fd, options.paths, skip, &files, &result->warnings, &failure)) {
      return fail();
    }
    if (!make_manifest(options, options.like.empty() ? nullptr : &like, &files, &manifest,
                       &result->errors)) {
      return false;
    }
  }
  // Of the template, only its header is wanted from here on.
  std::vector<TemplateEntry>().swap(like.entries);
  const std::vector<ManifestEntry>& entries = manifest.entries;
  if (!check_limits(entries, &failure)) return fail();
  if (options.planned) {
    uint64_t bytes = 0;
    for (const ManifestEntry& entry : entries) bytes += entry.size;
    options.planned(entries.size(), bytes);
  }

  Output out;
  out.path = options.output;
  std::string temporary;
  const std::string base = options.output.substr(options.output.rfind('/') + 1);
  platform::FileHandle file(platform::create_temporary(
      (output_directory == "." && options.output.find('/') == std::string::npos
           ? std::string()
           : output_directory + "/") +
          "." + base + ".",
      &temporary));
  if (file.fd < 0) {
    write_failed(out, &failure);
    return fail();
  }
  out.fd = file.fd;
  const HeaderExtra header = options.like.empty() ? default_header_extra() : like.header;
  bool ok = write_archive(root.fd, options, header, &manifest, &out, &failure);
  if (ok && !platform::sync_file(file.fd)) ok = write_failed(out, &failure);
  if (ok && !platform::close_file(file.release())) ok = write_failed(out, &failure);
  if (ok && !platform::rename_over(temporary.c_str(), options.output.c_str())) {
    ok = write_failed(out, &failure);
  }
  if (!ok) {
    platform::remove_file(temporary.c_str());
    return fail();
  }
  result->files = entries.size();
  return true;
}

}  // namespace ypf
