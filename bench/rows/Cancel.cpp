// Rows 6a and 6b: cancelling a running GET and a running download.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "../harness/Harness.h"
#include "../harness/Peers.h"
#include "Rows.h"

namespace kivbench {

namespace {

struct CancelState {
    bool nextDone = false;
    std::int64_t nextNs = 0;
};
CancelState cancelState;

void KIV_CALL OnNextGet(kivHttpResponse* response, int) {
    cancelState.nextNs = NowNs();
    kivFreeHttp(response);
    cancelState.nextDone = true;
}

}  // namespace

void MeasureCancellation() {
    Progress("6: cancellation of a running GET and of a running download");
    Deadline(300);
    const std::string slow = Url("/slow/200m.bin");
    const std::string next = Url("/f/1k.bin");
    std::vector<double> getMs;
    std::vector<double> downloadMs;
    cancelState = CancelState{};
    cancelledCallbacks = 0;
    for (int i = 0; i < settings.cancelRounds; ++i) {
        // A GET of a body that takes minutes at the limited rate, and a small
        // one waiting behind it.
        const int running = kivAsyncGet(slow.c_str(), &OnCancelledTransfer, i);
        cancelState.nextDone = false;
        kivAsyncGet(next.c_str(), &OnNextGet, i);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::int64_t start = NowNs();
        kivAsyncCancel(running);
        Pump([] { return cancelState.nextDone; });
        getMs.push_back((cancelState.nextNs - start) / 1e6);

        const std::string path = Scratch("slow.bin");
        const int download = kivAsyncDownload(slow.c_str(), path.c_str(), &OnCancelledTransfer, i);
        // Running once its first bytes are in the file: wait for that, 30 s
        // at most.
        const std::int64_t startBy = NowNs() + 30'000'000'000;
        while (FileSize(path) <= 0 && NowNs() < startBy) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (FileSize(path) <= 0) Fail("slow download had not started within 30 s");
        const std::int64_t cancelStart = NowNs();
        kivAsyncCancelDownload(download);
        downloadMs.push_back((NowNs() - cancelStart) / 1e6);
        Remove(path);
    }
    // Nothing cancelled may call back; give a stray completion time to show.
    DrainLoopFor(300);
    if (cancelledCallbacks != 0) Fail("a cancelled transfer called back");
    const double getMedian = Median(getMs);
    const double downloadMedian = Median(downloadMs);
    rows.push_back({"6a",
                    "kivAsyncCancel of a running GET -> next queued request's callback (ms): "
                    "median / max",
                    Fixed(getMedian, 2) + " / " + Fixed(Max(getMs), 2), "-", "-", "< 50 median",
                    Verdict(getMedian < 50)});
    rows.push_back({"6b", "kivAsyncCancelDownload of a running download, time blocked (ms): median / max",
                    Fixed(downloadMedian, 2) + " / " + Fixed(Max(downloadMs), 2), "-", "-",
                    "< 50 median", Verdict(downloadMedian < 50)});
}

}  // namespace kivbench
