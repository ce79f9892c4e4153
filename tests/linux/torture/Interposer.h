/* Control of the allocation interposer (Interposer.c), loaded with
 * LD_PRELOAD in front of the C library, so that every malloc of the process
 * passes through it: the driver's, libkivHttp's, libkivMsgLoop's, libcurl's,
 * OpenSSL's and the C++ runtime's (operator new calls malloc). */
#ifndef KIV_TORTURE_INTERPOSER_H
#define KIV_TORTURE_INTERPOSER_H

#ifdef __cplusplus
extern "C" {
#endif

enum kivtortureMode {
    KIVTORTURE_OFF = 0,
    KIVTORTURE_COUNT = 1, /* count allocations, fail none */
    KIVTORTURE_ONCE = 2,  /* fail the target-th allocation only */
    KIVTORTURE_FROM = 3   /* fail the target-th allocation and every later one */
};

/* Starts counting allocations from 0 and fails as `mode` says. */
void kivtorture_arm(int mode, long target);
/* Stops failing and counting; what was counted stays readable. */
void kivtorture_disarm(void);
/* Allocation calls made while armed (failed ones included). */
long kivtorture_counted(void);
/* Allocation calls made to fail while armed. */
long kivtorture_failed(void);
/* Blocks the interposer holds now, and their usable bytes. */
long kivtorture_live_blocks(void);
long kivtorture_live_bytes(void);
/* Blocks allocated while last armed and still live: how many, and the
 * numbers of the calls that made the first `room` of them. */
int kivtorture_armed_blocks(long* calls, int room);
/* Non-zero: this process's malloc is the interposer's. */
int kivtorture_active(void);

#ifdef __cplusplus
}
#endif

#endif
