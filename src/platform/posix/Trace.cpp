#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/Platform.h"

namespace platform {

struct TraceOutput {
    int fd;
    bool owned;
};

TraceOutput* OpenTraceOutput(const char* destination) {
    if (destination == nullptr || *destination == '\0') return nullptr;
    if (std::strcmp(destination, "debugger") == 0) return nullptr;
    int fd = STDERR_FILENO;
    const bool owned = std::strcmp(destination, "stderr") != 0;
    if (owned) {
        // O_APPEND makes each write land whole at the end, even beside
        // another process tracing into the same file; O_NONBLOCK keeps a
        // FIFO with no reader from holding start-up.
        fd = ::open(destination, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0) return nullptr;
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    auto* output = new (std::nothrow) TraceOutput{fd, owned};
    if (output == nullptr && owned) ::close(fd);
    return output;
}

void WriteTraceLine(TraceOutput* output, const char* line, std::size_t length) {
    if (output == nullptr) return;
    // A signal may cut a write short; whatever is left still goes out, and a
    // full disk loses the line rather than holding the transfer.
    while (length > 0) {
        const ssize_t written = ::write(output->fd, line, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        line += written;
        length -= static_cast<std::size_t>(written);
    }
}

void CloseTraceOutput(TraceOutput* output) {
    if (output == nullptr) return;
    if (output->owned) ::close(output->fd);
    delete output;
}

}  // namespace platform
