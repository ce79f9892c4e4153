/* Allocation-failure driver: one scenario of kivHttp's C interface (or of
 * the message library's) run through to its end while allocations fail,
 * and a verdict on how it ended.
 *
 *   kivtorture list                  the scenarios
 *   kivtorture SCENARIO count        runs it and prints its allocation calls
 *   kivtorture SCENARIO once N       fails the N-th allocation call
 *   kivtorture SCENARIO from N       fails the N-th and every later one
 *
 * Exit 0: the scenario ended, every result was either a success or the
 * documented failure (a null, an id of 0 with nothing called back, a
 * status of 0), every id returned was called back exactly once (unless
 * cancelled), and every block allocated while armed was freed by the end.
 * Exit 1: any of that did not hold; the line printed says which. Crashes
 * and hangs are for the runner to see (a signal, or its time limit).
 *
 * The process is laid out so that only the scenario is armed. The HTTP
 * server on 127.0.0.1 runs in a child forked first, before anything is
 * armed. Each scenario runs on a fresh thread, so that the message
 * library's record of the thread is made inside the armed part (it lives
 * as long as its thread), and once on another fresh thread beforehand
 * unarmed: that warm-up makes what the process keeps for good (libcurl's
 * and OpenSSL's one-time initialisation, glibc's cached thread stacks), so
 * that the armed run must leave the live blocks exactly as it found them.
 * Nothing between arming and disarming allocates but the calls under test.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Interposer.h"
#include "kivHttp.h"
#include "kivMsgLoop.h"

/* ---- the server: a child process, forked before anything is armed ------- */

static const char kText[] = "hello, kivHttp";
static const char kPayload[] = "torture payload";

/* The body of /big and /stream: large enough that libcurl delivers it in
 * many writes and the body buffer grows (by the announced length for /big,
 * by doubling for /stream, which announces none and ends at the close). */
enum { kBigBytes = 300000 };
static char bigBody[kBigBytes];

static void MakeBigBody(void) {
    for (int i = 0; i < kBigBytes; ++i) bigBody[i] = (char)('a' + i % 23);
}

enum { kMaxConnections = 64, kBufferBytes = 16384 };

/* The server writes a byte here for every /hang it answers. */
static int hangHits = -1;
static int hangSeen = -1;

struct Connection {
    int fd;
    int hanging; /* answered /hang: holds the connection, reads only for its end */
    size_t length;
    char buffer[kBufferBytes];
};

static void SendAll(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes += n;
        length -= (size_t)n;
    }
}

/* Answers every complete request in the buffer; 0 when the connection is
 * to be closed. Routes: /text, /echo (the request body back), /hang (a
 * 200 announcing a megabyte, ten bytes, then nothing until the client
 * goes), anything else 404. */
static int Answer(struct Connection* c) {
    for (;;) {
        c->buffer[c->length] = '\0';
        char* end = strstr(c->buffer, "\r\n\r\n");
        if (end == NULL) return c->length < kBufferBytes - 1;
        const size_t head = (size_t)(end - c->buffer) + 4;
        size_t bodyLength = 0;
        for (char* line = strstr(c->buffer, "\r\n"); line != NULL && line < end;
             line = strstr(line + 2, "\r\n")) {
            if (strncasecmp(line + 2, "Content-Length:", 15) == 0) {
                bodyLength = strtoul(line + 17, NULL, 10);
            }
        }
        if (head + bodyLength >= kBufferBytes) return 0;
        if (c->length < head + bodyLength) return 1;
        char answer[kBufferBytes + 256];
        int n;
        if (strncmp(c->buffer, "GET /text ", 10) == 0) {
            n = snprintf(answer, sizeof answer, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n%s",
                         strlen(kText), kText);
        } else if (strncmp(c->buffer, "POST /echo ", 11) == 0) {
            n = snprintf(answer, sizeof answer, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n",
                         bodyLength);
            memcpy(answer + n, c->buffer + head, bodyLength);
            n += (int)bodyLength;
        } else if (strncmp(c->buffer, "GET /big ", 9) == 0 ||
                   strncmp(c->buffer, "GET /stream ", 12) == 0) {
            const int stream = c->buffer[5] == 's';
            n = stream ? snprintf(answer, sizeof answer,
                                  "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
                       : snprintf(answer, sizeof answer,
                                  "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", kBigBytes);
            SendAll(c->fd, answer, (size_t)n);
            SendAll(c->fd, bigBody, kBigBytes);
            if (stream) return 0;
            n = 0;
        } else if (strncmp(c->buffer, "GET /hang ", 10) == 0) {
            n = snprintf(answer, sizeof answer,
                         "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n0123456789");
            c->hanging = 1;
            const char hit = 'h';
            while (write(hangHits, &hit, 1) < 0 && errno == EINTR) {
            }
        } else {
            n = snprintf(answer, sizeof answer,
                         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        }
        SendAll(c->fd, answer, (size_t)n);
        memmove(c->buffer, c->buffer + head + bodyLength, c->length - head - bodyLength);
        c->length -= head + bodyLength;
        if (c->hanging) return 1;
    }
}

static void Serve(int listenFd) {
    static struct Connection connections[kMaxConnections];
    for (int i = 0; i < kMaxConnections; ++i) connections[i].fd = -1;
    for (;;) {
        struct pollfd fds[kMaxConnections + 1];
        int slot[kMaxConnections + 1];
        int count = 0;
        fds[count].fd = listenFd;
        fds[count].events = POLLIN;
        slot[count++] = -1;
        for (int i = 0; i < kMaxConnections; ++i) {
            if (connections[i].fd < 0) continue;
            fds[count].fd = connections[i].fd;
            fds[count].events = POLLIN;
            slot[count++] = i;
        }
        if (poll(fds, (nfds_t)count, -1) < 0) {
            if (errno == EINTR) continue;
            _exit(2);
        }
        if (getppid() == 1) _exit(0);
        for (int k = 0; k < count; ++k) {
            if (fds[k].revents == 0) continue;
            if (slot[k] < 0) {
                const int fd = accept4(listenFd, NULL, NULL, SOCK_CLOEXEC);
                if (fd < 0) continue;
                /* A client that stops reading without closing cannot stall
                 * the one thread that serves every other. */
                const struct timeval patience = {5, 0};
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
                int placed = 0;
                for (int i = 0; i < kMaxConnections && !placed; ++i) {
                    if (connections[i].fd >= 0) continue;
                    connections[i].fd = fd;
                    connections[i].hanging = 0;
                    connections[i].length = 0;
                    placed = 1;
                }
                if (!placed) close(fd);
                continue;
            }
            struct Connection* c = &connections[slot[k]];
            const ssize_t n = recv(c->fd, c->buffer + c->length, kBufferBytes - 1 - c->length, 0);
            int keep = n > 0;
            if (keep && !c->hanging) {
                c->length += (size_t)n;
                keep = Answer(c);
            }
            if (!keep) {
                close(c->fd);
                c->fd = -1;
            }
        }
    }
}

static pid_t serverPid = -1;
static char baseUrl[64];

static void StartServer(void) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(fd, 64) != 0 || getsockname(fd, (struct sockaddr*)&address, &length) != 0) {
        fprintf(stderr, "kivtorture: cannot listen on 127.0.0.1\n");
        exit(2);
    }
    snprintf(baseUrl, sizeof baseUrl, "http://127.0.0.1:%d", ntohs(address.sin_port));
    int hits[2];
    if (pipe2(hits, O_CLOEXEC | O_NONBLOCK) != 0) {
        fprintf(stderr, "kivtorture: pipe failed\n");
        exit(2);
    }
    hangSeen = hits[0];
    hangHits = hits[1];
    serverPid = fork();
    if (serverPid < 0) {
        fprintf(stderr, "kivtorture: fork failed\n");
        exit(2);
    }
    if (serverPid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        Serve(fd);
    }
    close(fd);
    close(hangHits);
}

static void StopServer(void) {
    if (serverPid <= 0) return;
    kill(serverPid, SIGKILL);
    while (waitpid(serverPid, NULL, 0) < 0 && errno == EINTR) {
    }
    serverPid = -1;
}

/* ---- what the scenarios record: fixed storage, nothing allocated -------- */

enum { kMaxRequests = 8 };

struct Request {
    int id;        /* what the call returned */
    int expect;    /* 1: a callback is owed when id != 0; 0: cancelled, none */
    int callbacks; /* how many arrived */
    int code;      /* status of the last */
    int consistent;
    const char* body; /* what a status of 200 must come with; null: a download */
    int bodyLength;
};

static struct Request requests[kMaxRequests];
static int requestCount;
static char urlText[96], urlEcho[96], urlHang[96], urlBig[96], urlStream[96];
static char workDir[256];
static char pathOne[300], pathTwo[300];
static char problem[256]; /* the first inconsistency seen */

static void Problem(const char* what) {
    if (problem[0] == '\0') snprintf(problem, sizeof problem, "%s", what);
}

/* A response, as the documented outcomes allow: none, status 0, or the
 * whole answer. `body` null: a download's response. */
static int ResponseConsistent(kivHttpResponse* response, const char* body, int length) {
    if (response == NULL) return 1;
    const int code = kivGetHttpCode(response);
    if (code == 0) return 1;
    if (code != 200) return 0;
    if (body == NULL) return kivGetHttpBody(response) == NULL && kivGetHttpBodyLen(response) == 0;
    const char* got = kivGetHttpBody(response);
    return got != NULL && kivGetHttpBodyLen(response) == length &&
           memcmp(got, body, (size_t)length) == 0 && got[length] == '\0';
}

static int TextConsistent(kivHttpResponse* response) {
    return ResponseConsistent(response, kText, (int)strlen(kText));
}

/* Request `index` expects `body` (null: a download's response); `owed`
 * says whether a returned id must be called back (1), must not be (0), or
 * may be, at most once (2). */
static void Expect(int index, const char* body, int length, int owed) {
    requests[index].body = body;
    requests[index].bodyLength = length;
    requests[index].expect = owed;
    if (index >= requestCount) requestCount = index + 1;
}

/* userData: the request's index. */
static void KIV_CALL OnDone(kivHttpResponse* response, int userData) {
    if (userData < 0 || userData >= requestCount) {
        Problem("callback with user data never given");
        kivFreeHttp(response);
        return;
    }
    struct Request* r = &requests[userData];
    ++r->callbacks;
    r->code = kivGetHttpCode(response);
    r->consistent = ResponseConsistent(response, r->body, r->bodyLength);
    kivFreeHttp(response);
}

static int Outstanding(void) {
    int n = 0;
    for (int i = 0; i < requestCount; ++i) {
        if (requests[i].id != 0 && requests[i].expect == 1 && requests[i].callbacks == 0) ++n;
    }
    return n;
}

/* The host's loop, until every owed callback came. A loop that ends
 * without them (no queue) has lost them; one that never ends is the
 * runner's time limit. */
static void RunLoopUntilAnswered(void) {
    kmsgMessage message;
    while (Outstanding() > 0) {
        if (kmsgGetMessage(&message) < 0) {
            Problem("kmsgGetMessage failed with callbacks still owed");
            return;
        }
    }
}

/* Until the server has answered a /hang, or a message waits for this
 * thread (the request ended without reaching it), or 5 s have passed. */
static void WaitForHangOrMessage(void) {
    struct pollfd fds[2] = {{hangSeen, POLLIN, 0}, {kmsgQueueDescriptor(), POLLIN, 0}};
    if (poll(fds, fds[1].fd >= 0 ? 2 : 1, 5000) > 0 && (fds[0].revents & POLLIN)) {
        char hit;
        while (read(hangSeen, &hit, 1) < 0 && errno == EINTR) {
        }
    }
}

static void Reset(void) {
    char hits[16];
    while (read(hangSeen, hits, sizeof hits) > 0) {
    }
    memset(requests, 0, sizeof requests);
    requestCount = 0;
    problem[0] = '\0';
    unlink(pathOne);
    unlink(pathTwo);
}

/* ---- scenarios ------------------------------------------------------------ */

static void ScenarioStartup(void) {
    kivHttpStartup();
    kivHttpStartup(); /* a second start-up changes nothing */
    kivHttpCleanup();
    kivHttpCleanup(); /* harmless when not started */
}

static void ScenarioSyncGet(void) {
    kivHttpResponse* response = kivSyncGet(urlText);
    if (!TextConsistent(response)) Problem("kivSyncGet: a status without its body");
    kivFreeHttp(response);
}

static void ScenarioSyncGetStarted(void) {
    kivHttpStartup();
    for (int i = 0; i < 2; ++i) { /* the second on the pooled handle */
        kivHttpResponse* response = kivSyncGet(urlText);
        if (!TextConsistent(response)) Problem("kivSyncGet: a status without its body");
        kivFreeHttp(response);
    }
    kivHttpCleanup();
}

static void ScenarioSyncDownload(void) {
    requestCount = 3;
    kivHttpResponse* response = kivSyncDownload(urlText, pathOne);
    if (!ResponseConsistent(response, NULL, 0)) Problem("kivSyncDownload: inconsistent response");
    requests[2].code = kivGetHttpCode(response); /* the file is checked once disarmed */
    requests[2].id = response != NULL;
    kivFreeHttp(response);
}

static void ScenarioAsync(void) {
    Expect(0, kText, (int)strlen(kText), 1);
    Expect(1, kPayload, (int)strlen(kPayload), 1);
    kivHttpStartup();
    requests[0].id = kivAsyncGet(urlText, OnDone, 0);
    requests[1].id = kivAsyncPost(urlEcho, kPayload, (int)strlen(kPayload), OnDone, 1);
    RunLoopUntilAnswered();
    kivHttpCleanup();
}

static void ScenarioDownload(void) {
    Expect(2, NULL, 0, 1);
    kivHttpStartup();
    requests[2].id = kivAsyncDownload(urlText, pathOne, OnDone, 2);
    RunLoopUntilAnswered();
    kivHttpCleanup();
}

/* A running GET and one queued behind it, cancelled; a running download,
 * cancelled; then a GET that must still come back, and clean-up. */
static void ScenarioCancel(void) {
    Expect(0, kText, (int)strlen(kText), 1);
    Expect(3, NULL, 0, 0);
    Expect(4, NULL, 0, 0);
    Expect(5, NULL, 0, 0);
    kivHttpStartup();
    requests[3].id = kivAsyncGet(urlHang, OnDone, 3);
    requests[4].id = kivAsyncGet(urlText, OnDone, 4);
    /* Cancelled while it runs, not before it starts: the same path every N. */
    if (requests[3].id != 0) WaitForHangOrMessage();
    kivAsyncCancel(requests[4].id);
    kivAsyncCancel(requests[3].id);
    requests[5].id = kivAsyncDownload(urlHang, pathTwo, OnDone, 5);
    if (requests[5].id != 0) WaitForHangOrMessage();
    kivAsyncCancelDownload(requests[5].id);
    requests[0].id = kivAsyncGet(urlText, OnDone, 0);
    RunLoopUntilAnswered();
    kivHttpCleanup();
}

/* Large bodies: the body buffer grows while it fills. */
static void ScenarioBigBodies(void) {
    Expect(0, bigBody, kBigBytes, 1);
    Expect(1, bigBody, kBigBytes, 1);
    kivHttpStartup();
    requests[0].id = kivAsyncGet(urlBig, OnDone, 0);
    requests[1].id = kivAsyncGet(urlStream, OnDone, 1);
    kivHttpResponse* response = kivSyncGet(urlStream);
    if (!ResponseConsistent(response, bigBody, kBigBytes)) Problem("kivSyncGet: partial body");
    kivFreeHttp(response);
    RunLoopUntilAnswered();
    kivHttpCleanup();
}

/* The host's own messages fill the queue to the brim of its second size
 * (the ring doubles from 64), so that the library's first wake-up needs
 * memory to be posted, and a refusal must be made good at a later
 * retrieval. */
static void ScenarioBusyQueue(void) {
    Expect(0, kText, (int)strlen(kText), 1);
    Expect(1, kPayload, (int)strlen(kPayload), 1);
    Expect(2, NULL, 0, 1);
    Expect(3, kText, (int)strlen(kText), 1);
    kivHttpStartup();
    const uint32_t self = kmsgCurrentThreadId();
    int posted = 0;
    for (int i = 0; i < 128; ++i) posted += kmsgPostThreadMessage(self, 0x8002u, 0, 0) != 0;
    requests[0].id = kivAsyncGet(urlText, OnDone, 0);
    requests[1].id = kivAsyncPost(urlEcho, kPayload, (int)strlen(kPayload), OnDone, 1);
    requests[2].id = kivAsyncDownload(urlText, pathOne, OnDone, 2);
    requests[3].id = kivAsyncGet(urlText, OnDone, 3);
    int retrieved = 0;
    kmsgMessage message;
    while (Outstanding() > 0 || retrieved < posted) {
        if (kmsgGetMessage(&message) < 0) {
            Problem("kmsgGetMessage failed with callbacks still owed");
            break;
        }
        if (message.message == 0x8002u) ++retrieved;
    }
    if (retrieved != posted) Problem("the host's own messages were not all retrieved");
    kivHttpCleanup();
}

/* Clean-up from inside the first callback: what is still queued then is
 * performed without a callback, or was handed back before. */
static void KIV_CALL CleanUpFromCallback(kivHttpResponse* response, int userData) {
    OnDone(response, userData);
    kivHttpCleanup();
}

static void ScenarioCleanupInCallback(void) {
    Expect(0, kText, (int)strlen(kText), 1);
    Expect(1, kText, (int)strlen(kText), 2);
    Expect(2, NULL, 0, 2);
    kivHttpStartup();
    requests[0].id = kivAsyncGet(urlText, CleanUpFromCallback, 0);
    requests[1].id = kivAsyncGet(urlText, OnDone, 1);
    requests[2].id = kivAsyncDownload(urlHang, pathTwo, OnDone, 2);
    RunLoopUntilAnswered();
    kivHttpCleanup(); /* in case the first was never queued */
}

/* The message library alone: a queue, a hook, more posts than the queue
 * holds without growing, retrieval by peek and get, unhooking, quit. */
enum { kPosts = 100 };
static int hookCalls;
static int received[kPosts];

static intptr_t CountingHook(int code, uintptr_t wParam, intptr_t lParam) {
    ++hookCalls;
    return kmsgCallNextHook(NULL, code, wParam, lParam);
}

static void ScenarioMsgLoop(void) {
    hookCalls = 0;
    const uint32_t self = kmsgCurrentThreadId();
    void* hook = kmsgSetMessageHook(CountingHook, self);
    const int descriptor = kmsgQueueDescriptor();
    int posted = 0;
    for (int i = 0; i < kPosts; ++i) {
        if (kmsgPostThreadMessage(self, 0x8000u, (uintptr_t)i, 7)) received[posted++] = i;
    }
    if (posted > 0 && descriptor >= 0) {
        struct pollfd fd = {descriptor, POLLIN, 0};
        if (poll(&fd, 1, 0) != 1) Problem("queue descriptor not readable with messages waiting");
    }
    kmsgMessage message;
    int taken = 0;
    while (taken < posted && kmsgPeekMessage(&message, taken % 2 ? KMSG_REMOVE : KMSG_NOREMOVE)) {
        if (message.message != 0x8000u || message.wParam != (uintptr_t)received[taken]) {
            Problem("messages out of order or changed");
            break;
        }
        if (taken % 2 == 0) { /* copied: the same message is taken next */
            if (kmsgGetMessage(&message) != 1 || message.wParam != (uintptr_t)received[taken]) {
                Problem("get after peek did not take the peeked message");
                break;
            }
        }
        ++taken;
    }
    if (taken != posted) Problem("a posted message was not retrieved");
    if (hook != NULL && hookCalls < posted) Problem("the hook missed retrievals");
    if (kmsgPeekMessage(&message, KMSG_REMOVE)) Problem("a message nobody posted");
    if (hook != NULL && !kmsgUnhook(hook)) Problem("kmsgUnhook refused a live hook");
    const int hooked = hookCalls;
    kmsgPostQuitMessage(3);
    /* The quit message comes if the thread has a queue; -1 otherwise. */
    const int got = kmsgGetMessage(&message);
    if (got == 0 ? message.wParam != 3 : (got != -1 || posted > 0 || hook != NULL)) {
        Problem("quit message lost or changed");
    }
    if (hookCalls != hooked) Problem("an unhooked hook ran");
}

/* A host thread's first call of the message library makes its queue: a
 * peek that cannot make it finds nothing, and a later call tries again. */
static void ScenarioFirstPeek(void) {
    kmsgMessage message;
    if (kmsgPeekMessage(&message, KMSG_REMOVE)) Problem("a message nobody posted");
    const int posted = kmsgPostThreadMessage(kmsgCurrentThreadId(), 0x8001u, 5, 6);
    const int got = kmsgPeekMessage(&message, KMSG_REMOVE);
    if (got != posted || (got && (message.message != 0x8001u || message.wParam != 5))) {
        Problem("a posted message was lost or changed");
    }
}

struct Scenario {
    const char* name;
    void (*run)(void);
};

static const struct Scenario kScenarios[] = {
    {"startup", ScenarioStartup},
    {"sync_get", ScenarioSyncGet},
    {"sync_get_started", ScenarioSyncGetStarted},
    {"sync_download", ScenarioSyncDownload},
    {"async_get_post", ScenarioAsync},
    {"async_download", ScenarioDownload},
    {"cancel", ScenarioCancel},
    {"msgloop", ScenarioMsgLoop},
    {"first_peek", ScenarioFirstPeek},
    {"big_bodies", ScenarioBigBodies},
    {"busy_queue", ScenarioBusyQueue},
    {"cleanup_in_callback", ScenarioCleanupInCallback},
};
enum { kScenarioCount = sizeof kScenarios / sizeof kScenarios[0] };

/* ---- one run on a fresh thread ------------------------------------------- */

struct Run {
    const struct Scenario* scenario;
    sem_t go, done;
};

static void* RunThread(void* argument) {
    struct Run* run = argument;
    while (sem_wait(&run->go) != 0) {
    }
    run->scenario->run();
    sem_post(&run->done);
    return NULL;
}

/* Runs the scenario on a new thread; armed with `mode` and `target` from
 * just before its first call until its last returned. */
static void RunOnce(const struct Scenario* scenario, int mode, long target) {
    struct Run run;
    run.scenario = scenario;
    sem_init(&run.go, 0, 0);
    sem_init(&run.done, 0, 0);
    Reset();
    pthread_t thread;
    if (pthread_create(&thread, NULL, RunThread, &run) != 0) {
        fprintf(stderr, "kivtorture: cannot start the scenario's thread\n");
        exit(2);
    }
    if (mode != KIVTORTURE_OFF) kivtorture_arm(mode, target);
    sem_post(&run.go);
    while (sem_wait(&run.done) != 0) {
    }
    kivtorture_disarm();
    pthread_join(thread, NULL);
    sem_destroy(&run.go);
    sem_destroy(&run.done);
}

static int FileHolds(const char* path, const char* expected) {
    char content[64];
    FILE* file = fopen(path, "rb");
    if (file == NULL) return 0;
    const size_t n = fread(content, 1, sizeof content, file);
    fclose(file);
    return n == strlen(expected) && memcmp(content, expected, n) == 0;
}

/* After a run, disarmed: what the callbacks and files say. */
static void Judge(void) {
    for (int i = 0; i < requestCount; ++i) {
        const struct Request* r = &requests[i];
        char what[128];
        if (r->expect == 1 && r->id != 0 && r->callbacks != 1) {
            snprintf(what, sizeof what, "request %d (id %d): %d callbacks", i, r->id, r->callbacks);
            Problem(what);
        }
        if (r->expect == 2 && r->id != 0 && r->callbacks > 1) {
            snprintf(what, sizeof what, "request %d (id %d): %d callbacks", i, r->id, r->callbacks);
            Problem(what);
        }
        if ((r->expect == 0 || r->id == 0) && r->callbacks != 0) {
            snprintf(what, sizeof what, "request %d (id %d, %s): called back", i, r->id,
                     r->id == 0 ? "refused" : "cancelled");
            Problem(what);
        }
        if (r->callbacks > 0 && !r->consistent) {
            snprintf(what, sizeof what, "request %d: status %d without its whole answer", i, r->code);
            Problem(what);
        }
    }
    /* A download that reported 200 has the whole answer in its file. */
    if (requestCount > 2 && requests[2].id != 0 && requests[2].code == 200 &&
        !FileHolds(pathOne, kText)) {
        Problem("download: status 200 but the file does not hold the answer");
    }
}

/* Waits until the live blocks are `blocks` again, or `ms` have passed. */
static void WaitForLiveBlocks(long blocks, long ms) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (kivtorture_live_blocks() == blocks) return;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > ms) return;
        sched_yield();
    }
}

static void Cleanup(void) {
    StopServer();
    unlink(pathOne);
    unlink(pathTwo);
    rmdir(workDir);
}

static int Usage(void) {
    fprintf(stderr, "usage: kivtorture list | SCENARIO count | SCENARIO once|from N\n");
    return 2;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "list") == 0) {
        for (int i = 0; i < kScenarioCount; ++i) printf("%s\n", kScenarios[i].name);
        return 0;
    }
    if (argc < 3) return Usage();
    const struct Scenario* scenario = NULL;
    for (int i = 0; i < kScenarioCount; ++i) {
        if (strcmp(argv[1], kScenarios[i].name) == 0) scenario = &kScenarios[i];
    }
    int mode;
    long target = 0;
    if (strcmp(argv[2], "count") == 0 && argc == 3) {
        mode = KIVTORTURE_COUNT;
    } else if (strcmp(argv[2], "once") == 0 && argc == 4) {
        mode = KIVTORTURE_ONCE;
        target = atol(argv[3]);
    } else if (strcmp(argv[2], "from") == 0 && argc == 4) {
        mode = KIVTORTURE_FROM;
        target = atol(argv[3]);
    } else {
        return Usage();
    }
    if (scenario == NULL || (mode != KIVTORTURE_COUNT && target < 1)) return Usage();
    if (!kivtorture_active()) {
        fprintf(stderr, "kivtorture: the interposer is not this process's malloc (LD_PRELOAD it)\n");
        return 2;
    }

    const char* temporary = getenv("TMPDIR");
    snprintf(workDir, sizeof workDir, "%s/kivtorture.XXXXXX",
             temporary != NULL && temporary[0] != '\0' ? temporary : "/tmp");
    if (mkdtemp(workDir) == NULL) {
        fprintf(stderr, "kivtorture: mkdtemp failed\n");
        return 2;
    }
    snprintf(pathOne, sizeof pathOne, "%s/one", workDir);
    snprintf(pathTwo, sizeof pathTwo, "%s/two", workDir);
    /* A host whose other libraries hold thread-specific keys: the message
     * library's key then lies past glibc's first 32, and setting it on a
     * thread allocates (and may fail). */
    for (int i = 0; i < 32; ++i) {
        pthread_key_t key;
        pthread_key_create(&key, NULL);
    }
    MakeBigBody();
    StartServer();
    snprintf(urlText, sizeof urlText, "%s/text", baseUrl);
    snprintf(urlEcho, sizeof urlEcho, "%s/echo", baseUrl);
    snprintf(urlHang, sizeof urlHang, "%s/hang", baseUrl);
    snprintf(urlBig, sizeof urlBig, "%s/big", baseUrl);
    snprintf(urlStream, sizeof urlStream, "%s/stream", baseUrl);

    /* Warm-up, twice: the second shows whether the first left the process
     * settled, which the armed run relies on. */
    RunOnce(scenario, KIVTORTURE_OFF, 0);
    Judge();
    if (problem[0] != '\0') {
        fprintf(stderr, "kivtorture: %s: warm-up failed without any allocation failing: %s\n",
                scenario->name, problem);
        Cleanup();
        return 2;
    }
    RunOnce(scenario, KIVTORTURE_OFF, 0);

    const long blocks = kivtorture_live_blocks();
    const long bytes = kivtorture_live_bytes();
    RunOnce(scenario, mode, target);
    const long counted = kivtorture_counted();
    const long failed = kivtorture_failed();
    Judge();
    /* A thread libcurl detached (its resolver's, after a failure) frees what
     * it holds when it ends, which may be a little after the scenario. */
    WaitForLiveBlocks(blocks, 5000);
    const long leakedBlocks = kivtorture_live_blocks() - blocks;
    const long leakedBytes = kivtorture_live_bytes() - bytes;
    if (leakedBlocks != 0 || leakedBytes != 0) {
        char what[128];
        long calls[4] = {0, 0, 0, 0};
        const int armed = kivtorture_armed_blocks(calls, 4);
        snprintf(what, sizeof what, "leak: %ld blocks, %ld bytes (made by calls %ld %ld %ld %ld of %d)",
                 leakedBlocks, leakedBytes, calls[0], calls[1], calls[2], calls[3], armed);
        Problem(what);
    }
    Cleanup();

    if (mode == KIVTORTURE_COUNT) {
        printf("%s count %ld%s%s\n", scenario->name, counted, problem[0] ? " FAIL " : "",
               problem);
        return problem[0] != '\0';
    }
    printf("%s %s %ld: %s (%ld calls, %ld failed)%s%s\n", scenario->name, argv[2], target,
           problem[0] ? "FAIL" : "pass", counted, failed, problem[0] ? ": " : "", problem);
    return problem[0] != '\0';
}
