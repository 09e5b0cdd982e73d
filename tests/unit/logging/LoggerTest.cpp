/*
 * Checks the logger through sinks that record what they are given. A log call only queues its text
 * and the sink runs later on another thread, so a test has to flush or sync before it looks at
 * results. Most tests hold a Sink, which takes over the shared logger and undoes block, level and
 * switch when it ends; a test that changes the queue restores that by hand. The last two tests use
 * queues of their own and leave the shared logger alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <tzssh/TzSSHLogger.h>

#include "support/LogCapture.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

struct Delivery {
    std::uint64_t level;
    std::string text;
};

// Collects deliveries into a vector guarded by a mutex; restores the logger afterwards.
class Sink {
public:
    // Flushing first drains what earlier code logged before the new block is installed, so none of
    // it lands in deliveries_.
    Sink() : logger_(TzSSHLogger::sharedLogger()) {
        logger_.flush();
        previousBlock_ = logger_.logBlock();
        previousLevel_ = logger_.logLevel();
        // The block captures this and runs on the queue's thread, hence the mutex here and in
        // deliveries().
        logger_.setLogBlock([this](std::uint64_t level, const std::string& text) {
            std::lock_guard lock(mutex_);
            deliveries_.push_back({level, text});
        });
    }
    // The flush has to come first: a message still queued could otherwise call the block after
    // deliveries_ and the mutex are destroyed. The switch is set to on rather than to a saved
    // value, so a test that turned logging off does not silence later ones.
    ~Sink() {
        logger_.flush();
        logger_.setLogBlock(previousBlock_);
        logger_.setLogLevel(previousLevel_);
        logger_.setEnabled(true);
    }
    std::vector<Delivery> deliveries() {
        // Flush before taking the mutex. The other way round would deadlock, because flush waits
        // for the queue while the queued block waits for mutex_.
        logger_.flush();
        std::lock_guard lock(mutex_);
        return deliveries_;
    }

private:
    TzSSHLogger& logger_;
    std::mutex mutex_;
    std::vector<Delivery> deliveries_;
    LogBlock previousBlock_;
    std::uint64_t previousLevel_;
};

}  // namespace

TEST(Logger, SharedInstanceStartsEnabledAtVerboseWithItsOwnQueue) {
    auto& logger = TzSSHLogger::logger();
    EXPECT_EQ(&logger, &TzSSHLogger::sharedLogger());
    // These hold in whatever order the tests run, as long as each test puts the shared logger
    // back.
    EXPECT_TRUE(logger.isEnabled());
    EXPECT_EQ(logger.logLevel(), 15u);
    EXPECT_TRUE(logger.logBlock());
    EXPECT_EQ(logger.loggerQueue()->label(), "TzSSH.loggerQueue");
}

TEST(Logger, MaskDecidesWhichLevelsAreDelivered) {
    struct Case {
        std::uint64_t mask;
        std::vector<std::string> delivered;
    };
    // The LogLevel masks are cumulative, the LogFlag masks name one operation each and can be
    // combined freely; a mask of 0 lets nothing through.
    const Case cases[] = {
        {LogLevelVerbose, {"v", "i", "w", "e"}},
        {LogLevelInfo, {"i", "w", "e"}},
        {LogLevelWarn, {"w", "e"}},
        {LogLevelError, {"e"}},
        {LogFlagVerbose, {"v"}},
        {LogFlagInfo | LogFlagError, {"i", "e"}},
        {0, {}},
    };
    for (const auto& c : cases) {
        // A new Sink for each case starts with no deliveries and restores the level before the
        // next mask is set.
        Sink sink;
        auto& logger = TzSSHLogger::sharedLogger();
        logger.setLogLevel(c.mask);
        logger.logVerbose("v");
        logger.logInfo("i");
        logger.logWarn("w");
        logger.logError("e");
        std::vector<std::string> texts;
        // Drops the prefix "TzSSH: ", which is 7 characters long.
        for (auto& d : sink.deliveries()) texts.push_back(d.text.substr(7));
        EXPECT_EQ(texts, c.delivered) << "mask " << c.mask;
    }
}

TEST(Logger, DeliversPrefixedTextWithTheLevelOfItsOperation) {
    Sink sink;
    auto& logger = TzSSHLogger::sharedLogger();
    logger.logError("x");
    logger.logVerbose("y");
    logger.logInfo("z");
    logger.logWarn("w");
    auto d = sink.deliveries();
    ASSERT_EQ(d.size(), 4u);
    // The level handed to the sink is the cumulative value, not the single flag: 8 for an error,
    // 12 for a warning, 14 for info and 15 for verbose.
    EXPECT_EQ(d[0].level, 8u);
    EXPECT_EQ(d[0].text, "TzSSH: x");
    EXPECT_EQ(d[1].level, 15u);
    EXPECT_EQ(d[2].level, 14u);
    EXPECT_EQ(d[3].level, 12u);
}

TEST(Logger, DirectLogUsesFlagForFilteringAndPassesLevelThrough) {
    Sink sink;
    auto& logger = TzSSHLogger::sharedLogger();
    // The arguments are message, level and flag. Flag 16 shares no bit with the mask 15, so this
    // message is dropped although its level is 15; the next one passes on its flag, whatever its
    // level.
    logger.log("unknown flag", 15, 16);
    logger.log("odd level", 99, LogFlagInfo);
    auto d = sink.deliveries();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].level, 99u);
    EXPECT_EQ(d[0].text, "TzSSH: odd level");
}

TEST(Logger, SwitchOffAndNullSinkDeliverNothing) {
    {
        Sink sink;
        auto& logger = TzSSHLogger::sharedLogger();
        logger.setEnabled(false);
        logger.logError("off");
        // deliveries() flushes, so a message that was wrongly queued would have arrived by now.
        EXPECT_TRUE(sink.deliveries().empty());
        logger.setEnabled(true);
        logger.logError("on");
        EXPECT_EQ(sink.deliveries().size(), 1u);
    }
    // Used only for its destructor, which puts the block back after the null one below.
    Sink restore;
    auto& logger = TzSSHLogger::sharedLogger();
    logger.setLogBlock(nullptr);
    EXPECT_FALSE(logger.logBlock());
    logger.logError("nobody listens");
    logger.flush();
}

TEST(Logger, SinkRunsOnTheQueueAndKeepsSubmissionOrderAcrossThreads) {
    Sink sink;
    auto& logger = TzSSHLogger::sharedLogger();
    std::atomic<bool> onCallerThread{false};
    const auto caller = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::string> order;
    // Replaces the block of sink, so its deliveries stay empty here. It refers to locals that end
    // before sink does, which is why the test flushes before it returns.
    logger.setLogBlock([&](std::uint64_t, const std::string& text) {
        if (std::this_thread::get_id() == caller) onCallerThread = true;
        std::lock_guard lock(mutex);
        order.push_back(text);
    });
    constexpr int kThreads = 8, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) logger.logInfo(std::to_string(t) + ":" + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    logger.flush();
    EXPECT_FALSE(onCallerThread);
    std::lock_guard lock(mutex);
    // 8 threads with 500 messages each make 4000; a lost or doubled message shows here before the
    // order is looked at.
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kThreads * kEach));
    // Each thread's messages arrive in the order that thread logged them.
    std::vector<int> next(kThreads, 0);
    // For "TzSSH: 3:42" the body is "3:42", so t is 3 and i is 42; next[3] must be 42 and becomes
    // 43. How messages of different threads interleave is left open.
    for (const auto& text : order) {
        auto body = text.substr(7);
        int t = std::stoi(body.substr(0, body.find(':')));
        int i = std::stoi(body.substr(body.find(':') + 1));
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);
    }
}

TEST(Logger, ReplacedQueueDeliversLaterMessages) {
    Sink sink;
    auto& logger = TzSSHLogger::sharedLogger();
    auto original = logger.loggerQueue();
    auto other = SerialQueue::create("other");
    std::atomic<bool> onOther{false};
    logger.setLogBlock([&](std::uint64_t, const std::string&) { onOther = other->isCurrent(); });
    logger.setLoggerQueue(other);
    EXPECT_EQ(logger.loggerQueue(), other);
    logger.logError("to the other queue");
    logger.flush();
    EXPECT_TRUE(onOther);
    // Sink does not save the queue, so without this line later tests would log through "other".
    logger.setLoggerQueue(original);
}

// There is nothing to compare here: the test passes when it ends without a crash or hang, and a
// thread sanitizer build can report races.
TEST(Logger, SettingsMayChangeWhileOtherThreadsLog) {
    Sink sink;
    auto& logger = TzSSHLogger::sharedLogger();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) logger.logWarn("busy");
    });
    for (int i = 0; i < 200; ++i) {
        logger.setLogLevel(i % 2 ? LogLevelWarn : LogLevelError);
        logger.setEnabled(i % 3 != 0);
        // The block captures nothing, so it may still run after it has been replaced or after this
        // round ends.
        logger.setLogBlock([](std::uint64_t, const std::string&) {});
    }
    stop = true;
    writer.join();
    logger.setEnabled(true);
    logger.flush();
}

// A logger the caller made, sharing a queue with others, may end while its message still
// waits there: the message must not reach a logger that is gone (AddressSanitizer shows the
// use after free) and is delivered to the sink the logger had.
TEST(Logger, MessageQueuedByALoggerThatEndedBeforeDeliveryStillReachesItsSink) {
    auto queue = SerialQueue::create("shared by loggers");
    std::mutex gate;
    // Locked before the task is queued; otherwise the task could take the gate at once and leave
    // the queue free to deliver early.
    std::unique_lock held(gate);
    queue->async([&] { std::lock_guard wait(gate); });  // keeps the queue busy until released

    // Shared with the block, so the vector lives as long as either the test or the block needs it.
    auto delivered = std::make_shared<std::vector<std::string>>();
    auto logger = std::make_unique<TzSSHLogger>();
    logger->setLoggerQueue(queue);
    logger->setLogBlock([delivered](std::uint64_t, const std::string& text) { delivered->push_back(text); });
    logger->logWarn("logged before the logger ended");
    // The gate is still held, so the message is certain to be waiting when the logger ends. Only
    // then is the queue released.
    logger.reset();
    held.unlock();
    queue->sync();
    EXPECT_EQ(*delivered, std::vector<std::string>{"TzSSH: logged before the logger ended"});
}

TEST(SerialQueue, RunsTasksInOrderOffTheCallerAndSurvivesThrowingTasks) {
    auto queue = SerialQueue::create("q");
    std::vector<int> seen;
    std::atomic<int> running{0};
    bool overlap = false;
    for (int i = 0; i < 100; ++i) {
        queue->async([&, i] {
            // A count other than zero on entry means that another task is still running.
            if (running.fetch_add(1) != 0) overlap = true;
            seen.push_back(i);
            running.fetch_sub(1);
            // Thrown after the count went down again, or every later task would look like an
            // overlap. Tasks 51 to 99 must still run.
            if (i == 50) throw std::runtime_error("a task that throws");
        });
    }
    // After this wait no task is left, so the plain vector and bool can be read without a lock.
    queue->sync();
    EXPECT_FALSE(overlap);
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}
