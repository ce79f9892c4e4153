// Rows 8, 10a-10c and 11a-11c: many transfers at once, each measurement
// in children of this program.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../harness/Harness.h"
#include "../harness/Peers.h"
#include "Rows.h"

namespace kivbench {

namespace {

// The downloads of rows 8 and 11: how many called back, how many with 200.
struct DownloadTally {
    int done = 0;
    int ok = 0;
};
DownloadTally tally;

void KIV_CALL OnTalliedDownload(kivHttpResponse* response, int) {
    if (kivGetHttpCode(response) == 200) ++tally.ok;
    kivFreeHttp(response);
    ++tally.done;
}

// How many of `paths` hold `size` bytes, each removed once looked at, and
// never more than the downloads that called back with 200.
int WholeFiles(const std::vector<std::string>& paths, long size) {
    int whole = 0;
    for (const std::string& path : paths) {
        if (FileSize(path) == size) ++whole;
        Remove(path);
    }
    return std::min(whole, tally.ok);
}

}  // namespace

// ---- 8: many downloads side by side (child) -------------------------------------------

// Prints "<MiB/s> <peak growth MiB> <complete count>".
int ChildScale(int count) {
    RaiseDescriptorLimit();
    kivHttpStartup();
    kivFreeHttp(kivSyncGet(Url("/f/1k.bin").c_str()));
    const std::string url = Url("/f/10m.bin");
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) paths.push_back(Scratch("scale-" + std::to_string(i) + ".bin"));
    ResetPeak();
    const long baseKb = StatusKb("VmRSS");
    const std::int64_t start = NowNs();
    int started = 0;
    for (int i = 0; i < count; ++i) {
        if (kivAsyncDownload(url.c_str(), paths[i].c_str(), &OnTalliedDownload, i) != 0) ++started;
    }
    Pump([started] { return tally.done >= started; });
    const double seconds = SecondsSince(start);
    const long peakKb = StatusKb("VmHWM");
    kivHttpCleanup();
    const int complete = WholeFiles(paths, kMediumSize);
    std::printf("%.3f %.3f %d\n", count * (kMediumSize / kMiB) / seconds,
                (peakKb - baseKb) / 1024.0, complete);
    return 0;
}

// ---- 10: cancelling one queued GET among many (child) ----------------------------------

// Queues `queued` GETs of /slow/200m.bin (minutes at the limited rate): the
// worker runs the first, the rest wait behind it. Then `samples` single
// kivAsyncCancel calls are timed, in turn on the id in the middle of the
// queue and on the last one, each followed (untimed) by a new GET so that
// the queue keeps its length. Then every request is cancelled, one by one
// in a shuffled order, and timed as a whole: the library's clean-up would
// otherwise perform what is still queued. Prints
// "<median us, middle> <median us, end> <median us> <p90 us> <ms to cancel
// all> <callbacks> <seconds since the first GET>".
int ChildCancel(int queued, int samples) {
    if (queued < 2 || samples < 2) return Usage();
    kivHttpStartup();
    // The worker started and a connection made before anything is timed.
    KivQueuedGets(Url("/f/1k.bin"), kSmallSize, 1);
    const std::string slow = Url("/slow/200m.bin");
    std::vector<int> ids;  // in queue order; ids[0] is running
    ids.reserve(static_cast<std::size_t>(queued));
    const std::int64_t firstNs = NowNs();
    int refused = 0;
    auto queue = [&](int userData) {
        const int id = kivAsyncGet(slow.c_str(), &OnCancelledTransfer, userData);
        if (id != 0) ids.push_back(id);
        else ++refused;
    };
    for (int i = 0; i < queued; ++i) queue(i);
    std::vector<double> middle, end, all;
    constexpr int kUntimed = 10;
    for (int sample = -kUntimed; sample < samples; ++sample) {
        const bool atEnd = (sample + kUntimed) % 2 != 0;
        const std::size_t at = atEnd ? ids.size() - 1 : std::max<std::size_t>(1, ids.size() / 2);
        const int id = ids[at];
        const std::int64_t start = NowNs();
        kivAsyncCancel(id);
        const double micros = (NowNs() - start) / 1e3;
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
        if (sample >= 0) {
            (atEnd ? end : middle).push_back(micros);
            all.push_back(micros);
        }
        queue(queued + sample + kUntimed);
    }
    // Neither the queue's order nor its reverse, which a search from
    // either end would favour.
    std::vector<int> order = ids;
    std::shuffle(order.begin(), order.end(), std::mt19937(18));
    const std::int64_t allStart = NowNs();
    for (int id : order) kivAsyncCancel(id);
    const double allMs = (NowNs() - allStart) / 1e6;
    // Nothing cancelled may call back; give a stray completion time to show.
    DrainLoopFor(200);
    const double seconds = SecondsSince(firstNs);
    kivHttpCleanup();
    if (refused != 0) {
        std::fprintf(stderr, "cancel: %d kivAsyncGet refused\n", refused);
        return 1;
    }
    std::printf("%.4f %.4f %.4f %.4f %.3f %d %.1f\n", Median(middle), Median(end), Median(all),
                Percentile(all, 90), allMs, cancelledCallbacks, seconds);
    return 0;
}

// ---- 11: what starting a download costs its caller (child) ----------------------------

// Starts `count` downloads of /f/1m.bin into the scratch directory in a row,
// timing each kivAsyncDownload call, then drains the callbacks through the
// loop and checks every file. Prints "<median us> <p90 us> <max us> <ms to
// start them all> <ms until the last callback> <arrived whole>".
int ChildStarts(int count) {
    if (count <= 0) return Usage();
    RaiseDescriptorLimit();
    // A socket and a file each while they run side by side.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
        files.rlim_cur < static_cast<rlim_t>(2 * count + 64)) {
        std::fprintf(stderr, "starts: %d downloads may need more than the %llu descriptors allowed\n",
                     count, static_cast<unsigned long long>(files.rlim_cur));
    }
    kivHttpStartup();
    const std::string url = Url("/f/1m.bin");
    // The service made and its first thread run before anything is timed.
    const std::string warm = Scratch("start-warm.bin");
    kivAsyncDownload(url.c_str(), warm.c_str(), &OnTalliedDownload, -1);
    Pump([] { return tally.done >= 1; });
    Remove(warm);
    tally = DownloadTally{};

    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) paths.push_back(Scratch("start-" + std::to_string(i) + ".bin"));
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    int started = 0;
    const std::int64_t first = NowNs();
    for (int i = 0; i < count; ++i) {
        const std::int64_t start = NowNs();
        const int id = kivAsyncDownload(url.c_str(), paths[i].c_str(), &OnTalliedDownload, i);
        micros.push_back((NowNs() - start) / 1e3);
        if (id != 0) ++started;
    }
    const double startMs = (NowNs() - first) / 1e6;
    Pump([started] { return tally.done >= started; });
    const double allMs = (NowNs() - first) / 1e6;
    kivHttpCleanup();
    const int whole = WholeFiles(paths, kStartSize);
    if (started != count) std::fprintf(stderr, "starts: %d of %d refused\n", count - started, count);
    std::printf("%.3f %.3f %.3f %.3f %.3f %d\n", Median(micros), Percentile(micros, 90),
                Max(micros), startMs, allMs, whole);
    return 0;
}

void MeasureScale() {
    Progress("8: %d concurrent downloads of 10 MiB (child processes)", settings.scaleCount);
    Deadline(900);
    std::vector<double> rates, peaks;
    int worstComplete = settings.scaleCount;
    for (int i = 0; i < settings.scaleRounds; ++i) {
        const std::string out = RunCapture(ChildArgs({"scale", std::to_string(settings.scaleCount)}));
        double rate = NAN, peak = NAN;
        int complete = 0;
        std::istringstream(out) >> rate >> peak >> complete;
        rates.push_back(rate);
        peaks.push_back(peak);
        worstComplete = std::min(worstComplete, complete);
    }
    if (worstComplete != settings.scaleCount) Fail("not every concurrent download completed");
    rows.push_back({"8",
                    std::to_string(settings.scaleCount) +
                        " concurrent kivAsyncDownload of 10 MiB: total MiB/s; peak RSS growth MiB; "
                        "complete (worst run)",
                    Fixed(Median(rates), 0) + " MiB/s; " + Fixed(Median(peaks), 1) + " MiB; " +
                        std::to_string(worstComplete) + "/" + std::to_string(settings.scaleCount),
                    "-", "-", "all complete", Verdict(worstComplete == settings.scaleCount)});
}

void MeasureCancelQueued() {
    const int small = settings.cancelQueueSmall;
    const int large = settings.cancelQueueLarge;
    Progress("10: kivAsyncCancel of one queued GET among %d and among %d (child processes)",
             small, large);
    Deadline(900);
    struct Result {
        double middle = NAN, end = NAN, median = NAN, p90 = NAN, allMs = NAN;
        int callbacks = 0;
        double seconds = NAN;
    };
    auto run = [](int queued) {
        std::vector<std::string> args = ChildArgs({"cancel", std::to_string(queued)});
        args.push_back("--cancel-samples");
        args.push_back(std::to_string(settings.cancelSamples));
        Result r;
        std::istringstream(RunCapture(args)) >> r.middle >> r.end >> r.median >> r.p90 >>
            r.allMs >> r.callbacks >> r.seconds;
        Progress("   %d queued: one cancel %.3f us (middle %.3f, end %.3f, p90 %.3f); all of "
                 "them %.1f ms; %d callbacks; %.1f s in all",
                 queued, r.median, r.middle, r.end, r.p90, r.allMs, r.callbacks, r.seconds);
        // Only a request that reached the library's 15 s time-out before it
        // was cancelled may have called back (with status 0).
        if (r.callbacks != 0 && !(r.seconds >= 14)) Fail("a cancelled queued GET called back");
        return r;
    };
    const Result a = run(small);
    const Result b = run(large);
    const std::string what = "kivAsyncCancel of one queued GET among ";
    const std::string how = " queued (us): median / p90, ids from the middle and the end";
    rows.push_back({"10a", what + Thousands(small) + how,
                    Fixed(a.median, 2) + " / " + Fixed(a.p90, 2), "-", "-", "<= 5 median",
                    std::isnan(a.median) ? "-" : Verdict(a.median <= 5)});
    const double ratio = b.median / a.median;
    rows.push_back({"10b", what + Thousands(large) + how + " (peer: row 10a's median)",
                    Fixed(b.median, 2) + " / " + Fixed(b.p90, 2), Fixed(a.median, 2),
                    Fixed(ratio, 2), "<= 5 median",
                    std::isnan(b.median) ? "-" : Verdict(b.median <= 5)});
    rows.push_back({"10c",
                    "kivAsyncCancel of every one of them, one by one in a shuffled order (ms in "
                    "all): " + Thousands(small) + " / " + Thousands(large) + " queued",
                    Fixed(a.allMs, 1) + " / " + Fixed(b.allMs, 1), "-", "-", "(report)", "-"});
}

void MeasureDownloadStarts() {
    const std::vector<int> counts{settings.startDownloadsSmall, settings.startDownloadsLarge};
    Progress("11: kivAsyncDownload, caller's time, %d and %d concurrent 1 MiB downloads "
             "(child processes, %d rounds)",
             counts[0], counts[1], settings.startRounds);
    Deadline(900);
    struct Runs {
        std::vector<double> median, p90, max, startMs, allMs;
        int worstWhole = -1;
    };
    std::vector<Runs> runs(counts.size());
    // Each round starting with the other size.
    InRotation(settings.startRounds, counts.size(), [&](int, std::size_t which) {
        double median = NAN, p90 = NAN, max = NAN, startMs = NAN, allMs = NAN;
        int whole = 0;
        std::istringstream(RunCapture(ChildArgs({"starts", std::to_string(counts[which])}))) >>
            median >> p90 >> max >> startMs >> allMs >> whole;
        Progress("   %d downloads: call %.1f us median, %.1f p90, %.1f max; all started in "
                 "%.1f ms, all arrived in %.1f ms; %d whole",
                 counts[which], median, p90, max, startMs, allMs, whole);
        Runs& r = runs[which];
        r.median.push_back(median);
        r.p90.push_back(p90);
        r.max.push_back(max);
        r.startMs.push_back(startMs);
        r.allMs.push_back(allMs);
        r.worstWhole = r.worstWhole < 0 ? whole : std::min(r.worstWhole, whole);
    });
    const char* ids[] = {"11a", "11b"};
    const double smallMedian = Median(runs[0].median);
    for (std::size_t which = 0; which < counts.size(); ++which) {
        const Runs& r = runs[which];
        const bool allWhole = r.worstWhole == counts[which];
        if (!allWhole) Fail("not every download of row " + std::string(ids[which]) + " arrived whole");
        const double median = Median(r.median);
        const bool fast = median <= 250;
        rows.push_back({ids[which],
                        "kivAsyncDownload, caller's time per call, " + Thousands(counts[which]) +
                            " concurrent 1 MiB downloads started in a row (us): median / p90; "
                            "arrived whole (worst run)" +
                            (which == 0 ? "" : " (peer: row 11a's median)"),
                        Fixed(median, 1) + " / " + Fixed(Median(r.p90), 1) + "; " +
                            std::to_string(std::max(r.worstWhole, 0)) + "/" +
                            std::to_string(counts[which]),
                        which == 0 ? "-" : Fixed(smallMedian, 1),
                        which == 0 ? "-" : Fixed(median / smallMedian, 2),
                        "<= 250 median; all arrive",
                        std::isnan(median) ? "-" : Verdict(fast && allWhole)});
    }
    rows.push_back({"11c",
                    "the same runs: ms to start them all / until the last callback, for " +
                        Thousands(counts[0]) + "; for " + Thousands(counts[1]),
                    Fixed(Median(runs[0].startMs), 0) + " / " + Fixed(Median(runs[0].allMs), 0) +
                        "; " + Fixed(Median(runs[1].startMs), 0) + " / " +
                        Fixed(Median(runs[1].allMs), 0),
                    "-", "-", "(report)", "-"});
}

}  // namespace kivbench
