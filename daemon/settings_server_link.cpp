// Registration with the settings server and the server-name request, with
// one re-registration when the request fails.
#include "settings_server_link.h"

#include "settings_client/settings_client.h"

namespace ntpsyncd {
namespace {

// Whether the latest SettingsClientInit succeeded.
bool registered = false;

bool RequestStoredServerName(char* name) {
    const int32_t count = SettingsControl(kServerNameField, name, kServerNameCapacity);
    if (count < 0 || count > kServerNameCapacity) return false;
    name[count] = '\0';
    return true;
}

}  // namespace

bool RegisterWithSettingsServer() {
    registered = SettingsClientInit(kDaemonClientId) == 0;
    return registered;
}

bool FetchStoredServerName(char* name) {
    if (RequestStoredServerName(name)) return true;
    // After a failed registration there is no client lock to release, and
    // SettingsClientExit would only report that.
    if (registered) SettingsClientExit();
    return RegisterWithSettingsServer() && RequestStoredServerName(name);
}

}  // namespace ntpsyncd
