// Registration with the settings server and the server-name request, with
// one re-registration when the request fails.
#include "settings_server_link.h"

#include "settings_client/settings_client.h"

namespace ntpsyncd {
namespace {

bool RequestStoredServerName(char* name) {
    const int32_t count = SettingsControl(kServerNameField, name, kServerNameCapacity);
    if (count < 0 || count > kServerNameCapacity) return false;
    name[count] = '\0';
    return true;
}

}  // namespace

bool RegisterWithSettingsServer() { return SettingsClientInit(kDaemonClientId) == 0; }

bool FetchStoredServerName(char* name) {
    if (RequestStoredServerName(name)) return true;
    // Always the same sequence, also after a failed registration (then the
    // settings client reports that it has no lock to destroy).
    SettingsClientExit();
    return RegisterWithSettingsServer() && RequestStoredServerName(name);
}

}  // namespace ntpsyncd
