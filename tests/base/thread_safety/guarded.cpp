// Compiled by the thread-safety check with and without VIOLATION: clean as it
// is, and rejected once a guarded field is written without its lock.
#include <condition_variable>

#include "base/mutex.h"

class Counter {
 public:
  void Add() {
    base::MutexLock lock(mu_);
    ++count_;
    changed_.notify_all();
  }
  void WaitForOne() {
    base::UniqueLock lock(mu_);
    while (count_ == 0) changed_.wait(lock.native());
  }
  int Read() const {
    base::ReaderLock lock(tableMu_);
    return table_;
  }
  void Write(int v) {
    base::WriterLock lock(tableMu_);
    table_ = v;
  }
#ifdef VIOLATION
  void AddUnlocked() { ++count_; }
#endif

 private:
  base::Mutex mu_;
  std::condition_variable changed_;
  int count_ GUARDED_BY(mu_) = 0;
  mutable base::SharedMutex tableMu_;
  int table_ GUARDED_BY(tableMu_) = 0;
};

int main() {
  Counter c;
  c.Add();
  c.WaitForOne();
  c.Write(c.Read() + 1);
  return 0;
}
