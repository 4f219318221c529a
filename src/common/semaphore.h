#pragma once

#include <semaphore.h>

namespace quorvel {

// Counting semaphore, private to the process, starting at 0. The engines read
// the count to judge how far behind a consumer is, which std::counting_semaphore
// cannot tell.
class Semaphore {
  public:
    Semaphore() { ::sem_init(&sem_, 0, 0); }
    ~Semaphore() { ::sem_destroy(&sem_); }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void post() { ::sem_post(&sem_); }
    // Retries when a signal interrupts the wait.
    void wait() {
        while (::sem_wait(&sem_) != 0) {
        }
    }
    bool tryWait() { return ::sem_trywait(&sem_) == 0; }
    int value() {
        int v = 0;
        ::sem_getvalue(&sem_, &v);
        return v;
    }
    // Destroys the semaphore and creates it anew with the value 0. Only valid
    // while no thread waits on it (the playback engine does this at every device
    // open, when its producers have ended).
    void reset() {
        ::sem_destroy(&sem_);
        ::sem_init(&sem_, 0, 0);
    }

  private:
    sem_t sem_;
};

}  // namespace quorvel
