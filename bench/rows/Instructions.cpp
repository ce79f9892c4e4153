// Row 9i: instructions per request, counted by callgrind in children of
// this program.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#if KIV_BENCH_CALLGRIND
#include <valgrind/callgrind.h>
#endif

#include "../harness/Harness.h"
#include "../harness/Peers.h"
#include "Rows.h"

namespace kivbench {

#if !KIV_BENCH_CALLGRIND
// Built without valgrind's header: the children count nothing and the
// parent reports the row as unavailable.
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define RUNNING_ON_VALGRIND 0
#endif

// Run under `valgrind --tool=callgrind --instr-atstart=no`: a warm-up
// (connection made, symbols bound, caches and pools filled) with
// instrumentation off, then `count` 1 KiB GETs with it on, so that the
// totals of the output file are those requests and nothing else. `queue`:
// kivAsyncGet drained through the loop, as row 9 does; both of the library's
// threads are counted, instrumentation being process-wide. Otherwise raw
// libcurl on one reused easy handle. Prints the number of requests.
int ChildCallgrind(bool queue, int count) {
    if (count <= 0) return Usage();
    if (!RUNNING_ON_VALGRIND) {
        std::fprintf(stderr, "note: not running under valgrind; nothing is counted\n");
    }
    return MarkedGets("callgrind", queue ? "queue" : "raw", count, kCallgrindWarmup,
                      [] { CALLGRIND_START_INSTRUMENTATION; },
                      [] { CALLGRIND_STOP_INSTRUMENTATION; });
}

namespace {

// Instructions per request of one callgrind child (see ChildCallgrind),
// read from the "totals:" (or older "summary:") line of its output file.
double CallgrindPerRequest(const std::string& mode) {
    const std::string out = Scratch("callgrind-" + mode + ".out");
    Remove(out);
    const std::int64_t start = NowNs();
    RunCapture({"valgrind", "-q", "--tool=callgrind", "--instr-atstart=no",
                "--callgrind-out-file=" + out, SelfPath(), "--callgrind-" + mode,
                std::to_string(settings.instrN), "--port", std::to_string(settings.port), "--dir",
                settings.dir});
    std::ifstream file(out);
    std::string line;
    double total = NAN;
    while (std::getline(file, line)) {
        if (line.compare(0, 7, "totals:") == 0) total = std::atof(line.c_str() + 7);
        else if (line.compare(0, 8, "summary:") == 0 && std::isnan(total)) {
            total = std::atof(line.c_str() + 8);
        }
    }
    Remove(out);
    if (std::isnan(total) || total <= 0) {
        Fail("callgrind " + mode + ": no instruction count in " + out);
        return NAN;
    }
    Progress("   %s: %.0f instructions in %d requests (%.1f s under callgrind)", mode.c_str(),
             total, settings.instrN, SecondsSince(start));
    return total / settings.instrN;
}

}  // namespace

void MeasureInstructions() {
    Progress("9i: instructions per request under callgrind, %d queued GETs vs raw libcurl "
             "reused handle",
             settings.instrN);
    Deadline(900);
#if KIV_BENCH_CALLGRIND
    const double queue = CallgrindPerRequest("queue");
    const double raw = CallgrindPerRequest("raw");
#else
    Fail("9i: kivbench was built without <valgrind/callgrind.h>");
    const double queue = NAN, raw = NAN;
#endif
    const double ratio = queue / raw;
    rows.push_back({"9i",
                    "instructions per request under callgrind (thousands, user space): "
                    "kivAsyncGet 1 KiB (both threads) vs raw libcurl, one reused handle",
                    Fixed(queue / 1e3, 1), Fixed(raw / 1e3, 1), Fixed(ratio, 3), "<= 1.20",
                    std::isnan(ratio) ? "-" : Verdict(ratio <= 1.20)});
}

}  // namespace kivbench
