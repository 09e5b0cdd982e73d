// The read-readiness source on its own, over a socket pair.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ReadSource.h"

using namespace tzssh;
using namespace std::chrono_literals;

namespace {

// Drives a ReadSource over a non-blocking socket pair and checks when its two handlers run, on
// which thread, and when they are released. A test writes to one end or pokes the source, the
// event handler records what it saw in a Journal from the worker thread, and the test thread waits
// on that Journal. The handlers capture the test's locals by reference, so a test waits for the
// "cancelled" entry before it lets those locals go.
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    void send(const char* text) { ASSERT_GT(::write(fds[1], text, std::strlen(text)), 0); }
    // Ends when read returns -1 on the emptied non-blocking socket, or 0 once the peer has closed.
    // On a blocking socket the last read would hang the handler.
    void drain() {
        char buffer[256];
        while (::read(fds[0], buffer, sizeof buffer) > 0) {
        }
    }
};

// What the handlers saw, in order.
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entries;
    std::vector<std::thread::id> threads;

    void add(const std::string& entry) {
        std::lock_guard lock(mutex);
        entries.push_back(entry);
        threads.push_back(std::this_thread::get_id());
        // Notifying under the lock means a waiter cannot see the entry, return and destroy the
        // Journal before this call is done.
        changed.notify_all();
    }
    // Searches the whole history, so an entry added before the call counts, and a second wait for
    // the same text returns at once.
    bool waitFor(const std::string& entry, std::chrono::seconds limit = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            for (const auto& e : entries)
                if (e == entry) return true;
            return false;
        });
    }
    int count(const std::string& entry) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& e : entries) n += e == entry;
        return n;
    }
};

const char* name(ReadSource::Event event) {
    switch (event) {
        case ReadSource::Event::Ready: return "ready";
        case ReadSource::Event::Poked: return "poked";
        default: return "idle";
    }
}

}  // namespace

TEST(ReadSource, HandlersRunOneAtATimeOnOneWorkerAndCancelComesOnceAfterTheLast) {
    SocketPair pair;
    Journal journal;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> cancelReturned{false};
    std::atomic<int> startedAfterCancel{0};
    std::mutex gate;
    std::unique_lock held(gate);  // keeps the first handler inside until cancel has returned
    // A plain bool will do because only the event handler touches it, and those calls are expected
    // on one worker, one at a time.
    bool first = true;

    auto source = ReadSource::create(
        pair.fds[0],
        [&](ReadSource::Event event) {
            if (cancelReturned) ++startedAfterCancel;
            // fetch_add returns the old value: 0 for a handler that is alone, 1 if another is
            // still inside.
            if (running.fetch_add(1) != 0) overlapped = true;
            journal.add(name(event));
            pair.drain();
            if (first) {
                first = false;
                journal.add("inside");
                std::lock_guard wait(gate);
            }
            running.fetch_sub(1);
            return ReadSource::Interest::Readable;
        },
        [&] { journal.add("cancelled"); });
    ASSERT_TRUE(source->resume());
    pair.send("x");
    ASSERT_TRUE(journal.waitFor("inside"));
    // More readiness and pokes from other threads while the first handler is still busy.
    std::thread other([&] {
        for (int i = 0; i < 20; ++i) {
            source->poke();
            pair.send("y");
        }
    });
    other.join();
    source->cancel();  // must not wait for the running handler
    // Set before the gate opens, so an event handler that starts once the first one finishes is
    // counted in startedAfterCancel.
    cancelReturned = true;
    held.unlock();
    ASSERT_TRUE(journal.waitFor("cancelled"));

    EXPECT_FALSE(overlapped);
    EXPECT_EQ(startedAfterCancel, 0);
    EXPECT_EQ(journal.count("cancelled"), 1);
    // Taken only after count(), which locks the same non-recursive mutex and would deadlock here.
    std::lock_guard lock(journal.mutex);
    EXPECT_EQ(journal.entries.back(), "cancelled");
    for (auto id : journal.threads) {
        EXPECT_EQ(id, journal.threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(ReadSource, PokesAndIdleIntervalsRunTheHandlerWithoutNewData) {
    SocketPair pair;
    Journal journal;
    auto source = ReadSource::create(
        pair.fds[0],
        [&](ReadSource::Event event) {
            journal.add(name(event));
            return ReadSource::Interest::Readable;
        },
        [&] { journal.add("cancelled"); });
    ASSERT_TRUE(source->resume());
    source->poke();
    EXPECT_TRUE(journal.waitFor("poked"));
    // Nothing is ever written to the pair, so this entry has to come from the idle interval,
    // within waitFor's 10 s default.
    EXPECT_TRUE(journal.waitFor("idle"));
    source->cancel();
    EXPECT_TRUE(journal.waitFor("cancelled"));
}

TEST(ReadSource, CancelFromInsideTheHandlerAndBeforeResumeStillEndsOnce) {
    {
        SocketPair pair;
        Journal journal;
        // Declared apart from its creation so that the handler can capture it; it is assigned
        // before resume lets events in.
        std::shared_ptr<ReadSource> source;
        source = ReadSource::create(
            pair.fds[0],
            [&](ReadSource::Event) {
                journal.add("event");
                source->cancel();
                source->cancel();
                return ReadSource::Interest::Readable;
            },
            [&] { journal.add("cancelled"); });
        ASSERT_TRUE(source->resume());
        pair.send("x");
        ASSERT_TRUE(journal.waitFor("cancelled"));
        EXPECT_EQ(journal.count("event"), 1);
        EXPECT_EQ(journal.count("cancelled"), 1);
    }
    {
        Journal journal;
        // Never resumed and without a valid descriptor: cancel alone must still bring the cancel
        // handler.
        auto source = ReadSource::create(
            -1, [&](ReadSource::Event) { journal.add("event"); return ReadSource::Interest::Readable; },
            [&] { journal.add("cancelled"); });
        source->cancel();
        ASSERT_TRUE(journal.waitFor("cancelled"));
        EXPECT_EQ(journal.count("event"), 0);
    }
}

TEST(ReadSource, HandlersAndWhatTheyHoldAreReleasedAfterTheCancelHandler) {
    SocketPair pair;
    Journal journal;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    auto source = ReadSource::create(
        pair.fds[0], [token](ReadSource::Event) { return ReadSource::Interest::Readable; },
        [token, &journal] { journal.add("cancelled"); });
    // From here only the handlers' copies keep the int alive, so watch expires exactly when both
    // handlers are destroyed.
    token.reset();
    ASSERT_TRUE(source->resume());
    EXPECT_FALSE(watch.expired());
    source.reset();  // dropping the last handle cancels
    ASSERT_TRUE(journal.waitFor("cancelled"));
    // "cancelled" is recorded while the cancel handler is still running, so the release comes a
    // little later; this polls for up to 500 * 10 ms = 5 s.
    for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watch.expired());
}

TEST(ReadSource, ClosedDescriptorDoesNotSpin) {
    Journal journal;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    std::atomic<int> events{0};
    auto source = ReadSource::create(
        fds[0],
        [&](ReadSource::Event event) {
            // The handler reads nothing, so the end of file stays pending and the descriptor stays
            // readable.
            if (event == ReadSource::Event::Ready) ++events;
            return ReadSource::Interest::Readable;
        },
        [&] { journal.add("cancelled"); });
    ASSERT_TRUE(source->resume());
    ::close(fds[1]);  // the peer hangs up: readable and hung up for ever
    for (int i = 0; i < 100 && events == 0; ++i) std::this_thread::sleep_for(10ms);
    // A source that fired again at once for the same hang-up would count far more than two events
    // in this time.
    std::this_thread::sleep_for(300ms);
    EXPECT_GE(events, 1);
    EXPECT_LE(events, 2);
    source->cancel();
    ASSERT_TRUE(journal.waitFor("cancelled"));
    ::close(fds[0]);
}
