#pragma once

#include <cstdint>

namespace tzssh::core {

/// Names one connection of a session: the session takes a new epoch whenever its live libssh2
/// handle changes (a handle is made by connect, parked by disconnect, replaced by setSession).
/// Values come from one counter for the whole process, so no two connections of any sessions
/// share one and a recycled handle address cannot pass for the old connection.
///
/// Objects that keep a libssh2 handle made on a connection (a channel, an SFTP client, a
/// forwarding pump) note the epoch when they take it and compare it (under the session lock)
/// before each libssh2 call on it: on a different epoch the handle belongs to a parked (maybe
/// already freed) libssh2 session and is let go without being touched.
using Epoch = std::uint64_t;

/// A fresh epoch, never returned before.
Epoch nextEpoch() noexcept;

}  // namespace tzssh::core
