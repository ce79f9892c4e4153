// Rows 6c and 6d: cancel and clean-up while a name lookup hangs, in a child
// of this program inside a private network namespace whose name server
// never answers.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../harness/Harness.h"
#include "../harness/Peers.h"
#include "Rows.h"

namespace kivbench {

namespace {

int QueriesReceived(const char* log) {
    std::ifstream in(log);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

// Until a query sent after `before` were counted has reached the silent
// server: the lookup is under way.
bool LookupUnderWay(const char* log, int before) {
    const std::int64_t until = NowNs() + 20'000'000'000;
    while (QueriesReceived(log) <= before) {
        if (NowNs() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

// Each round: a download stopped by kivAsyncCancelDownload in its lookup,
// then a queued GET cancelled in its lookup and kivHttpCleanup timed.
// Prints: cancel median, max; clean-up median, max (ms); callbacks.
int ChildHungLookup(int rounds) {
    const char* log = std::getenv("KIV_TEST_SILENT_DNS_LOG");
    if (log == nullptr) {
        std::fprintf(stderr, "no silent name server (tests/linux/in-silent-dns-namespace.sh)\n");
        return 1;
    }
    std::vector<double> cancelMs;
    std::vector<double> cleanupMs;
    cancelledCallbacks = 0;
    for (int i = 0; i < rounds; ++i) {
        kivHttpStartup();
        // Names of their own: nothing cached from an earlier round.
        const std::string round = std::to_string(i);
        int before = QueriesReceived(log);
        const int download =
            kivAsyncDownload(("http://download-" + round + ".hung.kivhttp-bench.example/").c_str(),
                             Scratch("hung.bin").c_str(), &OnCancelledTransfer, i);
        if (download == 0 || !LookupUnderWay(log, before)) return 1;
        std::int64_t start = NowNs();
        kivAsyncCancelDownload(download);
        cancelMs.push_back((NowNs() - start) / 1e6);

        before = QueriesReceived(log);
        const int get = kivAsyncGet(("http://get-" + round + ".hung.kivhttp-bench.example/").c_str(),
                                    &OnCancelledTransfer, i);
        if (get == 0 || !LookupUnderWay(log, before)) return 1;
        kivAsyncCancel(get);
        start = NowNs();
        kivHttpCleanup();
        cleanupMs.push_back((NowNs() - start) / 1e6);
        Remove(Scratch("hung.bin"));
    }
    std::printf("%.6f %.6f %.6f %.6f %d\n", Median(cancelMs), Max(cancelMs), Median(cleanupMs),
                Max(cleanupMs), cancelledCallbacks);
    return 0;
}

void MeasureHungLookup() {
    Progress("6c, 6d: cancel and clean-up during a name lookup that hangs (child process in a "
             "private network namespace)");
    const std::string cancelWhat =
        "kivAsyncCancelDownload during a name lookup that hangs (resolver time-out 30 s), time "
        "blocked (ms): median / max";
    const std::string cleanupWhat =
        "kivHttpCleanup after kivAsyncCancel of the running GET during a name lookup that hangs "
        "(ms): median / max";
    const bool possible = geteuid() == 0 && !settings.namespaceScript.empty() &&
                          !settings.silentDns.empty() &&
                          std::system("unshare --net --mount --propagation private -- true "
                                      ">/dev/null 2>&1") == 0;
    if (!possible) {
        Progress("   skipped: needs root, private network namespaces, --namespace-script and "
                 "--silent-dns");
        rows.push_back({"6c", cancelWhat, "n/a", "-", "-", "< 50 median", "-"});
        rows.push_back({"6d", cleanupWhat, "n/a", "-", "-", "< 50 median", "-"});
        return;
    }
    Deadline(600);
    std::vector<std::string> args{settings.namespaceScript, "30", settings.silentDns, "--"};
    const std::vector<std::string> child =
        ChildArgs({"hung-lookup", std::to_string(settings.cancelRounds)});
    args.insert(args.end(), child.begin(), child.end());
    double cancelMedian = NAN, cancelMax = NAN, cleanupMedian = NAN, cleanupMax = NAN;
    int callbacks = -1;
    std::istringstream(RunCapture(args)) >> cancelMedian >> cancelMax >> cleanupMedian >>
        cleanupMax >> callbacks;
    if (callbacks != 0) Fail("a transfer cancelled during its lookup called back");
    rows.push_back({"6c", cancelWhat, Fixed(cancelMedian, 2) + " / " + Fixed(cancelMax, 2), "-",
                    "-", "< 50 median",
                    std::isnan(cancelMedian) ? "-" : Verdict(cancelMedian < 50)});
    rows.push_back({"6d", cleanupWhat, Fixed(cleanupMedian, 2) + " / " + Fixed(cleanupMax, 2),
                    "-", "-", "< 50 median",
                    std::isnan(cleanupMedian) ? "-" : Verdict(cleanupMedian < 50)});
}

}  // namespace kivbench
