/*
 * Runs submitted tasks one at a time, in the order queued, on a single worker thread. async adds a
 * task under the mutex and wakes the worker, which runs it unlocked and then raises the finished
 * count that sync waits on. Destruction sets a stop flag, and the worker still runs what is queued
 * before it ends.
 */
#include <tzssh/SerialQueue.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tzssh {

struct SerialQueue::Impl {
    std::string label;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::deque<std::function<void()>> tasks;
    std::uint64_t submitted = 0;
    std::uint64_t finished = 0;
    bool stopping = false;
    std::thread worker;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !tasks.empty(); });
            if (tasks.empty()) return;  // stopping and drained
            auto task = std::move(tasks.front());
            tasks.pop_front();
            // Released while the task runs, so the task itself can call async on this queue
            // without deadlock.
            lock.unlock();
            try {
                task();
            } catch (...) {
                // A task must never take the worker down with it.
            }
            // Destroys the captures before the task counts as finished, so they are gone when sync
            // returns, and without the lock, which their destructors may need through async.
            task = nullptr;
            lock.lock();
            ++finished;
            done.notify_all();
        }
    }
};

SerialQueue::SerialQueue(std::string label) : impl_(std::make_shared<Impl>()) {
    impl_->label = std::move(label);
    // The worker co-owns the state so a queue released from one of its own tasks stays valid.
    impl_->worker = std::thread([impl = impl_] { impl->run(); });
}

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
    return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label)));
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    if (impl_->worker.get_id() == std::this_thread::get_id()) {
        impl_->worker.detach();  // the last owner let go from inside a task
    } else {
        impl_->worker.join();
    }
}

const std::string& SerialQueue::label() const { return impl_->label; }

void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->tasks.push_back(std::move(task));
        ++impl_->submitted;
    }
    impl_->wake.notify_one();
}

void SerialQueue::sync() {
    // Called from a task, the wait would never end: that task is not finished until it returns.
    if (isCurrent()) return;
    std::unique_lock lock(impl_->mutex);
    // A snapshot: with 5 submitted and 3 finished it waits for the fifth, and tasks added later do
    // not prolong the wait.
    std::uint64_t target = impl_->submitted;
    impl_->done.wait(lock, [&] { return impl_->finished >= target; });
}

bool SerialQueue::isCurrent() const { return impl_->worker.get_id() == std::this_thread::get_id(); }

}  // namespace tzssh
