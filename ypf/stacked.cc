#include "ypf/stacked.h"

#include <algorithm>
#include <utility>

#include "ypf/common.h"

namespace ypf_cli {

namespace {

std::string without_newline(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// A warning of the commands', which begins "warning: ", for the archive it is
// about: "warning: ARCHIVE: ...".
std::string warning_about(const std::string& label, const std::string& warning) {
  const std::string head = "warning: ";
  const bool headed = warning.compare(0, head.size(), head) == 0;
  return head + shown(label) + ": " + (headed ? warning.substr(head.size()) : warning) + "\n";
}

}  // namespace

bool open_stack(const std::vector<std::string>& operands, ypf::NameStyle style,
                ypf::NameConverter* names, const StackWarnings& warnings, unsigned jobs,
                StackedArchives* out, int* status) {
  std::vector<ypf::StackLayer> layers(operands.size());
  // The team of the largest table, for the checks of the whole stack.
  ypf::Team* team = nullptr;
  size_t largest = 0;
  for (size_t k = 0; k < operands.size(); ++k) {
    out->labels.push_back(archive_label(operands[k]));
    const char* label = out->labels.back().c_str();
    int fd = -1;
    if (!open_operand(operands[k], &fd, status)) return false;
    out->archives.push_back(std::make_unique<ypf::PlannedArchive>());
    ypf::PlannedArchive* planned = out->archives.back().get();
    ypf::Failure failure;
    if (!ypf::open_and_plan(fd, operands[k].c_str(), style, names, planned, &failure, jobs)) {
      *status = report_failure(failure, label);
      return false;
    }
    // A record that cannot be walked leaves the rest of the table unknown, and
    // with it what the archive overrides: the stack is refused, as list refuses
    // to list it.
    if (!planned->walked) {
      *status = report_failure(planned->problems.back(), label);
      return false;
    }
    struct stat st = {};
    fstat(planned->archive.file.fd, &st);
    out->status.push_back(st);
    if (planned->entries.size() > largest) {
      largest = planned->entries.size();
      team = &planned->team;
    }
    layers[k].entries = std::move(planned->entries);
    layers[k].problems = std::move(planned->problems);
    planned->entries = {};
    planned->problems = {};
  }
  std::vector<ypf::LeftOut> left_out;
  std::vector<ypf::StackCollision> collisions;
  ypf::stack_layers(&layers, &out->stack, &left_out, &collisions, team);
  if (!warnings.quiet) {
    for (const ypf::LeftOut& l : left_out) {
      const std::string line =
          ypf::describe_problem(l.problem, out->labels[l.layer].c_str(), SHOWN_NAME);
      print_message("warning: " + without_newline(line) + "; left out\n");
    }
    for (const ypf::StackCollision& c : collisions) {
      print_message(warning_about(out->labels[c.layer], collision_warning(c.later, c.earlier)));
    }
  }
  if (!warnings.quiet && style == ypf::NameStyle::UTF8) {
    for (size_t i = 0; i < out->stack.entries.size(); ++i) {
      const ypf::PlannedEntry& e = out->stack.entries[i];
      if (e.converted()) continue;
      print_message(warning_about(out->labels[ypf::layer_of(out->stack, i)],
                                  unconverted_warning(e, warnings.charset)));
    }
  }
  return true;
}

}  // namespace ypf_cli
