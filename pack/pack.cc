// The writer's front: the output opened, the tree walked, the manifest made and
// checked, the data and table written to the output's new content, which becomes
// the output once whole.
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

  // Opened first, so that a FIFO's reader or an output that cannot be written is
  // met before the walk, and so that the walk knows what to leave out: an archive
  // written inside the tree must not take in its own earlier self.
  Output out;
  if (!open_output(options.output, &out, &failure)) return fail();
  WalkRules rules;
  leave_out_output(out, &rules);
  rules.encoding = options.encoding;
  rules.raw_names = options.raw_names;
  Manifest manifest;
  {
    TreeFiles files;
    if (!walk_operands(root.fd, options.paths, rules, &files, &result->warnings, &result->errors,
                       &failure)) {
      return fail();
    }
    if (!result->errors.empty()) return false;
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

  const HeaderExtra header = options.like.empty() ? default_header_extra() : like.header;
  if (!write_archive(root.fd, options, header, &manifest, &out, &failure) ||
      !commit_output(&out, &failure)) {
    abandon_output(&out);
    return fail();
  }
  result->files = entries.size();
  return true;
}

}  // namespace ypf
