// Rows 1, 1c, 1s, P, 2, 2w, 9a-9c and 9w: requests per second and CPU per
// request, the library beside raw libcurl and cpp-httplib, the queue beside
// the blocking calls.
#include <algorithm>
#include <string>

#include "../harness/Harness.h"
#include "../harness/Peers.h"
#include "Rows.h"

namespace kivbench {

// Alternate runs the two lambdas for settings.rounds rounds and returns one list of figures per
// lambda, in the order they are given, so figures[0] is kivSyncGet and figures[1] is raw libcurl
// with a fresh easy handle.
void MeasureBlockingGet() {
    Progress("1: kivSyncGet 1 KiB before start-up vs raw libcurl, fresh handle per request");
    Deadline(300);
    const std::string url = Url("/f/1k.bin");
    auto figures = Alternate(settings.rounds, {[&] { return KivBlockingGets(url, kSmallSize); },
                                               [&] { return RawFreshGets(url, kSmallSize); }});
    const double kiv = Median(figures[0]);
    const double raw = Median(figures[1]);
    // The verdict rests on the paired ratio of the two runs, not on the quotient of the two
    // medians. With three decimals, 9,700 against 10,000 req/s gives 0.970, which still passes the
    // 0.97 bar.
    const double ratio = PairedRatio(figures[0], figures[1]);
    rows.push_back({"1", "kivSyncGet 1 KiB before start-up, N in a row (req/s) vs raw libcurl, fresh easy handle",
                    Fixed(kiv, 0), Fixed(raw, 0), Fixed(ratio, 3), ">= 0.97",
                    Verdict(ratio >= 0.97)});
    // Indexes 0 and 1 follow the lambda order above, as the row's labels pair them. The cells show
    // one decimal, and with the "(none)" target and the "-" verdict the row only reports.
    rows.push_back({"1c", "the same: client CPU per request (us), kivSyncGet vs raw libcurl",
                    Fixed(CpuMicrosPerRequest(0, settings.n), 1),
                    Fixed(CpuMicrosPerRequest(1, settings.n), 1), "-", "(none)", "-"});
}

// After kivHttpStartup: the library's blocking calls may keep connections
// while it is started, so the peer is one reused handle.
void MeasureBlockingGetStarted() {
    Progress("1s: kivSyncGet 1 KiB while started vs raw libcurl, one reused handle");
    Deadline(300);
    const std::string url = Url("/f/1k.bin");
    auto figures = Alternate(settings.rounds, {[&] { return KivBlockingGets(url, kSmallSize); },
                                               [&] { return RawReusedGets(url, kSmallSize); }});
    const double kiv = Median(figures[0]);
    const double raw = Median(figures[1]);
    const double ratio = PairedRatio(figures[0], figures[1]);
    // The bar is 0.90 here rather than row 1's 0.97. The row is built first and placed afterwards,
    // instead of being pushed at the end.
    Row row{"1s",
            "kivSyncGet 1 KiB while started, N in a row (req/s) vs raw libcurl, one reused handle",
            Fixed(kiv, 0), Fixed(raw, 0), Fixed(ratio, 3), ">= 0.90", Verdict(ratio >= 0.90)};
    // Beside rows 1 and 1c, though row P runs in between (before start-up).
    auto after = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.id == "1c"; });
    // When no row 1c is in the table, for example when it was not selected, find_if yields end()
    // and row 1s is appended instead.
    rows.insert(after == rows.end() ? rows.end() : after + 1, row);
}

void MeasureBlockingPost() {
    Progress("P: kivSyncPost 64 KiB before start-up vs raw libcurl, fresh handle per request");
    Deadline(300);
    const std::string url = Url("/post");
    // The kPostSize body of 'p' bytes is built once, outside both lambdas, so every round of both
    // peers posts the same buffer and building it falls in neither lambda.
    const std::string data(kPostSize, 'p');
    auto figures = Alternate(settings.rounds, {[&] { return KivBlockingPosts(url, data); },
                                               [&] { return RawFreshPosts(url, data); }});
    const double kiv = Median(figures[0]);
    const double raw = Median(figures[1]);
    // With the "(none)" target and the "-" verdict, row P reports the ratio without judging it.
    rows.push_back({"P", "kivSyncPost 64 KiB before start-up (req/s) vs raw libcurl, fresh easy handle",
                    Fixed(kiv, 0), Fixed(raw, 0), Fixed(PairedRatio(figures[0], figures[1]), 3),
                    "(none)", "-"});
}

void MeasureQueue() {
    Progress("2: N kivAsyncGet through the loop vs N kivSyncGet");
    Deadline(300);
    const std::string url = Url("/f/1k.bin");
    // The queue comes first, so the ratio is queued over blocking; 0.95 means draining through the
    // loop may cost at most 5 % of the blocking rate.
    auto figures = Alternate(settings.rounds, {[&] { return KivQueuedGets(url, kSmallSize); },
                                               [&] { return KivBlockingGets(url, kSmallSize); }});
    const double queued = Median(figures[0]);
    const double blocking = Median(figures[1]);
    const double ratio = PairedRatio(figures[0], figures[1]);
    rows.push_back({"2", "N kivAsyncGet 1 KiB drained through the loop (req/s) vs N kivSyncGet",
                    Fixed(queued, 0), Fixed(blocking, 0), Fixed(ratio, 3), ">= 0.95",
                    Verdict(ratio >= 0.95)});
    // SwitchesPerRequest returns text with the voluntary and the involuntary counts, not a number,
    // so it goes into the cells as it is, unlike the Fixed figures.
    rows.push_back({"2w",
                    "the same: context switches per request, voluntary / involuntary (client "
                    "process, every thread), kivAsyncGet vs kivSyncGet",
                    SwitchesPerRequest(0, settings.n), SwitchesPerRequest(1, settings.n), "-",
                    "(report)", "-"});
}

void MeasureReuse() {
    Progress("9: N kivAsyncGet (reused connection) vs raw libcurl reused handle vs httplib");
    Deadline(300);
    const std::string url = Url("/f/1k.bin");
    // The httplib peer is given the bare path while the other two get the full Url. All three take
    // part in the same alternation.
    auto figures = Alternate(settings.rounds, {[&] { return KivQueuedGets(url, kSmallSize); },
                                               [&] { return RawReusedGets(url, kSmallSize); },
                                               [&] { return HttplibReusedGets("/f/1k.bin", kSmallSize); }});
    const double queued = Median(figures[0]);
    const double raw = Median(figures[1]);
    const double httplibRate = Median(figures[2]);
    // Both ratios put the library in the numerator, so a value above 1 means kivAsyncGet was
    // faster than that peer.
    const double rawRatio = PairedRatio(figures[0], figures[1]);
    const double httplibRatio = PairedRatio(figures[0], figures[2]);
    rows.push_back({"9a", "N kivAsyncGet 1 KiB (req/s) vs raw libcurl, one reused handle",
                    Fixed(queued, 0), Fixed(raw, 0), Fixed(rawRatio, 3), ">= 0.95",
                    Verdict(rawRatio >= 0.95)});
    rows.push_back({"9b", "N kivAsyncGet 1 KiB (req/s) vs cpp-httplib Client, reused",
                    Fixed(queued, 0), Fixed(httplibRate, 0), Fixed(httplibRatio, 3), ">= 1.0",
                    Verdict(httplibRatio >= 1.0)});
    const double kivCpu = CpuMicrosPerRequest(0, settings.n);
    const double rawCpu = CpuMicrosPerRequest(1, settings.n);
    // A plain quotient of two per-request values, not paired, where lower is better. 12.5 us
    // against 10.0 us gives 1.250, which just passes the <= 1.25 bar.
    const double cpuRatio = kivCpu / rawCpu;
    // cpp-httplib's CPU time, index 2, goes into the description text rather than into a column,
    // since the row has room for only one peer.
    rows.push_back({"9c",
                    "the same: client CPU per request (us), kivAsyncGet (both threads) vs raw "
                    "libcurl (cpp-httplib: " +
                        Fixed(CpuMicrosPerRequest(2, settings.n), 1) + " us); lower is better",
                    Fixed(kivCpu, 1), Fixed(rawCpu, 1), Fixed(cpuRatio, 3), "<= 1.25",
                    Verdict(cpuRatio <= 1.25)});
    rows.push_back({"9w",
                    "the same: context switches per request, voluntary / involuntary (client "
                    "process, every thread), kivAsyncGet vs raw libcurl (cpp-httplib: " +
                        SwitchesPerRequest(2, settings.n) + ")",
                    SwitchesPerRequest(0, settings.n), SwitchesPerRequest(1, settings.n), "-",
                    "(report)", "-"});
}

}  // namespace kivbench
