#pragma once

#include <functional>
#include <memory>
#include <string>

#include <tzssh/Export.h>

namespace tzssh {

/// A serial executor: tasks submitted with `async` run one at a time, in submission order,
/// on a worker thread that belongs to the queue (never on the submitting thread). The
/// destructor runs what is still queued and joins the worker.
class TZSSH_API SerialQueue {
public:
    static std::shared_ptr<SerialQueue> create(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;
    /// Queues a task and returns at once. A task that throws is dropped silently.
    void async(std::function<void()> task);
    /// Blocks until every task submitted before this call has run. Called from a task of
    /// this queue it returns at once (it would wait for itself otherwise).
    void sync();
    /// True when the calling thread is this queue's worker.
    bool isCurrent() const;

private:
    struct Impl;
    explicit SerialQueue(std::string label);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tzssh
