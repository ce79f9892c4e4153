// What every row of kivbench shares: the settings, timing and statistics,
// the result table, the alternation of contenders, the loop, files and
// child processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "kivMsgLoop.h"

namespace kivbench {

using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr long kSmallSize = 1024;
constexpr long kPostSize = 64 * 1024;
constexpr long kStartSize = 1024L * 1024;
constexpr long kMediumSize = 10L * 1024 * 1024;
constexpr long kLargeSize = 200L * 1024 * 1024;

std::int64_t NowNs();
double SecondsSince(std::int64_t startNs);
double Median(std::vector<double> v);
// Nearest-rank percentile, p in (0, 100].
double Percentile(std::vector<double> v, double p);
double Min(const std::vector<double>& v);
double Max(const std::vector<double>& v);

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

extern Settings settings;

// Parses the command line into `settings` and, for a child process, `child`
// (its kind and argument). Returns -1 to go on, or the exit status.
int ParseOptions(int argc, char** argv, std::vector<std::string>& child);
// The usage to standard error; returns 2, the exit status for a bad command
// line, so that callers can return it.
int Usage();

std::string Url(const std::string& path);
std::string Scratch(const std::string& name);

// Whether a measurement that fills the rows `ids` was asked for: --only
// names a row itself, or its number alone ("1" for 1, 1c and 1s).
bool Selected(std::initializer_list<const char*> ids);

void Progress(const char* format, ...) __attribute__((format(printf, 1, 2)));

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

extern std::vector<Row> rows;
extern int failures;

std::string Fixed(double value, int decimals);
std::string Verdict(bool met);
// 100000 as "100,000".
std::string Thousands(long value);
void Fail(const std::string& what);
// Puts `row` after the first of the rows `ids` that is in the table, or at
// the end when none is.
void InsertAfter(std::initializer_list<const char*> ids, const Row& row);
// The table itself, in Markdown, to standard output.
void PrintRows();

// ---- contenders in alternation ---------------------------------------------------

// The median over rounds of a's figure divided by b's from the same round:
// a load that drifts over the run (the machine is shared) moves both
// figures of a round together, and the ratio of each pair cancels it.
double PairedRatio(const std::vector<double>& a, const std::vector<double>& b);

// User and system time of this process and of its reaped children.
double ProcessCpuSeconds();

// Context switches of this process, every thread counted (getrusage's
// RUSAGE_SELF): voluntary ones (a thread waited: for the other thread, a
// lock, the socket) and involuntary ones (it was preempted).
struct Switches {
    double voluntary = 0;
    double involuntary = 0;
};
Switches ProcessSwitches();

// Calls run(round, which) for each of k contenders in each of `rounds`
// rounds. Round r starts with contender r mod k, so each one leads equally
// often and none always runs on the heels of the same other.
void InRotation(int rounds, std::size_t k, const std::function<void(int, std::size_t)>& run);

// CPU seconds (user and system, this process and its reaped children) that
// each contender of the last Alternate used per round: on a busy machine a
// steadier figure than wall time. And the context switches of this process
// in each round.
extern std::vector<std::vector<double>> lastCpu;
extern std::vector<std::vector<Switches>> lastSwitches;

// Runs every contender once per round, in rotation, one unrecorded warm-up
// round first.
std::vector<std::vector<double>> Alternate(int rounds,
                                           const std::vector<std::function<double()>>& contenders);

// Median CPU microseconds per request of contender `which` of the last
// Alternate, whose blocks had `requests` requests each.
double CpuMicrosPerRequest(std::size_t which, int requests);

// "voluntary / involuntary" context switches per request of contender
// `which` of the last Alternate: the medians over its rounds.
std::string SwitchesPerRequest(std::size_t which, int requests);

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

void Deadline(unsigned seconds);

// Takes whatever reaches the loop for `ms` milliseconds, looking every 10 ms:
// time for a callback that must not come (a cancelled transfer's) to show.
void DrainLoopFor(int ms);

// ---- files and child processes ---------------------------------------------------

long FileSize(const std::string& path);
void Remove(const std::string& path);

// Runs `args` (args[0] is looked up in PATH), returns its standard output.
std::string RunCapture(const std::vector<std::string>& args, int* status = nullptr);
// Whether a command runs and exits 0, its output discarded.
bool Succeeds(const std::string& command);
std::string SelfPath();
// This program again, as the child `extra`, with the same server and
// scratch directory.
std::vector<std::string> ChildArgs(const std::vector<std::string>& extra);
// kB figures from /proc/self/status.
long StatusKb(const char* field);
// Brings the high-water mark down to what is resident now.
void ResetPeak();
void RaiseDescriptorLimit();

}  // namespace kivbench
