// SettlePool: a few threads that take jobs queued by the script thread from one deque under a
// mutex and run them. The promise test module settles the bridge's handles on it (tests queue a
// handle twice to make two pool threads race for it); the benchmark's raw Node-API and
// node-addon-api baselines settle their own promises on the same class, so that both sides of the
// comparison pay the same hand-off and what differs is the bridge alone.
//
// Job is default-constructible, movable and callable; a job is destroyed on its pool thread right
// after it ran. stop() lets the threads finish every queued job, then joins them; start() may be
// called again afterwards. instance() is the library's one pool of a Job type.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarsel_test_support {

template <class Job>
class SettlePool {
  public:
    // Never destroyed: the pool's jobs and threads may outlive every environment.
    static SettlePool& instance() {
        static SettlePool* pool = new SettlePool();
        return *pool;
    }

    ~SettlePool() { stop(); }

    // Adds threads until there are threadCount.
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

    // Any thread.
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

}  // namespace tarsel_test_support
