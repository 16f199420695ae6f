/*
 * A device program linked against the installed shared settings client: it
 * prints the version it was compiled against and creates and removes the
 * settings queue through the library. Run only inside a private IPC
 * namespace: the key is the device's own.
 */
#include <settings_client/settings_client.h>
#include <stdio.h>

int main(void) {
    int32_t queue = Msg_Init(SETTINGS_KEY);
    if (queue < 0) {
        printf("Msg_Init failed\n");
        return 1;
    }
    if (Msg_Kill(queue) != 0) {
        printf("Msg_Kill failed\n");
        return 1;
    }
    printf("settings client %d.%d.%d\n", SETTINGS_CLIENT_VERSION_MAJOR,
           SETTINGS_CLIENT_VERSION_MINOR, SETTINGS_CLIENT_VERSION_PATCH);
    return 0;
}
