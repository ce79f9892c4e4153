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
 * Each start-up thread has one record (StartupThread): its signal (inFlight
 * and the refused flag), its hook, and its counts of registrations, live
 * services and hand-offs under way. Records are kept by the thread they
 * hand back on: 0 the start-up thread, 1 the thread of Host2. Every service
 * names its record. The hook, on its own message or on any message while a
 * refusal is owed, hands back every live service of its thread in
 * registration order (DATA, FILE, then DATA2 of a later session bound to
 * that thread); Dispatch Sends before a callback while its service or
 * another live service of the thread has more ready.
 *
 * Every lock section, of a service's lock or of the registry's, is one
 * atomic step: it touches only what the lock guards, and holds no other
 * wait. A service's lock is still modelled (an owner and a depth, as a
 * recursive lock has) so that a lock held across a callback can be
 * planted. Steps on what only the thread itself uses (the host's choices,
 * locals) share a step with their neighbour, which hides no interleaving
 * another thread could tell apart.
 *
 * scripts/ci-model.sh checks the clean model, then each planted fault
 * (-DFAULT_...), which Spin must find:
 *   FAULT_FLAG_AFTER_POST       a refused post sets the flag and posts no more
 *   FAULT_LOCK_ACROSS_CALLBACK  Dispatch keeps its service's lock during callbacks
 *   FAULT_SKIP_WAKE_ON_WAY      the hand-off rearms its signal when it ends, so
 *                               a request finished meanwhile is left waiting
 *   FAULT_REFUSAL_SEEN_ON_HOST_MESSAGES_ONLY
 *                               the hook takes a refused wake-up only when it
 *                               retrieves one of the host's own messages, not
 *                               when the message left is a completion message
 *                               of an earlier session on the thread
 *   FAULT_FULL_QUEUE_AS_NO_QUEUE
 *                               posix PostToThread reports a full queue
 *                               as no queue, so nobody pays the refusal
 *   FAULT_NO_MORE_WAKE          Dispatch does not Send again while more wait,
 *                               so a modal loop waiting for them waits for good
 *   FAULT_OTHERS_NOT_WOKEN      Dispatch Sends again only while its own
 *                               service has more, not while another service
 *                               of the thread does: a callback that throws,
 *                               or runs a loop waiting for the other
 *                               service's request, strands it
 *   FAULT_DOWNLOADS_MORE_UNSAID the file service's take never says that more
 *                               downloads wait, so a modal loop waiting for
 *                               the second of two waits for good
 *   FAULT_DOWNLOADS_IN_FINISH_ORDER
 *                               downloads are handed back as they finish, not
 *                               in the order they started
 *   FAULT_NO_END_DISPATCH_ON_UNWIND
 *                               a callback's exception skips EndDispatch: the
 *                               service stays busy, and is never deleted
 *   FAULT_HOOK_KEPT             a record forgotten leaves its hook installed
 *   FAULT_RETIRE_NO_WAIT        clean-up on another thread deletes a service
 *                               whose Dispatch is running on the start-up thread
 *   FAULT_WAITER_DELETES_TOO    EndDispatch deletes a retired service although
 *                               a Retire on another thread waits to delete it
 *   FAULT_JOIN_WINDING_DOWN_SESSION
 *                               a new service joins any record still there,
 *                               also one with no live service, whose thread
 *                               is still inside the callback that cleaned up:
 *                               a later start-up elsewhere is handed back on
 *                               that old thread
 *
 * Each inline or process stands for a function of the code, as the table
 * says (the code's place, and a fingerprint of its text: the first 12 hex
 * digits of its sha256). testing/model/check-code.sh fails when one of them
 * changes, so that the model is read again against it; its --update then
 * rewrites places and fingerprints.
 *
 * model                    | code                                 | place                                              | fingerprint
 * send_hand_off            | HandOffSignal::Send                  | src/Http/Base/Async/AsyncServiceBase.cpp:164-176   | 3e5708d96641
 * take_refusal             | HandOffSignal::TakeRefusal           | src/Http/Base/Async/AsyncServiceBase.cpp:178-182   | a738864994b7
 * hook (rearm)             | HandOffSignal::Rearm                 | src/Http/Base/Async/AsyncServiceBase.h:49-49       | 081682579165
 * retire                   | AsyncServiceBase::Retire             | src/Http/Base/Async/AsyncServiceBase.cpp:247-261   | 1edce990f606
 * hook                     | CompletionHookProc                   | src/Http/Base/Async/AsyncServiceBase.cpp:263-278   | 0c08cd8c2571
 * hook (its thread)        | FindThreadLocked                     | src/Http/Base/Async/AsyncServiceBase.cpp:60-65     | 657b8b8f4db6
 * hand_off                 | HandOff                              | src/Http/Base/Async/AsyncServiceBase.cpp:105-154   | db94504ea3c4
 * end_dispatch             | EndDispatch                          | src/Http/Base/Async/AsyncServiceBase.cpp:85-96     | 54357637b451
 * register                 | AsyncServiceBase::Register           | src/Http/Base/Async/AsyncServiceBase.cpp:186-220   | 5739eabb9a18
 * register                 | AsyncServiceBase::AsyncServiceBase   | src/Http/Base/Async/AsyncServiceBase.cpp:184-184   | a5a6878bc797
 * forget_if_unused         | ForgetIfUnusedLocked                 | src/Http/Base/Async/AsyncServiceBase.cpp:69-75     | 17901f1c9e8a
 * forget_if_unused (hook)  | RemoveHook                           | src/Http/Base/Async/AsyncServiceBase.cpp:77-79     | e033a27f7cb5
 * others_have_ready        | AsyncServiceBase::OthersHaveReady    | src/Http/Base/Async/AsyncServiceBase.cpp:237-245   | cae89706d80f
 * others_have_ready (data) | AsyncServiceBase::HasReadyLocked     | src/Http/Base/Async/AsyncServiceBase.h:145-145     | 56f647dd3ff8
 * enqueue                  | DataService::Enqueue                 | src/Http/Data/DataService.cpp:47-60                | 4f1a80ef440f
 * cancel (a GET)           | DataService::Cancel                  | src/Http/Data/DataService.cpp:62-79                | be9bc6d1c83c
 * Worker (take)            | DataService::TakePending             | src/Http/Data/DataService.cpp:81-86                | d10ec0b246df
 * Worker (finish)          | DataService::FinishRunning           | src/Http/Data/DataService.cpp:88-99                | bf10718aec45
 * send_deferred_hand_off   | DeferredHandOff::SendIfOwed          | src/Http/Base/Async/AsyncServiceBase.h:80-84       | 90f9402b76a0
 * send_deferred_hand_off   | RequestWatch::WillWait               | src/Http/Base/Async/TransferRunner.h:23-25         | 312ff814c064
 * Worker                   | DataService::WorkerLoop              | src/Http/Data/DataService.cpp:101-118              | 74861069417e
 * dispatch                 | AsyncServiceBase::Dispatch           | src/Http/Base/Async/Dispatch.cpp:26-45             | b64de665eed7
 * dispatch (GETs)          | AsyncServiceBase::TakeReadyLocked    | src/Http/Base/Async/Dispatch.cpp:20-24             | a575b5c1cb70
 * cleanup (shutdown)       | DataService::Shutdown                | src/Http/Data/DataService.cpp:125-154              | 6167bd860869
 * start_download           | FileService::StartDownload           | src/Http/File/FileService.cpp:17-40                | 920d1f2b9e91
 * Download (finished)      | FileService::Finished                | src/Http/File/FileService.cpp:42-49                | 2c0d44a68f72
 * cancel (a download)      | FileService::CancelDownload          | src/Http/File/FileService.cpp:58-68                | 7bcad9e1061d
 * cancel (marks it)        | FileService::CancelLocked            | src/Http/File/FileService.cpp:51-56                | cbcb2abfec4a
 * cleanup (stop all)       | FileService::StopAll                 | src/Http/File/FileService.cpp:70-91                | 3bbf93d36c2c
 * dispatch (download)      | FileService::BeforeCallback          | src/Http/File/FileService.cpp:98-101               | 59c613970ab4
 * Download                 | FileRequest::Run                     | src/Http/File/FileRequest.cpp:40-47                | 81b505f4f7be
 * complete_request         | CompleteRequest                      | src/Http/Base/Async/Dispatch.cpp:12-18             | 8eed5b714992
 * cleanup                  | HttpCleanup                          | src/api/Lifecycle.cpp:29-43                        | 2c68ae02ba49
 * post_completion          | HandOffSignal::Post                  | src/Http/Base/Async/AsyncServiceBase.cpp:158-162   | 4f9fab8b1cc6
 * post_completion (posix)  | PostToThread                         | src/platform/posix/Messages.cpp:31-37              | 64b132d5b0d1
 * post_completion (queue)  | kmsgPostThreadMessage                | src/platform/posix/msgloop/MsgLoop.cpp:421-424     | 18a0801849c7
 * post_completion (queue)  | Post                                 | src/platform/posix/msgloop/MsgLoop.cpp:238-266     | 72589b569bc0
 * Host (retrieve)          | kmsgGetMessage                       | src/platform/posix/msgloop/MsgLoop.cpp:382-395     | 3c7ab1eabe71
 * Modal (retrieve)         | kmsgPeekMessage                      | src/platform/posix/msgloop/MsgLoop.cpp:397-410     | f0170e48c789
 * Host (retrieve)          | Retrieve                             | src/platform/posix/msgloop/MsgLoop.cpp:310-322     | 2a659172d3a3
 * hook (runner)            | RunHooks                             | src/platform/posix/msgloop/MsgLoop.cpp:294-305     | 26ecdf487c26
 * hook (runner)            | CallNext                             | src/platform/posix/msgloop/MsgLoop.cpp:280-292     | 75ecc93e6631
 * hook (runner)            | kmsgCallNextHook                     | src/platform/posix/msgloop/MsgLoop.cpp:452-455     | 0ca44ae482b8
 * Host (start-up)          | HttpStartup                          | src/api/Lifecycle.cpp:12-27                        | 03e0a2cf767e
 * Host (start-up)          | DataService::Launch                  | src/Http/Data/DataService.cpp:22-25                | 58e8c7070ce6
 * Host (start-up)          | DataService::LaunchLocked            | src/Http/Data/DataService.cpp:27-32                | 3cfbe46b0b9d
 * delete_service           | AsyncServiceBase::~AsyncServiceBase  | src/Http/Base/Async/AsyncServiceBase.cpp:222-235   | 989789cc7f16
 * delete_service           | DataService::~DataService            | src/Http/Data/DataService.cpp:20-20                | 920b09d4ecb1
 * delete_service           | FileService::~FileService            | src/Http/File/FileService.cpp:15-15                | 85d39bed58b3
 * cancel (a GET)           | RequestBook::Take                    | src/Http/Base/Async/RequestBook.cpp:121-127        | 134b5384874c
 * cancel (a download)      | RequestBook::Take                    | src/Http/Base/Async/RequestBook.cpp:121-127        | 134b5384874c
 * Download (by start)      | RequestBook::Move                    | src/Http/Base/Async/RequestBook.cpp:114-119        | 719bf0d3f3b9
 * dispatch (first done)    | RequestBook::TakeFirst               | src/Http/Base/Async/RequestBook.cpp:129-132        | 64683e6e5f5c
 * cancel (waits)           | System::Thread::Stop                 | src/System/Thread.h:39-42                          | c4ccd1415fe4
 * cancel (waits)           | Thread::Wait                         | src/System/Thread.cpp:46-54                        | ce1063108a22
 * cancel (waits)           | JoinThread                           | src/platform/posix/Threads.cpp:65-69               | 83a5b6f29292
 * Host (ends)              | RecordOwner::~RecordOwner            | src/platform/posix/msgloop/MsgLoop.cpp:175-188     | 7c599eaaafa0
 * destroy                  | HttpRequest::SetState                | src/Http/Base/Async/RequestBook.cpp:39-47          | 9d30a61b316b
 *
 * Left out: libcurl (a transfer is one step that ends, early when its
 * request is cancelled), the scheduler beyond interleaving, the memory order
 * of the atomics (each is one sequentially consistent step here; why that
 * holds for the code's orders is said beside them in AsyncServiceBase.h,
 * AsyncServiceBase.cpp and HttpRequest.h), allocation failure, the file
 * service of a second session (it joins its data service's record and has
 * no download to hand back), a clean-up of the second session, and time:
 * every wait for a thread (a download's, the worker's) ends once that
 * thread has nothing left to do, which a name lookup that hangs does not
 * promise.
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

/* Services, in the order they register: the data and file services of the
 * first session, and with SECOND_STARTUP the data service of a second one,
 * which queues one more GET, request AGAIN. The second start-up may come as
 * soon as clean-up has returned: on the same thread (1), also inside the
 * callback that cleaned up, or on another (2), also while the start-up
 * thread is still inside that callback. AGAIN must be handed back once, on
 * the thread that started the second session. */
#define DATA 0
#define FILE 1
#define DATA2 2
#ifdef SECOND_STARTUP
#define AGAIN REQUESTS
#define SLOTS (REQUESTS + 1)
#define SERVICES 3
#else
#define AGAIN NONE
#define SLOTS REQUESTS
#define SERVICES 2
#endif

/* Who owns a request's response. */
#define NoResponse 0
#define OwnedByRequest 1
#define OwnedByHost 2
#define Freed 3

/* Thread ids (a lock's owner), and the messages of a thread's queue: the
 * host's own, or kCompletionMessage naming a record's signal. A record made
 * afresh on the same thread is another signal (its generation), so that a
 * message of an earlier session left in the queue is told apart; were it
 * made at the old one's address, that message would start one hand-off
 * more, which a refusal can start at any retrieval anyway. */
#define STARTUP 1
#define WORKER 2
#define OTHER 3
#define DOWNLOAD_THREAD 4
#define WORKER2 8             /* the second session's worker */
#define STARTUP2 9            /* the thread of a second start-up */
#define HOST_MESSAGE 1
#define COMPLETION(gen) (2 + (gen))
#define kMaximumCount 5       /* the worker's wake-up semaphore */

byte state[SLOTS];
byte response[SLOTS];
bool threadEnded[SLOTS];      /* a download's thread has returned */
bool cancelIssued[SLOTS];
/* A cancel of it returned without seeing a hand-off under way. */
bool cancelForbidsCallback[SLOTS];

/* The services' lists; `done` is the hand-off list of each, `pending` and
 * the worker's state a data service's. */
chan pending[SERVICES] = [DATA_REQUESTS] of { byte };
chan done[SERVICES] = [REQUESTS] of { byte };
byte semaphore[SERVICES];
bool stopping[SERVICES];
bool workerStarted[SERVICES];
bool workerEnded[SERVICES];

/* The records (StartupThread), by the thread they hand back on, and the
 * count of refusals owed (refusalsOwed). */
bool recExists[2];
byte recGen[2];               /* which signal of its thread it is */
bool inFlight[2];
bool refused[2];
byte recRegistered[2];        /* registrations naming it, retired ones included */
byte recLive[2];              /* of those, not retired: the session under way */
byte recHandOffs[2];          /* hand-offs under way on it */
byte hooks[2];                /* hooks installed on the thread */
byte refusalsOwed;

/* The registry: one registration per service until its destruction. */
bool inRegistry[SERVICES];
byte recOf[SERVICES];         /* the record it names */
/* The hand-off that reached it last, while that hand-off is under way: 1
 * the start-up thread's loop (or Host2's), 2 the modal loop nested in it
 * (reachedInRound; a hand-off's own marks are dropped as it ends, since no
 * later round could equal its number). */
byte reached[SERVICES];
bool retired[SERVICES];
bool deleted[SERVICES];
byte activeDispatches[SERVICES];
bool waiterPresent[SERVICES]; /* a Retire on another thread waits for Dispatch */
bool secondSession;
byte secondThread;            /* the thread that started it */

/* Each service's recursive lock. */
byte lockOwner[SERVICES];
byte lockDepth[SERVICES];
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
/* Host2's callbacks neither throw nor run a modal loop: both are the
 * start-up thread's here. */
#if SECOND_STARTUP == 2 && (THROWS > 0 || MODALS > 0)
#error "with SECOND_STARTUP 2, THROWS and MODALS must be 0"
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

inline semaphore_release(svc) {
    atomic { if :: semaphore[svc] < kMaximumCount -> semaphore[svc]++ :: else -> skip fi }
}

/* PostToThread's three results: a thread with no queue any more (it
 * has ended) is not a full queue. */
#define POSTED 0
#define QUEUE_FULL 1
#define NO_QUEUE 2

/* HandOffSignal::Post: record `t`'s signal, to its thread's queue. */
inline post_completion(t, posted) {
    atomic {
        if
        :: t == 0 && startupEnded -> posted = NO_QUEUE
        :: !(t == 0 && startupEnded) && len(queues[t]) < QUEUE_CAPACITY ->
            queues[t]!COMPLETION(recGen[t]); posted = POSTED
        :: !(t == 0 && startupEnded) && len(queues[t]) >= QUEUE_CAPACITY ->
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

/* Send on the signal of `svc`'s record. The refused flag and its count
 * are one step here: between the two only a hook could look, and it finds
 * no hand-off owed either way until the second post has been refused. */
inline send_hand_off(svc) {
    atomic {
        assert(!deleted[svc] && recExists[recOf[svc]]);
        wasPending = inFlight[recOf[svc]];
        inFlight[recOf[svc]] = true
    }
    if
    :: wasPending -> skip
    :: else ->
        post_completion(recOf[svc], posted);
        if
        :: posted != QUEUE_FULL -> skip    /* posted, or nobody to wake */
        :: else ->
            atomic {
                if
                :: !refused[recOf[svc]] -> refused[recOf[svc]] = true; refusalsOwed++
                :: else -> skip
                fi
            };
#ifdef FAULT_FLAG_AFTER_POST
            inFlight[recOf[svc]] = false
#else
            post_completion(recOf[svc], posted);
            if
            :: posted == QUEUE_FULL -> inFlight[recOf[svc]] = false
            :: else -> skip
            fi
#endif
        fi
    fi;
    wasPending = false;
    posted = 0
}

/* Whether record `t` was owed a hand-off for a refused post; takes it. */
inline take_refusal(t) {
    if
    :: refused[t] -> refused[t] = false; refusalsOwed--; refusal = true
    :: else -> refusal = false
    fi
}

inline send_deferred_hand_off(svc) {
    if
    :: handOffDeferred -> handOffDeferred = false; send_hand_off(svc)
    :: else -> skip
    fi
}

inline enqueue(svc, r) {
    atomic {
        lockFree(svc) -> assert(!stopping[svc] && !deleted[svc]);
        state[r] = Pending; pending[svc]!r;
        if :: r != AGAIN -> issued++ :: else -> skip fi
    };
    semaphore_release(svc)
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
            :: state[r] == Pending -> pending[DATA]??eval(r); destroy(r)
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

/* Under the registry lock: record `t` is forgotten once no registration
 * names it and no hand-off is under way on it; its refusal is owed to
 * nobody then. Its hook goes just after the lock, one step here: in
 * between, the hook finds no record and passes every message on, as no
 * hook does. */
inline forget_if_unused(t) {
    if
    :: recRegistered[t] == 0 && recHandOffs[t] == 0 ->
        if
        :: refused[t] -> refused[t] = false; refusalsOwed--
        :: else -> skip
        fi;
        recExists[t] = false;
        inFlight[t] = false;
        recGen[t]++;    /* a record made here later is another signal */
#ifndef FAULT_HOOK_KEPT
        hooks[t]--
#else
        skip
#endif
    :: else -> skip
    fi
}

/* A new record for thread `t`, with its hook. */
inline new_record(t) {
    recExists[t] = true;
    hooks[t]++
}

/* Under the registry lock, in `svc`'s constructor on thread `t`: the
 * session under way, if any; else this thread's, still winding down after
 * a clean-up inside one of its callbacks; else a new one here. */
inline register(svc, t) {
    if
    :: recExists[0] && recLive[0] > 0 -> recOf[svc] = 0
    :: recExists[1] && recLive[1] > 0 -> recOf[svc] = 1
    :: !(recExists[0] && recLive[0] > 0) && !(recExists[1] && recLive[1] > 0) ->
#ifdef FAULT_JOIN_WINDING_DOWN_SESSION
        if
        :: recExists[0] -> recOf[svc] = 0
        :: !recExists[0] && recExists[1] -> recOf[svc] = 1
        :: !recExists[0] && !recExists[1] -> new_record(t); recOf[svc] = t
        fi
#else
        if
        :: recExists[t] -> recOf[svc] = t
        :: else -> new_record(t); recOf[svc] = t
        fi
#endif
    fi;
    inRegistry[svc] = true;
    recRegistered[recOf[svc]]++;
    recLive[recOf[svc]]++
}

/* A service's destructor: its registration goes, and with the last one
 * its record and hook, unless a hand-off is still under way there. */
inline delete_service(svc) {
    assert(!deleted[svc]);    /* deleted once */
    deleted[svc] = true;
    inRegistry[svc] = false;
    reached[svc] = 0;
    recRegistered[recOf[svc]]--;
    forget_if_unused(recOf[svc])
}

inline retire(svc, onStartup) {
    atomic {
        assert(!retired[svc]);
        retired[svc] = true;
        recLive[recOf[svc]]--;
        if
        :: activeDispatches[svc] == 0 -> delete_service(svc)
        :: else ->
#ifdef FAULT_RETIRE_NO_WAIT
            if
            :: onStartup -> skip
            :: else -> delete_service(svc)
            fi
#else
            /* On the start-up thread the hand-off below deletes it; from
             * another thread this waits for that Dispatch to end. */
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
    atomic { lockFree(DATA) -> stopping[DATA] = true; started = workerStarted[DATA]; workerStarted[DATA] = false };
    if
    :: started -> semaphore_release(DATA); workerEnded[DATA]    /* worker.Wait() */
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

/* kivHttpStartup again (HttpStartup, as in Host), on `thread` (0 or 1)
 * whose id is `id`: a data service of its own, with its worker, and one
 * GET. */
inline startup_again(thread, id) {
    atomic {
        secondSession = true;
        secondThread = id;
        register(DATA2, thread);
        workerStarted[DATA2] = true;
        run Worker(DATA2)
    };
    enqueue(DATA2, AGAIN)
}

/* What a callback may do with its time: nothing, cancel, clean up (and,
 * with SECOND_STARTUP 1, start the library again right there), run a modal
 * loop, or throw. */
inline host_callback() {
    if
    :: skip
    :: atomic {
           startupCancels > 0 && !cleanupStarted && issued > 0 -> startupCancels--;
           select(victim : 0 .. issued - 1)
       };
       cancel(victim, true);
       victim = 0
    :: atomic { cleanups > 0 -> cleanups-- }; cleanup(true);
#if SECOND_STARTUP == 1
       if
       :: skip
       :: startup_again(0, STARTUP)
       fi
#else
       skip
#endif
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
        /* on the thread that started its session */
        assert(me == STARTUP && r != AGAIN || r == AGAIN && me == secondThread);
        assert(!cancelForbidsCallback[r]);
        assert(response[r] == OwnedByRequest);
        response[r] = Freed;
        r = 0;
        more = false
    };
    host_callback()
}

/* OthersHaveReady, under the registry lock and each other service's own
 * (which no other thread holds across steps): whether another live
 * service of `svc`'s record has a request ready. */
inline others_have_ready(svc) {
    atomic {
        for (k : 0 .. SERVICES - 1) {
            if
            :: k != svc && inRegistry[k] && !retired[k] && recOf[k] == recOf[svc] &&
               len(done[k]) > 0 -> more = true
            :: else -> skip
            fi
        }
        k = 0
    }
}

/* Dispatch on a service the hand-off has marked. */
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
#ifdef FAULT_DOWNLOADS_MORE_UNSAID
               if :: svc == FILE -> more = false :: else -> skip fi;
#endif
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
       /* For a loop the callback runs, or the retrieval after it threw. */
#ifndef FAULT_NO_MORE_WAKE
#ifndef FAULT_OTHERS_NOT_WOKEN
       if
       :: !more -> others_have_ready(svc)
       :: else -> skip
       fi;
#endif
       if
       :: more -> send_hand_off(svc)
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
#ifdef FAULT_LOCK_ACROSS_CALLBACK
    atomic { lockDepth[svc]--; if :: lockDepth[svc] == 0 -> lockOwner[svc] = 0 :: else -> skip fi };
#endif
    skip
}

/* EndDispatch, also as a callback's exception unwinds: a service retired
 * meanwhile is deleted here, unless a Retire on another thread waits to
 * delete it. */
inline end_dispatch(svc) {
    atomic {
        if
#ifdef FAULT_NO_END_DISPATCH_ON_UNWIND
        :: !unwinding ->
#else
        :: true ->
#endif
            activeDispatches[svc]--;
            if
            :: retired[svc] && activeDispatches[svc] == 0 ->
                if
                :: !waiterPresent[svc] -> delete_service(svc)
#ifdef FAULT_WAITER_DELETES_TOO
                :: else -> delete_service(svc)
#else
                :: else -> skip    /* notified: the waiting Retire deletes it */
#endif
                fi
            :: else -> skip
            fi
#ifdef FAULT_NO_END_DISPATCH_ON_UNWIND
        :: else -> skip
#endif
        fi;
        r = 0
    }
}

#define DUE(s, t) (inRegistry[s] && recOf[s] == t && !retired[s] && reached[s] != depth + 1)

/* HandOff on thread `t`, begun: every live service of its record, each
 * once, in registration order, each found and marked under the registry
 * lock, which no Dispatch holds; a callback that throws ends it. */
inline hand_off(t) {
    do
    :: atomic {
           svc = 0;
           do
           :: svc < SERVICES && !DUE(svc, t) -> svc++
           :: svc < SERVICES && DUE(svc, t) -> break
           :: svc == SERVICES -> break
           od;
           if
           :: svc < SERVICES -> reached[svc] = depth + 1; activeDispatches[svc]++; go = true
           :: else -> svc = 0; go = false
           fi
       };
       if
       :: go -> dispatch(svc); end_dispatch(svc)
       :: else -> break
       fi;
       if
       :: unwinding -> break
       :: else -> skip
       fi
    od;
    atomic {    /* its Ending, also as a callback's exception unwinds */
#ifdef FAULT_SKIP_WAKE_ON_WAY
        inFlight[t] = false;
#endif
        recHandOffs[t]--;
        for (k : 0 .. SERVICES - 1) {
            if :: reached[k] == depth + 1 -> reached[k] = 0 :: else -> skip fi
        }
        k = 0;
        forget_if_unused(t);
        svc = 0;
        go = false
    }
}

#ifdef FAULT_SKIP_WAKE_ON_WAY
#define REARM(t) skip
#else
#define REARM(t) inFlight[t] = false
#endif

/* The WH_GETMESSAGE hook on thread `t`, as its loop retrieves `message`:
 * a completion message, or any message while some refusal is owed, goes to
 * HandOff, which finds the thread's record, takes its refusal, and hands
 * off when there was one or the message names the record's own signal
 * (one of an earlier session on the thread names another): it rearms the
 * signal first, so that a request made ready from then on is Sent for.
 * The hook's look at the count, outside the lock, shares HandOff's first
 * step: a refusal made or taken between the two reads as one made after
 * the look, or taken before it. */
inline hook(t, message) {
    atomic {
        if
        :: (message >= COMPLETION(0) || refusalsOwed > 0) && recExists[t] ->
#ifdef FAULT_REFUSAL_SEEN_ON_HOST_MESSAGES_ONLY
            if
            :: message == HOST_MESSAGE -> take_refusal(t)
            :: else -> refusal = false
            fi;
#else
            take_refusal(t);
#endif
            if
            :: refusal || message == COMPLETION(recGen[t]) ->
                REARM(t);
                recHandOffs[t]++;
                go = true
            :: else -> go = false
            fi
        :: else -> go = false
        fi;
        refusal = false
    };
    if
    :: go -> hand_off(t)
    :: else -> skip
    fi;
    message = 0
}

/* The loop on thread `t` (0 or 1) retrieves `message`: the hook sees it
 * while one is installed on that thread. */
inline retrieved(t, message) {
    if
    :: hooks[t] > 0 -> hook(t, message)
    :: else -> message = 0
    fi
}

/* Locals of every process that runs the start-up thread's code. */
#define STARTUP_LOCALS \
    byte message, svc, r, victim, k; \
    bool more, refusal, go, wasPending, sawHandOff, mine, started; \
    byte posted; \
    bool stoppedHere[REQUESTS]

/* ---- the threads ---- */

/* The worker of data service `svc`. */
proctype Worker(byte svc) {
    byte me;
    byte r;
    bool wasPending, leave, handOffDeferred;
    byte posted;
    me = (svc == DATA -> WORKER : WORKER2);
    do
    :: atomic {
           lockFree(svc) ->
           if
           :: len(pending[svc]) > 0 -> pending[svc]?r; state[r] = Running; response[r] = OwnedByRequest
           :: else -> r = NONE
           fi
       };
       if
       :: r == NONE ->
           send_deferred_hand_off(svc);
           atomic { lockFree(svc) -> leave = (stopping[svc] && len(pending[svc]) == 0) };
           if
           :: leave -> break
           :: else -> skip
           fi;
end_idle:  atomic { semaphore[svc] > 0 -> semaphore[svc]-- }
       :: else ->
           send_deferred_hand_off(svc);    /* as the transfer first waits */
           atomic {
               lockFree(svc) ->
               if
               :: state[r] != Running || stopping[svc] -> destroy(r)
               :: else -> state[r] = Done; handOffDeferred = (len(done[svc]) == 0); done[svc]!r
               fi;
               r = NONE
           }
       fi
    od;
    workerEnded[svc] = true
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

/* The start-up thread's loop: queue the requests, retrieve, clean up. */
proctype Host() {
    byte depth = 0;
    byte me = STARTUP;
    STARTUP_LOCALS;
    atomic {
        register(DATA, 0);
        workerStarted[DATA] = true;
        run Worker(DATA);
        register(FILE, 0)
    };
    enqueue(DATA, 0);
    enqueue(DATA, 1);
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
    :: atomic { !secondSession && cleanupReturned };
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
/* Another thread that starts the library as soon as clean-up has returned
 * (the start-up thread may still be inside the callback that cleaned up),
 * and runs its own loop. */
proctype Host2() {
    byte depth = 0;
    byte me = STARTUP2;
    STARTUP_LOCALS;
    cleanupReturned;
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
    byte k, t, n;
    timeout ->
    assert(!cleanupStarted || cleanupReturned);
    for (k : 0 .. REQUESTS - 1) {
        assert(state[k] == HandedBack || state[k] == Deleted ||
               (state[k] == Unborn && cleanupStarted));
        assert(state[k] != Deleted || cancelIssued[k] || cleanupStarted);
        assert(response[k] == Freed || response[k] == NoResponse)
    };
    /* No Dispatch or hand-off left counted (a callback that threw
     * included), no dialog still waiting, after clean-up both services of
     * the first session gone, and each record with its one hook while it
     * is there, and only while a registration names it. */
    for (k : 0 .. SERVICES - 1) {
        assert(activeDispatches[k] == 0)
    };
    assert(!modalRunning);
    assert(!cleanupReturned || (deleted[DATA] && deleted[FILE]));
    for (t : 0 .. 1) {
        n = 0;
        for (k : 0 .. SERVICES - 1) {
            if :: inRegistry[k] && recOf[k] == t -> n++ :: else -> skip fi
        };
        assert(recHandOffs[t] == 0);
        assert(hooks[t] == (recExists[t] -> 1 : 0));
        assert(recExists[t] == (n > 0) && (!recExists[t] || recRegistered[t] == n))
    };
    assert(refusalsOwed == (refused[0] -> 1 : 0) + (refused[1] -> 1 : 0));
#ifdef SECOND_STARTUP
    /* The second start-up works, on a record of its own thread. */
    assert(state[AGAIN] == HandedBack);
    assert(recOf[DATA2] == (secondThread == STARTUP2 -> 1 : 0))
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
#ifdef SECOND_STARTUP
#define AGAIN_SETTLES (state[AGAIN] == Done -> <> settled(AGAIN))
#else
#define AGAIN_SETTLES true
#endif
ltl handedBack {
    [] ((state[0] == Done -> <> settled(0)) &&
        (state[1] == Done -> <> settled(1)) &&
        (state[2] == Done -> <> settled(2)) &&
        LAST_SETTLES && AGAIN_SETTLES)
}
ltl allSettled { <> (settled(0) && settled(1) && settled(2) && LAST_SETTLED) }
ltl cleanupEnds { [] (cleanupStarted -> <> cleanupReturned) }
