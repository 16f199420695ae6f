// Reset of the settings client's state between test cases. The lock is the
// only thing the state owns: the library allocates it with malloc and
// pthread_mutex_init (CreateSem), so it is given back the same way.
#include "client_state_reset.h"

#include <pthread.h>

#include <cstdlib>

#include "client/client_state.h"

namespace test_support {

bool ResetClientState() {
    using settings_client::client_state;
    bool freed = true;
    if (pthread_mutex_t* lock = client_state.client_lock; lock != nullptr) {
        if (pthread_mutex_trylock(lock) == 0) {
            pthread_mutex_unlock(lock);
            pthread_mutex_destroy(lock);
            std::free(lock);
        } else {
            freed = false;
        }
    }
    client_state = settings_client::ClientState{};
    return freed;
}

}  // namespace test_support
