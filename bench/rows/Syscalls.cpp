// Rows 2f and 9f: system calls per request, futex calls first, counted by
// strace in children of this program.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../harness/Harness.h"
#include "../harness/Peers.h"
#include "Rows.h"

namespace kivbench {

namespace {

// Marks the start and the end of the counted requests in the trace: a
// system call that neither the library nor libcurl makes.
void StraceMarker() { syscall(SYS_getppid); }

}  // namespace

// Run under `strace -f`: a warm-up as in ChildCallgrind,
// then `count` 1 KiB GETs between two markers. `what`: "queue" (kivAsyncGet
// drained through the loop, as rows 2 and 9 do), "sync" (kivSyncGet while
// started, row 2's peer) or "raw" (raw libcurl on one reused easy handle,
// row 9's). Prints the number of requests.
int ChildFutex(const std::string& what, int count) {
    if (count <= 0) return Usage();
    return MarkedGets("futex", what, count, kStraceWarmup, &StraceMarker, &StraceMarker);
}

namespace {

// System calls per request of one strace child (see ChildFutex): the calls
// in its trace between the two markers, futex calls and all of them,
// divided by the requests.
struct SyscallCounts {
    double futex = NAN;
    double all = NAN;
};

SyscallCounts SyscallsPerRequest(const std::string& what) {
    const std::string out = Scratch("strace-" + what + ".out");
    Remove(out);
    // Every system call stops its thread, not only the counted ones
    // (strace's --seccomp-bpf would spare the others): the worker, which
    // makes most of them, then stays the slower thread, as it is untraced.
    // Stopping only at futex calls slows the start-up thread instead, and
    // unpinned runs then often find it with completions waiting, counting
    // a fraction of the usual calls.
    RunCapture({"strace", "-f", "-qq", "-o", out, SelfPath(), "--child", "futex-" + what,
                std::to_string(settings.futexN), "--port", std::to_string(settings.port), "--dir",
                settings.dir});
    // Each line is "<tid> <call>(...", or "<tid> <... call resumed>" for the
    // end of a call that blocked, or a signal or an exit ("---", "+++").
    std::ifstream file(out);
    std::string line;
    int markers = 0;
    long futex = 0;
    long all = 0;
    while (markers < 2 && std::getline(file, line)) {
        std::size_t at = line.find_first_not_of("0123456789");
        at = at == std::string::npos ? line.size() : line.find_first_not_of(' ', at);
        if (at == std::string::npos || line.compare(at, 4, "<...") == 0 ||
            line.compare(at, 3, "---") == 0 || line.compare(at, 3, "+++") == 0) {
            continue;
        }
        const std::string call = line.substr(at, line.find('(', at) - at);
        if (call == "getppid") ++markers;
        else if (markers == 1) {
            ++all;
            if (call == "futex") ++futex;
        }
    }
    Remove(out);
    if (markers < 2) {
        Fail("strace " + what + ": the markers are not in the trace");
        return {};
    }
    return {static_cast<double>(futex) / settings.futexN,
            static_cast<double>(all) / settings.futexN};
}

}  // namespace

void MeasureFutex() {
    const bool queueRow = Selected({"2f"});
    const bool reuseRow = Selected({"9f"});
    Progress("2f, 9f: system calls per request under strace -f, %d requests, %d runs each",
             settings.futexN, settings.futexRounds);
    Deadline(900);
    std::vector<std::string> kinds{"queue"};
    if (queueRow) kinds.push_back("sync");
    if (reuseRow) kinds.push_back("raw");
    std::vector<std::vector<double>> futex(kinds.size()), all(kinds.size());
    if (!Succeeds("strace -V")) {
        Fail("2f, 9f: strace is not installed");
    } else {
        // In alternation, each run starting with another kind.
        InRotation(settings.futexRounds, kinds.size(), [&](int, std::size_t which) {
            const SyscallCounts counts = SyscallsPerRequest(kinds[which]);
            futex[which].push_back(counts.futex);
            all[which].push_back(counts.all);
        });
        for (std::size_t which = 0; which < kinds.size(); ++which) {
            const auto& f = futex[which];
            Progress("   %s: futex calls per request median %.3f, min %.3f, max %.3f; all "
                     "system calls median %.3f",
                     kinds[which].c_str(), Median(f), Min(f), Max(f), Median(all[which]));
        }
    }
    // "futex median (range, when the runs differ); median of all calls".
    auto cell = [&](const char* kind) -> std::string {
        const auto it = std::find(kinds.begin(), kinds.end(), kind);
        if (it == kinds.end() || futex[it - kinds.begin()].empty()) return "n/a";
        const auto& f = futex[it - kinds.begin()];
        const double low = Min(f);
        const double high = Max(f);
        std::string text = Fixed(Median(f), 2);
        if (Fixed(low, 2) != Fixed(high, 2)) text += " (" + Fixed(low, 2) + "-" + Fixed(high, 2) + ")";
        return text + "; " + Fixed(Median(all[it - kinds.begin()]), 1);
    };
    const std::string what =
        "system calls per request under strace -f, every thread: futex; all calls. kivAsyncGet "
        "drained through the loop vs ";
    if (queueRow) {
        InsertAfter({"2w", "2"},
                    {"2f", what + "kivSyncGet", cell("queue"), cell("sync"), "-", "(report)", "-"});
    }
    if (reuseRow) {
        rows.push_back({"9f", what + "raw libcurl, one reused handle", cell("queue"), cell("raw"),
                        "-", "(report)", "-"});
    }
}

}  // namespace kivbench
