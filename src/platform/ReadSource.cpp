#include "platform/ReadSource.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/WakeEvent.h"

namespace tzssh {

struct ReadSource::Core {
    int descriptor = -1;
    platform::WakeEvent wake;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> poked{false};
    std::mutex startMutex;
    bool started = false;
    // Set before the worker starts, then touched by the worker only.
    EventHandler onEvent;
    CancelHandler onCancel;

    static void run(const std::shared_ptr<Core>& core) {
        Interest interest = Interest::Readable;
        bool watching = core->descriptor >= 0;
        while (!core->cancelled.load()) {
            pollfd fds[2] = {{core->wake.fd(), POLLIN, 0}, {-1, 0, 0}};
            nfds_t count = 1;
            if (watching) {
                fds[1] = {core->descriptor, static_cast<short>(interest == Interest::Readable ? POLLIN : POLLOUT), 0};
                count = 2;
            }
            // Without a wake-up descriptor, cancel and poke are only seen at the idle interval.
            const int timeout = watching || !core->wake.valid() ? kIdleMilliseconds : -1;
            const int rc = ::poll(fds, count, timeout);
            if (rc < 0) {
                if (errno == EINTR) continue;
                watching = false;  // the descriptor is unusable: pokes only from now on
                continue;
            }
            if (fds[0].revents) core->wake.drain();
            if (core->cancelled.load()) break;

            bool fire = false;
            Event event = Event::Idle;
            if (core->poked.exchange(false)) {
                event = Event::Poked;
                fire = true;
            }
            bool hungUp = false;
            if (count == 2 && fds[1].revents) {
                if (fds[1].revents & POLLNVAL) {
                    // Closed under us: one last pass lets the handler see why, then pokes only.
                    watching = false;
                    fire = true;
                } else {
                    if (!fire) event = Event::Ready;
                    fire = true;
                    hungUp = (fds[1].revents & (POLLHUP | POLLERR)) != 0;
                }
            }
            if (!fire && rc == 0 && watching) fire = true;
            if (!fire) continue;
            interest = core->onEvent(event);
            // A hung-up socket stays "ready" for ever; after one last event only pokes count.
            if (hungUp) watching = false;
        }
        core->onCancel();
        core->onEvent = nullptr;
        core->onCancel = nullptr;
    }

    bool start(const std::shared_ptr<Core>& self) {
        std::lock_guard lock(startMutex);
        if (started) return true;
        try {
            std::thread([self] { run(self); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        started = true;
        return true;
    }
};

ReadSource::ReadSource(std::shared_ptr<Core> core) : core_(std::move(core)) {}

ReadSource::~ReadSource() { cancel(); }

std::shared_ptr<ReadSource> ReadSource::create(int descriptor, EventHandler onEvent, CancelHandler onCancel) {
    auto core = std::make_shared<Core>();
    core->descriptor = descriptor;
    core->onEvent = std::move(onEvent);
    core->onCancel = std::move(onCancel);
    return std::shared_ptr<ReadSource>(new ReadSource(std::move(core)));
}

bool ReadSource::resume() { return core_->start(core_); }

void ReadSource::cancel() {
    if (core_->cancelled.exchange(true)) return;
    core_->wake.signal();
    // The cancel handler must run even when the source was never resumed.
    core_->start(core_);
}

void ReadSource::poke() {
    core_->poked.store(true);
    core_->wake.signal();
}

int ReadSource::descriptor() const { return core_->descriptor; }

namespace platform {

int waitForSocket(int descriptor, bool inbound, bool outbound, int milliseconds) {
    short events = 0;
    if (inbound) events |= POLLIN;
    if (outbound) events |= POLLOUT;
    if (descriptor < 0 || events == 0) return ::poll(nullptr, 0, milliseconds);
    pollfd fd{descriptor, events, 0};
    int rc;
    do {
        rc = ::poll(&fd, 1, milliseconds);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

}  // namespace platform
}  // namespace tzssh
