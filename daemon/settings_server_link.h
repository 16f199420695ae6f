// The daemon's link to the settings server: its registration as client 7
// and the request for the NTP server name stored in the device settings.
//
// The settings server may restart at any time (its queue and segment are
// then removed and created anew, with new ids); a request that fails makes
// the daemon register again and ask once more, so a restart costs no sync.
#pragma once

#include <cstdint>

namespace ntpsyncd {

inline constexpr uint32_t kDaemonClientId = 7;

// Field 2 of the device settings holds the server name, up to 256 bytes.
inline constexpr uint32_t kServerNameField = 2;
inline constexpr int32_t kServerNameCapacity = 256;

// Registers with the settings server (SettingsClientInit(7), which writes its
// own lines). True on success.
bool RegisterWithSettingsServer();

// Asks for the stored server name and, when that request fails, registers
// again (SettingsClientExit, then SettingsClientInit(7)) and asks once more.
// After a failed registration SettingsClientExit writes "Error: DestroySem:
// Invalid Semaphore handler": that registration left no lock. On
// success `name` (room for kServerNameCapacity bytes and a NUL) holds the
// received bytes, terminated after them, and the result is true; on failure
// nothing after the last received byte is written and the result is false.
bool FetchStoredServerName(char* name);

}  // namespace ntpsyncd
