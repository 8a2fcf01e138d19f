/*
 * The host's file system: see file_system.h.
 */
#include "file_system.h"

#include "data_file.h"

#include <sys/inotify.h>
#include <sys/vfs.h>

namespace vantorell {

Result HostFileSystem::readDataFile(const char *path, std::string *text,
                                    struct stat *opened) noexcept
{
    // The qualified name reaches the free readDataFile of data_file.h; unqualified, the member's
    // own name would hide it and the call would recurse.
    return vantorell::readDataFile(path, text, opened);
}


int HostFileSystem::attributes(const char *path, struct stat *st) noexcept
{
    return stat(path, st);
}


bool HostFileSystem::fileSystemType(const char *path, unsigned long *type) noexcept
{
    struct statfs fs;
    if (statfs(path, &fs) != 0) {
        // On failure *type is left as it was, so a caller must check the result before reading it.
        return false;
    }
    *type = static_cast<unsigned long>(fs.f_type);
    return true;
}


int HostFileSystem::newInotify() noexcept
{
    // Nonblocking, so reading an empty event queue returns at once instead of waiting;
    // close-on-exec keeps the descriptor out of executed programs.
    return inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}


int HostFileSystem::addWatch(int inotify, const char *path, uint32_t mask) noexcept
{
    return inotify_add_watch(inotify, path, mask);
}


FileSystem &hostFileSystem() noexcept
{
    // Built on the first call and shared by every later one.
    static HostFileSystem host;
    return host;
}

}  // namespace vantorell
