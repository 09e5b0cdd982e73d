#include "session/AlgorithmMismatch.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/Handles.h"
#include "logging/Log.h"

namespace tzssh::detail {

namespace {

constexpr unsigned char kKexInit = 20;

std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(bytes[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(bytes[at + 3]));
}

// The payload of the first binary packet, after the identification line (and any lines before it).
std::optional<std::string_view> firstPacket(std::string_view received) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = received.find('\n', at);
        if (end == std::string_view::npos) return std::nullopt;
        const bool identification = received.substr(at, 4) == "SSH-";
        at = end + 1;
        if (identification) break;
    }
    if (received.size() - at < 5) return std::nullopt;
    const std::uint32_t length = bigEndian32(received, at);
    const auto padding = static_cast<unsigned char>(received[at + 4]);
    if (length < 1u + padding || length > received.size() - at - 4) return std::nullopt;
    return received.substr(at + 5, length - 1 - padding);
}

std::vector<std::string_view> names(std::string_view list) {
    std::vector<std::string_view> out;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        out.push_back(list.substr(0, comma));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

std::vector<std::string> offered(LIBSSH2_SESSION* session, int method) {
    std::vector<std::string> out;
    core::Libssh2Memory<const char*> algorithms(session);
    const int count = libssh2_session_supported_algs(session, method, algorithms.out());
    for (int i = 0; i < count; ++i) out.emplace_back(algorithms.get()[i]);
    return out;
}

std::string joined(const std::vector<std::string>& list) {
    std::string text;
    for (const auto& name : list) text += (text.empty() ? "" : ",") + name;
    return text;
}

}  // namespace

std::optional<AlgorithmMismatch> algorithmMismatch(LIBSSH2_SESSION* session, std::string_view received) {
    if (!session) return std::nullopt;
    auto payload = firstPacket(received);
    if (!payload || payload->size() < 17 || static_cast<unsigned char>((*payload)[0]) != kKexInit) return std::nullopt;
    std::size_t at = 17;  // message type and cookie
    std::vector<std::string_view> lists;
    for (int i = 0; i < 8; ++i) {
        if (payload->size() - at < 4) return std::nullopt;
        const std::uint32_t length = bigEndian32(*payload, at);
        if (length > payload->size() - at - 4) return std::nullopt;
        lists.push_back(payload->substr(at + 4, length));
        at += 4 + length;
    }
    struct List {
        int index;     // in the KEXINIT
        int method;    // libssh2's method type, -1: compression (libssh2 offers "none" only)
        const char* kind;
        const char* direction;
    };
    static constexpr List kLists[] = {
        {0, LIBSSH2_METHOD_KEX, "key exchange", nullptr},
        {1, LIBSSH2_METHOD_HOSTKEY, "host key", nullptr},
        {2, LIBSSH2_METHOD_CRYPT_CS, "cipher", "client to server"},
        {3, LIBSSH2_METHOD_CRYPT_SC, "cipher", "server to client"},
        {4, LIBSSH2_METHOD_MAC_CS, "MAC", "client to server"},
        {5, LIBSSH2_METHOD_MAC_SC, "MAC", "server to client"},
        {6, -1, "compression", "client to server"},
        {7, -1, "compression", "server to client"},
    };
    for (const auto& list : kLists) {
        const auto ours = list.method < 0 ? std::vector<std::string>{"none"} : offered(session, list.method);
        const auto theirs = names(lists[static_cast<std::size_t>(list.index)]);
        const bool common = std::any_of(theirs.begin(), theirs.end(), [&](std::string_view name) {
            return std::find(ours.begin(), ours.end(), name) != ours.end();
        });
        if (common) continue;
        std::string sentence = cat("No common ", list.kind, " algorithm");
        if (list.direction) sentence += cat(" (", list.direction, ")");
        sentence += cat(": the server offers ", fromPeer(lists[static_cast<std::size_t>(list.index)]),
                        "; libssh2 offers ", joined(ours));
        return AlgorithmMismatch{list.kind, std::move(sentence)};
    }
    return std::nullopt;
}

}  // namespace tzssh::detail
