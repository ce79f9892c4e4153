#include <cstring>
#include <new>
#include <string>

#include "platform/win32/Natives.h"

namespace platform {

struct TraceOutput {
    HANDLE file;      // INVALID_HANDLE_VALUE for the debugger
    bool owned;
};

TraceOutput* OpenTraceOutput(const char* destination) {
    if (destination == nullptr || *destination == '\0') return nullptr;
    TraceOutput made{INVALID_HANDLE_VALUE, false};
    if (std::strcmp(destination, "stderr") == 0) {
        made.file = GetStdHandle(STD_ERROR_HANDLE);
        if (made.file == nullptr || made.file == INVALID_HANDLE_VALUE) return nullptr;
    } else if (std::strcmp(destination, "debugger") != 0) {
        // Appending only: each WriteFile lands whole at the end of the file,
        // and others may read it (or trace into it) meanwhile.
        made.file = CreateFileA(destination, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (made.file == INVALID_HANDLE_VALUE) return nullptr;
        made.owned = true;
    }
    auto* output = new (std::nothrow) TraceOutput(made);
    if (output == nullptr && made.owned) CloseHandle(made.file);
    return output;
}

void WriteTraceLine(TraceOutput* output, const char* line, std::size_t length) {
    if (output == nullptr || length == 0) return;
    if (output->file == INVALID_HANDLE_VALUE) {
        // OutputDebugStringA wants a NUL at the end, which the line has not.
        try {
            OutputDebugStringA(std::string(line, length).c_str());
        } catch (...) {
        }
        return;
    }
    DWORD written = 0;
    WriteFile(output->file, line, static_cast<DWORD>(length), &written, nullptr);
}

void CloseTraceOutput(TraceOutput* output) {
    if (output == nullptr) return;
    if (output->owned) CloseHandle(output->file);
    delete output;
}

}  // namespace platform
