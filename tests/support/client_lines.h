// Lines the settings client writes to standard error, as tests expect them
// from the library itself and from the daemon that registers through it.
#pragma once

#include <string>

namespace test_support {

// The registration line of SettingsClientInit for the queue `queue_id`.
inline std::string QueueLine(int queue_id) { return "queue id:" + std::to_string(queue_id) + "\n"; }

}  // namespace test_support
