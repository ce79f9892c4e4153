// The rows of kivbench's table, one Measure function a row or a group of
// rows that share their runs, and the children some of them re-execute this
// program as (kivbench --child KIND ARG, or --callgrind-queue/-raw N).
#pragma once

#include <string>

namespace kivbench {

// Requests uncounted before the counted ones, under callgrind (row 9i) and
// under strace (rows 2f, 9f).
constexpr int kCallgrindWarmup = 200;
constexpr int kStraceWarmup = 200;

// 1, 1c, 1s, P, 2, 2w, 9a-9c, 9w: request rates, the queue among them.
void MeasureBlockingGet();
void MeasureBlockingPost();
void MeasureBlockingGetStarted();
void MeasureQueue();
void MeasureReuse();

// 2f, 9f: system calls per request under strace.
void MeasureFutex();
int ChildFutex(const std::string& what, int count);

// 9i: instructions per request under callgrind.
void MeasureInstructions();
int ChildCallgrind(bool queue, int count);

// 3a-3d: downloads of 200 MiB.
void MeasureDownloads();

// 4a-4c: a 200 MiB body in memory.
void MeasureMemory();
int ChildMemoryGet(const std::string& how);

// 5: delivery latency.
void MeasureDelivery();

// 6a, 6b: cancelling a running transfer.
void MeasureCancellation();

// 6c, 6d: cancel and clean-up during a name lookup that hangs.
void MeasureHungLookup();
int ChildHungLookup(int rounds);

// 7: the idle library.
void MeasureIdle();

// 8, 10a-10c, 11a-11c: many transfers at once.
void MeasureScale();
int ChildScale(int count);
void MeasureCancelQueued();
int ChildCancel(int queued, int samples);
void MeasureDownloadStarts();
int ChildStarts(int count);

}  // namespace kivbench
