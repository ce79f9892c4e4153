// Row 7: the CPU the started library uses while nothing is asked of it.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "../harness/Harness.h"
#include "../harness/Peers.h"
#include "Rows.h"

namespace kivbench {

namespace {

// The library never posts this message itself; the timer thread sends it to end the idle wait.
constexpr std::uint32_t kIdleEndMessage = 0x8001;

}  // namespace

void MeasureIdle() {
    Progress("7: CPU of the started, idle library over %d s", settings.idleSeconds);
    Deadline(settings.idleSeconds + 120);
    // Both services have worked before the idle span starts.
    kivFreeHttp(kivSyncGet(Url("/f/1k.bin").c_str()));
    // One queued GET and one download run before the span, so both asynchronous paths have done
    // their first work before anything is measured.
    queueBlock = QueueBlock{0, 0, kSmallSize};
    kivAsyncGet(Url("/f/1k.bin").c_str(), &OnQueued, 0);
    Pump([] { return queueBlock.done >= 1; });
    downloadState = DownloadState{};
    const std::string path = Scratch("idle.bin");
    kivAsyncDownload(Url("/f/1k.bin").c_str(), path.c_str(), &OnDownload, 0);
    Pump([] { return downloadState.done; });
    Remove(path);

    // The id of this thread is captured so the timer thread can post the end message to it.
    const std::uint32_t self = kmsgCurrentThreadId();
    rusage before;
    getrusage(RUSAGE_SELF, &before);
    const std::int64_t start = NowNs();
    // The timer sleeps for the whole span, then wakes this thread, which stays blocked in
    // kmsgGetMessage until then.
    std::thread timer([self] {
        std::this_thread::sleep_for(std::chrono::seconds(settings.idleSeconds));
        kmsgPostThreadMessage(self, kIdleEndMessage, 0, 0);
    });
    // The host's loop, waiting for its own message.
    kmsgMessage msg;
    // The loop ends on the end message, or when kmsgGetMessage returns 0 or less. Any other
    // message is taken and dropped.
    while (kmsgGetMessage(&msg) > 0 && msg.message != kIdleEndMessage) {
    }
    // The usage is read before the join, so waiting for the timer thread stays outside the span.
    rusage after;
    getrusage(RUSAGE_SELF, &after);
    const double wall = SecondsSince(start);
    timer.join();
    auto cpu = [](const rusage& u) {
        return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
               u.ru_stime.tv_usec / 1e6;
    };
    // The percentage covers the whole process, timer thread included. For example, 0.003 CPU
    // seconds over 30 s of wall time gives 0.01 %.
    const double percent = (cpu(after) - cpu(before)) / wall * 100.0;
    // Voluntary and involuntary context switches are summed over the span.
    rows.push_back({"7",
                    "idle library, CPU over " + std::to_string(settings.idleSeconds) +
                        " s (% of one core; context switches)",
                    Fixed(percent, 4) + " %; " +
                        std::to_string((after.ru_nvcsw - before.ru_nvcsw) +
                                       (after.ru_nivcsw - before.ru_nivcsw)),
                    "-", "-", "< 0.1 %", Verdict(percent < 0.1)});
}

}  // namespace kivbench
