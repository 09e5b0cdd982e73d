#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <libssh2.h>

#include <tzssh/ErrorInfo.h>
#include <tzssh/Export.h>
#include <tzssh/TzSSHHostKeyPolicy.h>
#include <tzssh/TzSSHSessionDelegate.h>

namespace tzssh {

class TzSSHChannel;
class TzSFTP;
class TzSSHConfig;
class TzSSHHostConfig;
namespace detail { struct SessionState; }

/// The hash of a host-key fingerprint.
enum HostKeyHashType : std::int64_t {
    HostKeyHashMD5 = 0,     ///< "C3:95:..." (16 colon-separated upper-case pairs)
    HostKeyHashSHA1 = 1,    ///< 20 pairs
    HostKeyHashSHA256 = 2,  ///< "SHA256:" and unpadded base64, as `ssh-keygen -l` prints it
};

/// The verdict of a known-hosts check; the same numbers as libssh2_knownhost_checkp.
enum KnownHostStatus : long {
    KnownHostStatusMatch = 0,
    KnownHostStatusMismatch = 1,
    KnownHostStatusNotFound = 2,
    KnownHostStatusFailure = 3,
};

/// An "ssh://" URL made from a host text (see `TzSSHSession::URLForHost`).
struct TZSSH_API SSHURL {
    std::string text;                 ///< the whole URL, e.g. "ssh://[::1]:2200"
    std::string host;                 ///< host component; an IPv6 literal without brackets
    std::optional<long> port;         ///< port component, nullopt when the text has none
};

/// Responder of a keyboard-interactive login: one prompt in, one answer out (nullopt is "").
using KeyboardInteractiveBlock = std::function<std::optional<std::string>(const std::string& prompt)>;

class TzSSHSession;

/// A text a secret-taking login takes as it is (std::string, a literal, std::string_view)
/// instead of building a `std::optional<std::string>` copy of it that nobody would wipe.
template <class Text>
concept SecretText = std::is_convertible_v<const Text&, std::string_view> && !std::is_same_v<Text, std::string_view>;

/// Logs in to one jump host of a configured session's ProxyJump chain: gets the jump host's
/// session, connected, with its own `hostConfig`; returns true once it is logged in.
using JumpHostLoginBlock = std::function<bool(TzSSHSession& jumpHost)>;

/// One SSH connection to one host for one user.
///
/// Every operation blocks the calling thread until it is done. One session may be used from
/// several threads: every libssh2 call on its handle is serialised by one per-session lock.
/// Listener methods run without that lock held, except the keyboard-interactive request
/// (called from inside libssh2). Sessions are always held by std::shared_ptr.
///
/// Ownership: a channel or SFTP client holds its session. The session holds its `channel()`
/// and `sftp()` objects while the caller holds the session (the `shared_ptr`s that `create`
/// gives, and their copies), and only weakly once the caller has dropped the last of those. So
/// the connection lives as long as the caller holds the session or one of its channel and SFTP
/// objects (or a forward, or a running shell holds its channel), and dropping the caller's last
/// reference ends it: the session's destructor sends the disconnect message, frees its handles
/// and closes the socket. `disconnect()` is still the way to end it at a known moment.
class TZSSH_API TzSSHSession : public std::enable_shared_from_this<TzSSHSession> {
public:
    // ---- creation (no network activity) ----
    /// Host text stored unchanged; `fingerprintHash` MD5.
    static std::shared_ptr<TzSSHSession> create(std::optional<std::string> host, long port,
                                                std::optional<std::string> username);
    /// Host and port taken from `URLForHost(host)`; port 22 when the text has none. A text that
    /// is no URL gives a session without host and with port 22.
    static std::shared_ptr<TzSSHSession> create(const std::string& host, std::optional<std::string> username);
    /// The configured initialiser: host name, port and user from the Host sections of
    /// `configs` that match `host` (first configuration wins), the defaults for what none
    /// sets, tokens expanded; the record (`TzSSHConfig::resolvedHostConfig`) is kept as
    /// `hostConfig`. ServerAliveInterval and ServerAliveCountMax become the keepalive
    /// settings, ConnectTimeout the time-out of `connect()`. When the record names ProxyJump
    /// hosts, `connect` goes through them: each hop is resolved through the same `configs`
    /// (the user and port of the chain entry winning, the default port 22, the default user
    /// `defaultUsername`), the first hop's own ProxyJump is followed as ssh follows it, and
    /// each later hop is reached through the one before. A chain that loops (more than 16
    /// levels) makes `connect` fail. No network activity here.
    static std::shared_ptr<TzSSHSession> create(const std::string& host, const std::vector<TzSSHConfig>& configs,
                                                std::int64_t defaultPort,
                                                std::optional<std::string> defaultUsername);
    /// create + connect; the result may be unconnected (test `isConnected`).
    ///
    /// Every `create` gives the caller's handle: its copies share one count of their own, and
    /// a `weak_ptr` made from it ends with the caller's last copy, even while a channel the
    /// caller kept still holds the session (`shared_from_this()` names the object itself).
    static std::shared_ptr<TzSSHSession> connectToHost(const std::string& host, long port,
                                                       std::optional<std::string> username);
    static std::shared_ptr<TzSSHSession> connectToHost(const std::string& host, std::optional<std::string> username);

    /// Ends a connection that is still up without logging or listener calls (the agent, the
    /// disconnect message, the live and the parked handle, the socket), as the last reference
    /// goes away.
    ~TzSSHSession();
    TzSSHSession(const TzSSHSession&) = delete;
    TzSSHSession& operator=(const TzSSHSession&) = delete;

    // ---- connection ----
    /// `connectWithTimeout(10)`; a session of the configured initialiser whose configuration
    /// set ConnectTimeout uses that instead.
    bool connect();
    /// Resolves, connects over TCP (each attempt bounded by `timeout` seconds; nullopt or
    /// <= 0 counts as 0, which means no bound), starts libssh2, runs the handshake (the whole
    /// of it, and the reading of the known-hosts files before it, bounded by `timeout` too),
    /// applies the host-key policy (`hostKeyPolicy`), asks the listener. True when connected;
    /// on false `lastConnectError` says why. Refused (false,
    /// logged) while another connect of this session runs, such as one the listener started.
    ///
    /// A session of the configured initialiser with ProxyJump hosts instead connects each jump
    /// host in turn (the first directly, each further one and then this session through the
    /// one before, as `connectThrough` does; `timeout` bounds each, unless a hop's own
    /// configuration sets ConnectTimeout), logs in to each with `jumpHostLoginBlock` (by
    /// default its `authenticateByHostConfig`) and keeps them as `jumpSessions`. Each jump
    /// host's session gets this session's listener (so `sessionShouldConnectToHostWithFingerprint`
    /// sees every hop), fingerprint hash and host-key preference file. When a hop fails, the
    /// hops already connected are disconnected and the result is false.
    bool connectWithTimeout(std::optional<double> timeout);
    /// Closes the shell, the SFTP client, the agent, sends "TzSSH: Disconnect", parks the
    /// handle and closes the socket; then disconnects the `jumpSessions`, last hop first.
    /// Other SFTP clients of the session (made with `TzSFTP::create`) lose their handle, and
    /// the remote file objects open on it, at once.
    /// Safe in any state, from any thread. However little the server answers, all of it takes
    /// at most the session's time-out (`timeout()`), or 5 seconds when none is set (each
    /// jump session then has its own); after `cancel` it waits for nothing.
    void disconnect();
    bool isConnected() const;
    void setConnected(bool connected);
    /// Makes every blocking call of this session that runs now return promptly: shuts the
    /// socket down (both ways), from any thread, without waiting for the session lock. A connect
    /// (with or without time-out) returns false with a TzSSHSessionErrorCancelled record
    /// ("cancelled") as `lastConnectError`; a command of `TzSSHChannel::execute` returns nullopt
    /// with that record, and the output it had read by then is kept as the channel's
    /// `lastResponse`; `TzSSHChannel::runCommand` returns its result so far with that record;
    /// every other call fails as on a broken connection (its own record),
    /// without the listener being told. The session is unusable afterwards, still reading as
    /// connected: `disconnect()` then completes at once, and a later `connect` starts afresh.
    /// A call that is not in the session's own waits (the resolver, a listener) returns once
    /// that step has returned.
    void cancel();
    /// True after `cancel` until the next connect.
    bool isCancelled() const;
    /// Connects through `jump`, an already logged-in session (a jump host, as ProxyJump): this
    /// session's transport runs over a direct-tcpip channel of `jump` to this session's host and
    /// port, so everything else works unchanged. See TzSSHJumpHost::connectSession.
    bool connectThrough(const std::shared_ptr<TzSSHSession>& jump, std::optional<double> timeout = 10.0,
                        ErrorInfo* error = nullptr);

    /// The logged-in jump hosts of the current connection made through a configured ProxyJump
    /// chain, first hop first; empty for any other connection.
    std::vector<std::shared_ptr<TzSSHSession>> jumpSessions() const;
    /// How `connect` logs in to each configured jump host; null (the default) means the jump
    /// host's `authenticateByHostConfig`. Called on the connecting thread without this
    /// session's lock held.
    JumpHostLoginBlock jumpHostLoginBlock() const;
    void setJumpHostLoginBlock(JumpHostLoginBlock login);

    // ---- fields ----
    std::weak_ptr<TzSSHSessionDelegate> delegate() const;
    void setDelegate(std::weak_ptr<TzSSHSessionDelegate> delegate);
    std::optional<std::string> host() const;
    void setHost(std::optional<std::string> host);
    long port() const;
    void setPort(long port);
    std::optional<std::string> username() const;
    void setUsername(std::optional<std::string> username);
    HostKeyHashType fingerprintHash() const;
    void setFingerprintHash(HostKeyHashType hash);
    std::optional<std::string> banner() const;
    void setBanner(std::optional<std::string> banner);
    /// The libssh2 handle of the current connection, or null.
    LIBSSH2_SESSION* rawSession() const;
    void setSession(LIBSSH2_SESSION* session);
    /// The native descriptor of the TCP socket, or -1.
    int socket() const;
    LIBSSH2_AGENT* agent() const;
    void setAgent(LIBSSH2_AGENT* agent);
    KeyboardInteractiveBlock kbAuthenticationBlock() const;
    void setKbAuthenticationBlock(KeyboardInteractiveBlock block);
    /// The session's channel object, made on first read (no connection needed); the same
    /// object on every read until `disconnect`. Once the caller holds no reference to the
    /// session any more (only to the channel, say), the session keeps it only as long as
    /// somebody else holds it.
    std::shared_ptr<TzSSHChannel> channel();
    void setChannel(std::shared_ptr<TzSSHChannel> channel);
    /// The session's SFTP client, made on first read; not connected (call its `connect`). Held
    /// as `channel` is.
    std::shared_ptr<TzSFTP> sftp();
    void setSftp(std::shared_ptr<TzSFTP> sftp);
    /// The handle the last `disconnect` took out of use; freed with this object.
    LIBSSH2_SESSION* sessionToFree() const;
    void setSessionToFree(LIBSSH2_SESSION* session);
    /// The folded configuration of the configured initialiser, or null.
    std::shared_ptr<TzSSHHostConfig> hostConfig() const;
    void setHostConfig(std::shared_ptr<TzSSHHostConfig> config);

    /// A known-hosts file whose key types for this host and port are tried first in the next
    /// handshakes (OpenSSH does the same). Without it libssh2 picks its own favourite (ecdsa
    /// before ed25519), and a host recorded with another key type looks unknown. nullopt: off.
    std::optional<std::string> hostKeyPreferenceFile() const;
    void setHostKeyPreferenceFile(std::optional<std::string> file);

    /// How connect checks the server's host key before the listener is asked and before any
    /// login: strict, accept-new, off (see TzSSHHostKeyPolicy), or the default, ask the listener
    /// only, as sessions always did. With a check of its own the policy also orders the
    /// handshake's host-key types after its files (the preference file is used too). A refusal
    /// fails the connect with a `TzSSHConnectErrorHostKeyRefused` record in `lastConnectError`.
    /// Applies from the next connect. The configured initialiser sets it from the configuration
    /// (StrictHostKeyChecking, UserKnownHostsFile, HostKeyAlias).
    TzSSHHostKeyPolicy hostKeyPolicy() const;
    void setHostKeyPolicy(TzSSHHostKeyPolicy policy);

    /// Seconds between keepalive requests while the library waits for the server; 0 (the
    /// default) sends none. Applies from the next connect. With keepalives on, a server that
    /// sends nothing for `keepaliveInterval() * keepaliveCountMax()` seconds counts as gone:
    /// the waiting operation fails as on a broken connection.
    ///
    /// Whenever the transport breaks while the session is connected (the server closed the
    /// connection, a read or write failed, or the server stayed silent too long), the session
    /// disconnects itself once the operation that saw it returns: the listener's
    /// `sessionDidDisconnectWithError` gets a TzSSHSessionErrorConnectionLost record first, on
    /// that thread, and `isConnected()` reads false afterwards.
    int keepaliveInterval() const;
    void setKeepaliveInterval(int seconds);
    /// Silent intervals tolerated before the connection counts as dead (default 3).
    int keepaliveCountMax() const;
    void setKeepaliveCountMax(int count);
    /// Keepalives also while the caller is idle (off by default): with `keepaliveInterval` set,
    /// a worker of the session looks at the connection about once a second, under the session
    /// lock: it sends a keepalive when one is due (libssh2 sends at most one per interval, and
    /// at most one per 2 s), and finds a server that closed the connection, or sent nothing for
    /// `max(2, keepaliveInterval()) * keepaliveCountMax()` seconds. Then the listener hears of
    /// it (`sessionDidDisconnectWithError`, on that worker) and the session disconnects, as
    /// after a server's disconnect message. OpenSSH's sshd takes the requests as signs of life,
    /// so with an interval no longer than its ClientAliveInterval (at least 2 s) it keeps an
    /// idle session that it would drop otherwise. Nothing reads while the caller is idle, so the
    /// server's own keepalive requests are answered only by the caller's next operation; a
    /// server that insists on those answers still drops the session, and the worker notices.
    /// Takes effect now when connected (with the `keepaliveInterval` of that moment), else from
    /// the next connect.
    bool backgroundKeepalive() const;
    void setBackgroundKeepalive(bool enabled);
    /// Sends one keepalive request now (unless libssh2 sent one within the interval, or 2 s
    /// without one set) and looks at the connection as the background keepalive does, under
    /// the session lock, without waiting. True when the connection is still up; false with a
    /// TzSSHSessionErrorConnectionLost record when it is gone (then the session disconnects
    /// and the listener is told as the lock goes), or TzSSHSessionErrorNotConnected.
    bool sendKeepalive(ErrorInfo* error = nullptr);

    // ---- queries ----
    /// libssh2's time-out for blocking calls in whole seconds (0 without a handle).
    long timeout() const;
    /// Sets libssh2's time-out (fraction dropped); does nothing without a handle. libssh2 1.10
    /// measures it on a clock of whole seconds, so a blocking call may give up as much as a
    /// second before it (a call that starts just before the clock ticks over).
    void setTimeout(double seconds);
    /// libssh2's last error as a "libssh2" record. While the session has no libssh2 session and
    /// its last connect failed, the record of that failure instead (`lastConnectError`), so the
    /// reason survives the handle being parked; otherwise, without a libssh2 session, code 0 and
    /// "Error retrieving last session error due to absence of an active session.".
    ErrorInfo lastError() const;
    /// Why the last connect (`connect`, `connectWithTimeout`, `connectThrough`) failed: a "TzSSH"
    /// record with a `TzSSHConnectError` code (<tzssh/ErrorCodes.h>). Its description is the
    /// line the library logged ("Failure establishing SSH session"), its failure reason the
    /// cause: the resolver's or the system's text, libssh2's message (copied before the handle
    /// was parked), the algorithm list that had no match, the listener's or the host-key
    /// policy's refusal with the file and line that disagreed. Entries "host" and "port" always;
    /// the others as ErrorCodes.h lists them. nullopt before the first connect and after one
    /// that succeeded.
    std::optional<ErrorInfo> lastConnectError() const;
    std::optional<std::string> remoteBanner() const;
    /// The host key's fingerprint (see HostKeyHashType; SHA256 is an addition), or nullopt
    /// without a handshake or for a hash value that names no HostKeyHashType (logged).
    std::optional<std::string> fingerprint(HostKeyHashType hash) const;

    // ---- resolution and URL form ----
    /// Wraps a host text into an "ssh://" URL (bare IPv6 addresses get brackets); nullopt
    /// when it does not parse as a URL (RFC 3986).
    static std::optional<SSHURL> URLForHost(const std::string& host);
    /// The addresses of the name in `host` as socket-address byte buffers (16 bytes IPv4,
    /// 28 bytes IPv6) in resolver order, or nullopt. Blocks in the resolver.
    std::optional<std::vector<std::vector<std::uint8_t>>> hostIPAddresses() const;

    // ---- authentication ----
    // Each login blocks the calling thread until the server has answered and returns false at
    // once when the server does not offer the method. The method list is asked for once per
    // connection (and user name): every further "none" request counts against the server's
    // MaxAuthTries. After a failed attempt a login whose method is in that list goes ahead
    // without asking; only a method missing from it makes the library ask again (a partial
    // success names the methods that are left). The user name
    // is `username` (null is sent as the empty name). A failed login leaves the session
    // connected, so another way can be tried. Secrets are never logged. Without a connection
    // every login returns false.
    //
    // RSA keys: libssh2 1.10 signs with "ssh-rsa" (SHA-1) only, which OpenSSH 8.8 and later
    // refuse unless the server enables it again (PubkeyAcceptedAlgorithms +ssh-rsa). Use
    // ed25519 or ecdsa keys with current servers.

    /// The methods the server offers for `username`, in its order: the list this connection
    /// already got, or asked for anew when there is none yet or a login failed since (each
    /// question is a "none" request, which sshd counts against MaxAuthTries after the first).
    /// nullopt when there is no connection, when the server lets the user in without any
    /// method, when the user is already logged in (a server ignores further requests then), or
    /// on failure.
    std::optional<std::vector<std::string>> supportedAuthenticationMethods();
    /// True when `method` is in `supportedAuthenticationMethods()` (exact, case counts).
    bool supportsAuthenticationMethod(const std::string& method);
    /// True once the server has accepted a login (or needed none) on this connection.
    bool isAuthorized() const;
    /// Password login. nullopt returns false at once without any traffic; "" is sent.
    bool authenticateByPassword(const std::optional<std::string>& password);
    /// Password login with the caller's text as it is, without a copy the caller cannot wipe
    /// (every copy the library makes is wiped before its memory is freed). Any text type
    /// (std::string, a literal, std::string_view) comes here rather than to the optional form.
    bool authenticateByPassword(std::string_view password);
    template <class Text>
        requires SecretText<Text>
    bool authenticateByPassword(const Text& password) {
        return authenticateByPassword(std::string_view(password));
    }
    /// Key files. Both paths are tilde-expanded ("~/", "~user/"); a null public key path lets
    /// libssh2 derive the public key from the private key file; a null passphrase is "".
    bool authenticateByPublicKey(const std::optional<std::string>& publicKeyPath, const std::string& privateKeyPath,
                                 const std::optional<std::string>& passphrase);
    /// The same with the passphrase as the caller's text (see `authenticateByPassword`).
    bool authenticateByPublicKey(const std::optional<std::string>& publicKeyPath, const std::string& privateKeyPath,
                                 std::string_view passphrase);
    template <class Text>
        requires SecretText<Text>
    bool authenticateByPublicKey(const std::optional<std::string>& publicKeyPath, const std::string& privateKeyPath,
                                 const Text& passphrase) {
        return authenticateByPublicKey(publicKeyPath, privateKeyPath, std::string_view(passphrase));
    }
    /// Key texts in memory (OpenSSH or PEM private key text; public key "type base64 ..." or
    /// null to derive it). The texts are used as given; a null passphrase is "".
    bool authenticateByInMemoryPublicKey(const std::optional<std::string>& publicKey, const std::string& privateKey,
                                         const std::optional<std::string>& passphrase);
    /// The same with the private key text and the passphrase as the caller's texts.
    bool authenticateByInMemoryPublicKey(const std::optional<std::string>& publicKey, std::string_view privateKey,
                                         std::string_view passphrase);
    template <class Key, class Text>
        requires SecretText<Key> && SecretText<Text>
    bool authenticateByInMemoryPublicKey(const std::optional<std::string>& publicKey, const Key& privateKey,
                                         const Text& passphrase) {
        return authenticateByInMemoryPublicKey(publicKey, std::string_view(privateKey), std::string_view(passphrase));
    }
    /// Keyboard-interactive answered by the listener's `sessionKeyboardInteractiveRequest`.
    bool authenticateByKeyboardInteractive();
    /// Keyboard-interactive. A copy of `responder` is kept as `kbAuthenticationBlock` while the
    /// login runs and cleared afterwards. For each prompt, in order, `keyboardInteractiveRequest`
    /// answers it: the responder when set (the listener is not asked), else the listener. Both
    /// are called synchronously on this thread from inside libssh2 WITH THE SESSION LOCK HELD:
    /// they may use this session on this thread, but must not wait for another thread that uses
    /// it, and must not call `disconnect`. An exception thrown by them answers "" for that prompt.
    bool authenticateByKeyboardInteractiveUsingBlock(KeyboardInteractiveBlock responder);
    /// Logs in as a configuration says: with each identity file of `hostConfig` in order
    /// (without passphrase; files that cannot be read are passed over), then, unless its
    /// IdentitiesOnly is yes, with the ssh-agent when $SSH_AUTH_SOCK is set. Without a
    /// `hostConfig` only the agent is tried.
    bool authenticateByHostConfig();
    /// Logs in with the identities of the ssh-agent at $SSH_AUTH_SOCK, in the agent's order;
    /// the first one the server accepts wins. The agent handle (`agent()`) stays with the
    /// session until `disconnect`, on failure too; a second call releases the first handle.
    bool connectToAgent();
    /// The answer to one keyboard-interactive prompt: `kbAuthenticationBlock` when set (nullopt
    /// is ""), else the listener, else "" with a warning (a listener answering nullopt counts as
    /// not implementing the method). Runs on the calling
    /// thread; called by the library for every prompt of a keyboard-interactive login.
    std::string keyboardInteractiveRequest(const std::string& prompt);

    // ---- known hosts (need a completed handshake) ----
    /// $XDG_DATA_HOME/TzSSH, else ~/.local/share/TzSSH; created when missing.
    std::string applicationSupportDirectory() const;
    /// applicationSupportDirectory()/known_hosts.
    std::string userKnownHostsFileName() const;
    /// The first Match or Mismatch of the files in order, else the last file's verdict;
    /// nullopt means the library's own file; an empty list gives Failure.
    KnownHostStatus knownHostStatusInFiles(const std::optional<std::vector<std::string>>& files);
    /// The verdict of one file for this host and port. Only a regular file of at most 64 MiB is
    /// read (a FIFO or device gives Failure at once; /dev/null is empty). A `@revoked` line with
    /// the server's key for this host gives Mismatch, whatever else the file lists (logged as
    /// "Host key for %@ is revoked in %@"); `@cert-authority` lines never match (host
    /// certificates are not supported; a warning says so).
    KnownHostStatus knownHostStatusWithFile(const std::string& file);
    /// Appends an entry for the server's host key; `file` nullopt means the library's own file.
    /// With `salt` (the base64 of 20 raw bytes) the entry is hashed: the library hashes the
    /// host text ("name" for port 22, "[name]:port" otherwise) itself. A `hostName` that
    /// already is the base64 of a 20-byte hash, with port 22, is stored as that hashed name.
    bool addKnownHostName(const std::string& hostName, std::int64_t port, const std::optional<std::string>& file,
                          const std::optional<std::string>& salt);

private:
    TzSSHSession();
    friend detail::SessionState& detail_state(TzSSHSession&);
    std::unique_ptr<detail::SessionState> state_;
};

}  // namespace tzssh
