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
#include "pack/unchanged.h"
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
  const bool templated = !options.like.empty();
  if (templated && !read_template(options.like, options, &like, &failure)) return fail();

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
    if (!make_manifest(options, templated ? &like : nullptr, &files, &manifest, &result->warnings,
                       &result->errors)) {
      return false;
    }
  }
  const std::vector<ManifestEntry>& entries = manifest.entries;
  if (!check_limits(entries, &failure)) return fail();
  if (templated) {
    find_unchanged(root.fd, like, options.jobs, &manifest);
    manifest.kept_from = like.planned.archive.file.fd;
    manifest.kept_from_path = options.like;
    const RepackCounts& counts = manifest.counts;
    // A tree that matches little of its template is most often one given from
    // the wrong directory.
    if (!options.keep_unmatched && counts.matched * 2 < counts.template_entries) {
      result->warnings.push_back(
          few_matched(options.like, counts.matched, counts.template_entries));
    }
  }
  if (options.planned) {
    uint64_t files = 0;
    uint64_t bytes = 0;
    for (const ManifestEntry& entry : entries) {
      if (entry.template_only()) continue;
      ++files;
      bytes += entry.size;
    }
    options.planned(files, bytes);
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
  const HeaderExtra header = templated ? like.header : default_header_extra();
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
  result->counts = manifest.counts;
  return true;
}

std::string describe_counts(const RepackCounts& counts) {
  return "entries: " + std::to_string(counts.kept) + " kept as they were, " +
         std::to_string(counts.changed) + " changed, " + std::to_string(counts.added) + " added, " +
         std::to_string(counts.dropped) + " dropped, " + std::to_string(counts.shadowed) +
         " shadowed and kept\n";
}

}  // namespace ypf
