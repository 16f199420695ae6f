// What one sync of ntpsyncd leaves in the transcript of a simulated device
// (tests/daemon/simulated_device.h), where the fake NTP client and the fake
// hwclock write one line each naming themselves and their arguments.
#pragma once

#include <string>

namespace test_support {

// The lines of one sync that got `name`: the daemon's line, the NTP client
// (with no argument after "-h" for an empty name), the hardware clock.
std::string SyncTo(const std::string& name);

}  // namespace test_support
