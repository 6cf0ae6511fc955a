// Reaching a path below a root directory without ever following a symbolic link
// and without leaving the root: each directory on the way opened relative to the
// one before it, and, where the system resolves a whole path so in one call, the
// file opened at once. The output tree, the removal of a partial file and the
// writer's reading of its tree all go this one way. The root's descriptor belongs
// to the caller and must outlive the walk.
#ifndef TARNVOLE_PLATFORM_WALK_H_
#define TARNVOLE_PLATFORM_WALK_H_

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace platform {

// The directories of the last path walked, kept open for the next one: paths of
// one directory usually follow each other, and then nothing is looked up again.
// One per thread.
struct DirectoryWalk {
  int root = -1;
  std::vector<std::string> components;  // the last path's directories, outermost first
  // descriptors[i] is components[0..i], open; -1 for the outer ones of a path whose
  // directory was opened in one call, each held one after those.
  std::vector<int> descriptors;
  std::vector<bool> made;  // made[i]: this walk made components[0..i]
  // The directory descriptors.back() is, '/'-joined; empty: only the root is held.
  std::string held;
  // The directory of the last file opened in one call, which the walk does not
  // hold: a second file there has it walked and held instead.
  std::string opened_in_one_call;
  // Directories this walk has reached, each with those around it, which therefore
  // stand (up to a bound on their number): only a file in one of them is opened
  // in one call, so that a directory still to be made costs no call that can only
  // fail, and one beyond them is guessed to be new.
  std::unordered_set<std::string> reached;
  // Whether a directory that the walk has not reached is made before it is
  // looked up, for the file's own directory and for those on the way to it: in a
  // fresh tree each is new, and the lookup could only fail. Each guess is given up
  // at the first directory that stood already (a tree extracted again, or one
  // that another walk made), for the rest of the walk's life.
  bool guess_new_leaves = true;
  bool guess_new_on_the_way = true;

  DirectoryWalk() = default;
  explicit DirectoryWalk(int root_directory) : root(root_directory) {}
  ~DirectoryWalk();
  DirectoryWalk(const DirectoryWalk&) = delete;
  DirectoryWalk& operator=(const DirectoryWalk&) = delete;
};

enum class WalkStatus {
  OK,
  SYMLINK,  // a directory on the way is a symbolic link (or one stands where it goes)
  FAILED,   // a directory could not be opened or made; see *error
};

// Opens the directory at path below the walk's root, '/'-separated, with no
// component empty, "." or "..", an empty path being the root itself; with make,
// the missing directories on the way are made, mode 0777 before the umask. On OK
// *dir is its descriptor, the walk's, valid until the next call on the walk. On
// SYMLINK or FAILED *error is the reason of the call that failed: the open of a
// directory on the way (ENOTDIR for a link), or, with make, the mkdir.
WalkStatus walk_to_directory(DirectoryWalk* walk, std::string_view path, bool make, int* dir,
                             int* error);

// For a fresh file leaf in directory (as walk_to_directory takes it, not empty)
// where the walk has not reached directory and guesses it new: walks to its
// parent, making what is missing, makes the directory there and creates the file
// in it with one call beneath the parent, as create_file_at does. OK with *fd the
// file's descriptor when all went so; OK with *fd -1 when the guess does not hold
// or the system has no such call, and the caller walks to directory as usual,
// which meets whatever kept the file from being made and names it, with the
// parent held already; SYMLINK or FAILED as walk_to_directory with make would end
// for directory. The walk then holds the parent and notes directory as
// opened_in_one_call.
WalkStatus create_in_new_directory(DirectoryWalk* walk, std::string_view directory,
                                   const char* leaf, int* fd, int* error);

// Closes what the walk holds and makes it start from root next time.
void restart_walk(DirectoryWalk* walk, int root);

// What a file is opened for by open_file_beneath, as create_file_at and
// open_file_for_reading_at open it.
enum class BeneathOpen { CREATE_FOR_WRITING, READ };

// Whether opening a file in directory is best done with open_file_beneath: the
// system has the one call, the walk has reached the directory before, and it is
// neither the one the walk holds nor that of the last file opened in one call
// (then walking to it once serves the files after).
bool one_call_pays(DirectoryWalk* walk, std::string_view directory);

// Opens the file leaf in directory (as walk_to_directory takes it, not empty)
// below root in one call that refuses any symbolic link and any way out of root,
// and notes directory in the walk as opened_in_one_call. Returns the descriptor,
// or -1 with errno set: ENOSYS where the system has no such call, remembered for
// the process. Its errors do not say which component refused, nor make a
// directory, so a caller falls back to walking for every failure, which meets the
// same refusal and names it.
int open_file_beneath(DirectoryWalk* walk, std::string_view directory, const char* leaf,
                      BeneathOpen how);

}  // namespace platform

#endif  // TARNVOLE_PLATFORM_WALK_H_
