/*
 * Built with the source tree's include directory only, as a program that
 * copies the header would be: the public header compiles on its own, with
 * its version numbers.
 */
#include "settings_client/settings_client.h"

int main(void) { return SETTINGS_CLIENT_VERSION_MAJOR > 0 && SETTINGS_KEY == 0x36F9 ? 0 : 1; }
