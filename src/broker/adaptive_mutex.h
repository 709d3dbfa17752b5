// A mutex that spins briefly before sleeping. The pending map and the stdin
// pipe are locked by every request for well under a microsecond; with many
// requests in flight a sleeping lock turns each collision into a kernel
// sleep and wake-up, which costs far more than the critical section.
#pragma once

#include <pthread.h>

#include "boundary/boundary.h"

namespace trovanel::broker {

class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mu_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() { TROVANEL_CHECK(pthread_mutex_lock(&mu_) == 0, "mutex lock"); }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

}  // namespace trovanel::broker
