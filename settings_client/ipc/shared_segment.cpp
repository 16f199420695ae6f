// The shared segment's get-or-create and its bounded copies. The segment's
// real size is learned when it is opened, because a smaller segment found
// under the key is legal and no copy may run past its end.
#include "ipc/shared_segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

#include "ipc/kernel_calls.h"

namespace settings_client {
namespace {

// The one check every copy passes: inside the segment on one side, inside
// the caller's room on the other, and a buffer to copy to or from.
bool CopyAllowed(const SegmentView& segment, int64_t offset, const void* buffer, int64_t room,
                 int32_t count) {
    if (!RegionInside(offset, count, segment.size)) return false;
    if (count > room) return false;
    return count == 0 || buffer != nullptr;
}

}  // namespace

int32_t GetOrCreateSegment(int32_t key, int32_t size, int32_t permissions) {
    int segment_id = shmget(key, static_cast<size_t>(size), IPC_CREAT | permissions);
    if (segment_id < 0) segment_id = shmget(key, 0, 0);
    return segment_id < 0 ? -1 : segment_id;
}

int64_t SegmentSize(int32_t segment_id) {
    shmid_ds status{};
    if (segment_id < 0 || shmctl(segment_id, IPC_STAT, &status) != 0) return 0;
    return static_cast<int64_t>(status.shm_segsz);
}

int32_t CopyToSegment(SegmentView segment, int64_t offset, const void* source, int64_t source_room,
                      int32_t count) {
    if (!CopyAllowed(segment, offset, source, source_room, count)) return -1;
    void* base = kernel::Attach(segment.id);
    if (base == nullptr) return -1;
    if (count > 0)
        std::memcpy(static_cast<char*>(base) + offset, source, static_cast<size_t>(count));
    return kernel::Detach(base) == 0 ? 0 : -1;
}

int32_t CopyFromSegment(SegmentView segment, int64_t offset, void* destination,
                        int64_t destination_room, int32_t count) {
    if (!CopyAllowed(segment, offset, destination, destination_room, count)) return -1;
    void* base = kernel::Attach(segment.id);
    if (base == nullptr) return -1;
    if (count > 0) {
        std::memcpy(destination, static_cast<const char*>(base) + offset,
                    static_cast<size_t>(count));
    }
    return kernel::Detach(base) == 0 ? 0 : -1;
}

}  // namespace settings_client
