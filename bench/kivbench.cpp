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
#include <dlfcn.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivHttp.h"
#include "kivMsgLoop.h"

#if KIV_BENCH_CALLGRIND
#include <valgrind/callgrind.h>
#endif

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr long kSmallSize = 1024;
constexpr long kPostSize = 64 * 1024;
constexpr long kStartSize = 1024L * 1024;
constexpr long kMediumSize = 10L * 1024 * 1024;
constexpr long kLargeSize = 200L * 1024 * 1024;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

double SecondsSince(std::int64_t startNs) { return (NowNs() - startNs) / 1e9; }

double Median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest-rank percentile, p in (0, 100].
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100.0 * v.size()));
    if (rank == 0) rank = 1;
    return v[rank - 1];
}

// ---- settings ---------------------------------------------------------------

struct Settings {
    int port = 0;
    std::string dir;
    int n = 500;           // requests per block for the 1 KiB measurements
    int rounds = 31;       // recorded rounds of the request-rate pairs
    int bigRounds = 7;     // recorded rounds of the 200 MiB measurements
    int latencySamples = 2000;
    int cancelRounds = 11;
    int idleSeconds = 10;
    int scaleCount = 200;
    int scaleRounds = 3;
    int cancelQueueSmall = 1000;     // queue lengths of row 10
    int cancelQueueLarge = 100000;
    int cancelSamples = 200;         // single cancels timed at each length
    int startDownloadsSmall = 100;   // concurrent downloads of row 11
    int startDownloadsLarge = 1000;
    int startRounds = 3;
    int instrN = 2000;     // requests counted under callgrind (row 9i)
    int futexN = 2000;     // requests counted under strace (rows 2f, 9f)
    int futexRounds = 3;
    // Row 6c/6d: the namespace script and its silent name server.
    std::string namespaceScript;
    std::string silentDns;
    std::set<std::string> only;
};

Settings settings;

int Usage();

std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(settings.port) + path;
}
std::string Scratch(const std::string& name) { return settings.dir + "/" + name; }

// Whether a measurement that fills the rows `ids` was asked for: --only
// names a row itself, or its number alone ("1" for 1, 1c and 1s).
bool Selected(std::initializer_list<const char*> ids) {
    if (settings.only.empty()) return true;
    for (const char* id : ids) {
        const std::string row = id;
        std::size_t digits = 0;
        while (digits < row.size() && row[digits] >= '0' && row[digits] <= '9') ++digits;
        if (settings.only.count(row) != 0) return true;
        if (digits != 0 && settings.only.count(row.substr(0, digits)) != 0) return true;
    }
    return false;
}

void Progress(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Progress(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// ---- the result table ---------------------------------------------------------

struct Row {
    std::string id;
    std::string what;
    std::string kiv;
    std::string peer;
    std::string ratio;
    std::string goal;
    std::string met;
};

std::vector<Row> rows;
int failures = 0;

std::string Fixed(double value, int decimals) {
    if (std::isnan(value)) return "n/a";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Verdict(bool met) { return met ? "yes" : "**no**"; }

// 100000 as "100,000".
std::string Thousands(long value) {
    std::string digits = std::to_string(value);
    for (int at = static_cast<int>(digits.size()) - 3; at > (value < 0 ? 1 : 0); at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return digits;
}

void Fail(const std::string& what) {
    ++failures;
    Progress("FAILED: %s", what.c_str());
}

// The median over rounds of a's figure divided by b's from the same round:
// a load that drifts over the run (the machine is shared) moves both
// figures of a round together, and the ratio of each pair cancels it.
double PairedRatio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) ratios.push_back(a[i] / b[i]);
    return Median(ratios);
}

double ProcessCpuSeconds();

// Context switches of this process, every thread counted (getrusage's
// RUSAGE_SELF): voluntary ones (a thread waited: for the other thread, a
// lock, the socket) and involuntary ones (it was preempted).
struct Switches {
    double voluntary = 0;
    double involuntary = 0;
};
Switches ProcessSwitches();

// CPU seconds (user and system, this process and its reaped children) that
// each contender of the last Alternate used per round: on a busy machine a
// steadier figure than wall time. And the context switches of this process
// in each round.
std::vector<std::vector<double>> lastCpu;
std::vector<std::vector<Switches>> lastSwitches;

// Runs every contender once per round, one unrecorded warm-up round first.
// Round r starts with contender r mod k, so each one leads equally often
// and none always runs on the heels of the same other.
std::vector<std::vector<double>> Alternate(int rounds,
                                           const std::vector<std::function<double()>>& contenders) {
    const std::size_t k = contenders.size();
    std::vector<std::vector<double>> figures(k);
    lastCpu.assign(k, {});
    lastSwitches.assign(k, {});
    for (int round = -1; round < rounds; ++round) {
        for (std::size_t step = 0; step < k; ++step) {
            const std::size_t which = (static_cast<std::size_t>(round + 1) + step) % k;
            const double cpuBefore = ProcessCpuSeconds();
            const Switches switchesBefore = ProcessSwitches();
            const double figure = contenders[which]();
            const Switches switchesAfter = ProcessSwitches();
            const double cpu = ProcessCpuSeconds() - cpuBefore;
            if (round >= 0) {
                figures[which].push_back(figure);
                lastCpu[which].push_back(cpu);
                lastSwitches[which].push_back(
                    {switchesAfter.voluntary - switchesBefore.voluntary,
                     switchesAfter.involuntary - switchesBefore.involuntary});
            }
        }
    }
    for (std::size_t which = 0; which < k; ++which) {
        const auto& f = figures[which];
        Progress("   contender %zu: median %.4g, min %.4g, max %.4g over %zu rounds; CPU %.4g s",
                 which, Median(f), *std::min_element(f.begin(), f.end()),
                 *std::max_element(f.begin(), f.end()), f.size(), Median(lastCpu[which]));
    }
    return figures;
}

// Median CPU microseconds per request of contender `which` of the last
// Alternate, whose blocks had `requests` requests each.
double CpuMicrosPerRequest(std::size_t which, int requests) {
    return Median(lastCpu[which]) * 1e6 / requests;
}

// "voluntary / involuntary" context switches per request of contender
// `which` of the last Alternate: the medians over its rounds.
std::string SwitchesPerRequest(std::size_t which, int requests) {
    std::vector<double> voluntary, involuntary;
    for (const Switches& s : lastSwitches[which]) {
        voluntary.push_back(s.voluntary / requests);
        involuntary.push_back(s.involuntary / requests);
    }
    return Fixed(Median(voluntary), 2) + " / " + Fixed(Median(involuntary), 2);
}

// ---- the message loop ---------------------------------------------------------

// Runs the start-up thread's loop, where the callbacks run, until `done`.
// A phase that hangs is ended by the alarm each phase sets.
template <typename Done>
void Pump(Done done) {
    kmsgMessage msg;
    while (!done()) {
        if (kmsgGetMessage(&msg) <= 0) return;
    }
}

void Deadline(unsigned seconds) { alarm(seconds); }

// ---- delivery stamps ----------------------------------------------------------

// This definition stands in front of the message library's own (the dynamic
// linker looks in the executable first), so it sees the library's workers
// post their completions; it stamps the time of each post while asked to
// and forwards the post unchanged.
std::atomic<bool> stampPosts{false};
std::atomic<std::int64_t> lastPostNs{0};
std::atomic<int> stampedPosts{0};

}  // namespace

extern "C" __attribute__((visibility("default"))) int kmsgPostThreadMessage(
    uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    using Post = int (*)(uint32_t, uint32_t, uintptr_t, intptr_t);
    static const Post real = reinterpret_cast<Post>(dlsym(RTLD_NEXT, "kmsgPostThreadMessage"));
    if (stampPosts.load(std::memory_order_relaxed)) {
        lastPostNs.store(NowNs(), std::memory_order_release);
        stampedPosts.fetch_add(1, std::memory_order_relaxed);
    }
    return real != nullptr ? real(threadId, message, wParam, lParam) : 0;
}

namespace {

// ---- raw libcurl with the library's options -------------------------------------

// The same share handle set-up as the library's (DNS, cookies, TLS
// sessions, one mutex per kind) and the same options on every easy handle,
// CURLOPT_NOSIGNAL included: without it libcurl swaps its own SIGPIPE
// handler in and out around its work, rt_sigaction system calls on every
// request that the library does not make.
// As with the library, the share handle (and with it the cookie engine)
// exists only from RawStartup on: rows 1 and P run before both start-ups,
// when neither side shares anything.
std::mutex rawShareLocks[CURL_LOCK_DATA_LAST];
CURLSH* rawShare = nullptr;

void RawLock(CURL*, curl_lock_data data, curl_lock_access, void*) { rawShareLocks[data].lock(); }
void RawUnlock(CURL*, curl_lock_data data, void*) { rawShareLocks[data].unlock(); }

void RawStartup() {
    rawShare = curl_share_init();
    curl_share_setopt(rawShare, CURLSHOPT_LOCKFUNC, &RawLock);
    curl_share_setopt(rawShare, CURLSHOPT_UNLOCKFUNC, &RawUnlock);
    curl_share_setopt(rawShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(rawShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(rawShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

std::size_t AppendTo(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::size_t WriteTo(char* data, std::size_t size, std::size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(file));
}

struct RawBuffers {
    std::string headers;
    std::string body;
};

CURL* RawEasy(const std::string& url, RawBuffers* buffers) {
    CURL* easy = curl_easy_init();
    if (rawShare != nullptr) {
        curl_easy_setopt(easy, CURLOPT_SHARE, rawShare);
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    }
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 15L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (buffers != nullptr) {
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &AppendTo);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &buffers->headers);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &AppendTo);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &buffers->body);
    }
    return easy;
}

long RawCode(CURL* easy) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// ---- contenders of the request-rate pairs ----------------------------------------

// Each returns requests per second over a block of settings.n requests.

double KivBlockingGets(const std::string& url, long expect) {
    int bad = 0;
    const std::int64_t start = NowNs();
    for (int i = 0; i < settings.n; ++i) {
        kivHttpResponse* response = kivSyncGet(url.c_str());
        if (kivGetHttpCode(response) != 200 || kivGetHttpBodyLen(response) != expect) ++bad;
        kivFreeHttp(response);
    }
    const double seconds = SecondsSince(start);
    if (bad != 0) Fail("kivSyncGet: " + std::to_string(bad) + " bad responses");
    return settings.n / seconds;
}

double KivBlockingPosts(const std::string& url, const std::string& data) {
    int bad = 0;
    const std::int64_t start = NowNs();
    for (int i = 0; i < settings.n; ++i) {
        kivHttpResponse* response =
            kivSyncPost(url.c_str(), data.data(), static_cast<int>(data.size()));
        if (kivGetHttpCode(response) != 200 || kivGetHttpBodyLen(response) != 2) ++bad;
        kivFreeHttp(response);
    }
    const double seconds = SecondsSince(start);
    if (bad != 0) Fail("kivSyncPost: " + std::to_string(bad) + " bad responses");
    return settings.n / seconds;
}

struct QueueBlock {
    int done = 0;
    int bad = 0;
    long expect = 0;
};
QueueBlock queueBlock;

void KIV_CALL OnQueued(kivHttpResponse* response, int) {
    if (kivGetHttpCode(response) != 200 || kivGetHttpBodyLen(response) != queueBlock.expect) {
        ++queueBlock.bad;
    }
    kivFreeHttp(response);
    ++queueBlock.done;
}

// All `count` (by default N) queued at once, then drained through the loop,
// as a host that fires off a burst of requests would.
double KivQueuedGets(const std::string& url, long expect, int count = 0) {
    if (count <= 0) count = settings.n;
    queueBlock = QueueBlock{0, 0, expect};
    const std::int64_t start = NowNs();
    for (int i = 0; i < count; ++i) {
        if (kivAsyncGet(url.c_str(), &OnQueued, i) == 0) Fail("kivAsyncGet refused");
    }
    Pump([count] { return queueBlock.done >= count; });
    const double seconds = SecondsSince(start);
    if (queueBlock.bad != 0) Fail("kivAsyncGet: " + std::to_string(queueBlock.bad) + " bad");
    return count / seconds;
}

double RawFreshGets(const std::string& url, long expect) {
    int bad = 0;
    const std::int64_t start = NowNs();
    for (int i = 0; i < settings.n; ++i) {
        RawBuffers buffers;
        CURL* easy = RawEasy(url, &buffers);
        curl_easy_perform(easy);
        if (RawCode(easy) != 200 || static_cast<long>(buffers.body.size()) != expect) ++bad;
        curl_easy_cleanup(easy);
    }
    const double seconds = SecondsSince(start);
    if (bad != 0) Fail("raw fresh GET: " + std::to_string(bad) + " bad");
    return settings.n / seconds;
}

double RawFreshPosts(const std::string& url, const std::string& data) {
    int bad = 0;
    const std::int64_t start = NowNs();
    for (int i = 0; i < settings.n; ++i) {
        RawBuffers buffers;
        CURL* easy = RawEasy(url, &buffers);
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
        curl_easy_perform(easy);
        if (RawCode(easy) != 200 || buffers.body != "ok") ++bad;
        curl_easy_cleanup(easy);
    }
    const double seconds = SecondsSince(start);
    if (bad != 0) Fail("raw fresh POST: " + std::to_string(bad) + " bad");
    return settings.n / seconds;
}

// `count` GETs on one easy handle; returns how many came back wrong.
int RawGetsOn(CURL* easy, RawBuffers& buffers, int count, long expect) {
    int bad = 0;
    for (int i = 0; i < count; ++i) {
        buffers.headers.clear();
        buffers.body.clear();
        curl_easy_perform(easy);
        if (RawCode(easy) != 200 || static_cast<long>(buffers.body.size()) != expect) ++bad;
    }
    return bad;
}

// One easy handle for the whole block: libcurl keeps its connection alive.
double RawReusedGets(const std::string& url, long expect) {
    RawBuffers buffers;
    const std::int64_t start = NowNs();
    CURL* easy = RawEasy(url, &buffers);
    const int bad = RawGetsOn(easy, buffers, settings.n, expect);
    curl_easy_cleanup(easy);
    const double seconds = SecondsSince(start);
    if (bad != 0) Fail("raw reused GET: " + std::to_string(bad) + " bad");
    return settings.n / seconds;
}

double HttplibReusedGets(const std::string& path, long expect) {
    int bad = 0;
    const std::int64_t start = NowNs();
    httplib::Client client("127.0.0.1", settings.port);
    client.set_keep_alive(true);
    for (int i = 0; i < settings.n; ++i) {
        auto result = client.Get(path.c_str());
        if (!result || result->status != 200 || static_cast<long>(result->body.size()) != expect) {
            ++bad;
        }
    }
    const double seconds = SecondsSince(start);
    if (bad != 0) Fail("httplib reused GET: " + std::to_string(bad) + " bad");
    return settings.n / seconds;
}

// User and system time of this process and of its reaped children.
double ProcessCpuSeconds() {
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    rusage self, children;
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
           seconds(children.ru_stime);
}

Switches ProcessSwitches() {
    rusage self;
    getrusage(RUSAGE_SELF, &self);
    return {static_cast<double>(self.ru_nvcsw), static_cast<double>(self.ru_nivcsw)};
}

// ---- files -------------------------------------------------------------------------

long FileSize(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

void Remove(const std::string& path) { unlink(path.c_str()); }

// ---- child processes ----------------------------------------------------------------

// Runs `args` (args[0] is looked up in PATH), returns its standard output.
std::string RunCapture(const std::vector<std::string>& args, int* status = nullptr) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    std::string out;
    if (spawned == 0) {
        char chunk[4096];
        ssize_t got;
        while ((got = read(pipeFds[0], chunk, sizeof chunk)) > 0) out.append(chunk, got);
        int waitStatus = 0;
        waitpid(pid, &waitStatus, 0);
        if (status != nullptr) *status = waitStatus;
        if (!WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0) {
            Fail(args[0] + " " + (args.size() > 2 ? args[2] : "") + " exited abnormally");
        }
    } else {
        Fail("cannot start " + args[0]);
    }
    close(pipeFds[0]);
    return out;
}

std::string SelfPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "/proc/self/exe";
    path[n] = '\0';
    return path;
}

std::vector<std::string> ChildArgs(const std::vector<std::string>& extra) {
    std::vector<std::string> args{SelfPath(), "--child"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("--port");
    args.push_back(std::to_string(settings.port));
    args.push_back("--dir");
    args.push_back(settings.dir);
    return args;
}

// kB figures from /proc/self/status.
long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
            return std::atol(line.c_str() + length + 1);
        }
    }
    return -1;
}

// Brings the high-water mark down to what is resident now.
void ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

void RaiseDescriptorLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// ---- 4: one large body in memory (child) ---------------------------------------------

struct LargeBody {
    long length = -1;
    int code = 0;
};
LargeBody largeBody;

void KIV_CALL OnLargeBody(kivHttpResponse* response, int) {
    largeBody.code = kivGetHttpCode(response);
    largeBody.length = kivGetHttpBodyLen(response);
    // Still holding the body: the peak is already reached.
    kivFreeHttp(response);
}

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
        peakKb = StatusKb("VmHWM");
        kivFreeHttp(response);
    } else if (how == "async") {
        kivAsyncGet(url.c_str(), &OnLargeBody, 0);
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
    if (code != 200 || length != kLargeSize) {
        std::fprintf(stderr, "in-memory GET (%s): code %d, %ld bytes\n", how.c_str(), code, length);
        return 1;
    }
    std::printf("%.4f %.6f\n", (peakKb - baseKb) * 1024.0 / kLargeSize, seconds);
    return 0;
}

// ---- 8: many downloads side by side (child) -------------------------------------------

struct ScaleState {
    int done = 0;
    int ok = 0;
};
ScaleState scale;

void KIV_CALL OnScaleDownload(kivHttpResponse* response, int) {
    if (kivGetHttpCode(response) == 200) ++scale.ok;
    kivFreeHttp(response);
    ++scale.done;
}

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
        if (kivAsyncDownload(url.c_str(), paths[i].c_str(), &OnScaleDownload, i) != 0) ++started;
    }
    Pump([started] { return scale.done >= started; });
    const double seconds = SecondsSince(start);
    const long peakKb = StatusKb("VmHWM");
    kivHttpCleanup();
    int complete = 0;
    for (const std::string& path : paths) {
        if (FileSize(path) == kMediumSize) ++complete;
        Remove(path);
    }
    if (scale.ok < complete) complete = scale.ok;
    std::printf("%.3f %.3f %d\n", count * (kMediumSize / kMiB) / seconds,
                (peakKb - baseKb) / 1024.0, complete);
    return 0;
}

// ---- 10: cancelling one queued GET among many (child) ----------------------------------

int cancelledCallbacks = 0;

void KIV_CALL OnQueuedThenCancelled(kivHttpResponse* response, int) {
    ++cancelledCallbacks;
    kivFreeHttp(response);
}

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
        const int id = kivAsyncGet(slow.c_str(), &OnQueuedThenCancelled, userData);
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
    const std::int64_t until = NowNs() + 200'000'000;
    kmsgMessage msg;
    while (NowNs() < until) {
        while (kmsgPeekMessage(&msg, KMSG_REMOVE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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

struct StartState {
    int done = 0;
    int ok = 0;
};
StartState starts;

void KIV_CALL OnStartedDownload(kivHttpResponse* response, int) {
    if (kivGetHttpCode(response) == 200) ++starts.ok;
    kivFreeHttp(response);
    ++starts.done;
}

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
    kivAsyncDownload(url.c_str(), warm.c_str(), &OnStartedDownload, -1);
    Pump([] { return starts.done >= 1; });
    Remove(warm);
    starts = StartState{};

    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) paths.push_back(Scratch("start-" + std::to_string(i) + ".bin"));
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    int started = 0;
    const std::int64_t first = NowNs();
    for (int i = 0; i < count; ++i) {
        const std::int64_t start = NowNs();
        const int id = kivAsyncDownload(url.c_str(), paths[i].c_str(), &OnStartedDownload, i);
        micros.push_back((NowNs() - start) / 1e3);
        if (id != 0) ++started;
    }
    const double startMs = (NowNs() - first) / 1e6;
    Pump([started] { return starts.done >= started; });
    const double allMs = (NowNs() - first) / 1e6;
    kivHttpCleanup();
    int whole = 0;
    for (const std::string& path : paths) {
        if (FileSize(path) == kStartSize) ++whole;
        Remove(path);
    }
    whole = std::min(whole, starts.ok);
    if (started != count) std::fprintf(stderr, "starts: %d of %d refused\n", count - started, count);
    std::printf("%.3f %.3f %.3f %.3f %.3f %d\n", Median(micros), Percentile(micros, 90),
                *std::max_element(micros.begin(), micros.end()), startMs, allMs, whole);
    return 0;
}

// ---- 9i: instructions per request under callgrind (child) -----------------------------

#if !KIV_BENCH_CALLGRIND
// Built without valgrind's header: the children count nothing and the
// parent reports the row as unavailable.
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define RUNNING_ON_VALGRIND 0
#endif

constexpr int kCallgrindWarmup = 200;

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
    const std::string url = Url("/f/1k.bin");
    kivHttpStartup();
    RawStartup();
    int bad = 0;
    if (queue) {
        KivQueuedGets(url, kSmallSize, kCallgrindWarmup);
        CALLGRIND_START_INSTRUMENTATION;
        KivQueuedGets(url, kSmallSize, count);
        CALLGRIND_STOP_INSTRUMENTATION;
    } else {
        RawBuffers buffers;
        CURL* easy = RawEasy(url, &buffers);
        bad += RawGetsOn(easy, buffers, kCallgrindWarmup, kSmallSize);
        CALLGRIND_START_INSTRUMENTATION;
        bad += RawGetsOn(easy, buffers, count, kSmallSize);
        CALLGRIND_STOP_INSTRUMENTATION;
        curl_easy_cleanup(easy);
    }
    kivHttpCleanup();
    curl_share_cleanup(rawShare);
    if (bad != 0 || failures != 0) {
        std::fprintf(stderr, "callgrind %s: %d bad responses\n", queue ? "queue" : "raw", bad);
        return 1;
    }
    std::printf("%d\n", count);
    return 0;
}

// ---- 2f, 9f: system calls per request under strace (child) -----------------------------

constexpr int kStraceWarmup = 200;

// Marks the start and the end of the counted requests in the trace: a
// system call that neither the library nor libcurl makes.
void StraceMarker() { syscall(SYS_getppid); }

// Run under `strace -f`: a warm-up as in ChildCallgrind,
// then `count` 1 KiB GETs between two markers. `what`: "queue" (kivAsyncGet
// drained through the loop, as rows 2 and 9 do), "sync" (kivSyncGet while
// started, row 2's peer) or "raw" (raw libcurl on one reused easy handle,
// row 9's). Prints the number of requests.
int ChildFutex(const std::string& what, int count) {
    if (count <= 0) return Usage();
    const std::string url = Url("/f/1k.bin");
    kivHttpStartup();
    RawStartup();
    int bad = 0;
    if (what == "queue") {
        KivQueuedGets(url, kSmallSize, kStraceWarmup);
        StraceMarker();
        KivQueuedGets(url, kSmallSize, count);
        StraceMarker();
    } else if (what == "sync") {
        settings.n = kStraceWarmup;
        KivBlockingGets(url, kSmallSize);
        settings.n = count;
        StraceMarker();
        KivBlockingGets(url, kSmallSize);
        StraceMarker();
    } else if (what == "raw") {
        RawBuffers buffers;
        CURL* easy = RawEasy(url, &buffers);
        bad += RawGetsOn(easy, buffers, kStraceWarmup, kSmallSize);
        StraceMarker();
        bad += RawGetsOn(easy, buffers, count, kSmallSize);
        StraceMarker();
        curl_easy_cleanup(easy);
    } else {
        return Usage();
    }
    kivHttpCleanup();
    curl_share_cleanup(rawShare);
    if (bad != 0 || failures != 0) {
        std::fprintf(stderr, "futex %s: %d bad responses\n", what.c_str(), bad);
        return 1;
    }
    std::printf("%d\n", count);
    return 0;
}

// ---- the measurements -------------------------------------------------------------------

void MeasureBlockingGet() {
    Progress("1: kivSyncGet 1 KiB before start-up vs raw libcurl, fresh handle per request");
    Deadline(300);
    const std::string url = Url("/f/1k.bin");
    auto figures = Alternate(settings.rounds, {[&] { return KivBlockingGets(url, kSmallSize); },
                                               [&] { return RawFreshGets(url, kSmallSize); }});
    const double kiv = Median(figures[0]);
    const double raw = Median(figures[1]);
    const double ratio = PairedRatio(figures[0], figures[1]);
    rows.push_back({"1", "kivSyncGet 1 KiB before start-up, N in a row (req/s) vs raw libcurl, fresh easy handle",
                    Fixed(kiv, 0), Fixed(raw, 0), Fixed(ratio, 3), ">= 0.97",
                    Verdict(ratio >= 0.97)});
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
    Row row{"1s",
            "kivSyncGet 1 KiB while started, N in a row (req/s) vs raw libcurl, one reused handle",
            Fixed(kiv, 0), Fixed(raw, 0), Fixed(ratio, 3), ">= 0.90", Verdict(ratio >= 0.90)};
    // Beside rows 1 and 1c, though row P runs in between (before start-up).
    auto after = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.id == "1c"; });
    rows.insert(after == rows.end() ? rows.end() : after + 1, row);
}

void MeasureBlockingPost() {
    Progress("P: kivSyncPost 64 KiB before start-up vs raw libcurl, fresh handle per request");
    Deadline(300);
    const std::string url = Url("/post");
    const std::string data(kPostSize, 'p');
    auto figures = Alternate(settings.rounds, {[&] { return KivBlockingPosts(url, data); },
                                               [&] { return RawFreshPosts(url, data); }});
    const double kiv = Median(figures[0]);
    const double raw = Median(figures[1]);
    rows.push_back({"P", "kivSyncPost 64 KiB before start-up (req/s) vs raw libcurl, fresh easy handle",
                    Fixed(kiv, 0), Fixed(raw, 0), Fixed(PairedRatio(figures[0], figures[1]), 3),
                    "(none)", "-"});
}

void MeasureQueue() {
    Progress("2: N kivAsyncGet through the loop vs N kivSyncGet");
    Deadline(300);
    const std::string url = Url("/f/1k.bin");
    auto figures = Alternate(settings.rounds, {[&] { return KivQueuedGets(url, kSmallSize); },
                                               [&] { return KivBlockingGets(url, kSmallSize); }});
    const double queued = Median(figures[0]);
    const double blocking = Median(figures[1]);
    const double ratio = PairedRatio(figures[0], figures[1]);
    rows.push_back({"2", "N kivAsyncGet 1 KiB drained through the loop (req/s) vs N kivSyncGet",
                    Fixed(queued, 0), Fixed(blocking, 0), Fixed(ratio, 3), ">= 0.95",
                    Verdict(ratio >= 0.95)});
    rows.push_back({"2w",
                    "the same: context switches per request, voluntary / involuntary (client "
                    "process, every thread), kivAsyncGet vs kivSyncGet",
                    SwitchesPerRequest(0, settings.n), SwitchesPerRequest(1, settings.n), "-",
                    "(report)", "-"});
}

// Download contenders: each returns MiB/s and checks the file.
double CheckedRate(const std::string& who, const std::string& path, double seconds, int code) {
    const long size = FileSize(path);
    Remove(path);
    if (code != 200 || size != kLargeSize) {
        Fail(who + ": code " + std::to_string(code) + ", " + std::to_string(size) + " bytes");
    }
    return kLargeSize / kMiB / seconds;
}

struct DownloadState {
    bool done = false;
    int code = 0;
};
DownloadState downloadState;

void KIV_CALL OnDownload(kivHttpResponse* response, int) {
    downloadState.code = kivGetHttpCode(response);
    kivFreeHttp(response);
    downloadState.done = true;
}

double KivSyncDownloadRate(const std::string& url) {
    const std::string path = Scratch("dl-sync.bin");
    Remove(path);
    const std::int64_t start = NowNs();
    kivHttpResponse* response = kivSyncDownload(url.c_str(), path.c_str());
    const double seconds = SecondsSince(start);
    const int code = kivGetHttpCode(response);
    kivFreeHttp(response);
    return CheckedRate("kivSyncDownload", path, seconds, code);
}

double KivAsyncDownloadRate(const std::string& url) {
    const std::string path = Scratch("dl-async.bin");
    Remove(path);
    downloadState = DownloadState{};
    const std::int64_t start = NowNs();
    kivAsyncDownload(url.c_str(), path.c_str(), &OnDownload, 0);
    Pump([] { return downloadState.done; });
    const double seconds = SecondsSince(start);
    return CheckedRate("kivAsyncDownload", path, seconds, downloadState.code);
}

double RawDownloadRate(const std::string& url) {
    const std::string path = Scratch("dl-raw.bin");
    Remove(path);
    const std::int64_t start = NowNs();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    CURL* easy = RawEasy(url, nullptr);
    std::string headers;
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &AppendTo);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteTo);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
    curl_easy_perform(easy);
    const int code = static_cast<int>(RawCode(easy));
    curl_easy_cleanup(easy);
    std::fclose(file);
    const double seconds = SecondsSince(start);
    return CheckedRate("raw libcurl download", path, seconds, code);
}

// The tool's own measure of the transfer (-w %{time_total}), which leaves
// out its process start-up: the stricter comparison for the library.
double ToolDownloadRate(const std::string& url) {
    const std::string path = Scratch("dl-tool.bin");
    Remove(path);
    const std::string out =
        RunCapture({"curl", "-s", "-o", path, "-w", "%{http_code} %{time_total}", url});
    int code = 0;
    double seconds = NAN;
    std::istringstream(out) >> code >> seconds;
    return CheckedRate("curl tool", path, seconds, code);
}

void MeasureDownloads() {
    Progress("3: 200 MiB downloads: kivSyncDownload, kivAsyncDownload, raw libcurl, curl tool");
    Deadline(600);
    const std::string url = Url("/f/200m.bin");
    auto figures = Alternate(settings.bigRounds, {[&] { return KivSyncDownloadRate(url); },
                                                  [&] { return KivAsyncDownloadRate(url); },
                                                  [&] { return RawDownloadRate(url); },
                                                  [&] { return ToolDownloadRate(url); }});
    const std::vector<std::vector<double>> cpu = lastCpu;
    const double sync = Median(figures[0]);
    const double async = Median(figures[1]);
    const double raw = Median(figures[2]);
    const double tool = Median(figures[3]);
    const double syncTool = PairedRatio(figures[0], figures[3]);
    const double asyncTool = PairedRatio(figures[1], figures[3]);
    rows.push_back({"3a", "kivSyncDownload 200 MiB (MiB/s) vs curl tool", Fixed(sync, 0),
                    Fixed(tool, 0), Fixed(syncTool, 3), ">= 1.0", Verdict(syncTool >= 1.0)});
    rows.push_back({"3b", "kivAsyncDownload 200 MiB (MiB/s) vs curl tool", Fixed(async, 0),
                    Fixed(tool, 0), Fixed(asyncTool, 3), ">= 1.0", Verdict(asyncTool >= 1.0)});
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

void MeasureMemory() {
    Progress("4: peak memory of a 200 MiB in-memory GET (child processes)");
    Deadline(600);
    std::vector<std::vector<double>> seconds(3);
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
    for (auto& s : seconds) s.erase(s.begin());
    std::vector<std::vector<double>> rates(3);
    for (int i = 0; i < 3; ++i) {
        for (double t : seconds[i]) rates[i].push_back(kLargeSize / kMiB / t);
    }
    const double sync = Median(figures[0]);
    const double async = Median(figures[1]);
    const double raw = Median(figures[2]);
    const double rateSync = kLargeSize / kMiB / Median(seconds[0]);
    const double rateAsync = kLargeSize / kMiB / Median(seconds[1]);
    const double rateRaw = kLargeSize / kMiB / Median(seconds[2]);
    rows.push_back({"4a",
                    "kivSyncGet 200 MiB in memory: peak RSS growth / body size, vs raw libcurl "
                    "appending to a std::string",
                    Fixed(sync, 3), Fixed(raw, 3), "-", "<= 1.10", Verdict(sync <= 1.10)});
    rows.push_back({"4b", "kivAsyncGet 200 MiB in memory: peak RSS growth / body size",
                    Fixed(async, 3), Fixed(raw, 3), "-", "<= 1.10", Verdict(async <= 1.10)});
    rows.push_back({"4c", "the same GETs: MiB/s (kivSyncGet / kivAsyncGet vs raw appending)",
                    Fixed(rateSync, 0) + " / " + Fixed(rateAsync, 0), Fixed(rateRaw, 0),
                    Fixed(PairedRatio(rates[0], rates[2]), 3), "(none)", "-"});
}

struct LatencyState {
    bool done = false;
    std::int64_t callbackNs = 0;
};
LatencyState latency;

void KIV_CALL OnLatency(kivHttpResponse* response, int) {
    latency.callbackNs = NowNs();
    kivFreeHttp(response);
    latency.done = true;
}

void MeasureDelivery() {
    Progress("5: delivery latency, worker's post -> callback on the start-up thread");
    Deadline(300);
    const std::string url = Url("/f/1k.bin");
    std::vector<double> micros;
    stampedPosts.store(0);
    stampPosts.store(true);
    for (int i = 0; i < settings.latencySamples; ++i) {
        latency = LatencyState{};
        lastPostNs.store(0);
        kivAsyncGet(url.c_str(), &OnLatency, i);
        // The start-up thread waits inside kmsgGetMessage, as a host does.
        Pump([] { return latency.done; });
        const std::int64_t posted = lastPostNs.load(std::memory_order_acquire);
        if (posted != 0) micros.push_back((latency.callbackNs - posted) / 1e3);
    }
    stampPosts.store(false);
    if (micros.empty()) {
        Fail("delivery latency: the library's posts were not seen");
        rows.push_back({"5", "delivery latency", "n/a", "-", "-", "(report)", "-"});
        return;
    }
    rows.push_back({"5",
                    "delivery latency, worker's post -> callback, loop blocked in kmsgGetMessage "
                    "(us): median / p99",
                    Fixed(Median(micros), 1) + " / " + Fixed(Percentile(micros, 99), 1), "-", "-",
                    "(report)", "-"});
}

struct CancelState {
    int cancelledCallbacks = 0;
    bool nextDone = false;
    std::int64_t nextNs = 0;
};
CancelState cancelState;

void KIV_CALL OnCancelledGet(kivHttpResponse* response, int) {
    ++cancelState.cancelledCallbacks;
    kivFreeHttp(response);
}

void KIV_CALL OnNextGet(kivHttpResponse* response, int) {
    cancelState.nextNs = NowNs();
    kivFreeHttp(response);
    cancelState.nextDone = true;
}

void MeasureCancellation() {
    Progress("6: cancellation of a running GET and of a running download");
    Deadline(300);
    const std::string slow = Url("/slow/200m.bin");
    const std::string next = Url("/f/1k.bin");
    std::vector<double> getMs;
    std::vector<double> downloadMs;
    cancelState = CancelState{};
    for (int i = 0; i < settings.cancelRounds; ++i) {
        // A GET of a body that takes minutes at the limited rate, and a small
        // one waiting behind it.
        const int running = kivAsyncGet(slow.c_str(), &OnCancelledGet, i);
        cancelState.nextDone = false;
        kivAsyncGet(next.c_str(), &OnNextGet, i);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::int64_t start = NowNs();
        kivAsyncCancel(running);
        Pump([] { return cancelState.nextDone; });
        getMs.push_back((cancelState.nextNs - start) / 1e6);

        const std::string path = Scratch("slow.bin");
        const int download = kivAsyncDownload(slow.c_str(), path.c_str(), &OnCancelledGet, i);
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
    const std::int64_t until = NowNs() + 300'000'000;
    kmsgMessage msg;
    while (NowNs() < until) {
        while (kmsgPeekMessage(&msg, KMSG_REMOVE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (cancelState.cancelledCallbacks != 0) Fail("a cancelled transfer called back");
    const double getMedian = Median(getMs);
    const double downloadMedian = Median(downloadMs);
    rows.push_back({"6a",
                    "kivAsyncCancel of a running GET -> next queued request's callback (ms): "
                    "median / max",
                    Fixed(getMedian, 2) + " / " + Fixed(*std::max_element(getMs.begin(), getMs.end()), 2),
                    "-", "-", "< 50 median", Verdict(getMedian < 50)});
    rows.push_back({"6b", "kivAsyncCancelDownload of a running download, time blocked (ms): median / max",
                    Fixed(downloadMedian, 2) + " / " +
                        Fixed(*std::max_element(downloadMs.begin(), downloadMs.end()), 2),
                    "-", "-", "< 50 median", Verdict(downloadMedian < 50)});
}

// ---- 6c, 6d: a name lookup that hangs (child, in a private namespace) -------------------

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
    cancelState = CancelState{};
    for (int i = 0; i < rounds; ++i) {
        kivHttpStartup();
        // Names of their own: nothing cached from an earlier round.
        const std::string round = std::to_string(i);
        int before = QueriesReceived(log);
        const int download =
            kivAsyncDownload(("http://download-" + round + ".hung.kivhttp-bench.example/").c_str(),
                             Scratch("hung.bin").c_str(), &OnCancelledGet, i);
        if (download == 0 || !LookupUnderWay(log, before)) return 1;
        std::int64_t start = NowNs();
        kivAsyncCancelDownload(download);
        cancelMs.push_back((NowNs() - start) / 1e6);

        before = QueriesReceived(log);
        const int get = kivAsyncGet(("http://get-" + round + ".hung.kivhttp-bench.example/").c_str(),
                                    &OnCancelledGet, i);
        if (get == 0 || !LookupUnderWay(log, before)) return 1;
        kivAsyncCancel(get);
        start = NowNs();
        kivHttpCleanup();
        cleanupMs.push_back((NowNs() - start) / 1e6);
        Remove(Scratch("hung.bin"));
    }
    std::printf("%.6f %.6f %.6f %.6f %d\n", Median(cancelMs),
                *std::max_element(cancelMs.begin(), cancelMs.end()), Median(cleanupMs),
                *std::max_element(cleanupMs.begin(), cleanupMs.end()),
                cancelState.cancelledCallbacks);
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

constexpr std::uint32_t kIdleEndMessage = 0x8001;

void MeasureIdle() {
    Progress("7: CPU of the started, idle library over %d s", settings.idleSeconds);
    Deadline(settings.idleSeconds + 120);
    // Both services have worked before the idle span starts.
    kivFreeHttp(kivSyncGet(Url("/f/1k.bin").c_str()));
    queueBlock = QueueBlock{0, 0, kSmallSize};
    kivAsyncGet(Url("/f/1k.bin").c_str(), &OnQueued, 0);
    Pump([] { return queueBlock.done >= 1; });
    downloadState = DownloadState{};
    const std::string path = Scratch("idle.bin");
    kivAsyncDownload(Url("/f/1k.bin").c_str(), path.c_str(), &OnDownload, 0);
    Pump([] { return downloadState.done; });
    Remove(path);

    const std::uint32_t self = kmsgCurrentThreadId();
    rusage before;
    getrusage(RUSAGE_SELF, &before);
    const std::int64_t start = NowNs();
    std::thread timer([self] {
        std::this_thread::sleep_for(std::chrono::seconds(settings.idleSeconds));
        kmsgPostThreadMessage(self, kIdleEndMessage, 0, 0);
    });
    // The host's loop, waiting for its own message.
    kmsgMessage msg;
    while (kmsgGetMessage(&msg) > 0 && msg.message != kIdleEndMessage) {
    }
    rusage after;
    getrusage(RUSAGE_SELF, &after);
    const double wall = SecondsSince(start);
    timer.join();
    auto cpu = [](const rusage& u) {
        return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
               u.ru_stime.tv_usec / 1e6;
    };
    const double percent = (cpu(after) - cpu(before)) / wall * 100.0;
    rows.push_back({"7",
                    "idle library, CPU over " + std::to_string(settings.idleSeconds) +
                        " s (% of one core; context switches)",
                    Fixed(percent, 4) + " %; " +
                        std::to_string((after.ru_nvcsw - before.ru_nvcsw) +
                                       (after.ru_nivcsw - before.ru_nivcsw)),
                    "-", "-", "< 0.1 %", Verdict(percent < 0.1)});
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
    for (int round = 0; round < settings.startRounds; ++round) {
        for (std::size_t step = 0; step < counts.size(); ++step) {
            // Each round starting with the other size.
            const std::size_t which = (round + step) % counts.size();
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
        }
    }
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

void MeasureReuse() {
    Progress("9: N kivAsyncGet (reused connection) vs raw libcurl reused handle vs httplib");
    Deadline(300);
    const std::string url = Url("/f/1k.bin");
    auto figures = Alternate(settings.rounds, {[&] { return KivQueuedGets(url, kSmallSize); },
                                               [&] { return RawReusedGets(url, kSmallSize); },
                                               [&] { return HttplibReusedGets("/f/1k.bin", kSmallSize); }});
    const double queued = Median(figures[0]);
    const double raw = Median(figures[1]);
    const double httplibRate = Median(figures[2]);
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
    const double cpuRatio = kivCpu / rawCpu;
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

// Puts `row` after the first of the rows `ids` that is in the table, or at
// the end when none is.
void InsertAfter(std::initializer_list<const char*> ids, const Row& row) {
    for (const char* id : ids) {
        const auto at =
            std::find_if(rows.begin(), rows.end(), [id](const Row& r) { return r.id == id; });
        if (at != rows.end()) {
            rows.insert(at + 1, row);
            return;
        }
    }
    rows.push_back(row);
}

// Whether a command runs and exits 0, its output discarded.
bool Succeeds(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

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
        for (int round = 0; round < settings.futexRounds; ++round) {
            for (std::size_t step = 0; step < kinds.size(); ++step) {
                const std::size_t which = (round + step) % kinds.size();
                const SyscallCounts counts = SyscallsPerRequest(kinds[which]);
                futex[which].push_back(counts.futex);
                all[which].push_back(counts.all);
            }
        }
        for (std::size_t which = 0; which < kinds.size(); ++which) {
            const auto& f = futex[which];
            Progress("   %s: futex calls per request median %.3f, min %.3f, max %.3f; all "
                     "system calls median %.3f",
                     kinds[which].c_str(), Median(f), *std::min_element(f.begin(), f.end()),
                     *std::max_element(f.begin(), f.end()), Median(all[which]));
        }
    }
    // "futex median (range, when the runs differ); median of all calls".
    auto cell = [&](const char* kind) -> std::string {
        const auto it = std::find(kinds.begin(), kinds.end(), kind);
        if (it == kinds.end() || futex[it - kinds.begin()].empty()) return "n/a";
        const auto& f = futex[it - kinds.begin()];
        const double low = *std::min_element(f.begin(), f.end());
        const double high = *std::max_element(f.begin(), f.end());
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

void PrintTable() {
    std::printf("| # | measurement | kivHttp | peer | ratio | goal | met |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", row.id.c_str(), row.what.c_str(),
                    row.kiv.c_str(), row.peer.c_str(), row.ratio.c_str(), row.goal.c_str(),
                    row.met.c_str());
    }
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

int Usage() {
    std::fprintf(stderr,
                 "usage: kivbench --port P --dir SCRATCH [--n N] [--rounds R] [--big-rounds R]\n"
                 "                [--latency-samples S] [--cancel-rounds R] [--idle-seconds S]\n"
                 "                [--scale-count C] [--scale-rounds R] [--instr-n N]\n"
                 "                [--futex-n N] [--futex-rounds R]\n"
                 "                [--cancel-queue SMALL,LARGE] [--cancel-samples S]\n"
                 "                [--start-downloads SMALL,LARGE] [--start-rounds R]\n"
                 "                [--namespace-script PATH --silent-dns PATH]\n"
                 "                [--only 1,1s,2,P,9i,...]\n"
                 "       kivbench --port P --dir SCRATCH --callgrind-queue N | --callgrind-raw N\n"
                 "                (under valgrind --tool=callgrind --instr-atstart=no)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> child;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") settings.port = std::atoi(value().c_str());
        else if (arg == "--dir") settings.dir = value();
        else if (arg == "--n") settings.n = std::atoi(value().c_str());
        else if (arg == "--rounds") settings.rounds = std::atoi(value().c_str());
        else if (arg == "--big-rounds") settings.bigRounds = std::atoi(value().c_str());
        else if (arg == "--latency-samples") settings.latencySamples = std::atoi(value().c_str());
        else if (arg == "--cancel-rounds") settings.cancelRounds = std::atoi(value().c_str());
        else if (arg == "--namespace-script") settings.namespaceScript = value();
        else if (arg == "--silent-dns") settings.silentDns = value();
        else if (arg == "--idle-seconds") settings.idleSeconds = std::atoi(value().c_str());
        else if (arg == "--scale-count") settings.scaleCount = std::atoi(value().c_str());
        else if (arg == "--scale-rounds") settings.scaleRounds = std::atoi(value().c_str());
        else if (arg == "--cancel-queue") {
            const std::string pair = value();
            if (std::sscanf(pair.c_str(), "%d,%d", &settings.cancelQueueSmall,
                            &settings.cancelQueueLarge) != 2) {
                return Usage();
            }
        } else if (arg == "--cancel-samples") {
            settings.cancelSamples = std::atoi(value().c_str());
        } else if (arg == "--start-downloads") {
            const std::string pair = value();
            if (std::sscanf(pair.c_str(), "%d,%d", &settings.startDownloadsSmall,
                            &settings.startDownloadsLarge) != 2) {
                return Usage();
            }
        } else if (arg == "--start-rounds") {
            settings.startRounds = std::atoi(value().c_str());
        }
        else if (arg == "--instr-n") settings.instrN = std::atoi(value().c_str());
        else if (arg == "--futex-n") settings.futexN = std::atoi(value().c_str());
        else if (arg == "--futex-rounds") settings.futexRounds = std::atoi(value().c_str());
        else if (arg == "--only") {
            std::istringstream list(value());
            std::string item;
            while (std::getline(list, item, ',')) {
                settings.only.insert(item == "p" ? std::string("P") : item);
            }
        } else if (arg == "--callgrind-queue" || arg == "--callgrind-raw") {
            child = {arg.substr(2), value()};
        } else if (arg == "--child") {
            child.push_back(value());
            if (i + 1 < argc && argv[i + 1][0] != '-') child.push_back(argv[++i]);
        } else {
            return Usage();
        }
    }
    if (settings.port <= 0 || settings.dir.empty() || settings.n <= 0 || settings.rounds <= 0 ||
        settings.bigRounds <= 0 || settings.instrN <= 0 || settings.futexN <= 0 ||
        settings.futexRounds <= 0 || settings.cancelQueueSmall < 2 ||
        settings.cancelQueueLarge < 2 || settings.cancelSamples < 2 ||
        settings.startDownloadsSmall <= 0 || settings.startDownloadsLarge <= 0 ||
        settings.startRounds <= 0) {
        return Usage();
    }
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

    PrintTable();
    if (failures != 0) {
        std::printf("\n%d check(s) failed during the run; see the log.\n", failures);
        return 1;
    }
    return 0;
}
