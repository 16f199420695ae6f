/**
 * @file version.h
 * @brief Version of the settings client that a program is compiled against
 * (settings_client.h includes this file). The build checks that these
 * numbers are the project's version, so the header in the source tree, a
 * copied header and the installed one all say the same.
 *
 * The shared library's soname carries the major version
 * (libsettings_client.so.1 for version 1): a program built against one
 * major version runs with any later library of that major version.
 */
/** @cond */
#ifndef SETTINGS_CLIENT_VERSION_H
#define SETTINGS_CLIENT_VERSION_H
/** @endcond */

/** Major version: changes when a program must be rebuilt (or changed). */
#define SETTINGS_CLIENT_VERSION_MAJOR 1
/** Minor version: changes when functions or behaviour are added. */
#define SETTINGS_CLIENT_VERSION_MINOR 2
/** Patch version: changes with fixes only. */
#define SETTINGS_CLIENT_VERSION_PATCH 0

/** @cond */
#endif /* SETTINGS_CLIENT_VERSION_H */
/** @endcond */
