#include <dirent.h>
#include <unistd.h>

#include "system.h"

namespace kalmo::cli {

bool IsTerminal(Stream stream) noexcept {
    return isatty(stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

std::size_t ThreadCount() {
    // Linux lists one entry per thread here; elsewhere there is none to read.
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return 0;
    }
    std::size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

}  // namespace kalmo::cli
