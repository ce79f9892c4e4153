/*
 * Wraps the POSIX calls the rows use for files, child processes and this process's own resource
 * figures. RunCapture spawns a command with its standard output on a pipe, collects that output
 * and waits for the command to finish. ChildArgs builds the command line that reruns this program
 * as a child with the same port and scratch directory.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "Harness.h"

extern char** environ;

namespace kivbench {

long FileSize(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

void Remove(const std::string& path) { unlink(path.c_str()); }

std::string RunCapture(const std::vector<std::string>& args, int* status) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's descriptor 1 becomes the pipe's write end and it drops the read end; the parent
    // closes its own write end right after spawning, so read sees end-of-file once the child
    // exits.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    std::string out;
    if (spawned == 0) {
        char chunk[4096];
        ssize_t got;
        while ((got = read(pipeFds[0], chunk, sizeof chunk)) > 0) out.append(chunk, got);
        int waitStatus = 0;
        waitpid(pid, &waitStatus, 0);
        if (status != nullptr) *status = waitStatus;
        if (!WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0) {
            // In a ChildArgs command line args[2] is the child kind, so the message names the
            // child that failed.
            Fail(args[0] + " " + (args.size() > 2 ? args[2] : "") + " exited abnormally");
        }
    } else {
        Fail("cannot start " + args[0]);
    }
    close(pipeFds[0]);
    return out;
}

std::string SelfPath() {
    char path[4096];
    // readlink adds no terminator, hence the byte held back here and set below.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "/proc/self/exe";
    path[n] = '\0';
    return path;
}

std::vector<std::string> ChildArgs(const std::vector<std::string>& extra) {
    std::vector<std::string> args{SelfPath(), "--child"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--port");
    args.push_back(std::to_string(settings.port));
    args.push_back("--dir");
    args.push_back(settings.dir);
    return args;
}

long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        // The ':' check stops a field name from matching a longer field that begins with the same
        // letters.
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
            // atol skips the spaces after the colon and stops at " kB": "VmHWM:   123456 kB" gives
            // 123456.
            return std::atol(line.c_str() + length + 1);
        }
    }
    return -1;
}

void ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

void RaiseDescriptorLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool Succeeds(const std::string& command) {
    // Runs through the shell, and returns false both when the command cannot start and when it
    // exits non-zero.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace kivbench
