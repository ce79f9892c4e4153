// Rows 4a-4c: the peak memory of a 200 MiB body held in memory, measured
// in children of this program.
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "../harness/Harness.h"
#include "../harness/Peers.h"
#include "Rows.h"

namespace kivbench {

namespace {

// A length of -1 means OnLargeBody has not run yet, and Pump waits for that to change.
struct LargeBody {
    long length = -1;
    int code = 0;
};
LargeBody largeBody;

// The code and length are copied out before the response is freed.
void KIV_CALL OnLargeBody(kivHttpResponse* response, int) {
    largeBody.code = kivGetHttpCode(response);
    largeBody.length = kivGetHttpBodyLen(response);
    // Still holding the body: the peak is already reached.
    kivFreeHttp(response);
}

}  // namespace

// Prints "<peak growth / body size> <seconds>".
int ChildMemoryGet(const std::string& how) {
    const std::string url = Url("/f/200m.bin");
    kivHttpStartup();
    RawStartup();
    // Everything loaded and initialised before the baseline.
    kivFreeHttp(kivSyncGet(Url("/f/1k.bin").c_str()));
    {
        RawBuffers warm;
        CURL* easy = RawEasy(Url("/f/1k.bin"), &warm);
        curl_easy_perform(easy);
        curl_easy_cleanup(easy);
    }
    // The peak is reset and the baseline taken after warm-up, so VmHWM minus VmRSS covers only the
    // large GET.
    ResetPeak();
    const long baseKb = StatusKb("VmRSS");
    long length = -1;
    int code = 0;
    long peakKb = 0;
    const std::int64_t start = NowNs();
    if (how == "sync") {
        kivHttpResponse* response = kivSyncGet(url.c_str());
        code = kivGetHttpCode(response);
        length = kivGetHttpBodyLen(response);
        // VmHWM is read while the body is still held, before kivFreeHttp releases it.
        peakKb = StatusKb("VmHWM");
        kivFreeHttp(response);
    } else if (how == "async") {
        kivAsyncGet(url.c_str(), &OnLargeBody, 0);
        // Any length of 0 or more ends the wait; the size check after it decides whether it was
        // right.
        Pump([] { return largeBody.length >= 0; });
        code = largeBody.code;
        length = largeBody.length;
        peakKb = StatusKb("VmHWM");
    } else {  // raw libcurl appending to a std::string
        RawBuffers buffers;
        CURL* easy = RawEasy(url, &buffers);
        curl_easy_perform(easy);
        code = static_cast<int>(RawCode(easy));
        length = static_cast<long>(buffers.body.size());
        peakKb = StatusKb("VmHWM");
        curl_easy_cleanup(easy);
    }
    const double seconds = SecondsSince(start);
    kivHttpCleanup();
    // On failure nothing goes to standard output, so the parent's parse leaves both of its figures
    // as NaN.
    if (code != 200 || length != kLargeSize) {
        std::fprintf(stderr, "in-memory GET (%s): code %d, %ld bytes\n", how.c_str(), code, length);
        return 1;
    }
    // For example, a growth of 225,280 KiB on a 209,715,200-byte body gives 225280 × 1024 /
    // 209715200 = 1.1000.
    std::printf("%.4f %.6f\n", (peakKb - baseKb) * 1024.0 / kLargeSize, seconds);
    return 0;
}

void MeasureMemory() {
    Progress("4: peak memory of a 200 MiB in-memory GET (child processes)");
    Deadline(600);
    std::vector<std::vector<double>> seconds(3);
    // Each call runs a fresh child process, so earlier bodies cannot raise this measurement's
    // high-water mark.
    auto child = [&](const std::string& how, int index) {
        const std::string out = RunCapture(ChildArgs({"memory", how}));
        double multiple = NAN;
        double time = NAN;
        std::istringstream(out) >> multiple >> time;
        seconds[index].push_back(time);
        return multiple;
    };
    // Seconds are collected beside the multiples; the warm-up round's
    // time is dropped below along with its multiple.
    auto figures = Alternate(settings.bigRounds, {[&] { return child("sync", 0); },
                                                  [&] { return child("async", 1); },
                                                  [&] { return child("raw", 2); }});
    // Alternate already leaves the warm-up round out of its figures. This drops that round's
    // seconds, the first entry of each vector.
    for (auto& s : seconds) s.erase(s.begin());
    std::vector<std::vector<double>> rates(3);
    // The per-round rates feed the paired ratio of row 4c.
    for (int i = 0; i < 3; ++i) {
        for (double t : seconds[i]) rates[i].push_back(kLargeSize / kMiB / t);
    }
    const double sync = Median(figures[0]);
    const double async = Median(figures[1]);
    const double raw = Median(figures[2]);
    // The rates shown are computed from the median time, not as medians of the per-round rates.
    const double rateSync = kLargeSize / kMiB / Median(seconds[0]);
    const double rateAsync = kLargeSize / kMiB / Median(seconds[1]);
    const double rateRaw = kLargeSize / kMiB / Median(seconds[2]);
    rows.push_back({"4a",
                    "kivSyncGet 200 MiB in memory: peak RSS growth / body size, vs raw libcurl "
                    "appending to a std::string",
                    Fixed(sync, 3), Fixed(raw, 3), "-", "<= 1.10", Verdict(sync <= 1.10)});
    // Row 4b is shown beside the same raw libcurl figure as row 4a.
    rows.push_back({"4b", "kivAsyncGet 200 MiB in memory: peak RSS growth / body size",
                    Fixed(async, 3), Fixed(raw, 3), "-", "<= 1.10", Verdict(async <= 1.10)});
    // The ratio pairs kivSyncGet's rates with raw libcurl's, round by round.
    rows.push_back({"4c", "the same GETs: MiB/s (kivSyncGet / kivAsyncGet vs raw appending)",
                    Fixed(rateSync, 0) + " / " + Fixed(rateAsync, 0), Fixed(rateRaw, 0),
                    Fixed(PairedRatio(rates[0], rates[2]), 3), "(none)", "-"});
}

}  // namespace kivbench
