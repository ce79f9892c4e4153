/*
 * The hand-off of asynchronous requests, as a Spin model.
 *
 * One process per role: the start-up thread's loop (Host), a modal loop
 * that a callback runs on that same thread (Modal), the data service's
 * worker (Worker), one thread per download (Download), a host thread that
 * cancels or cleans up (Other), a host thread that posts messages of its own
 * to the start-up thread (Chatter), which can fill its queue, and a thread
 * that starts the library again after clean-up (Host2). Host and Modal are
 * one thread: Host waits while Modal runs, as a callback waits for the
 * dialog it shows.
 *
 * Every service lock section is one atomic step: it touches only what the
 * lock guards, and holds no other wait. The lock is still modelled (an
 * owner and a depth, as a recursive lock has) so that a lock held across a
 * callback can be planted. Steps on what only the start-up thread uses (the
 * registry, the host's choices, locals) share a step with their neighbour,
 * which hides no interleaving another thread could tell apart.
 *
 * scripts/ci-model.sh checks the clean model, then each planted fault
 * (-DFAULT_...), which Spin must find:
 *   FAULT_FLAG_AFTER_POST       a refused post sets the flag and posts no more
 *   FAULT_LOCK_ACROSS_CALLBACK  Dispatch keeps its service's lock during callbacks
 *   FAULT_SKIP_WAKE_ON_WAY      Dispatch reopens wake-ups when it ends, so a
 *                               request finished meanwhile is left waiting
 *   FAULT_REFUSAL_SEEN_ON_HOST_MESSAGES_ONLY
 *                               the hook pays a refused wake-up only when it
 *                               retrieves one of the host's own messages
 *   FAULT_FULL_QUEUE_AS_NO_QUEUE
 *                               posix PostThreadMessage reports a full queue
 *                               as no queue, so nobody pays the refusal
 *   FAULT_NO_MORE_WAKE          Dispatch does not Send again while more wait,
 *                               so a modal loop waiting for them waits for good
 *   FAULT_DOWNLOADS_IN_FINISH_ORDER
 *                               downloads are handed back as they finish, not
 *                               in the order they started
 *   FAULT_NO_END_DISPATCH_ON_UNWIND
 *                               a callback's exception skips EndDispatch: the
 *                               service stays busy, and is never deleted
 *   FAULT_HOOK_KEPT             the last service's destructor leaves the hook
 *   FAULT_RETIRE_NO_WAIT        clean-up on another thread deletes a service
 *                               whose Dispatch is running on the start-up thread
 *   FAULT_SWEEP_NOT_RESUMED     a sweep that a callback cuts short (it throws,
 *                               or runs a loop that waits for a later
 *                               service) is not taken up again, and nothing
 *                               is posted for the services it has yet to reach
 *
 * Each inline or process stands for a function of the code, as the table
 * says (the code's place, and a fingerprint of its text: the first 12 hex
 * digits of its sha256). testing/model/check-code.sh fails when one of them
 * changes, so that the model is read again against it; its --update then
 * rewrites places and fingerprints.
 *
 * model                    | code                                 | place                                              | fingerprint
 * send_hand_off            | HandOffSignal::Send                  | src/Http/Base/Async/AsyncServiceBase.cpp:212-224   | 4b7dedb9a26d
 * retire                   | AsyncServiceBase::Retire             | src/Http/Base/Async/AsyncServiceBase.cpp:226-240   | aa8929d24075
 * hook                     | CompletionHookProc                   | src/Http/Base/Async/AsyncServiceBase.cpp:242-265   | ffc7f6fa395f
 * dispatch_if_live         | DispatchIfLive                       | src/Http/Base/Async/AsyncServiceBase.cpp:99-114    | 57c1b335de13
 * dispatch_if_live (end)   | EndDispatch                          | src/Http/Base/Async/AsyncServiceBase.cpp:86-96     | 14dec53b0707
 * enqueue                  | DataService::Enqueue                 | src/Http/Data/DataService.cpp:48-61                | 4f1a80ef440f
 * cancel (a GET)           | DataService::Cancel                  | src/Http/Data/DataService.cpp:63-80                | be9bc6d1c83c
 * Worker (take)            | DataService::TakePending             | src/Http/Data/DataService.cpp:88-93                | d10ec0b246df
 * Worker (finish)          | DataService::FinishRunning           | src/Http/Data/DataService.cpp:95-106               | bf10718aec45
 * send_deferred_hand_off   | DataService::SendDeferredHandOff     | src/Http/Data/DataService.cpp:113-117              | 9d565c41e221
 * Worker                   | DataService::WorkerLoop              | src/Http/Data/DataService.cpp:134-151              | 29a5ddb45ecf
 * dispatch                 | AsyncServiceBase::Dispatch           | src/Http/Base/Async/Dispatch.cpp:14-33             | db5f2f585379
 * dispatch (GETs)          | DataService::TakeReadyLocked         | src/Http/Data/DataService.cpp:82-86                | bf04fceea8df
 * cleanup (shutdown)       | DataService::Shutdown                | src/Http/Data/DataService.cpp:158-187              | 6167bd860869
 * start_download           | FileService::StartDownload           | src/Http/File/FileService.cpp:17-40                | 920d1f2b9e91
 * Download (finished)      | FileService::Finished                | src/Http/File/FileService.cpp:42-49                | 2c0d44a68f72
 * cancel (a download)      | FileService::CancelDownload          | src/Http/File/FileService.cpp:58-68                | 7bcad9e1061d
 * cancel (marks it)        | FileService::CancelLocked            | src/Http/File/FileService.cpp:51-56                | cbcb2abfec4a
 * cleanup (stop all)       | FileService::StopAll                 | src/Http/File/FileService.cpp:70-88                | ac7de0b14593
 * dispatch (downloads)     | FileService::TakeReadyLocked         | src/Http/File/FileService.cpp:90-94                | 56a07a88969b
 * dispatch (download)      | FileService::BeforeCallback          | src/Http/File/FileService.cpp:96-99                | 59c613970ab4
 * Download                 | FileRequest::Run                     | src/Http/File/FileRequest.cpp:23-30                | 1a3ffcb4fce4
 * complete_request         | CompleteRequest                      | src/Http/Base/Async/HttpRequest.cpp:45-51          | 8eed5b714992
 * cleanup                  | HttpCleanup                          | src/api/Lifecycle.cpp:29-43                        | 2c68ae02ba49
 * dispatch_if_live (rearm) | HandOffSignal::Rearm                 | src/Http/Base/Async/AsyncServiceBase.h:48-48       | 081682579165
 * hook (sweep begins)      | BeginSweep                           | src/Http/Base/Async/AsyncServiceBase.cpp:128-134   | 5f92eef554a7
 * hook (sweep)             | GoOnWithSweep                        | src/Http/Base/Async/AsyncServiceBase.cpp:164-183   | 415646e0b3eb
 * hook (sweep, next)       | NextOwedLocked                       | src/Http/Base/Async/AsyncServiceBase.cpp:137-142   | 0547627d6886
 * hook (sweep, message)    | PostToGoOnWithSweep                  | src/Http/Base/Async/AsyncServiceBase.cpp:149-156   | 0a5215e5631f
 * post_completion          | AsyncServiceBase::PostCompletion     | src/Http/Base/Async/AsyncServiceBase.cpp:210-210   | 7be4daa4b1dc
 * post_completion (all)    | PostHandOffMessage                   | src/Http/Base/Async/AsyncServiceBase.cpp:119-123   | d26effa6d82c
 * post_completion (posix)  | PostThreadMessage                    | src/platform/posix/Messages.cpp:31-37              | 219ae93b470e
 * post_completion (queue)  | kmsgPostThreadMessage                | src/platform/posix/msgloop/MsgLoop.cpp:421-424     | 18a0801849c7
 * post_completion (queue)  | Post                                 | src/platform/posix/msgloop/MsgLoop.cpp:238-266     | 72589b569bc0
 * Host (retrieve)          | kmsgGetMessage                       | src/platform/posix/msgloop/MsgLoop.cpp:382-395     | 3c7ab1eabe71
 * Modal (retrieve)         | kmsgPeekMessage                      | src/platform/posix/msgloop/MsgLoop.cpp:397-410     | f0170e48c789
 * Host (retrieve)          | Retrieve                             | src/platform/posix/msgloop/MsgLoop.cpp:310-322     | 2a659172d3a3
 * hook (runner)            | RunHooks                             | src/platform/posix/msgloop/MsgLoop.cpp:294-305     | 26ecdf487c26
 * hook (runner)            | CallNext                             | src/platform/posix/msgloop/MsgLoop.cpp:280-292     | 75ecc93e6631
 * hook (runner)            | kmsgCallNextHook                     | src/platform/posix/msgloop/MsgLoop.cpp:452-455     | 0ca44ae482b8
 * Host (start-up)          | HttpStartup                          | src/api/Lifecycle.cpp:12-27                        | 03e0a2cf767e
 * Host (start-up)          | AsyncServiceBase::AsyncServiceBase   | src/Http/Base/Async/AsyncServiceBase.cpp:187-198   | 431281a0d413
 * Host (start-up)          | InstallCompletionHook                | src/Http/Base/Async/AsyncServiceBase.cpp:65-73     | 72b71c361cba
 * Host (start-up)          | DataService::Launch                  | src/Http/Data/DataService.cpp:23-26                | 58e8c7070ce6
 * Host (start-up)          | DataService::LaunchLocked            | src/Http/Data/DataService.cpp:28-33                | 3cfbe46b0b9d
 * delete_service           | AsyncServiceBase::~AsyncServiceBase  | src/Http/Base/Async/AsyncServiceBase.cpp:200-208   | df0a3656a665
 * delete_service           | RemoveCompletionHook                 | src/Http/Base/Async/AsyncServiceBase.cpp:75-80     | f851564427f4
 * delete_service           | DataService::~DataService            | src/Http/Data/DataService.cpp:21-21                | 920b09d4ecb1
 * delete_service           | FileService::~FileService            | src/Http/File/FileService.cpp:15-15                | 85d39bed58b3
 * cancel (a GET)           | RequestBook::Take                    | src/Http/Base/Async/RequestBook.cpp:82-88          | 134b5384874c
 * cancel (a download)      | RequestBook::Take                    | src/Http/Base/Async/RequestBook.cpp:82-88          | 134b5384874c
 * Download (by start)      | RequestBook::Move                    | src/Http/Base/Async/RequestBook.cpp:75-80          | 719bf0d3f3b9
 * dispatch (first done)    | RequestBook::TakeFirst               | src/Http/Base/Async/RequestBook.cpp:90-93          | 64683e6e5f5c
 * cancel (waits)           | System::Thread::Stop                 | src/System/Thread.h:39-42                          | c4ccd1415fe4
 * cancel (waits)           | Thread::Wait                         | src/System/Thread.cpp:46-54                        | ce1063108a22
 * cancel (waits)           | JoinThread                           | src/platform/posix/Threads.cpp:65-69               | 83a5b6f29292
 * Host (ends)              | RecordOwner::~RecordOwner            | src/platform/posix/msgloop/MsgLoop.cpp:175-188     | 7c599eaaafa0
 * destroy                  | HttpRequest::SetState                | src/Http/Base/Async/HttpRequest.cpp:30-38          | 9d30a61b316b
 *
 * Left out: libcurl (a transfer is one step that ends, early when its
 * request is cancelled), the scheduler beyond interleaving, the memory order
 * of the atomics (each is one sequentially consistent step here; why that
 * holds for the code's orders is said beside them in AsyncServiceBase.h,
 * AsyncServiceBase.cpp and HttpRequest.h), allocation failure, a second
 * start-up begun while the first start-up thread is still inside a hook,
 * and time: every wait for a thread (a download's,
 * the worker's) ends once that thread has nothing left to do, which a name
 * lookup that hangs does not promise.
 */

#ifndef QUEUE_CAPACITY
#define QUEUE_CAPACITY 1
#endif
#define DATA_REQUESTS 2
#ifndef DOWNLOADS
#define DOWNLOADS 1
#endif
#if DOWNLOADS == 2
#define REQUESTS 4            /* data requests 0 and 1, downloads 2 and 3 */
#else
#define REQUESTS 3            /* data requests 0 and 1, download 2 */
#endif
#define NONE 255

/* RequestState, then where the model follows a request past its record. */
#define Unborn 0
#define Pending 1
#define Running 2
#define Done 3
#define Cancelled 4
#define Taken 5               /* out of `done`, its callback next */
#define HandedBack 6          /* its callback has been called */
#define Deleted 7             /* destroyed without a callback */
#define settled(k) (state[k] == HandedBack || state[k] == Deleted)

/* With SECOND_STARTUP the library starts again once clean-up has ended and
 * both services are gone, on the same thread (1) or another (2), and queues
 * one more GET, request AGAIN, which must be handed back on that thread. */
#ifdef SECOND_STARTUP
#define AGAIN REQUESTS
#define SLOTS (REQUESTS + 1)
#else
#define AGAIN NONE
#define SLOTS REQUESTS
#endif

/* Who owns a request's response. */
#define NoResponse 0
#define OwnedByRequest 1
#define OwnedByHost 2
#define Freed 3

/* Services, thread ids (a lock's owner) and the start-up thread's messages. */
#define DATA 0
#define FILE 1
#define STARTUP 1
#define WORKER 2
#define OTHER 3
#define DOWNLOAD_THREAD 4
#define STARTUP2 9            /* the thread of a second start-up */
#define DATA_MESSAGE 1        /* kCompletionMessage naming the data service */
#define FILE_MESSAGE 2        /* ... naming the file service */
#define HOST_MESSAGE 3        /* one of the host's own */
#define kMaximumCount 5       /* the worker's wake-up semaphore */

byte state[SLOTS];
byte response[SLOTS];
bool threadEnded[SLOTS];      /* a download's thread has returned */
bool cancelIssued[SLOTS];
/* A cancel of it returned without seeing a hand-off under way. */
bool cancelForbidsCallback[SLOTS];

/* The services' lists; `done` is the hand-off list of each. */
chan pending = [DATA_REQUESTS] of { byte };
chan done[2] = [REQUESTS] of { byte };
byte semaphore;
bool stopping;
bool workerStarted;
bool workerEnded;

/* AsyncServiceBase: per service, and the one refused-post flag. */
bool handOffInFlight[2];
bool sweepAtNextRetrieval;
/* A sweep is under way, and the services it has yet to reach. With
 * FAULT_SWEEP_NOT_RESUMED, as before it was fixed: only the retrieval that
 * began a sweep goes on with it, and nothing is posted for the rest. */
#ifdef FAULT_SWEEP_NOT_RESUMED
#define RESUMES(began) (began)
#else
#define RESUMES(began) true
#endif
bool sweepUnderWay;
byte owedOn[2];    /* the start-up thread whose sweep has yet to reach it, or 0 */
bool retired[2];
bool deleted[2];
byte activeDispatches[2];
bool waiterPresent[2];        /* a Retire on another thread waits for Dispatch */
bool hookInstalled;           /* the library's completionHook */
byte hookThread;              /* whose queue it posts to: 0, or 1 (SECOND_STARTUP 2) */
byte startupThread = STARTUP; /* the thread that started the library last */
bool secondSession;

/* Each service's recursive lock. */
byte lockOwner[2];
byte lockDepth[2];
#define lockFree(svc) (lockOwner[svc] == 0 || lockOwner[svc] == me)

/* The start-up thread's message queue, and another thread's. */
chan queues[2] = [QUEUE_CAPACITY] of { byte };
#define queue queues[0]

/* The host's choices, each made at most once in a run. */
byte issued;
bool modalRunning;
bool startupEnded;            /* the start-up thread has ended */
#ifndef STARTUP_CANCELS
#define STARTUP_CANCELS 1
#endif
#ifndef CLEANUPS
#define CLEANUPS 1
#endif
#ifndef MODALS
#define MODALS 1
#endif
#ifndef OTHER_CANCELS
#define OTHER_CANCELS 1
#endif
#ifndef CHATTER
#define CHATTER 1
#endif
#ifndef THROWS
#define THROWS 0
#endif
#ifndef STARTUP_ENDS
#define STARTUP_ENDS 0
#endif
byte startupCancels = STARTUP_CANCELS;
byte cleanups = CLEANUPS;
byte modals = MODALS;
byte throws = THROWS;
byte startupEnds = STARTUP_ENDS;
bool unwinding;               /* a callback's exception is on its way out */
byte modalTarget = NONE;      /* the request a modal loop runs until */
bool otherInCall;
bool cleanupStarted;
bool cleanupReturned;

/* ---- the library ---- */

inline semaphore_release() {
    atomic { if :: semaphore < kMaximumCount -> semaphore++ :: else -> skip fi }
}

/* PostThreadMessage's three results: a thread with no queue any more (it
 * has ended) is not a full queue. */
#define POSTED 0
#define QUEUE_FULL 1
#define NO_QUEUE 2

inline post_completion(svc, posted) {
    atomic {
        if
        :: hookThread == 0 && startupEnded -> posted = NO_QUEUE
        :: !(hookThread == 0 && startupEnded) && len(queues[hookThread]) < QUEUE_CAPACITY ->
            queues[hookThread]!(svc + 1); posted = POSTED
        :: !(hookThread == 0 && startupEnded) && len(queues[hookThread]) >= QUEUE_CAPACITY ->
#ifdef FAULT_FULL_QUEUE_AS_NO_QUEUE
            posted = NO_QUEUE
#else
            posted = QUEUE_FULL
#endif
        fi
    }
}

/* A request's record is destroyed, and its response with it. */
inline destroy(r) {
    assert(response[r] != Freed && response[r] != OwnedByHost);
    if
    :: response[r] == OwnedByRequest -> response[r] = Freed
    :: else -> skip
    fi;
    state[r] = Deleted
}

inline send_hand_off(svc) {
    atomic { assert(!deleted[svc]); wasPending = handOffInFlight[svc]; handOffInFlight[svc] = true }
    if
    :: wasPending -> skip
    :: else ->
        post_completion(svc, posted);
        if
        :: posted != QUEUE_FULL -> skip    /* posted, or nobody to wake */
        :: else ->
#ifdef FAULT_FLAG_AFTER_POST
            sweepAtNextRetrieval = true;
            handOffInFlight[svc] = false
#else
            sweepAtNextRetrieval = true;
            post_completion(svc, posted);
            if
            :: posted == QUEUE_FULL -> handOffInFlight[svc] = false
            :: else -> skip
            fi
#endif
        fi
    fi;
    wasPending = false;
    posted = 0
}

inline send_deferred_hand_off() {
    if
    :: handOffDeferred -> handOffDeferred = false; send_hand_off(DATA)
    :: else -> skip
    fi
}

inline enqueue(r) {
    atomic { lockFree(DATA) -> assert(!stopping); state[r] = Pending; pending!r; issued++ };
    semaphore_release()
}

inline start_download(r) {
    /* The thread starts under the lock, and is not waited for. */
    atomic { lockFree(FILE) -> state[r] = Running; run Download(r); issued++ }
}

/* Called by the start-up thread (fromStartup) or by another thread. */
inline cancel(r, fromStartup) {
    if
    :: r < DATA_REQUESTS ->
        atomic {
            lockFree(DATA) -> assert(!deleted[DATA]);
            cancelIssued[r] = true;
            sawHandOff = (state[r] == Taken || state[r] == HandedBack);
            if
            :: state[r] == Pending -> pending??eval(r); destroy(r)
            :: state[r] == Done -> done[DATA]??eval(r); destroy(r)
            :: state[r] == Running -> state[r] = Cancelled
            :: else -> skip
            fi
        }
    :: else ->
        atomic {
            lockFree(FILE) -> assert(!deleted[FILE]);
            cancelIssued[r] = true;
            sawHandOff = (state[r] == Taken || state[r] == HandedBack);
            if
            :: state[r] == Done -> done[FILE]??eval(r); state[r] = Cancelled; mine = true
            :: state[r] == Running -> state[r] = Cancelled; mine = true
            :: else -> mine = false
            fi
        }
        if
        :: mine -> threadEnded[r]; destroy(r)    /* Discard: the thread ends, then the record */
        :: else -> skip
        fi
    fi;
    /* On the start-up thread a hand-off under way is the caller's own. */
    atomic {
        assert(!fromStartup || !sawHandOff || state[r] == HandedBack);
        cancelForbidsCallback[r] = cancelForbidsCallback[r] || !sawHandOff;
        sawHandOff = false;
        mine = false
    }
}

/* A service's destructor: the last one removes the hook. */
inline delete_service(svc) {
    deleted[svc] = true;
    owedOn[svc] = 0;    /* its registration goes */
#ifndef FAULT_HOOK_KEPT
    if
    :: deleted[1 - svc] -> hookInstalled = false
    :: else -> skip
    fi
#endif
}

inline retire(svc, onStartup) {
    atomic {
        retired[svc] = true;
        if
        :: activeDispatches[svc] == 0 -> delete_service(svc)
        :: else ->
#ifdef FAULT_RETIRE_NO_WAIT
            if
            :: onStartup -> skip
            :: else -> delete_service(svc)
            fi
#else
            /* On the start-up thread its Dispatch, below, deletes it;
             * from another thread this waits for that Dispatch to end. */
            waiterPresent[svc] = !onStartup
#endif
        fi
    };
    if
    :: waiterPresent[svc] ->
        atomic { activeDispatches[svc] == 0 -> waiterPresent[svc] = false; delete_service(svc) }
    :: else -> skip
    fi
}

/* kivHttpCleanup, on the start-up thread or (onStartup false) another. */
inline cleanup(onStartup) {
    /* The host's promise: no other call into the library is in progress. */
    atomic { !otherInCall -> cleanupStarted = true };
    atomic { lockFree(DATA) -> stopping = true; started = workerStarted; workerStarted = false };
    if
    :: started -> semaphore_release(); workerEnded    /* worker.Wait() */
    :: else -> skip
    fi;
    atomic {
        lockFree(DATA) ->
        do
        :: len(done[DATA]) > 0 -> done[DATA]?k; destroy(k)
        :: else -> break
        od
    };
    retire(DATA, onStartup);
    /* StopAll marks every download Cancelled under the lock, then takes
     * them one at a time; in between only their own threads look, and they
     * see Cancelled either way, so one step stands for both. */
    atomic {
        lockFree(FILE) ->
        for (k : DATA_REQUESTS .. REQUESTS - 1) {
            if
            :: state[k] == Done -> done[FILE]??eval(k); state[k] = Cancelled; stoppedHere[k] = true
            :: state[k] == Running -> state[k] = Cancelled; stoppedHere[k] = true
            :: else -> skip
            fi
        }
    };
    for (k : DATA_REQUESTS .. REQUESTS - 1) {
        if
        :: stoppedHere[k] -> threadEnded[k]; atomic { destroy(k); stoppedHere[k] = false }
        :: else -> skip
        fi
    }
    retire(FILE, onStartup);
    atomic { cleanupReturned = true; k = 0; started = false }
}

/* What a callback may do with its time: nothing, cancel, clean up, or run a
 * modal loop. */
inline host_callback() {
    if
    :: skip
    :: atomic {
           startupCancels > 0 && !cleanupStarted && issued > 0 -> startupCancels--;
           select(victim : 0 .. issued - 1)
       };
       cancel(victim, true);
       victim = 0
    :: atomic { cleanups > 0 -> cleanups-- }; cleanup(true)
    :: atomic {
           depth == 0 && modals > 0 -> modals--;
#ifdef MODAL_UNTIL
           /* It runs until a request still to come is handed back (or
            * dropped), or closes when it likes. */
           for (k : 0 .. REQUESTS - 1) {
               if
               :: k < issued && !settled(k) -> if :: modalTarget = k :: skip fi
               :: else -> skip
               fi
           }
           k = 0;
#endif
           modalRunning = true
       };
       !modalRunning
    :: atomic { throws > 0 -> throws--; unwinding = true }
    fi
}

/* The record goes first; then the callback owns the response, which the
 * host frees (kivFreeHttp) whenever it likes: here at once. */
inline complete_request(r) {
    atomic {
        assert(state[r] == Taken);
        state[r] = HandedBack;
        assert(!cleanupReturned || r == AGAIN);
        assert(me == startupThread);    /* on the thread that started it */
        assert(!cancelForbidsCallback[r]);
        assert(response[r] == OwnedByRequest);
        response[r] = Freed;
        r = 0;
        more = false
    };
    host_callback()
}

#ifdef FAULT_SKIP_WAKE_ON_WAY
#define REARM_HAND_OFF(svc)
#else
#define REARM_HAND_OFF(svc) ; handOffInFlight[svc] = false
#endif

/* Dispatch, once dispatch_if_live has begun it (Rearm). */
inline dispatch(svc) {
#ifdef FAULT_LOCK_ACROSS_CALLBACK
    atomic { lockFree(svc) -> lockOwner[svc] = me; lockDepth[svc]++ };
#endif
    do
    :: atomic {
           lockFree(svc) -> assert(!deleted[svc]);
           if
           :: len(done[svc]) == 0 -> r = NONE
           :: else -> done[svc]?r; state[r] = Taken; more = (len(done[svc]) > 0);
               /* GETs in the order they came, downloads finished by now in
                * the order they started (the request just before it in its
                * service, with at most two each). */
               assert(r == 0 || r == DATA_REQUESTS || r == AGAIN || state[r - 1] != Done)
           fi
       };
       if
       :: r == NONE -> break
       :: else -> skip
       fi;
#ifndef FAULT_NO_MORE_WAKE
       if
       :: more -> send_hand_off(svc)    /* for a loop the callback runs */
       :: else -> skip
       fi;
#endif
       if
       :: svc == FILE -> threadEnded[r]    /* its thread has only to end */
       :: else -> skip
       fi;
       complete_request(r);
       if
       :: unwinding -> break    /* the callback threw */
       :: else -> skip
       fi
    od;
#ifdef FAULT_SKIP_WAKE_ON_WAY
    handOffInFlight[svc] = false;
#endif
#ifdef FAULT_LOCK_ACROSS_CALLBACK
    atomic { lockDepth[svc]--; if :: lockDepth[svc] == 0 -> lockOwner[svc] = 0 :: else -> skip fi };
#endif
    skip
}

/* The registry's part: only the start-up thread touches it in the model. */
inline dispatch_if_live(svc) {
    atomic {
        live = !retired[svc];
        if
        :: live -> activeDispatches[svc]++ REARM_HAND_OFF(svc)
        :: else -> skip
        fi
    };
    if
    :: live -> dispatch(svc)
    :: else -> skip
    fi;
    atomic {    /* EndDispatch, also as a callback's exception unwinds */
        if
#ifdef FAULT_NO_END_DISPATCH_ON_UNWIND
        :: live && !unwinding ->
#else
        :: live ->
#endif
            activeDispatches[svc]--;
            if
            :: retired[svc] && activeDispatches[svc] == 0 && !waiterPresent[svc] ->
                delete_service(svc)
            :: else -> skip
            fi
        :: else -> skip
        fi;
        live = false;
        r = 0;
        svc++    /* the hook goes on to the next service */
    }
}

/* The WH_GETMESSAGE hook, as the host's loop retrieves `message`. A
 * refused post begins a sweep: every live service is owed a Dispatch
 * (BeginSweep). Any retrieval while one is under way, a callback's own
 * loop or the next one after a callback threw, goes on with it, striking
 * each service off before its Dispatch (GoOnWithSweep), once the message's
 * own service is dispatched: first, while the services its message names
 * are surely those of the start-up this thread made. */
inline hook(message) {
    atomic {
#ifdef FAULT_REFUSAL_SEEN_ON_HOST_MESSAGES_ONLY
        if
        :: message == HOST_MESSAGE -> refused = sweepAtNextRetrieval; sweepAtNextRetrieval = false
        :: else -> skip
        fi;
#else
        refused = sweepAtNextRetrieval;
        sweepAtNextRetrieval = false;
#endif
        if
        :: refused ->
            if :: !retired[DATA] -> owedOn[DATA] = me :: else -> skip fi;
            if :: !retired[FILE] -> owedOn[FILE] = me :: else -> skip fi;
            sweepUnderWay = true;
            began = true
        :: else -> skip
        fi;
        refused = false
    };
    atomic {
        if
        :: message == DATA_MESSAGE && !unwinding -> svc = DATA; go = true
        :: message == FILE_MESSAGE && !unwinding -> svc = FILE; go = true
        :: else -> go = false
        fi
    };
    if
    :: go ->
#ifndef FAULT_SWEEP_NOT_RESUMED
        /* While this thread's sweep is under way, a message for a service
         * it still owes (PostToGoOnWithSweep). */
        if
        :: sweepUnderWay && owedOn[DATA] == me -> post_completion(DATA, posted); posted = 0
        :: sweepUnderWay && owedOn[DATA] != me && owedOn[FILE] == me ->
            post_completion(FILE, posted); posted = 0
        :: else -> skip
        fi;
#endif
        dispatch_if_live(svc)
    :: else -> skip
    fi;
    do
    :: atomic {
           sweepUnderWay && !unwinding && RESUMES(began) ->
           if
           :: owedOn[DATA] == me -> owedOn[DATA] = 0; svc = DATA; go = true
           :: owedOn[DATA] != me && owedOn[FILE] == me -> owedOn[FILE] = 0; svc = FILE; go = true
           :: else ->
               if
               :: owedOn[DATA] == 0 && owedOn[FILE] == 0 -> sweepUnderWay = false
               :: else -> skip    /* another start-up thread's sweep */
               fi;
               go = false
           fi
       };
       if
       :: go ->
#ifndef FAULT_SWEEP_NOT_RESUMED
           /* A message for the next service owed, so that a retrieval comes
            * to go on with the sweep should this Dispatch never return to it. */
           if
           :: svc == DATA && owedOn[FILE] == me -> post_completion(FILE, posted); posted = 0
           :: else -> skip
           fi;
#endif
           dispatch_if_live(svc)
       :: else -> break
       fi
    :: else -> break
    od;
    atomic { message = 0; svc = 0; go = false; began = false }
}

/* The host's loop on `thread` (0 or 1) retrieves `message`: the hook sees
 * it while installed on that thread. */
inline retrieved(thread, message) {
    if
    :: hookInstalled && hookThread == thread -> hook(message)
    :: else -> message = 0
    fi
}

/* Locals of every process that runs the start-up thread's code. */
#define STARTUP_LOCALS \
    byte message, svc, r, victim, k; \
    bool more, live, refused, go, began, wasPending, sawHandOff, mine, started; \
    byte posted; \
    bool stoppedHere[REQUESTS]

/* ---- the threads ---- */

proctype Worker() {
    byte me = WORKER;
    byte r;
    bool wasPending, leave, handOffDeferred;
    byte posted;
    do
    :: atomic {
           lockFree(DATA) ->
           if
           :: len(pending) > 0 -> pending?r; state[r] = Running; response[r] = OwnedByRequest
           :: else -> r = NONE
           fi
       };
       if
       :: r == NONE ->
           send_deferred_hand_off();
           atomic { lockFree(DATA) -> leave = (stopping && len(pending) == 0) };
           if
           :: leave -> break
           :: else -> skip
           fi;
end_idle:  atomic { semaphore > 0 -> semaphore-- }
       :: else ->
           send_deferred_hand_off();    /* as the transfer first waits */
           atomic {
               lockFree(DATA) ->
               if
               :: state[r] != Running || stopping -> destroy(r)
               :: else -> state[r] = Done; handOffDeferred = (len(done[DATA]) == 0); done[DATA]!r
               fi;
               r = NONE
           }
       fi
    od;
    workerEnded = true
}

proctype Download(byte r) {
    byte me = DOWNLOAD_THREAD + r;
    bool finished, wasPending;
    byte posted;
    atomic {
        lockFree(FILE) -> assert(!deleted[FILE]);
        response[r] = OwnedByRequest;    /* its transfer, into the response */
        if
#ifdef FAULT_DOWNLOADS_IN_FINISH_ORDER
        :: state[r] == Running -> state[r] = Done; done[FILE]!r; finished = true
#else
        :: state[r] == Running -> state[r] = Done; done[FILE]!!r; finished = true    /* by start */
#endif
        :: else -> finished = false
        fi
    };
    if
    :: finished -> send_hand_off(FILE)
    :: else -> skip
    fi;
    threadEnded[r] = true
}

/* kivHttpStartup again, on `thread` (0 or 1) whose id is `id`: new
 * services, a new worker, the hook installed unless one still is. */
inline startup_again(thread, id) {
    atomic {
        startupThread = id;
        secondSession = true;
        retired[DATA] = false; retired[FILE] = false;
        deleted[DATA] = false; deleted[FILE] = false;
        handOffInFlight[DATA] = false; handOffInFlight[FILE] = false;
        stopping = false;
        semaphore = 0;
        if
        :: !hookInstalled -> hookInstalled = true; hookThread = thread
        :: else -> skip    /* InstallCompletionHook: one is installed already */
        fi;
        workerStarted = true;
        workerEnded = false;
        run Worker()
    };
    enqueue(AGAIN)
}

/* The start-up thread's loop: queue the requests, retrieve, clean up. */
proctype Host() {
    byte depth = 0;
    byte me = STARTUP;
    STARTUP_LOCALS;
    atomic { hookInstalled = true; workerStarted = true; run Worker() };
    enqueue(0);
    enqueue(1);
    start_download(2);
#if DOWNLOADS == 2
    start_download(3);
#endif
end_loop:
    do
    :: queue?message ->
        retrieved(0, message);
        unwinding = false    /* the host catches a callback's exception */
    :: atomic { startupCancels > 0 && !cleanupStarted && issued > 0 -> startupCancels-- };
        select(victim : 0 .. issued - 1);
        cancel(victim, true);
        victim = 0
    :: atomic { cleanups > 0 -> cleanups-- }; cleanup(true)
#if SECOND_STARTUP == 1
    :: atomic { !secondSession && cleanupReturned && deleted[DATA] && deleted[FILE] };
        startup_again(0, STARTUP)
#endif
    :: atomic {
           startupEnds > 0 -> startupEnds--;
           /* The thread ends: its queue goes, with what it holds. */
           startupEnded = true;
           do
           :: nempty(queue) -> queue?message
           :: empty(queue) -> break
           od;
           message = 0
       };
       break
    od
}

/* A modal loop inside a callback, on the start-up thread. */
proctype Modal() {
    byte depth = 1;
    byte me = STARTUP;
    STARTUP_LOCALS;
end_idle:
    do
    :: modalRunning ->
        do
        :: queue?message ->
            retrieved(0, message);
            if
            :: unwinding -> break    /* out of the dialog, and on */
            :: else -> skip
            fi
        :: modalTarget == NONE -> break    /* the dialog closes */
        :: modalTarget != NONE && settled(modalTarget) -> break
        od;
        atomic { modalRunning = false; modalTarget = NONE }
    od
}

/* A host thread that cancels one request, any time before clean-up; or,
 * with OTHER_CLEANUP, that cleans up once everything has started (the host
 * then makes no other call meanwhile). */
proctype Other() {
    byte me = OTHER;
    byte r, k;
    bool sawHandOff, mine, started;
    bool stoppedHere[REQUESTS];
#ifdef OTHER_CLEANUP
    issued == REQUESTS;
    cleanup(false)
#else
#ifdef OTHER_VICTIM
    r = OTHER_VICTIM;
#else
    select(r : 0 .. REQUESTS - 1);
#endif
end_wait:
    atomic { issued > r && !cleanupStarted -> otherInCall = true };
    cancel(r, false);
    otherInCall = false
#endif
}

#if SECOND_STARTUP == 2
/* Another thread that starts the library once it has been cleaned up, and
 * runs its own loop. */
proctype Host2() {
    byte depth = 0;
    byte me = STARTUP2;
    STARTUP_LOCALS;
    atomic { cleanupReturned && deleted[DATA] && deleted[FILE] };
    startup_again(1, STARTUP2);
end_loop:
    do
    :: queues[1]?message -> retrieved(1, message)
    od
}
#endif

/* A host thread that posts the start-up thread one message of its own. */
proctype Chatter() {
    atomic {
        if
        :: !startupEnded && len(queue) < QUEUE_CAPACITY -> queue!HOST_MESSAGE
        :: else -> skip
        fi
    }
}

/* When nothing can move: clean-up has ended, every request is settled, and
 * nothing leaked. Left out of the liveness runs, which must find a lost
 * wake-up on their own. */
#ifndef LIVENESS
active proctype Settled() {
    byte k;
    timeout ->
    assert(!cleanupStarted || cleanupReturned);
    for (k : 0 .. REQUESTS - 1) {
        assert(state[k] == HandedBack || state[k] == Deleted ||
               (state[k] == Unborn && cleanupStarted));
        assert(state[k] != Deleted || cancelIssued[k] || cleanupStarted);
        assert(response[k] == Freed || response[k] == NoResponse)
    };
    /* No Dispatch left counted (a callback that threw included), no
     * dialog still waiting, and after clean-up both services gone and the
     * hook removed. */
    assert(activeDispatches[DATA] == 0 && activeDispatches[FILE] == 0);
    assert(!modalRunning);
    assert(!cleanupReturned || secondSession || (deleted[DATA] && deleted[FILE] && !hookInstalled));
#ifdef SECOND_STARTUP
    assert(state[AGAIN] == HandedBack)    /* the second start-up works */
#endif
}
#endif

init {
    atomic {
        run Host();
        if :: MODALS > 0 -> run Modal() :: else -> skip fi;
#ifdef OTHER_CLEANUP
        run Other();
#else
        if :: OTHER_CANCELS > 0 -> run Other() :: else -> skip fi;
#endif
        if :: CHATTER > 0 -> run Chatter() :: else -> skip fi;
#if SECOND_STARTUP == 2
        run Host2()
#else
        skip
#endif
    }
}

/* With a host that keeps retrieving (weak fairness), every finished request
 * is handed back unless cancelled or cleaned up; with one that never cleans
 * up, every request is handed back or cancelled; and clean-up ends. */
#if DOWNLOADS == 2
#define LAST_SETTLES (state[3] == Done -> <> settled(3))
#define LAST_SETTLED settled(3)
#else
#define LAST_SETTLES true
#define LAST_SETTLED true
#endif
ltl handedBack {
    [] ((state[0] == Done -> <> settled(0)) &&
        (state[1] == Done -> <> settled(1)) &&
        (state[2] == Done -> <> settled(2)) &&
        LAST_SETTLES)
}
ltl allSettled { <> (settled(0) && settled(1) && settled(2) && LAST_SETTLED) }
ltl cleanupEnds { [] (cleanupStarted -> <> cleanupReturned) }
