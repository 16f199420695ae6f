/*
 * Force-included into every source of the shared library: the public
 * header's declarations are made with default visibility, so that its
 * functions, and nothing else, are exported (the library is compiled with
 * hidden visibility). The system headers it includes come first, outside
 * the exported scope.
 */
#ifndef SETTINGS_CLIENT_EXPORTED_API_H
#define SETTINGS_CLIENT_EXPORTED_API_H

#include <pthread.h>
#include <stdint.h>

#pragma GCC visibility push(default)
#include "settings_client/settings_client.h"
#pragma GCC visibility pop

#endif /* SETTINGS_CLIENT_EXPORTED_API_H */
