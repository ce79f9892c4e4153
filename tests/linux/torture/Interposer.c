/* An allocator in front of glibc's, for allocation-failure tests: it
 * forwards every call to glibc's own entry points (__libc_malloc and
 * friends, so it needs no dlsym and never allocates itself), counts the
 * calls made while armed, makes the chosen ones fail as a real shortage
 * would (null and ENOMEM), and keeps a tally of live blocks, from which
 * the driver tells a leak.
 *
 * glibc calls malloc through the symbol table from inside itself too, so
 * a block strdup or fopen makes passes through here like any other. */
#define _GNU_SOURCE
#include <errno.h>
#include <malloc.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "Interposer.h"

extern void* __libc_malloc(size_t size);
extern void __libc_free(void* block);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

#define EXPORT __attribute__((visibility("default")))

static atomic_int mode = KIVTORTURE_OFF;
static atomic_long target = 0;
static atomic_long counted = 0;
static atomic_long failed = 0;
static atomic_long liveBlocks = 0;
static atomic_long liveBytes = 0;

/* The blocks allocated while armed and not yet freed, by the number of the
 * call that made them, so that a leak can be traced to its call (run the
 * driver in gdb with a breakpoint on that call number). A fixed table under
 * a spin lock: nothing here may allocate. */
enum { kSlots = 1 << 14 };
struct Slot {
    void* block;
    long call;
};
static struct Slot slots[kSlots];
static atomic_flag slotsLock = ATOMIC_FLAG_INIT;
static _Thread_local long lastCall;

static size_t SlotOf(const void* block) { return ((uintptr_t)block >> 4) * 2654435761u % kSlots; }

static void Remember(void* block, long call) {
    while (atomic_flag_test_and_set_explicit(&slotsLock, memory_order_acquire)) {
    }
    for (size_t i = SlotOf(block), tries = 0; tries < kSlots; i = (i + 1) % kSlots, ++tries) {
        if (slots[i].block == NULL || slots[i].block == (void*)-1) {
            slots[i].block = block;
            slots[i].call = call;
            break;
        }
    }
    atomic_flag_clear_explicit(&slotsLock, memory_order_release);
}

static void Forget(void* block) {
    while (atomic_flag_test_and_set_explicit(&slotsLock, memory_order_acquire)) {
    }
    for (size_t i = SlotOf(block), tries = 0; tries < kSlots && slots[i].block != NULL;
         i = (i + 1) % kSlots, ++tries) {
        if (slots[i].block == block) {
            slots[i].block = (void*)-1; /* a tombstone keeps later probes going */
            break;
        }
    }
    atomic_flag_clear_explicit(&slotsLock, memory_order_release);
}

/* One allocation call: whether it is to fail. */
static int Refuse(void) {
    const int now = atomic_load(&mode);
    lastCall = 0;
    if (now == KIVTORTURE_OFF) return 0;
    const long n = atomic_fetch_add(&counted, 1) + 1;
    lastCall = n;
    const long t = atomic_load(&target);
    const int refuse = (now == KIVTORTURE_ONCE && n == t) || (now == KIVTORTURE_FROM && n >= t);
    if (refuse) {
        atomic_fetch_add(&failed, 1);
        errno = ENOMEM;
    }
    return refuse;
}

static void* Track(void* block) {
    if (block != NULL) {
        atomic_fetch_add(&liveBlocks, 1);
        atomic_fetch_add(&liveBytes, (long)malloc_usable_size(block));
        if (lastCall != 0) Remember(block, lastCall);
    }
    return block;
}

static void Untrack(void* block) {
    if (block != NULL) {
        atomic_fetch_sub(&liveBlocks, 1);
        atomic_fetch_sub(&liveBytes, (long)malloc_usable_size(block));
        Forget(block);
    }
}

EXPORT void* malloc(size_t size) {
    if (Refuse()) return NULL;
    return Track(__libc_malloc(size));
}

EXPORT void free(void* block) {
    Untrack(block);
    __libc_free(block);
}

EXPORT void* calloc(size_t count, size_t size) {
    if (Refuse()) return NULL;
    return Track(__libc_calloc(count, size));
}

EXPORT void* realloc(void* block, size_t size) {
    if (block == NULL) return malloc(size);
    if (size == 0) {
        free(block);
        return NULL;
    }
    if (Refuse()) return NULL;  /* the old block stays as it was */
    const long before = (long)malloc_usable_size(block);
    void* moved = __libc_realloc(block, size);
    if (moved != NULL) {
        atomic_fetch_add(&liveBytes, (long)malloc_usable_size(moved) - before);
        if (moved != block) {
            Forget(block);
            Remember(moved, lastCall);
        }
    }
    return moved;
}

EXPORT void* reallocarray(void* block, size_t count, size_t size) {
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return NULL;
    }
    return realloc(block, total);
}

EXPORT void* memalign(size_t alignment, size_t size) {
    if (Refuse()) return NULL;
    return Track(__libc_memalign(alignment, size));
}

EXPORT void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

EXPORT int posix_memalign(void** result, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    const int saved = errno;
    void* block = memalign(alignment, size);
    errno = saved;
    if (block == NULL) return ENOMEM;
    *result = block;
    return 0;
}

EXPORT void* valloc(size_t size) { return memalign((size_t)sysconf(_SC_PAGESIZE), size); }

EXPORT void* pvalloc(size_t size) {
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return memalign(page, (size + page - 1) & ~(page - 1));
}

EXPORT void kivtorture_arm(int newMode, long newTarget) {
    atomic_store(&mode, KIVTORTURE_OFF);
    atomic_store(&counted, 0);
    atomic_store(&failed, 0);
    while (atomic_flag_test_and_set_explicit(&slotsLock, memory_order_acquire)) {
    }
    memset(slots, 0, sizeof slots);
    atomic_flag_clear_explicit(&slotsLock, memory_order_release);
    atomic_store(&target, newTarget);
    atomic_store(&mode, newMode);
}

EXPORT void kivtorture_disarm(void) { atomic_store(&mode, KIVTORTURE_OFF); }
EXPORT long kivtorture_counted(void) { return atomic_load(&counted); }
EXPORT long kivtorture_failed(void) { return atomic_load(&failed); }
EXPORT long kivtorture_live_blocks(void) { return atomic_load(&liveBlocks); }
EXPORT long kivtorture_live_bytes(void) { return atomic_load(&liveBytes); }

EXPORT int kivtorture_armed_blocks(long* calls, int room) {
    int n = 0;
    while (atomic_flag_test_and_set_explicit(&slotsLock, memory_order_acquire)) {
    }
    for (size_t i = 0; i < kSlots; ++i) {
        if (slots[i].block == NULL || slots[i].block == (void*)-1) continue;
        if (n < room) calls[n] = slots[i].call;
        ++n;
    }
    atomic_flag_clear_explicit(&slotsLock, memory_order_release);
    return n;
}

EXPORT int kivtorture_active(void) {
    /* Fail the next call and see that it did. */
    void* (*volatile allocate)(size_t) = &malloc;
    kivtorture_arm(KIVTORTURE_ONCE, 1);
    void* block = allocate(16);
    kivtorture_disarm();
    free(block);
    return block == NULL;
}
