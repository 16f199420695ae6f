// The transcript of one sync.
#include "sync_transcript.h"

namespace test_support {

std::string SyncTo(const std::string& name) {
    return "[meridex] sync to NTP " + name + "\n" + "ntpclient [-s] [-i] [10] [-h]" +
           (name.empty() ? "" : " [" + name + "]") + "\nhwclock [-uw]\n";
}

}  // namespace test_support
