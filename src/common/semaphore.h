#pragma once

#include <semaphore.h>

#include <atomic>

namespace quorvel {

// Counting semaphore, private to the process, starting at 0. The engines read
// the count to judge how far behind a consumer is, which std::counting_semaphore
// cannot tell.
//
// A producer that judges by the count that a consumer has finished with a ring
// slot reuses that slot. So that this hand-back is ordered too (and visible to
// ThreadSanitizer), every take is a release and every count query an acquire:
// whatever a consumer did before a take happens before the producer's writes
// that follow a query which saw that take.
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
        taken_.fetch_add(1, std::memory_order_release);
    }
    bool tryWait() {
        if (::sem_trywait(&sem_) != 0) return false;
        taken_.fetch_add(1, std::memory_order_release);
        return true;
    }
    int value() {
        int v = 0;
        ::sem_getvalue(&sem_, &v);
        (void)taken_.load(std::memory_order_acquire);
        return v;
    }
    // Destroys the semaphore and creates it anew with the value 0. Only valid
    // while no thread waits on it (the playback engine does this before it starts
    // its producers).
    void reset() {
        ::sem_destroy(&sem_);
        ::sem_init(&sem_, 0, 0);
    }

  private:
    sem_t sem_;
    std::atomic<unsigned> taken_{0};
};

}  // namespace quorvel
