/*
 * Frees libssh2 handles for the owner types, parks a disconnected session and supplies the
 * allocator for new ones. The release functions return a result code from which Handle::close
 * decides whether to forget the pointer.
 */
#include "core/Handles.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace tzssh::core {

namespace release {

// The agent connection is closed before its memory goes. The constant 0 makes the owner drop the
// pointer.
int agent(LIBSSH2_AGENT* agent) noexcept {
    libssh2_agent_disconnect(agent);
    libssh2_agent_free(agent);
    return 0;
}

int knownHosts(LIBSSH2_KNOWNHOSTS* hosts) noexcept {
    libssh2_knownhost_free(hosts);
    return 0;
}

int sftpSession(LIBSSH2_SFTP* sftp) noexcept { return libssh2_sftp_shutdown(sftp); }

int sftpFile(LIBSSH2_SFTP_HANDLE* handle) noexcept { return libssh2_sftp_close_handle(handle); }

int channel(LIBSSH2_CHANNEL* channel) noexcept { return libssh2_channel_free(channel); }

int listener(LIBSSH2_LISTENER* listener) noexcept { return libssh2_channel_forward_cancel(listener); }

namespace {
void sayGoodbye(LIBSSH2_SESSION* session) noexcept {
    libssh2_session_disconnect_ex(session, SSH_DISCONNECT_BY_APPLICATION, "TzSSH: Disconnect", "");
}
}  // namespace

int liveSession(LIBSSH2_SESSION* session) noexcept {
    sayGoodbye(session);
    return libssh2_session_free(session);
}

int parkedSession(LIBSSH2_SESSION* session) noexcept { return libssh2_session_free(session); }

}  // namespace release

namespace {
// A parked handle's descriptor is closed right after parking and its number soon belongs to
// another socket (often the next connection's): whatever libssh2 still does with the handle
// (closing channels left to it when it is freed) must not reach that socket.
ssize_t sendNowhere(libssh2_socket_t, const void*, size_t, int, void**) { return -EBADF; }
ssize_t receiveNothing(libssh2_socket_t, void*, size_t, int, void**) { return -EBADF; }
}  // namespace

void park(LiveSession& live, ParkedSession& parked) noexcept {
    if (!live) return;
    // The goodbye has to leave before the callbacks are swapped; afterwards a send would only get
    // -EBADF.
    release::sayGoodbye(live.get());
    libssh2_session_callback_set(live.get(), LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&sendNowhere));
    libssh2_session_callback_set(live.get(), LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&receiveNothing));
    // Giving the handle up keeps liveSession from saying goodbye again and freeing it.
    parked.reset(live.release());
}

namespace {
void* allocateGuarded(size_t size, void**) {
    // SIZE_MAX + 1 would wrap to 0, and the closing NUL would land outside the block.
    if (size == SIZE_MAX) return nullptr;
    auto* block = static_cast<char*>(std::malloc(size + 1));
    if (!block) return nullptr;
    block[0] = '\0';
    block[size] = '\0';
    return block;
}
void* reallocateGuarded(void* old, size_t size, void**) {
    if (size == SIZE_MAX) return nullptr;
    auto* block = static_cast<char*>(std::realloc(old, size + 1));
    if (!block) return nullptr;
    // Only a fresh block gets a leading NUL; in a grown one the first byte is the caller's data.
    if (!old) block[0] = '\0';
    block[size] = '\0';
    return block;
}
void freeGuarded(void* block, void**) { std::free(block); }
}  // namespace

LIBSSH2_SESSION* newLibssh2Session(void* abstract) noexcept {
    return libssh2_session_init_ex(&allocateGuarded, &freeGuarded, &reallocateGuarded, abstract);
}

void freeLibssh2Memory(LIBSSH2_SESSION* session, const void* memory) noexcept {
    if (memory) libssh2_free(session, const_cast<void*>(memory));
}

}  // namespace tzssh::core
