// The baselines' copy of the promise test module's settle pool: threads that take jobs queued by
// the script thread from a deque under a mutex and run them. The bridge's side of the benchmark
// uses the test module's own pool, so both sides pay the same hand-off.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

template <class Job>
class SettlePool {
  public:
    ~SettlePool() { stop(); }

    void start(size_t threadCount) {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
        while (workers_.size() < threadCount) {
            workers_.emplace_back([this] { run(); });
        }
    }

    void stop() {
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            workers.swap(workers_);
        }
        ready_.notify_all();
        for (auto& worker : workers) {
            worker.join();
        }
    }

    void push(Job job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

  private:
    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
};

}  // namespace bench
