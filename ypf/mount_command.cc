// ypf mount: a stack of archives as a read-only directory, served through FUSE's
// low-level interface from the plan made at mount time. Raw entries are read
// straight from their archive at the offset asked for; snappy entries are unpacked
// whole on their first read and kept in a cache of unpacked entries.
//
// Threads: libfuse's session loop serves requests on several threads. The plan,
// the tree and the archives are made before the loop starts and never change, so
// the threads read them without a lock. What changes:
// - Cache::mutex guards the cache's list, map and byte count; an entry's bytes are
//   shared pointers, so a reader keeps the bytes it holds when they are evicted.
// - OpenEntry::mutex guards the open file's bytes, set on its first read.
// - Mount::damaged_mutex guards the set of entries found damaged, so that each is
//   told once.
// - Mount::open_mutex guards the set of open snappy files, which are freed at the
//   end when the kernel, unmounted lazily, never sent their release.
// No thread holds two of these at once. Two threads that open one entry for the
// first time at the same moment may both unpack it: the bytes are the same, and
// the cache keeps the first.
#define FUSE_USE_VERSION 35
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "extract/failure.h"
#include "extract/planned_archive.h"
#include "platform/background.h"
#include "platform/file.h"
#include "ypf/common.h"
#include "ypf/mount_tree.h"
#include "ypf/stacked.h"

namespace ypf_cli {

namespace {

const char HELP[] = R"(
Mounts the ARCHIVEs, read-only, on the directory MOUNTPOINT: the tree that
'ypf extract' would write, with the same names, in the files of 0444 and the
directories of 0555, owned by the caller, with the times of the archive file.
Of several archives the later override the earlier entry by entry, as a game
reads its patch archives over its base ones; 'ypf list --stack' of the same
archives lists what the mount shows. An entry that extract would refuse is
left out, with a warning. Unmount with 'fusermount3 -u MOUNTPOINT' or, with -f,
Ctrl-C.

Options:
  -f                   stay in the foreground; otherwise ypf goes into the
                       background once the mount is ready
  -o OPTIONS           mount options for FUSE, comma-separated, such as
                       allow_other; may be given many times
      --encoding NAME  convert the names from charset NAME, any that iconv
                       knows (default: CP932)
      --raw-names      name the files with the stored bytes
      --cache-size SIZE
                       keep at most SIZE bytes of unpacked snappy entries,
                       least recently used out first; K, M and G suffixes
                       count in KiB, MiB and GiB (default: 256M); a larger
                       entry is unpacked for each open
  -h, --help           show this help

Raw entries are read from the archive at any offset; a snappy entry is
unpacked and checked on its first read. A damaged entry gives an I/O error
(EIO) to its readers and one line on stderr, or in the system log in the
background, naming it; the others stay readable. For example:
  ypf mount game.ypf /mnt/game && less /mnt/game/scripts/intro.txt
  ypf mount base.ypf patch1.ypf patch2.ypf /mnt/game
  grep -r 'Tanaka' /mnt/game; fusermount3 -u /mnt/game

Exit status: 0 success (unmounted, or in the background); 1 an archive is
damaged; 2 a wrong command line, an archive that could not be opened or read,
or a mount that failed; 254 a fatal fault or an allocation that failed,
reported as one line.
)";

constexpr uint64_t DEFAULT_CACHE_SIZE = uint64_t{256} << 20;
// Nothing below the mount ever changes, so the kernel may keep what it was told.
constexpr double FOREVER = 86400.0;

// "256M", "1G", "65536": bytes, with an optional K, M or G of 1024s.
bool parse_size(const std::string& text, uint64_t* size) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (i == 0) return false;
  unsigned shift = 0;
  if (i + 1 == text.size()) {
    switch (text[i]) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      default:
        return false;
    }
  } else if (i != text.size()) {
    return false;
  }
  if (shift > 0 && value > (UINT64_MAX >> shift)) return false;
  *size = value << shift;
  return true;
}

// An unpacked entry's bytes, shared by the cache and the files open on it.
struct Unpacked {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t size = 0;
};

// The unpacked entries, by stack position, least recently used last.
struct Cache {
  std::mutex mutex;
  uint64_t capacity = DEFAULT_CACHE_SIZE;
  uint64_t held = 0;
  std::list<uint32_t> order;
  struct Slot {
    std::shared_ptr<const Unpacked> unpacked;
    std::list<uint32_t>::iterator place;
  };
  std::unordered_map<uint32_t, Slot> slots;
};

std::shared_ptr<const Unpacked> cached(Cache* cache, uint32_t position) {
  std::lock_guard<std::mutex> lock(cache->mutex);
  auto slot = cache->slots.find(position);
  if (slot == cache->slots.end()) return nullptr;
  cache->order.splice(cache->order.begin(), cache->order, slot->second.place);
  return slot->second.unpacked;
}

// Keeps the bytes when they fit, evicting from the end; returns the bytes the
// cache holds for the entry, which another thread may have put first.
std::shared_ptr<const Unpacked> keep(Cache* cache, uint32_t position,
                                     std::shared_ptr<const Unpacked> unpacked) {
  if (unpacked->size > cache->capacity) return unpacked;
  std::lock_guard<std::mutex> lock(cache->mutex);
  auto slot = cache->slots.find(position);
  if (slot != cache->slots.end()) return slot->second.unpacked;
  while (cache->held + unpacked->size > cache->capacity && !cache->order.empty()) {
    auto last = cache->slots.find(cache->order.back());
    cache->held -= last->second.unpacked->size;
    cache->slots.erase(last);
    cache->order.pop_back();
  }
  cache->order.push_front(position);
  cache->slots[position] = {unpacked, cache->order.begin()};
  cache->held += unpacked->size;
  return unpacked;
}

// A snappy entry's open file.
struct OpenEntry {
  std::mutex mutex;
  std::shared_ptr<const Unpacked> unpacked;
};

struct Mount {
  StackedArchives archives;
  MountTree tree;
  platform::ProcessOwner owner;
  platform::FileInfo newest;  // the newest archive's, whose times the directories take
  bool background = false;
  Cache cache;
  std::mutex damaged_mutex;
  std::unordered_set<uint32_t> damaged;  // stack positions
  std::mutex open_mutex;
  std::unordered_map<const OpenEntry*, std::unique_ptr<OpenEntry>> open;
};

Mount* mount_of(fuse_req_t req) { return static_cast<Mount*>(fuse_req_userdata(req)); }

uint64_t directory_count(const Mount& m) { return m.tree.directories.size(); }

// Inodes: the root is 1, directory d is d + 1, and the file at place k of
// MountTree::files follows the directories.
bool is_directory_inode(const Mount& m, fuse_ino_t ino) {
  return ino >= 1 && ino <= directory_count(m);
}
bool is_file_inode(const Mount& m, fuse_ino_t ino) {
  return ino > directory_count(m) && ino - directory_count(m) - 1 < m.tree.files.size();
}
fuse_ino_t file_inode(const Mount& m, uint32_t place) { return directory_count(m) + 1 + place; }
uint32_t file_position(const Mount& m, fuse_ino_t ino) {
  return m.tree.files[ino - directory_count(m) - 1];
}

struct timespec timespec_of(const platform::FileTime& time) {
  struct timespec t = {};
  t.tv_sec = static_cast<time_t>(time.seconds);
  t.tv_nsec = static_cast<long>(time.nanoseconds);
  return t;
}

void fill_times(const platform::FileInfo& file, struct stat* st) {
  st->st_atim = timespec_of(file.accessed);
  st->st_mtim = timespec_of(file.modified);
  st->st_ctim = timespec_of(file.changed);
}

void fill_directory(const Mount& m, uint32_t d, struct stat* st) {
  *st = {};
  st->st_ino = d + 1;
  st->st_mode = S_IFDIR | 0555;
  st->st_nlink = 2 + m.tree.directories[d].directory_count;
  st->st_uid = m.owner.user;
  st->st_gid = m.owner.group;
  st->st_blksize = 4096;
  fill_times(m.newest, st);
}

void fill_file(const Mount& m, uint32_t place, struct stat* st) {
  const uint32_t position = m.tree.files[place];
  const ypf::PlannedEntry& e = m.archives.stack.entries[position];
  const platform::FileInfo& archive = m.archives.files[ypf::layer_of(m.archives.stack, position)];
  *st = {};
  st->st_ino = file_inode(m, place);
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_uid = m.owner.user;
  st->st_gid = m.owner.group;
  st->st_size = e.unpacked_size();
  st->st_blksize = 4096;
  st->st_blocks = (st->st_size + 511) / 512;
  fill_times(archive, st);
}

bool fill_inode(const Mount& m, fuse_ino_t ino, struct stat* st) {
  if (is_directory_inode(m, ino)) {
    fill_directory(m, static_cast<uint32_t>(ino - 1), st);
    return true;
  }
  if (is_file_inode(m, ino)) {
    fill_file(m, static_cast<uint32_t>(ino - directory_count(m) - 1), st);
    return true;
  }
  return false;
}

void mount_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  const Mount& m = *mount_of(req);
  if (!is_directory_inode(m, parent)) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  fuse_entry_param e = {};
  e.attr_timeout = FOREVER;
  e.entry_timeout = FOREVER;
  const MountChild child =
      find_child(m.tree, m.archives.stack, static_cast<uint32_t>(parent - 1), name);
  // An inode of 0 tells the kernel to remember that the name is not there.
  if (child.found) {
    const fuse_ino_t ino =
        child.is_directory ? fuse_ino_t{child.number} + 1 : file_inode(m, child.number);
    e.ino = ino;
    fill_inode(m, ino, &e.attr);
  }
  fuse_reply_entry(req, &e);
}

void mount_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st;
  if (!fill_inode(*mount_of(req), ino, &st)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_reply_attr(req, &st, FOREVER);
}

void mount_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (!is_directory_inode(*mount_of(req), ino)) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  fi->cache_readdir = 1;
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

// A listing's place k: 0 is ".", 1 "..", then the subdirectories, then the files.
template <bool PLUS>
void read_directory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset) {
  const Mount& m = *mount_of(req);
  const uint32_t d = static_cast<uint32_t>(ino - 1);
  const MountDirectory& directory = m.tree.directories[d];
  const uint64_t end = 2 + uint64_t{directory.directory_count} + directory.file_count;
  std::vector<char> buffer(size);
  size_t used = 0;
  std::string own;
  for (uint64_t k = static_cast<uint64_t>(offset); k < end; ++k) {
    const char* name = nullptr;
    fuse_entry_param e = {};
    e.attr_timeout = FOREVER;
    e.entry_timeout = FOREVER;
    if (k < 2) {
      name = k == 0 ? "." : "..";
      fill_directory(m, k == 0 ? d : directory.parent, &e.attr);
    } else if (k < 2 + uint64_t{directory.directory_count}) {
      const uint32_t sub = m.tree.subdirectories[directory.first_directory + (k - 2)];
      // A directory's name is a view into a longer path: it is copied out whole.
      own.assign(m.tree.directories[sub].name);
      name = own.c_str();
      fill_directory(m, sub, &e.attr);
    } else {
      const uint32_t place =
          directory.first_file + static_cast<uint32_t>(k - 2 - directory.directory_count);
      name = m.archives.stack.entries[m.tree.files[place]].leaf();
      fill_file(m, place, &e.attr);
    }
    e.ino = e.attr.st_ino;
    const off_t next = static_cast<off_t>(k + 1);
    const size_t room = size - used;
    const size_t needed =
        PLUS ? fuse_add_direntry_plus(req, buffer.data() + used, room, name, &e, next)
             : fuse_add_direntry(req, buffer.data() + used, room, name, &e.attr, next);
    if (needed > room) break;
    used += needed;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void mount_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  read_directory<false>(req, ino, size, offset);
}

void mount_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  read_directory<true>(req, ino, size, offset);
}

void mount_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const Mount& m = *mount_of(req);
  if (is_directory_inode(m, ino)) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  if (!is_file_inode(m, ino)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EROFS);
    return;
  }
  const ypf::PlannedEntry& e = m.archives.stack.entries[file_position(m, ino)];
  fi->keep_cache = 1;
  fi->fh = 0;
  OpenEntry* open = nullptr;
  if (ypf::is_compressed(e.entry())) {
    Mount* shared = mount_of(req);
    auto made = std::make_unique<OpenEntry>();
    open = made.get();
    std::lock_guard<std::mutex> lock(shared->open_mutex);
    shared->open.emplace(open, std::move(made));
    fi->fh = reinterpret_cast<uint64_t>(open);
  }
  if (fuse_reply_open(req, fi) != 0 && open != nullptr) {
    Mount* shared = mount_of(req);
    std::lock_guard<std::mutex> lock(shared->open_mutex);
    shared->open.erase(open);
  }
}

void mount_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  if (fi->fh != 0) {
    Mount* m = mount_of(req);
    std::lock_guard<std::mutex> lock(m->open_mutex);
    m->open.erase(reinterpret_cast<const OpenEntry*>(fi->fh));
  }
  fuse_reply_err(req, 0);
}

// Tells of a damaged entry once, where the mount's messages go.
void report_damage(Mount* m, uint32_t position, const ypf::Failure& failure) {
  {
    std::lock_guard<std::mutex> lock(m->damaged_mutex);
    if (!m->damaged.insert(position).second) return;
  }
  const std::string& label = m->archives.labels[ypf::layer_of(m->archives.stack, position)];
  const std::string line = ypf::describe_failure(failure, label.c_str(), SHOWN_NAME);
  if (m->background) {
    platform::log_error(line);
  } else {
    print_message(line);
  }
}

bool is_damaged(Mount* m, uint32_t position) {
  std::lock_guard<std::mutex> lock(m->damaged_mutex);
  return m->damaged.count(position) != 0;
}

// The unpacked bytes of the snappy entry at the stack's position: from the open
// file, the cache, or unpacked now. Null after telling of damage.
std::shared_ptr<const Unpacked> unpacked_entry(Mount* m, uint32_t position, OpenEntry* open) {
  std::lock_guard<std::mutex> lock(open->mutex);
  if (open->unpacked) return open->unpacked;
  if (is_damaged(m, position)) return nullptr;
  std::shared_ptr<const Unpacked> unpacked = cached(&m->cache, position);
  if (!unpacked) {
    const ypf::Stack& stack = m->archives.stack;
    const ypf::PlannedArchive& archive = *m->archives.archives[ypf::layer_of(stack, position)];
    const ypf::PlannedEntry& e = stack.entries[position];
    auto fresh = std::make_shared<Unpacked>();
    fresh->size = e.unpacked_size();
    fresh->bytes.reset(new uint8_t[fresh->size]);
    uint32_t filled = 0;
    // The library checks the stream as it unpacks it, so the sink gets the
    // entry's own bytes; it refuses more all the same.
    auto sink = [&](const uint8_t* bytes, size_t n) {
      if (n > fresh->size - filled) {
        errno = EIO;
        return false;
      }
      std::memcpy(fresh->bytes.get() + filled, bytes, n);
      filled += static_cast<uint32_t>(n);
      return true;
    };
    ypf::Failure failure;
    bool stopped = false;
    if (!ypf::deliver_entry(archive, e, sink, &failure, &stopped) || filled != fresh->size) {
      if (stopped || filled != fresh->size) {
        failure = ypf::wrong_length(e.index, ypf::display(e), filled, fresh->size);
      }
      report_damage(m, position, failure);
      return nullptr;
    }
    unpacked = keep(&m->cache, position, std::move(fresh));
  }
  open->unpacked = unpacked;
  return unpacked;
}

void mount_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  Mount* m = mount_of(req);
  if (!is_file_inode(*m, ino)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const uint32_t position = file_position(*m, ino);
  const ypf::PlannedEntry& e = m->archives.stack.entries[position];
  const uint64_t length = e.unpacked_size();
  if (offset < 0 || static_cast<uint64_t>(offset) >= length) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, length - offset));
  if (fi->fh == 0) {
    // A raw entry's bytes are the archive's own: libfuse reads them at the offset
    // straight into the reply.
    const ypf::Archive& archive =
        m->archives.archives[ypf::layer_of(m->archives.stack, position)]->archive;
    fuse_bufvec buffer = FUSE_BUFVEC_INIT(n);
    buffer.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buffer.buf[0].fd = archive.file.fd;
    buffer.buf[0].pos = static_cast<off_t>(e.data_offset() + static_cast<uint64_t>(offset));
    if (fuse_reply_data(req, &buffer, FUSE_BUF_SPLICE_MOVE) != 0) {
      report_damage(m, position,
                    ypf::archive_failure(ypf::FailureKind::READ_ARCHIVE, errno != 0 ? errno : EIO));
    }
    return;
  }
  std::shared_ptr<const Unpacked> unpacked =
      unpacked_entry(m, position, reinterpret_cast<OpenEntry*>(fi->fh));
  if (!unpacked) {
    fuse_reply_err(req, EIO);
    return;
  }
  fuse_reply_buf(req, reinterpret_cast<const char*>(unpacked->bytes.get()) + offset, n);
}

void mount_statfs(fuse_req_t req, fuse_ino_t) {
  const Mount& m = *mount_of(req);
  struct statvfs st = {};
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  st.f_files = directory_count(m) + m.tree.files.size();
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

int run(const Command& command, int argc, char** argv) {
  CLI::App app;
  bool foreground = false;
  bool raw_names = false;
  std::vector<std::string> fuse_options;
  std::string cache_text;
  std::vector<std::string> operands;
  app.add_flag("-f", foreground);
  app.add_option("-o", fuse_options)
      ->type_size(1)
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  std::string charset = "CP932";
  CLI::Option* encoding_option = add_encoding_option(&app, &charset);
  encoding_option->excludes(app.add_flag("--raw-names", raw_names));
  app.add_option("--cache-size", cache_text);
  add_member_operands(&app, &operands);
  int parsed = parse_command(&app, command, argc, argv);
  if (parsed != PARSED) return parsed;
  if (operands.size() < 2) {
    print_usage_error(
        operands.empty() ? "ARCHIVE and MOUNTPOINT are required" : "MOUNTPOINT is required",
        command.usage);
    return STATUS_TROUBLE;
  }
  auto m = std::make_unique<Mount>();
  if (!cache_text.empty() && !parse_size(cache_text, &m->cache.capacity)) {
    print_usage_error("--cache-size " + shown(cache_text) + ": not a size such as 256M",
                      command.usage);
    return STATUS_TROUBLE;
  }
  const std::string mountpoint = operands.back();
  operands.pop_back();
  platform::FileInfo point;
  const bool found = platform::path_info(mountpoint.c_str(), &point);
  if (!found || point.kind != platform::FileKind::DIRECTORY) {
    const int error = errno;
    print_message(shown(mountpoint) + ": cannot mount there (" +
                  (found ? "Not a directory" : platform::error_text(error)) + ")\n");
    return STATUS_TROUBLE;
  }

  ypf::NameConverter names;
  if (!raw_names && !open_encoding(charset, command, &names)) return STATUS_TROUBLE;
  // In the background the work goes on in a child from the start, so that the
  // threads that plan a large table are the child's own; the parent waits until
  // the mount is ready, or the child has ended, and exits with what it says.
  platform::BackgroundStart start;
  if (!foreground) {
    if (!platform::start_in_background(&start)) {
      print_message(std::string("could not go into the background (") +
                    platform::error_text(errno) + ")\n");
      return STATUS_TROUBLE;
    }
    if (!start.in_service) {
      switch (start.outcome) {
        case platform::ServiceOutcome::READY:
          return STATUS_SUCCESS;
        case platform::ServiceOutcome::EXITED:
          return start.exit_status;
        case platform::ServiceOutcome::KILLED:
          break;
      }
      return STATUS_TROUBLE;
    }
  }
  StackWarnings warnings;
  warnings.charset = raw_names ? "" : charset;
  int status = STATUS_SUCCESS;
  if (!open_stack(operands, raw_names ? ypf::NameStyle::RAW : ypf::NameStyle::UTF8, &names,
                  warnings, 0, &m->archives, &status)) {
    return status;
  }
  build_mount_tree(m->archives.stack, &m->tree);
  m->owner = platform::process_owner();
  // The first of the newest, against times of 0 to begin with.
  for (const platform::FileInfo& file : m->archives.files) {
    const platform::FileTime& newest = m->newest.modified;
    if (file.modified.seconds > newest.seconds ||
        (file.modified.seconds == newest.seconds &&
         file.modified.nanoseconds > newest.nanoseconds)) {
      m->newest = file;
    }
  }

  fuse_lowlevel_ops ops = {};
  ops.lookup = mount_lookup;
  ops.getattr = mount_getattr;
  ops.opendir = mount_opendir;
  ops.readdir = mount_readdir;
  ops.readdirplus = mount_readdirplus;
  ops.open = mount_open;
  ops.release = mount_release;
  ops.read = mount_read;
  ops.statfs = mount_statfs;
  // The mount is read-only for the kernel too, so that writes fail with EROFS
  // before they reach here.
  std::vector<std::string> words = {"ypf", "-o", "ro,default_permissions,fsname=ypf,subtype=ypf"};
  for (const std::string& option : fuse_options) {
    words.push_back("-o");
    words.push_back(option);
  }
  std::vector<char*> fuse_argv;
  for (std::string& word : words) fuse_argv.push_back(&word[0]);
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, m.get());
  if (session == nullptr) {
    print_message("could not start FUSE with the options given\n");
    return STATUS_TROUBLE;
  }
  if (fuse_session_mount(session, mountpoint.c_str()) != 0) {
    fuse_session_destroy(session);
    print_message(shown(mountpoint) + ": could not mount there\n");
    return STATUS_TROUBLE;
  }
  if (fuse_set_signal_handlers(session) != 0) {
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    return STATUS_TROUBLE;
  }
  // Once mounted, the parent is told and returns; the child lets go of the
  // terminal and tells of damage in the system log.
  if (start.in_service) {
    m->background = true;
    platform::open_system_log("ypf");
    platform::announce_ready(&start.service);
  }
  fuse_loop_config config = {};
  config.clone_fd = 0;
  config.max_idle_threads = 10;
  const int served = fuse_session_loop_mt(session, &config);
  fuse_remove_signal_handlers(session);
  fuse_session_unmount(session);
  fuse_session_destroy(session);
  fuse_opt_free_args(&args);
  // A loop ended by Ctrl-C or SIGTERM returns the signal's number: an unmount the
  // user asked for. So is a connection that the kernel ended once a lazy unmount
  // let go of the last open file: depending on timing its read says ECONNABORTED
  // rather than ENODEV, which libfuse takes for the end.
  return served >= 0 || served == -ECONNABORTED ? STATUS_SUCCESS : STATUS_TROUBLE;
}

}  // namespace

extern const Command MOUNT_COMMAND = {
    "mount", nullptr,
    "ypf mount [-f] [-o OPTIONS] [--encoding NAME | --raw-names] [--cache-size SIZE] ARCHIVE... "
    "MOUNTPOINT",
    HELP, run};

}  // namespace ypf_cli
