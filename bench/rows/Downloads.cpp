// Rows 3a-3d: a 200 MiB download to a file, the library beside raw libcurl
// and the curl tool.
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

// Download contenders: each returns MiB/s and checks the file.
double CheckedRate(const std::string& who, const std::string& path, double seconds, int code) {
    // The size is read before the file is removed, so the next contender starts with no file. For
    // example, a 200 MiB body fetched in 0.8 s gives 200 / 0.8 = 250 MiB/s.
    const long size = FileSize(path);
    Remove(path);
    // A wrong code or size counts as a failure, but the rate is still returned so the round keeps
    // its place among the contender's figures.
    if (code != 200 || size != kLargeSize) {
        Fail(who + ": code " + std::to_string(code) + ", " + std::to_string(size) + " bytes");
    }
    return kLargeSize / kMiB / seconds;
}

double KivSyncDownloadRate(const std::string& url) {
    const std::string path = Scratch("dl-sync.bin");
    // Removing the file first means the size read afterwards can only be this transfer's.
    Remove(path);
    const std::int64_t start = NowNs();
    kivHttpResponse* response = kivSyncDownload(url.c_str(), path.c_str());
    const double seconds = SecondsSince(start);
    // The code is read before kivFreeHttp releases the response it comes from.
    const int code = kivGetHttpCode(response);
    kivFreeHttp(response);
    return CheckedRate("kivSyncDownload", path, seconds, code);
}

double KivAsyncDownloadRate(const std::string& url) {
    const std::string path = Scratch("dl-async.bin");
    Remove(path);
    // Pump below waits on `done`, so a `true` left over from the previous round would end the wait
    // at once.
    downloadState = DownloadState{};
    const std::int64_t start = NowNs();
    kivAsyncDownload(url.c_str(), path.c_str(), &OnDownload, 0);
    // This runs the message loop until OnDownload has marked the transfer done, and only then
    // stops the clock.
    Pump([] { return downloadState.done; });
    const double seconds = SecondsSince(start);
    return CheckedRate("kivAsyncDownload", path, seconds, downloadState.code);
}

double RawDownloadRate(const std::string& url) {
    const std::string path = Scratch("dl-raw.bin");
    Remove(path);
    // The clock starts before fopen and the handle's set-up, so this timing, like the library's
    // calls, includes that work.
    const std::int64_t start = NowNs();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    CURL* easy = RawEasy(url, nullptr);
    std::string headers;
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &AppendTo);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteTo);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
    // A failed transfer is caught through the code and size checked in CheckedRate.
    curl_easy_perform(easy);
    const int code = static_cast<int>(RawCode(easy));
    curl_easy_cleanup(easy);
    // The file is closed before the clock stops, so buffered writes are flushed, counted in the
    // time and present when the size is read.
    std::fclose(file);
    const double seconds = SecondsSince(start);
    return CheckedRate("raw libcurl download", path, seconds, code);
}

// The tool's own measure of the transfer (-w %{time_total}), which leaves
// out its process start-up: the stricter comparison for the library.
double ToolDownloadRate(const std::string& url) {
    const std::string path = Scratch("dl-tool.bin");
    Remove(path);
    // With `-s` the output is only the -w text, for example "200 0.812": the code, then the
    // seconds.
    const std::string out =
        RunCapture({"curl", "-s", "-o", path, "-w", "%{http_code} %{time_total}", url});
    int code = 0;
    // If the output cannot be parsed, code stays 0 and seconds stays NaN, so CheckedRate records a
    // failure and the rate is NaN.
    double seconds = NAN;
    std::istringstream(out) >> code >> seconds;
    return CheckedRate("curl tool", path, seconds, code);
}

}  // namespace

void MeasureDownloads() {
    Progress("3: 200 MiB downloads: kivSyncDownload, kivAsyncDownload, raw libcurl, curl tool");
    Deadline(600);
    const std::string url = Url("/f/200m.bin");
    // The figures come back as one vector per contender, in the order of this list: 0 sync, 1
    // async, 2 raw, 3 tool.
    auto figures = Alternate(settings.bigRounds, {[&] { return KivSyncDownloadRate(url); },
                                                  [&] { return KivAsyncDownloadRate(url); },
                                                  [&] { return RawDownloadRate(url); },
                                                  [&] { return ToolDownloadRate(url); }});
    // The CPU times are taken from the harness straight after this Alternate call, indexed in the
    // same contender order.
    const std::vector<std::vector<double>> cpu = lastCpu;
    const double sync = Median(figures[0]);
    const double async = Median(figures[1]);
    const double raw = Median(figures[2]);
    const double tool = Median(figures[3]);
    // A paired ratio compares each round with itself. For rounds of 900 vs 800 and 600 vs 700, the
    // ratios are 1.125 and about 0.857.
    const double syncTool = PairedRatio(figures[0], figures[3]);
    const double asyncTool = PairedRatio(figures[1], figures[3]);
    // The row passes when the library is at least as fast as the tool, a ratio of 1.0 or more.
    rows.push_back({"3a", "kivSyncDownload 200 MiB (MiB/s) vs curl tool", Fixed(sync, 0),
                    Fixed(tool, 0), Fixed(syncTool, 3), ">= 1.0", Verdict(syncTool >= 1.0)});
    rows.push_back({"3b", "kivAsyncDownload 200 MiB (MiB/s) vs curl tool", Fixed(async, 0),
                    Fixed(tool, 0), Fixed(asyncTool, 3), ">= 1.0", Verdict(asyncTool >= 1.0)});
    // The comparison with raw libcurl has no threshold and no verdict; it is only reported.
    rows.push_back({"3c", "kivSyncDownload 200 MiB (MiB/s) vs raw libcurl + fwrite (defaults)",
                    Fixed(sync, 0), Fixed(raw, 0), Fixed(PairedRatio(figures[0], figures[2]), 3),
                    "(none)", "-"});
    rows.push_back({"3d",
                    "CPU seconds per 200 MiB, client side: kivSyncDownload / kivAsyncDownload vs "
                    "raw libcurl / curl tool",
                    Fixed(Median(cpu[0]), 3) + " / " + Fixed(Median(cpu[1]), 3),
                    Fixed(Median(cpu[2]), 3) + " / " + Fixed(Median(cpu[3]), 3), "-", "(none)",
                    "-"});
}

}  // namespace kivbench
