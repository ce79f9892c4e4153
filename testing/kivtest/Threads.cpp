#include "kivtest/Threads.h"

#include <dirent.h>

namespace kivtest {

int LiveThreadCount() {
    // An ended thread leaves /proc/self/task at once, joined or not.
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(tasks);
    return count;
}

}  // namespace kivtest
