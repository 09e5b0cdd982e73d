#pragma once

// Internal logging helpers: the mask is checked before any text is built.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include <tzssh/ErrorInfo.h>
#include <tzssh/TzSSHLogger.h>

namespace tzssh::detail {

/// Text that came from a server (or another party the library does not trust) for a log
/// line: control characters (C0, DEL, C1) become \n, \r, \t, \xNN or \uNNNN and bytes that
/// are no UTF-8 \xNN, so the text can neither end the line nor drive a terminal.
/// Everything else stays as it is.
struct FromPeer {
    std::string_view text;
    bool absent = false;  ///< prints as "(null)"
};
inline FromPeer fromPeer(std::string_view text) { return FromPeer{text}; }
inline FromPeer fromPeer(const std::string& text) { return FromPeer{text}; }
inline FromPeer fromPeer(const char* text) { return text ? FromPeer{text} : FromPeer{{}, true}; }
inline FromPeer fromPeer(const std::optional<std::string>& text) {
    return text ? FromPeer{*text} : FromPeer{{}, true};
}
/// The escaping of `FromPeer`, appended to `out` / as a text of its own.
void appendPrintable(std::string& out, std::string_view text);
std::string printable(std::string_view text);

inline void append(std::string& out, const FromPeer& text) {
    if (text.absent) out += "(null)";
    else appendPrintable(out, text.text);
}
inline void append(std::string& out, std::string_view text) { out += text; }
inline void append(std::string& out, const char* text) { out += text ? text : "(null)"; }
inline void append(std::string& out, const std::string& text) { out += text; }
inline void append(std::string& out, const std::optional<std::string>& text) { out += text ? *text : "(null)"; }
// A record may carry a server's text (a disconnect message): never raw into a log line.
inline void append(std::string& out, const ErrorInfo& error) { appendPrintable(out, error.toString()); }
inline void append(std::string& out, char c) { out += c; }
template <std::integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append(std::string& out, T value) {
    out += std::to_string(value);
}
inline void append(std::string& out, bool value) { out += value ? "1" : "0"; }

/// Concatenates texts and numbers; absent texts print as "(null)".
template <class... Args>
std::string cat(const Args&... args) {
    std::string out;
    (append(out, args), ...);
    return out;
}

}  // namespace tzssh::detail

#define TZ_LOG_AT(kind, ...)                                                  \
    do {                                                                      \
        auto& tz_logger_ = ::tzssh::TzSSHLogger::sharedLogger();              \
        if (tz_logger_.wants(::tzssh::LogFlag##kind))                         \
            tz_logger_.log##kind(::tzssh::detail::cat(__VA_ARGS__));          \
    } while (0)

#define TZ_LOG_VERBOSE(...) TZ_LOG_AT(Verbose, __VA_ARGS__)
#define TZ_LOG_INFO(...) TZ_LOG_AT(Info, __VA_ARGS__)
#define TZ_LOG_WARN(...) TZ_LOG_AT(Warn, __VA_ARGS__)
#define TZ_LOG_ERROR(...) TZ_LOG_AT(Error, __VA_ARGS__)
