// disconnect returns within the session's time-out (a few seconds without one) however little
// the server answers.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <span>
#include <mutex>
#include <thread>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::test;

// Each case logs in anew, opens what it names, stops the server's processes and times disconnect
// on a worker thread. The test thread only waits, so a disconnect that hangs becomes a reported
// failure instead of a stuck test run.
TEST(DisconnectBound, AServerThatStoppedAnsweringDoesNotHoldDisconnect) {
    struct Case {
        const char* name;
        double sessionTimeout;  ///< 0: none set
        std::function<void(TzSSHSession&, std::shared_ptr<TzSFTP>&)> open;
    };
    const Case cases[] = {
        {"an SFTP client, no time-out", 0,
         [](TzSSHSession& s, std::shared_ptr<TzSFTP>& sftp) { sftp = s.sftp(); ASSERT_TRUE(sftp->connect()); }},
        {"an SFTP client, time-out 2 s", 2,
         [](TzSSHSession& s, std::shared_ptr<TzSFTP>& sftp) { sftp = s.sftp(); ASSERT_TRUE(sftp->connect()); }},
        {"an SFTP client and a socket the server no longer reads, no time-out", 0,
         [](TzSSHSession& s, std::shared_ptr<TzSFTP>& sftp) {
             // The server is stopped already (see below): writes fill the socket until they time out.
             const std::string block(1 << 20, 'x');
             // Bounds each write while nobody reads the socket. The 0 set after the loop lets
             // disconnect run without a time-out, as the case's name says.
             s.setTimeout(1);
             for (int i = 0; i < 8; ++i) {
                 if (!sftp->writeContents(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()),
                                          "/dev/null"))
                     break;
             }
             s.setTimeout(0);
             // A timed-out write must leave the session connected, or disconnect would have no
             // connection to close.
             ASSERT_TRUE(s.isConnected());
         }},
        {"nothing open, no time-out", 0, [](TzSSHSession&, std::shared_ptr<TzSFTP>&) {}},
    };
    SshdServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = loggedInSession(server);
        ASSERT_TRUE(session);
        std::shared_ptr<TzSFTP> sftp;
        // The case is picked by the wording of its name, so renaming it changes the order of
        // steps. Its SFTP client has to connect before the stop, because connecting needs the
        // server's answers.
        if (std::string(c.name).find("no longer reads") != std::string::npos) {
            sftp = session->sftp();
            ASSERT_TRUE(sftp->connect());
            server.signalConnections(SIGSTOP);
            c.open(*session, sftp);
        } else {
            c.open(*session, sftp);
            server.signalConnections(SIGSTOP);
        }
        if (c.sessionTimeout > 0) session->setTimeout(c.sessionTimeout);
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        const auto start = std::chrono::steady_clock::now();
        std::thread worker([&] {
            session->disconnect();
            std::lock_guard lock(mutex);
            finished = true;
            done.notify_all();
        });
        // The case with a 2 s time-out is held to 2 s, the others to 5 s; the check after the join
        // adds scaledSeconds(1.5) of slack.
        const double bound = c.sessionTimeout > 0 ? c.sessionTimeout : 5.0;
        {
            std::unique_lock lock(mutex);
            // Waits well past the bound so that a merely slow disconnect still finishes and is
            // reported with its time.
            if (!done.wait_for(lock, std::chrono::duration<double>(bound + scaledSeconds(20)), [&] { return finished; })) {
                ADD_FAILURE() << "disconnect still ran";
                lock.unlock();
                server.signalConnections(SIGKILL);
            }
        }
        worker.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("[ figures  ] disconnect, %s: %.2f s\n", c.name, seconds);
        EXPECT_LT(seconds, bound + scaledSeconds(1.5));
        EXPECT_FALSE(session->isConnected());
        // SIGKILL ends stopped processes too; they would otherwise linger into the next case,
        // which uses the same server.
        server.signalConnections(SIGKILL);
    }
}
