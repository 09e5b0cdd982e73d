#pragma once

// The owners of the libssh2 handles the library frees. Every libssh2 call of the library that
// frees a handle (the *_free functions, SFTP shutdown and close handle, the cancel of a remote
// listener, the agent's disconnect) happens in Handles.cpp, through these types.
//
// Rules that hold for all of them:
// - One owner, move-only; a null owner holds nothing.
// - `close()` frees the handle and returns libssh2's result (0 when nothing was held). On a
//   non-blocking session libssh2 may answer LIBSSH2_ERROR_EAGAIN: the handle is then kept and
//   `close()` is called again later (the forwarding pump does that). A listener whose cancel
//   failed is kept too (libssh2 frees it only on success).
// - The destructor calls `close()` once and forgets whatever is still held after it.
// - `release()` gives the handle up without freeing it. That is the rule for a handle of a
//   connection that has gone (disconnected or replaced): it belongs to the parked libssh2
//   session, which frees it with itself, and touching it could reach freed memory.
// - Every libssh2 call needs the session lock (core/SessionLock.h). An object whose destructor
//   may run without that lock (a channel or SFTP client object) releases its handles first.

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <utility>

namespace tzssh::core {

namespace release {
int agent(LIBSSH2_AGENT* agent) noexcept;          // agent disconnect + free
int knownHosts(LIBSSH2_KNOWNHOSTS* hosts) noexcept;
int sftpSession(LIBSSH2_SFTP* sftp) noexcept;      // sftp shutdown
int sftpFile(LIBSSH2_SFTP_HANDLE* handle) noexcept;  // sftp close handle
int channel(LIBSSH2_CHANNEL* channel) noexcept;
int listener(LIBSSH2_LISTENER* listener) noexcept;  // cancel-tcpip-forward, which frees it
int liveSession(LIBSSH2_SESSION* session) noexcept;  // "TzSSH: Disconnect", then free
int parkedSession(LIBSSH2_SESSION* session) noexcept;
}  // namespace release

/// Whether libssh2 let go of a handle, by the result of its release: every result but
/// would-block, or only success.
constexpr bool freedUnlessWouldBlock(int rc) noexcept { return rc != LIBSSH2_ERROR_EAGAIN; }
constexpr bool freedOnSuccess(int rc) noexcept { return rc == 0; }

template <class T, int (*Free)(T*) noexcept, bool (*Freed)(int) noexcept = freedUnlessWouldBlock>
class Handle {
public:
    Handle() noexcept = default;
    explicit Handle(T* handle) noexcept : handle_(handle) {}
    ~Handle() {
        close();
        handle_ = nullptr;
    }
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    T* get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

    /// Frees the handle; libssh2's result. Would-block keeps it, to be closed again.
    int close() noexcept {
        if (!handle_) return 0;
        const int rc = Free(handle_);
        if (Freed(rc)) handle_ = nullptr;
        return rc;
    }
    /// Frees what is held (unless it is `handle` itself) and takes `handle`.
    void reset(T* handle = nullptr) noexcept {
        if (handle_ != handle) {
            close();
            handle_ = handle;
        }
    }
    /// Lets go of the handle without freeing it.
    T* release() noexcept { return std::exchange(handle_, nullptr); }

private:
    T* handle_ = nullptr;
};

using AgentHandle = Handle<LIBSSH2_AGENT, release::agent>;
using KnownHostsHandle = Handle<LIBSSH2_KNOWNHOSTS, release::knownHosts>;
using SftpSessionHandle = Handle<LIBSSH2_SFTP, release::sftpSession>;
using SftpFileHandle = Handle<LIBSSH2_SFTP_HANDLE, release::sftpFile>;
using ChannelHandle = Handle<LIBSSH2_CHANNEL, release::channel>;
/// A remote forward's listener on the server.
using ListenerHandle = Handle<LIBSSH2_LISTENER, release::listener, freedOnSuccess>;
/// The handle of the current connection: closing it says goodbye to the server first.
using LiveSession = Handle<LIBSSH2_SESSION, release::liveSession>;
/// A handle `disconnect` took out of use. Raw channel and SFTP handles given out earlier may
/// still point into it, so it is freed only when a newer handle is parked or the session goes.
using ParkedSession = Handle<LIBSSH2_SESSION, release::parkedSession>;

/// Sends the disconnect message and moves the live handle to `parked`; an older parked handle
/// is freed then (nothing of the library uses it any more). From then on the parked handle's
/// sends and receives fail at once: its descriptor number may soon be another socket's.
void park(LiveSession& live, ParkedSession& parked) noexcept;

/// A new libssh2 session (libssh2_session_init_ex) with `abstract` as its abstract pointer.
/// Its allocator starts and ends every block with a NUL byte: libssh2 1.10 allocates room for
/// an exit-signal name whose length field exceeds the packet and leaves it unwritten (then
/// takes its strlen), so such a name reads as empty instead of heap bytes, and never past the
/// block.
LIBSSH2_SESSION* newLibssh2Session(void* abstract) noexcept;

void freeLibssh2Memory(LIBSSH2_SESSION* session, const void* memory) noexcept;

/// Memory libssh2 allocated for the caller (an exit-signal name, an algorithm list), freed
/// with libssh2_free on the session that made it.
template <class T>
class Libssh2Memory {
public:
    explicit Libssh2Memory(LIBSSH2_SESSION* session) noexcept : session_(session) {}
    ~Libssh2Memory() { freeLibssh2Memory(session_, memory_); }
    Libssh2Memory(const Libssh2Memory&) = delete;
    Libssh2Memory& operator=(const Libssh2Memory&) = delete;
    /// Where libssh2 stores the pointer.
    T** out() noexcept { return &memory_; }
    T* get() const noexcept { return memory_; }

private:
    LIBSSH2_SESSION* session_;
    T* memory_ = nullptr;
};

}  // namespace tzssh::core
