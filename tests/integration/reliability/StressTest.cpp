// One session used by several threads at once, each drawing random operations: commands (one
// with a time-out that expires, binary ones with input), shells, SCP round trips, SFTP files, listings and stats, on
// channel and SFTP objects of its own and on the session's shared ones, while other draws
// disconnect, cancel, and connect and log in again. Every call must succeed with the right
// bytes or fail cleanly with a record; a call on objects of its own that nothing disturbed
// (no disconnect, cancel or reconnect meanwhile, and for SFTP no shell open) must succeed;
// no call may overrun its bound. The sanitizer stages run it.
//
// TZSSH_STRESS_SEED replays a run's draws (each run prints its seed); TZSSH_STRESS_SECONDS
// sets its length (default 20 s, 10 s in a sanitizer build); TZSSH_STRESS_THREADS the number
// of threads (default 5); TZSSH_STRESS_VERBOSE=1 prints every call's outcome.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "ReliabilitySupport.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

double envNumber(const char* name, double fallback) {
    if (const char* text = std::getenv(name)) {
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        if (end != text && value > 0) return value;
    }
    return fallback;
}

std::uint64_t seedOfRun() {
    if (const char* text = std::getenv("TZSSH_STRESS_SEED")) return std::strtoull(text, nullptr, 10);
    return std::random_device{}();
}

ErrorInfo untouched() {
    ErrorInfo e;
    e.domain = "untouched";
    e.code = 12345;
    return e;
}
bool isUntouched(const ErrorInfo& e) { return e.domain == "untouched" && e.code == 12345; }

// What may have disturbed a call: changes of the connection (disconnect, cancel, reconnect),
// shells open (SFTP refuses then), other users of the session's shared channel. Each kind
// counts the calls running and every start and end.
class Activity {
public:
    struct Mark {
        std::uint64_t changes = 0;
        int active = 0;
    };
    void begin() {
        std::lock_guard lock(mutex_);
        ++active_;
        ++changes_;
    }
    void end() {
        std::lock_guard lock(mutex_);
        --active_;
        ++changes_;
    }
    Mark mark() const {
        std::lock_guard lock(mutex_);
        return {changes_, active_};
    }
    // Nothing of this kind ran beside the caller (who may count itself: `own` calls).
    bool quietSince(const Mark& m, int own = 0) const {
        std::lock_guard lock(mutex_);
        return m.active == own && changes_ == m.changes;
    }

private:
    mutable std::mutex mutex_;
    int active_ = 0;
    std::uint64_t changes_ = 0;
};

// The connection's state as the test drove it: logged in by a reconnect that no other
// disruptive call overlapped (a disconnect begun before it may land after its login), and
// nothing disruptive running or begun since.
class Connection {
public:
    Activity::Mark begin() {
        std::lock_guard lock(mutex_);
        ready_ = false;
        activity_.begin();
        return activity_.mark();
    }
    void end(const Activity::Mark& begun, bool loggedIn) {
        std::lock_guard lock(mutex_);
        if (loggedIn && activity_.quietSince(begun, 1)) ready_ = true;
        activity_.end();
    }
    struct Mark {
        Activity::Mark activity;
        bool ready = false;
    };
    Mark mark() const {
        std::lock_guard lock(mutex_);
        return {activity_.mark(), ready_};
    }
    bool quietSince(const Mark& m) const {
        std::lock_guard lock(mutex_);
        return m.ready && activity_.quietSince(m.activity);
    }
    bool ready() const {
        std::lock_guard lock(mutex_);
        return ready_;
    }
    // No disruptive call runs.
    bool quiet() const {
        std::lock_guard lock(mutex_);
        return activity_.mark().active == 0;
    }

private:
    mutable std::mutex mutex_;
    Activity activity_;
    bool ready_ = true;
};

// The shell's listener: output and closes as they come.
class Watcher : public TzSSHChannelDelegate {
public:
    void channelDidReadRawData(TzSSHChannel&, std::span<const std::uint8_t> data) override {
        std::lock_guard lock(mutex_);
        output_.append(data.begin(), data.end());
        changed_.notify_all();
    }
    void channelShellDidClose(TzSSHChannel&) override {
        std::lock_guard lock(mutex_);
        ++closed_;
        changed_.notify_all();
    }
    int closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // True when `tag` arrived; false once `closes` closes were seen or the time ran out.
    bool waitForTag(const std::string& tag, int closes, double seconds) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                          [&] { return output_.find(tag) != std::string::npos || closed_ >= closes; });
        return output_.find(tag) != std::string::npos;
    }
    bool waitForCloses(int closes, double seconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return closed_ >= closes; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    int closed_ = 0;
};

enum class Op {
    Execute,
    ExecuteTimedOut,
    RunCommand,
    Shell,
    Scp,
    Sftp,
    Disconnect,
    Reconnect,
    Cancel,
};

const char* nameOf(Op op) {
    switch (op) {
    case Op::Execute: return "execute";
    case Op::ExecuteTimedOut: return "execute (time-out)";
    case Op::RunCommand: return "runCommand";
    case Op::Shell: return "shell";
    case Op::Scp: return "SCP round trip";
    case Op::Sftp: return "SFTP";
    case Op::Disconnect: return "disconnect";
    case Op::Reconnect: return "connect and login";
    case Op::Cancel: return "cancel";
    }
    return "?";
}

struct Weighted {
    Op op;
    int weight;
};

// How often each operation is drawn. Disruptions are rare enough that most calls find a
// logged-in session.
constexpr Weighted kDraws[] = {
    {Op::Execute, 60}, {Op::ExecuteTimedOut, 15}, {Op::RunCommand, 45}, {Op::Shell, 12}, {Op::Scp, 45},
    {Op::Sftp, 90},
    {Op::Disconnect, 1}, {Op::Reconnect, 1},      {Op::Cancel, 1},
};

// A worker's slot the watchdog looks at.
struct Slot {
    std::atomic<const char*> operation{nullptr};
    std::atomic<double> since{0};
    std::atomic<bool> shared{false};
};

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class Stress {
public:
    Stress(SshdServer& server, std::shared_ptr<TzSSHSession> session, std::uint64_t seed, int threads)
        : server_(server), session_(std::move(session)), seed_(seed), slots_(threads) {}

    void add(const std::string& problem) {
        std::lock_guard lock(mutex_);
        problems_.push_back(problem);
    }
    std::vector<std::string> problems() {
        std::lock_guard lock(mutex_);
        return problems_;
    }
    void note(int thread, const std::string& what) {
        std::lock_guard lock(mutex_);
        history_.push_back("t" + std::to_string(thread) + " " + what);
        if (verbose_) std::printf("[ call     ] %s\n", history_.back().c_str());
        if (history_.size() > 60) history_.pop_front();
    }
    std::string history() {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& line : history_) text += "  " + line + "\n";
        return text;
    }
    int counted(Op op) {
        std::lock_guard lock(mutex_);
        return counts_[static_cast<int>(op)];
    }
    int succeeded(Op op) {
        std::lock_guard lock(mutex_);
        return successes_[static_cast<int>(op)];
    }
    std::string figures() {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& d : kDraws) {
            const int i = static_cast<int>(d.op);
            text += std::string(text.empty() ? "" : ", ") + nameOf(d.op) + " " + std::to_string(successes_[i]) + "/" +
                    std::to_string(counts_[i]);
        }
        return text;
    }

    void run(double seconds, const TempDir& dir) {
        const double end = nowSeconds() + seconds;
        std::atomic<bool> finished{false};
        std::thread watchdog([&] { watch(finished); });
        std::vector<std::thread> workers;
        for (int t = 0; t < static_cast<int>(slots_.size()); ++t)
            workers.emplace_back([&, t] { work(t, end, dir); });
        for (auto& w : workers) w.join();
        finished = true;
        watchdog.join();
    }

private:
    // One worker: its own channel, SFTP client and files, and a generator of its own.
    void work(int t, double end, const TempDir& dir) {
        std::mt19937_64 random(seed_ * 1000003 + static_cast<std::uint64_t>(t));
        auto own = TzSSHChannel::create(session_);
        auto ownWatcher = std::make_shared<Watcher>();
        own->setDelegate(ownWatcher);
        auto ownSftp = TzSFTP::create(session_);
        std::optional<Connection::Mark> ownSftpConnected;
        const std::string folder = dir.file("t" + std::to_string(t));
        ::mkdir(folder.c_str(), 0755);
        int total = 0;
        for (const auto& d : kDraws) total += d.weight;
        for (int n = 0; nowSeconds() < end; ++n) {
            Op op = Op::Execute;
            // A session that is not logged in is mostly mended first, or every call just fails.
            const bool ready = connection_.ready();
            if (!ready && connection_.quiet() && random() % 2 == 0) {
                op = Op::Reconnect;
            } else {
                int pick = static_cast<int>(random() % static_cast<unsigned>(total));
                for (const auto& d : kDraws) {
                    if (pick < d.weight) {
                        op = d.op;
                        break;
                    }
                    pick -= d.weight;
                }
            }
            const bool shared = random() % 4 == 0;
            const std::string tag = "t" + std::to_string(t) + "n" + std::to_string(n);
            Call call{*this, t, op, shared, tag, random};
            slots_[t].shared = shared;
            slots_[t].since = nowSeconds();
            slots_[t].operation = nameOf(op);
            bool ok = false;
            switch (op) {
            case Op::Execute: ok = call.execute(shared ? session_->channel() : own, false); break;
            case Op::ExecuteTimedOut: ok = call.execute(shared ? session_->channel() : own, true); break;
            case Op::RunCommand: ok = call.runCommand(shared ? session_->channel() : own); break;
            case Op::Shell:
                ok = shared ? call.shell(sharedChannelWithWatcher(), *sharedWatcher_) : call.shell(own, *ownWatcher);
                break;
            case Op::Scp: ok = call.scp(shared ? session_->channel() : own, folder); break;
            case Op::Sftp: ok = shared ? call.sftp(session_->sftp(), folder, nullptr) : call.sftp(ownSftp, folder, &ownSftpConnected); break;
            case Op::Disconnect: ok = call.disruption([&] { session_->disconnect(); return false; }); break;
            case Op::Reconnect: ok = call.disruption([&] { return reconnect(); }); break;
            case Op::Cancel: ok = call.disruption([&] { session_->cancel(); return false; }); break;
            }
            slots_[t].operation = nullptr;
            // Calls on a session that is not logged in fail at once: a few of them show that.
            if (!ready && op != Op::Reconnect) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            {
                std::lock_guard lock(mutex_);
                ++counts_[static_cast<int>(op)];
                successes_[static_cast<int>(op)] += ok;
            }
        }
        own->setDelegate({});
    }

    bool reconnect() {
        session_->disconnect();
        return session_->connect() &&
               session_->authenticateByPublicKey(std::nullopt, server_.clientKey("ed25519"), std::nullopt);
    }

    std::shared_ptr<TzSSHChannel> sharedChannelWithWatcher() {
        auto channel = session_->channel();
        channel->setDelegate(sharedWatcher_);
        return channel;
    }

    // Fails the test when a call overruns its bound; a stuck run is then cancelled and, if
    // even that does not free it, ended, so that a hang is reported, not waited out.
    void watch(std::atomic<bool>& finished) {
        const double bound = scaledSeconds(20);
        while (!finished) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (std::size_t t = 0; t < slots_.size(); ++t) {
                const char* op = slots_[t].operation;
                const double ran = nowSeconds() - slots_[t].since;
                if (!op || ran < bound) continue;
                std::string stuck = "seed " + std::to_string(seed_) + ": thread " + std::to_string(t) + " still in " +
                                    op + (slots_[t].shared ? " (shared object)" : "") + " after " +
                                    std::to_string(static_cast<int>(ran)) + " s";
                for (std::size_t u = 0; u < slots_.size(); ++u)
                    if (const char* other = slots_[u].operation)
                        stuck += "; thread " + std::to_string(u) + " in " + other;
                add(stuck);
                std::fprintf(stderr, "[ stress   ] %s\n[ stress   ] last calls:\n%s", stuck.c_str(), history().c_str());
                std::fflush(stderr);
                session_->cancel();
                signalConnections(server_, SIGKILL);
                const double rescue = nowSeconds();
                while (!finished && nowSeconds() - rescue < scaledSeconds(20))
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (!finished) {
                    std::fprintf(stderr, "[ stress   ] the stuck call did not return after a cancel; ending\n");
                    std::fflush(stderr);
                    std::abort();
                }
                return;
            }
        }
    }

    // One drawn call and its checks.
    struct Call {
        Stress& stress;
        int t;
        Op op;
        bool shared;
        std::string tag;
        std::mt19937_64& random;
        Connection::Mark connection = stress.connection_.mark();

        void problem(const std::string& what) {
            stress.add("seed " + std::to_string(stress.seed_) + ": thread " + std::to_string(t) + ", " + nameOf(op) +
                       (shared ? " on the shared object" : "") + ": " + what + "\nlast calls:\n" + stress.history());
        }
        void note(const std::string& what) { stress.note(t, std::string(nameOf(op)) + (shared ? " (shared)" : "") + ": " + what); }
        // Only a call on objects of the thread's own, with the session logged in and nothing
        // disruptive meanwhile, must succeed.
        bool mustSucceed() const { return !shared && stress.connection_.quietSince(connection); }

        // A failure: it must leave a record, and be excused by something that disturbed it.
        void failed(const std::string& what, bool recorded, bool excused = false) {
            note("failed: " + what);
            if (!recorded) problem("failed without a record: " + what);
            if (mustSucceed() && !excused) problem("failed although nothing disturbed it: " + what);
        }

        bool execute(const std::shared_ptr<TzSSHChannel>& channel, bool timesOut) {
            ErrorInfo error = untouched();
            const std::string expected = tag + "\n";
            if (timesOut) {
                // The time-out passes while the command sleeps: the first line (or, when the lock came
                // back late, the rest too) and the time-out record.
                const double timeout = 1;
                const auto start = std::chrono::steady_clock::now();
                auto output = channel->execute("echo " + tag + "; sleep 5; echo late", &error, timeout);
                const double took = secondsSince(start);
                if (!output) return failed(error.toString(), !isUntouched(error)), false;
                note(testing::PrintToString(*output) + " in " + std::to_string(took) + " s " + error.toString());
                const std::string after = " after " + std::to_string(took) + " s";
                // Another thread may hold the session past the command's end: what it printed
                // by then counts, nothing else.
                const std::string whole = expected + "late\n";
                if (whole.compare(0, output->size(), *output) != 0)
                    problem("wrong output: " + testing::PrintToString(*output) + after);
                if (isUntouched(error) || error.code != TzSSHChannelErrorTimeout)
                    problem("no time-out record: " + error.toString() + after);
                if (mustSucceed() && took > timeout + scaledSeconds(6))
                    problem("a " + std::to_string(timeout) + " s time-out returned after " + std::to_string(took) + " s");
                return error.code == TzSSHChannelErrorTimeout;
            }
            const bool withTimeout = random() % 2 == 0;
            auto output = channel->execute("echo " + tag, &error, withTimeout ? std::optional(scaledSeconds(20)) : 0.0);
            if (!output) return failed(error.toString(), !isUntouched(error)), false;
            if (*output != expected) {
                problem("wrong output: " + testing::PrintToString(*output) + " " + error.toString());
                return false;
            }
            if (!isUntouched(error) && mustSucceed()) problem("right output with a record: " + error.toString());
            if (!shared && channel->lastExitStatus() != 0)
                problem("exit status " + testing::PrintToString(channel->lastExitStatus()) + " after a whole command");
            note("ok");
            return true;
        }

        // Input bytes through cat, a line on standard error and an exit status; the output
        // sometimes through a callback (which runs without the session's lock).
        bool runCommand(const std::shared_ptr<TzSSHChannel>& channel) {
            const auto input = randomBytes(1 + random() % (64 * 1024), static_cast<std::uint32_t>(random()));
            const bool streamed = random() % 2 == 0;
            std::vector<std::uint8_t> chunks;
            TzSSHCommandOutputCallback collect;
            if (streamed)
                collect = [&](std::span<const std::uint8_t> chunk) {
                    chunks.insert(chunks.end(), chunk.begin(), chunk.end());
                    return true;
                };
            ErrorInfo error = untouched();
            auto result = channel->runCommand("cat; echo " + tag + " >&2; exit 3", input, &error, 0.0, collect);
            if (!result) return failed(error.toString(), !isUntouched(error)), false;
            const auto& output = streamed ? chunks : result->output;
            const std::string expectedError = tag + "\n";
            const std::string errorText(result->error.begin(), result->error.end());
            if (!isUntouched(error)) {
                // Cut short (a cancel): what came must be the start of what was sent.
                note("cut short: " + error.toString());
                if (output.size() > input.size() || !std::equal(output.begin(), output.end(), input.begin()))
                    problem("a cut-short result with other bytes than were sent");
                if (mustSucceed()) problem("cut short although nothing disturbed it: " + error.toString());
                return false;
            }
            if (output != input) problem("the output differs from the input (" + std::to_string(output.size()) + " of " +
                                         std::to_string(input.size()) + " bytes)");
            else if (errorText != expectedError) problem("standard error was " + testing::PrintToString(errorText));
            else if (result->exitStatus != 3) problem("exit status " + testing::PrintToString(result->exitStatus));
            else if (!shared && channel->lastExitStatus() != 3)
                problem("the channel's exit status " + testing::PrintToString(channel->lastExitStatus()));
            else return note("ok"), true;
            return false;
        }

        bool shell(const std::shared_ptr<TzSSHChannel>& channel, Watcher& watcher) {
            stress.shells_.begin();
            struct ShellCount {
                Activity& shells;
                ~ShellCount() { shells.end(); }
            } counted{stress.shells_};
            const int closes = watcher.closed();
            ErrorInfo error = untouched();
            if (!channel->startShell(&error)) {
                // A start that failed after its reader began reports that reader's close too, on
                // the reader's own thread, maybe after this returned: the next shell must not
                // count it as its own.
                if (!shared && error.code == TzSSHChannelErrorShellRequestFailed)
                    watcher.waitForCloses(closes + 1, scaledSeconds(15));
                return failed("start: " + error.toString(), !isUntouched(error)), false;
            }
            error = untouched();
            const bool wrote = channel->write("echo " + tag + "\n", &error, scaledSeconds(20));
            if (!wrote) {
                // Without an open shell (its connection went) write logs and leaves no record.
                failed("write: " + error.toString(), !isUntouched(error) || channel->type() != TzSSHChannelTypeShell);
            }
            bool ok = false;
            if (wrote) {
                ok = watcher.waitForTag(tag, closes + 1, scaledSeconds(15));
                if (!ok) failed("no output", true);
            }
            channel->closeShell();
            // Every shell that started ends with exactly one close call, soon.
            if (!shared && !watcher.waitForCloses(closes + 1, scaledSeconds(15)))
                problem("the shell's close was never reported");
            if (ok) note("ok");
            return ok;
        }

        bool scp(const std::shared_ptr<TzSSHChannel>& channel, const std::string& folder) {
            const auto bytes = randomBytes(1 + random() % (96 * 1024), static_cast<std::uint32_t>(random()));
            const std::string contents(bytes.begin(), bytes.end());
            const std::string local = folder + "/scp-" + tag, remote = folder + "/scp-remote-" + tag,
                              back = folder + "/scp-back-" + tag;
            writeFile(local, contents);
            const auto why = [&] {
                auto e = channel->lastTransferError();
                return e ? e->toString() : std::string();
            };
            bool ok = false;
            if (!channel->uploadFile(local, remote)) {
                failed("upload " + why(), shared || channel->lastTransferError().has_value());
            } else if (readFile(remote) != contents) {
                problem("the uploaded file differs");
            } else if (!channel->downloadFile(remote, back)) {
                failed("download " + why(), shared || channel->lastTransferError().has_value());
            } else if (readFile(back) != contents) {
                problem("the downloaded file differs");
            } else if (!shared && channel->lastTransferError()) {
                problem("a record after a whole transfer: " + why());
            } else {
                ok = true;
                note("ok");
            }
            ::unlink(local.c_str());
            ::unlink(remote.c_str());
            ::unlink(back.c_str());
            return ok;
        }

        // `connected`: when the thread's own client was connected (null for the shared one,
        // connected whenever it is not).
        bool sftp(const std::shared_ptr<TzSFTP>& client, const std::string& folder,
                  std::optional<Connection::Mark>* connected) {
            const auto shellMark = stress.shells_.mark();
            // SFTP refuses while a shell is open on the session, and a client connected before the
            // last disruption lost its handle.
            const auto excused = [&] {
                return !stress.shells_.quietSince(shellMark) || (connected && !(*connected && stress.connection_.quietSince(**connected)));
            };
            const auto record = [&] { return shared || client->lastError().has_value(); };
            const auto why = [&](const std::string& step) {
                auto e = client->lastError();
                return step + (e ? " " + e->toString() : std::string());
            };
            if (!client->isConnected() || (connected && !*connected)) {
                if (connected) *connected = stress.connection_.mark();
                if (!client->connect()) {
                    if (connected) connected->reset();
                    return failed(why("connect"), record(), !stress.shells_.quietSince(shellMark)), false;
                }
            }
            const auto bytes = randomBytes(1 + random() % (128 * 1024), static_cast<std::uint32_t>(random()));
            const std::string name = "sftp-" + tag, path = folder + "/" + name;
            bool ok = false;
            ErrorInfo error = untouched();
            if (!client->writeContents(bytes, path)) {
                failed(why("write"), record(), excused());
            } else if (auto back = client->contentsAtPath(path); !back) {
                failed(why("read"), record(), excused());
            } else if (*back != bytes) {
                problem("read other bytes");
            } else if (auto list = client->contentsOfDirectoryAtPath(folder); !list) {
                failed(why("listing"), record(), excused());
            } else if (std::none_of(list->begin(), list->end(), [&](const TzSFTPFile& f) { return f.filename() == name; })) {
                problem("the listing lacks " + name);
            } else if (auto info = client->stat(path, &error); !info) {
                failed("stat " + error.toString(), !isUntouched(error), excused());
            } else if (info->fileSize() != bytes.size()) {
                problem("stat gave " + std::to_string(info->fileSize().value_or(0)) + " bytes");
            } else {
                ok = true;
                note("ok");
            }
            if (connected && !ok) connected->reset();
            ::unlink(path.c_str());
            return ok;
        }

        template <class F>
        bool disruption(F action) {
            const auto begun = stress.connection_.begin();
            const bool loggedIn = action();
            stress.connection_.end(begun, loggedIn);
            note(loggedIn ? "logged in" : "done");
            return true;
        }

    };

    SshdServer& server_;
    std::shared_ptr<TzSSHSession> session_;
    const std::uint64_t seed_;
    std::vector<Slot> slots_;
    Connection connection_;
    Activity shells_;
    std::shared_ptr<Watcher> sharedWatcher_ = std::make_shared<Watcher>();
    std::mutex mutex_;
    std::vector<std::string> problems_;
    std::deque<std::string> history_;
    const bool verbose_ = std::getenv("TZSSH_STRESS_VERBOSE") != nullptr;
    int counts_[9] = {};
    int successes_[9] = {};
};

TEST(Stress, RandomCallsOnOneSessionFromSeveralThreadsSucceedOrFailCleanly) {
    const std::uint64_t seed = seedOfRun();
    const double seconds = envNumber("TZSSH_STRESS_SECONDS", kSanitized ? 10 : 20);
    const int threads = static_cast<int>(envNumber("TZSSH_STRESS_THREADS", 5));
    std::printf("[ stress   ] seed %llu (TZSSH_STRESS_SEED replays it), %d threads, %.0f s\n",
                static_cast<unsigned long long>(seed), threads, seconds);
    std::fflush(stdout);
    SCOPED_TRACE("TZSSH_STRESS_SEED=" + std::to_string(seed));

    SshdOptions options = reliabilityServerOptions();
    // Every thread's channel and SFTP client at once, and the shared ones.
    options.extraConfig += "MaxSessions 64\n";
    SshdServer server(options);
    TempDir dir("tzssh-stress");
    auto session = loggedInSession(server);
    ASSERT_TRUE(session);
    std::weak_ptr<TzSSHSession> weak = session;
    {
        Stress stress(server, session, seed, threads);
        stress.run(seconds, dir);
        std::printf("[ figures  ] stress (succeeded/drawn): %s\n", stress.figures().c_str());
        const auto problems = stress.problems();
        EXPECT_TRUE(problems.empty()) << problems.size() << " problems; the first:\n" << problems.front();
        for (std::size_t i = 1; i < problems.size() && i < 5; ++i) ADD_FAILURE() << problems[i];
        // A run that never got anything done shows nothing.
        for (Op op : {Op::Execute, Op::RunCommand, Op::Shell, Op::Scp, Op::Sftp}) EXPECT_GT(stress.succeeded(op), 0) << nameOf(op);
    }
    // The session is still whole afterwards.
    session->disconnect();
    ASSERT_TRUE(session->connect());
    ASSERT_TRUE(session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt));
    EXPECT_EQ(session->channel()->execute("echo after"), "after\n");
    session->disconnect();
    session.reset();
    // The shell readers let go of their channels, and so of the session.
    for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weak.expired()) << "something still holds the session";
    EXPECT_TRUE(waitForNoConnections(server)) << "a connection outlived its session";
}

}  // namespace
