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
#include "pack/unchanged.h"
#include "pack/writer.h"
#include "platform/file.h"
#include "team/team.h"

namespace ypf {

bool create_archive(const PackOptions& given, PackResult* result) {
  // The job count is resolved once, here, for every step of the run: the
  // template's plan, the comparison of unchanged files and the writing.
  PackOptions options = given;
  options.jobs = resolve_jobs(given.jobs);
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
    if (!make_manifest(options, templated ? &like : nullptr, &files, &manifest, &result->warnings,
                       &result->errors)) {
      return false;
    }
  }
  const std::vector<ManifestEntry>& entries = manifest.entries;
  if (!check_limits(entries, &failure)) return fail();
  if (templated) {
    find_unchanged(root.fd, like, options.jobs, &manifest);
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

  // With a template, kept entries' data is copied from it as the archive is
  // written, so it stays open until the output is committed: update and delete
  // replace the very file they copy from.
  const HeaderExtra header = templated ? like.header : default_header_extra();
  if (!write_archive(root.fd, options, header, &manifest, &out, &failure)) {
    abandon_output(&out);
    return fail();
  }
  if (options.finishing) options.finishing(out.replacement.kind == platform::TargetKind::STREAM);
  if (!commit_output(&out, &failure)) {
    abandon_output(&out);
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
