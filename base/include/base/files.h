#pragma once
#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace base {

// Replaces path with data: a temporary file in the same folder (mode), fsync,
// rename over path, fsync of the folder. Readers see the old or the new file whole.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// Same, through a caller-chosen temporary name (for formats that name it).
Status writeFileVia(const std::string& path, const std::string& tmpPath, std::string_view data,
                    mode_t mode);

// Writes data to a path a user named, the way they expect: a regular file (or a
// new one) is replaced atomically; through a symbolic link the file it points
// to is replaced and the link stays; a FIFO, device or other special file is
// opened and written in place. Errors name path, never a temporary file.
Status writeFileAt(const std::string& path, std::string_view data, mode_t mode);
// Creates stem + ext, or stem-1 + ext, stem-2 + ext ... whichever does not
// exist yet, exclusively (two writers never get the same name), and fills it
// atomically with data. The path created.
Result<std::string> writeNewFile(const std::string& stem, const std::string& ext,
                                 std::string_view data, mode_t mode);

Result<std::string> readFile(const std::string& path);
// Reads a file that may not hold more than limit bytes: a larger regular file is
// refused from its size before anything is read, and any other file (a device,
// a pipe) is read no further than the byte past the limit. tooLarge is the error.
Result<std::string> readFileAtMost(const std::string& path, size_t limit,
                                   const std::string& tooLarge);
bool fileExists(const std::string& path);
// Fails when path exists and belongs to a user other than the one running this
// process: a folder or socket there could be someone else's trap. what names
// the path in the error, remedy follows it.
Status checkOwnedByUs(const std::string& path, const std::string& what,
                      const std::string& remedy);
// mkdir -p; new folders get mode.
Status makeDirs(const std::string& path, mode_t mode = 0700);
// Folder part and base name of a path.
std::string dirName(const std::string& path);
std::string baseName(const std::string& path);
std::string joinPath(const std::string& a, const std::string& b);
// Absolute form of path against the current folder (no symlink resolution).
std::string absPath(const std::string& path);
// errno as text, as the C library words it ("No such file or directory").
std::string errnoText(int err);

}  // namespace base
