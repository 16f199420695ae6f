/*
 * A C program that defines a function of its own named like one of the
 * library's (Msg_Init, which SettingsClientInit calls), linked against the
 * shared settings client. The library must keep calling its own Msg_Init:
 * initialisation succeeds, creates the settings queue, and this program's
 * function is never called. Runs in a private IPC namespace (as root).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <settings_client/settings_client.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

static int own_calls;

/* The program's own step of the same name: it fails, and counts its calls. */
int32_t Msg_Init(int32_t key) {
    (void)key;
    ++own_calls;
    return -1;
}

int main(void) {
    int32_t result;
    if (unshare(CLONE_NEWIPC) != 0) {
        fprintf(stderr, "FATAL: cannot enter a private IPC namespace (%s); run as root.\n",
                strerror(errno));
        return 2;
    }
    result = SettingsClientInit(7);
    if (own_calls != 0) {
        fprintf(stderr, "FAILED: the library called the program's Msg_Init %d time(s)\n",
                own_calls);
        return 1;
    }
    if (result != 0 || msgget(SETTINGS_KEY, 0) < 0) {
        fprintf(stderr, "FAILED: SettingsClientInit returned %d; queue %s\n", (int)result,
                msgget(SETTINGS_KEY, 0) < 0 ? "missing" : "present");
        return 1;
    }
    printf("the library used its own Msg_Init\n");
    return 0;
}
