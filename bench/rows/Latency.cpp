// Row 5: the time from a worker's post of a completion to its callback on
// the start-up thread.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "../harness/Harness.h"
#include "../harness/Peers.h"
#include "Rows.h"

namespace kivbench {

namespace {

// This definition stands in front of the message library's own (the dynamic
// linker looks in the executable first), so it sees the library's workers
// post their completions; it stamps the time of each post while asked to
// and forwards the post unchanged.
std::atomic<bool> stampPosts{false};
std::atomic<std::int64_t> lastPostNs{0};
std::atomic<int> stampedPosts{0};

}  // namespace

}  // namespace kivbench

extern "C" __attribute__((visibility("default"))) int kmsgPostThreadMessage(
    uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    using Post = int (*)(uint32_t, uint32_t, uintptr_t, intptr_t);
    static const Post real = reinterpret_cast<Post>(dlsym(RTLD_NEXT, "kmsgPostThreadMessage"));
    if (kivbench::stampPosts.load(std::memory_order_relaxed)) {
        kivbench::lastPostNs.store(kivbench::NowNs(), std::memory_order_release);
        kivbench::stampedPosts.fetch_add(1, std::memory_order_relaxed);
    }
    return real != nullptr ? real(threadId, message, wParam, lParam) : 0;
}

namespace kivbench {

namespace {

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

}  // namespace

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

}  // namespace kivbench
