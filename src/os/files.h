#pragma once
// Writing a file without following a symbolic link at its path: a link planted
// there (e.g. in /tmp) must not redirect the write to its target. Qt-free.
#include <string>

// Puts `data` at `path` whole, or leaves what is there untouched: written to
// a new file beside it (made readable by its owner only, under a name no one
// had) and renamed over the path, so a full disk or a failure part-way
// leaves the earlier file as it was, and whatever stood at the path (a
// symbolic link, a second name of another file) is replaced, never written
// through. The new file is removed again on failure. Answers false with
// *error, and in *code the system's error number (on POSIX EPERM or EACCES
// where the path holds another user's file in a sticky folder such as /tmp).
bool replace_file_whole(const std::string& path, const std::string& data, std::string* error, int* code = nullptr);

// Opens `path` for appending, creating it if missing, as a file that only its
// user may read: console lines name printers and quote the system's error
// texts. On POSIX the same refusals as above (a symbolic link, not a regular
// file, another user's file, more than one link), and an earlier file that
// others could read is made private; on Windows the folder it lives in
// (%LOCALAPPDATA%) is the user's own. Answers a C runtime file descriptor
// (close-on-exec, not inherited), or -1 with *error.
int open_private_append(const std::string& path, std::string* error);

// Whether `path` still names the file open on the C runtime descriptor `fd`:
// on POSIX the same device and inode (a file removed, or moved away and
// perhaps replaced, is not). Windows does not let a file open without
// delete sharing be removed or renamed: there the answer is always yes.
bool path_names_open_file(const std::string& path, int fd);
