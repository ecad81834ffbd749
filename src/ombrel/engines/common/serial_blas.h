#pragma once
// OpenBLAS keeps one thread count for the whole process. Both engines split their products over
// teams of their own and call OpenBLAS single-threaded inside them; this guard holds the count
// at 1 while any engine needs it, and the last holder to go gives the previous count back, so
// one engine finishing never raises the count under the other.
#include <mutex>

extern "C" int openblas_get_num_threads(void);
extern "C" void openblas_set_num_threads(int);

namespace ombrel::engines {

class SerialBlas {
  public:
    SerialBlas() {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (s.holders++ == 0) {
            s.saved = openblas_get_num_threads();
            if (s.saved != 1) {
                openblas_set_num_threads(1);
            }
        }
    }
    ~SerialBlas() {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (--s.holders == 0 && s.saved != 1) {
            openblas_set_num_threads(s.saved);
        }
    }
    SerialBlas(const SerialBlas&) = delete;
    SerialBlas& operator=(const SerialBlas&) = delete;

  private:
    struct State {
        std::mutex mutex;
        int holders = 0;
        int saved = 1;
    };
    static State& state() {
        static State s;
        return s;
    }
};

}  // namespace ombrel::engines
