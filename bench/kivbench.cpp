// kivbench: kivHttp measured beside raw libcurl, the curl command-line tool
// and cpp-httplib, against a local nginx that scripts/bench.sh starts.
//
// Every comparison runs its contenders in alternation within one run (the
// order rotates from round to round, after one unrecorded warm-up round) and
// reports medians over the rounds; a ratio is the median of the rounds' own
// ratios. Peak memory is measured in child processes (this program
// re-executed with --child), so that one measurement's heap never lifts
// another's high-water mark. Instructions per request (row 9i) are counted
// by callgrind in child processes too: this program re-executed under
// `valgrind --tool=callgrind --instr-atstart=no` with --callgrind-queue N or
// --callgrind-raw N, which do only that work and switch instrumentation on
// around the measured requests. System calls per request, futex calls among
// them (rows 2f and 9f), likewise: children under `strace -f`, which mark
// the start and the end of the measured requests with a system call that
// nothing else makes.
//
// The table goes to standard output as Markdown; progress, with each
// contender's spread and CPU time, to standard error. Exits 1 when a check
// failed (a wrong status or size, a cancelled transfer that called back).
//
//   kivbench --port P --dir SCRATCH [--n N] [--rounds R] [--big-rounds R]
//            [--latency-samples S] [--cancel-rounds R] [--idle-seconds S]
//            [--scale-count C] [--scale-rounds R] [--instr-n N]
//            [--futex-n N] [--futex-rounds R]
//            [--cancel-queue SMALL,LARGE] [--cancel-samples S]
//            [--start-downloads SMALL,LARGE] [--start-rounds R]
//            [--namespace-script PATH --silent-dns PATH]
//            [--only 1,1s,2,P,9i,...]
//   kivbench --port P --dir SCRATCH --callgrind-queue N | --callgrind-raw N
//
// --only takes row ids: a number alone selects every row of that number
// (1 is 1, 1c and 1s; 2 is 2, 2w and 2f; 9 is 9a-9c, 9w, 9f and 9i), a full
// id only its own measurement (1s, 9i, 2f; 1 and 1c come together, as do 2
// and 2w, 9a-9c and 9w, 10a-10c, and 11a-11c; 2f and 9f share their queue's
// runs).
//
// Rows 6c and 6d run in a child process inside
// tests/linux/in-silent-dns-namespace.sh (--namespace-script), whose name
// server (--silent-dns, kivtest-silent-dns) never answers; scripts/bench.sh
// passes both. Without root or namespaces they report n/a.
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/Harness.h"
#include "harness/Peers.h"
#include "kivHttp.h"
#include "rows/Rows.h"

using namespace kivbench;

namespace {

// What the table's figures rest on, below it.
void PrintNotes() {
    std::printf("\nN = %d requests per block; %d rounds (1 KiB pairs), %d rounds (200 MiB). "
                "Figures are medians over the rounds; a ratio is the median of the rounds' own "
                "ratios.\n",
                settings.n, settings.rounds, settings.bigRounds);
    if (Selected({"2f", "9f"})) {
        std::printf("Rows 2f and 9f: system calls in %d requests after %d uncounted, traced by "
                    "strace; median (and range) of %d run(s) each.\n",
                    settings.futexN, kStraceWarmup, settings.futexRounds);
    }
    if (Selected({"10a", "10b", "10c"})) {
        std::printf("Row 10: %d single cancels timed at each length, after 10 untimed.\n",
                    settings.cancelSamples);
    }
    if (Selected({"11a", "11b", "11c"})) {
        std::printf("Row 11: medians over %d run(s) of each count.\n", settings.startRounds);
    }
    if (Selected({"9i"})) {
        std::printf("Row 9i: %d requests counted under callgrind after %d uncounted, one run "
                    "each.\n",
                    settings.instrN, kCallgrindWarmup);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> child;
    const int status = ParseOptions(argc, argv, child);
    if (status >= 0) return status;
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    if (!child.empty()) {
        Deadline(600);
        if (child[0] == "memory" && child.size() == 2) return ChildMemoryGet(child[1]);
        if (child[0] == "scale" && child.size() == 2) return ChildScale(std::atoi(child[1].c_str()));
        if (child[0] == "starts" && child.size() == 2) {
            return ChildStarts(std::atoi(child[1].c_str()));
        }
        if (child[0] == "hung-lookup" && child.size() == 2) {
            return ChildHungLookup(std::atoi(child[1].c_str()));
        }
        if (child[0] == "cancel" && child.size() == 2) {
            return ChildCancel(std::atoi(child[1].c_str()), settings.cancelSamples);
        }
        if (child[0].compare(0, 6, "futex-") == 0 && child.size() == 2) {
            return ChildFutex(child[0].substr(6), std::atoi(child[1].c_str()));
        }
        if (child[0] == "callgrind-queue" && child.size() == 2) {
            return ChildCallgrind(true, std::atoi(child[1].c_str()));
        }
        if (child[0] == "callgrind-raw" && child.size() == 2) {
            return ChildCallgrind(false, std::atoi(child[1].c_str()));
        }
        return Usage();
    }

    // Blocking calls before start-up share nothing, and neither does the
    // raw peer yet.
    if (Selected({"1", "1c"})) MeasureBlockingGet();
    if (Selected({"P"})) MeasureBlockingPost();
    kivHttpStartup();
    RawStartup();
    if (Selected({"1s"})) MeasureBlockingGetStarted();
    if (Selected({"2", "2w"})) MeasureQueue();
    if (Selected({"9a", "9b", "9c", "9w"})) MeasureReuse();
    if (Selected({"2f", "9f"})) MeasureFutex();
    if (Selected({"9i"})) MeasureInstructions();
    if (Selected({"3a", "3b", "3c", "3d"})) MeasureDownloads();
    if (Selected({"4a", "4b", "4c"})) MeasureMemory();
    if (Selected({"5"})) MeasureDelivery();
    if (Selected({"6a", "6b"})) MeasureCancellation();
    if (Selected({"6c", "6d"})) MeasureHungLookup();
    if (Selected({"7"})) MeasureIdle();
    if (Selected({"8"})) MeasureScale();
    if (Selected({"10a", "10b", "10c"})) MeasureCancelQueued();
    if (Selected({"11a", "11b", "11c"})) MeasureDownloadStarts();
    alarm(0);
    kivHttpCleanup();
    curl_share_cleanup(rawShare);

    PrintRows();
    PrintNotes();
    if (failures != 0) {
        std::printf("\n%d check(s) failed during the run; see the log.\n", failures);
        return 1;
    }
    return 0;
}
