/*
 * Provides the timing, statistics, row selection, result table and contender alternation that the
 * benchmark rows share, all working on the globals `settings`, `rows`, `failures`, `lastCpu` and
 * `lastSwitches`. Alternate runs its contenders in rotation and returns their figures. Beside
 * those figures it keeps each round's CPU time and context switches, which CpuMicrosPerRequest and
 * SwitchesPerRequest read afterwards. Those two must therefore be called before the next Alternate
 * replaces the records. Results become strings through Fixed, Verdict and Thousands, are placed
 * with InsertAfter and printed by PrintRows.
 */
#include "Harness.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <thread>

namespace kivbench {

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

double SecondsSince(std::int64_t startNs) { return (NowNs() - startNs) / 1e9; }

double Median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // An odd count takes the middle element and an even count averages the two middle ones: {1, 2,
    // 3, 4} gives (2 + 3) / 2 = 2.5.
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    // The rank is one-based, ceil(p% of the count): p = 50 over 5 values gives ceil(2.5) = 3, the
    // third smallest.
    std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100.0 * v.size()));
    // A p so small that the rank rounds to 0 yields the minimum rather than reading before the
    // first element.
    if (rank == 0) rank = 1;
    return v[rank - 1];
}

double Min(const std::vector<double>& v) {
    return v.empty() ? NAN : *std::min_element(v.begin(), v.end());
}

double Max(const std::vector<double>& v) {
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

Settings settings;

std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(settings.port) + path;
}
std::string Scratch(const std::string& name) { return settings.dir + "/" + name; }

bool Selected(std::initializer_list<const char*> ids) {
    if (settings.only.empty()) return true;
    for (const char* id : ids) {
        const std::string row = id;
        std::size_t digits = 0;
        while (digits < row.size() && row[digits] >= '0' && row[digits] <= '9') ++digits;
        // An exact entry matches first; otherwise an entry naming just the leading number matches,
        // so --only 9 selects "9", "9f" and "9i", while "P", having no digits, matches only
        // itself.
        if (settings.only.count(row) != 0) return true;
        if (digits != 0 && settings.only.count(row.substr(0, digits)) != 0) return true;
    }
    return false;
}

void Progress(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// ---- the result table ---------------------------------------------------------

std::vector<Row> rows;
int failures = 0;

std::string Fixed(double value, int decimals) {
    if (std::isnan(value)) return "n/a";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Verdict(bool met) { return met ? "yes" : "**no**"; }

std::string Thousands(long value) {
    std::string digits = std::to_string(value);
    // Inserts a comma every three digits from the right, stopping before the first digit or before
    // the first digit after a minus sign: "-1000" starts with at = 2 > 1 and becomes "-1,000",
    // while "-100" starts at 1 and stays as it is.
    for (int at = static_cast<int>(digits.size()) - 3; at > (value < 0 ? 1 : 0); at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return digits;
}

void Fail(const std::string& what) {
    ++failures;
    Progress("FAILED: %s", what.c_str());
}

void InsertAfter(std::initializer_list<const char*> ids, const Row& row) {
    // The ids are tried in the order given, not in table order, so the first listed id that is
    // present wins.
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

void PrintRows() {
    std::printf("| # | measurement | kivHttp | peer | ratio | goal | met |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", row.id.c_str(), row.what.c_str(),
                    row.kiv.c_str(), row.peer.c_str(), row.ratio.c_str(), row.goal.c_str(),
                    row.met.c_str());
    }
}

// ---- contenders in alternation ---------------------------------------------------

double PairedRatio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    // Pairs only as many rounds as the shorter vector holds; with either one empty the result is
    // NaN, which Fixed prints as "n/a".
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) ratios.push_back(a[i] / b[i]);
    return Median(ratios);
}

double ProcessCpuSeconds() {
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    rusage self, children;
    getrusage(RUSAGE_SELF, &self);
    // Children's time counts only once they have been waited for, so a child still running adds
    // nothing yet.
    getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
           seconds(children.ru_stime);
}

Switches ProcessSwitches() {
    rusage self;
    getrusage(RUSAGE_SELF, &self);
    return {static_cast<double>(self.ru_nvcsw), static_cast<double>(self.ru_nivcsw)};
}

void InRotation(int rounds, std::size_t k, const std::function<void(int, std::size_t)>& run) {
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t step = 0; step < k; ++step) {
            // The starting contender shifts by one each round: with k = 3, round 0 runs 0, 1, 2,
            // round 1 runs 1, 2, 0, and round 2 runs 2, 0, 1.
            run(round, (static_cast<std::size_t>(round) + step) % k);
        }
    }
}

std::vector<std::vector<double>> lastCpu;
std::vector<std::vector<Switches>> lastSwitches;

std::vector<std::vector<double>> Alternate(int rounds,
                                           const std::vector<std::function<double()>>& contenders) {
    const std::size_t k = contenders.size();
    std::vector<std::vector<double>> figures(k);
    // Cleared here so that the per-request helpers called afterwards see only this call's rounds.
    lastCpu.assign(k, {});
    lastSwitches.assign(k, {});
    // Round 0 is the warm-up.
    InRotation(rounds + 1, k, [&](int round, std::size_t which) {
        const double cpuBefore = ProcessCpuSeconds();
        const Switches switchesBefore = ProcessSwitches();
        const double figure = contenders[which]();
        const Switches switchesAfter = ProcessSwitches();
        const double cpu = ProcessCpuSeconds() - cpuBefore;
        // Round 0 still runs every contender, starting with contender 0, but nothing from it is
        // kept; `rounds` recorded rounds follow it.
        if (round >= 1) {
            figures[which].push_back(figure);
            lastCpu[which].push_back(cpu);
            lastSwitches[which].push_back(
                {switchesAfter.voluntary - switchesBefore.voluntary,
                 switchesAfter.involuntary - switchesBefore.involuntary});
        }
    });
    for (std::size_t which = 0; which < k; ++which) {
        const auto& f = figures[which];
        Progress("   contender %zu: median %.4g, min %.4g, max %.4g over %zu rounds; CPU %.4g s",
                 which, Median(f), Min(f), Max(f), f.size(), Median(lastCpu[which]));
    }
    return figures;
}

double CpuMicrosPerRequest(std::size_t which, int requests) {
    return Median(lastCpu[which]) * 1e6 / requests;
}

std::string SwitchesPerRequest(std::size_t which, int requests) {
    std::vector<double> voluntary, involuntary;
    for (const Switches& s : lastSwitches[which]) {
        // Each round's counts are divided by the request count before the median is taken, so the
        // result is the median per-request rate, shown to two decimals.
        voluntary.push_back(s.voluntary / requests);
        involuntary.push_back(s.involuntary / requests);
    }
    return Fixed(Median(voluntary), 2) + " / " + Fixed(Median(involuntary), 2);
}

// Replaces any earlier alarm, and 0 cancels a pending one; with SIGALRM at its default action, the
// process ends when the alarm fires.
void Deadline(unsigned seconds) { alarm(seconds); }

void DrainLoopFor(int ms) {
    const std::int64_t until = NowNs() + std::int64_t{ms} * 1'000'000;
    kmsgMessage msg;
    while (NowNs() < until) {
        // Removes queued messages with KMSG_REMOVE until none is left, then sleeps 10 ms before
        // checking the deadline again, so the wait can overrun `ms` by about one sleep.
        while (kmsgPeekMessage(&msg, KMSG_REMOVE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kivbench
