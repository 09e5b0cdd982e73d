#include <tzssh/TzSSHHostConfig.h>

#include <iterator>
#include <unordered_set>

namespace tzssh {

namespace {

std::string listText(const std::vector<std::string>& list) {
    std::string text = "(";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) text += ", ";
        text += list[i];
    }
    return text + ")";
}

}  // namespace

std::vector<std::string> TzSSHHostConfig::arrayByRemovingDuplicateElementsFromArray(
    const std::vector<std::string>& list) {
    std::vector<std::string> result;
    result.reserve(list.size());
    std::unordered_set<std::string> seen;
    for (const auto& element : list) {
        if (seen.insert(element).second) result.push_back(element);
    }
    return result;
}

std::vector<std::string> TzSSHHostConfig::mergedArray(const std::vector<std::string>& first,
                                                      const std::vector<std::string>& second) {
    std::vector<std::string> both;
    both.reserve(first.size() + second.size());
    both.insert(both.end(), first.begin(), first.end());
    both.insert(both.end(), second.begin(), second.end());
    return arrayByRemovingDuplicateElementsFromArray(both);
}

void TzSSHHostConfig::mergeFrom(const TzSSHHostConfig& other) {
    // Build the new lists before assigning, so merging a record into itself stays correct.
    auto patterns = mergedArray(hostPatterns_, other.hostPatterns_);
    if (!hostname_) hostname_ = other.hostname_;
    if (!user_) user_ = other.user_;
    if (!port_) port_ = other.port_;
    auto files = mergedArray(identityFiles_, other.identityFiles_);
    if (!proxyJump_) proxyJump_ = other.proxyJump_;
    if (!identitiesOnly_) identitiesOnly_ = other.identitiesOnly_;
    if (!userKnownHostsFiles_) userKnownHostsFiles_ = other.userKnownHostsFiles_;
    if (!strictHostKeyChecking_) strictHostKeyChecking_ = other.strictHostKeyChecking_;
    if (!connectTimeout_) connectTimeout_ = other.connectTimeout_;
    if (!serverAliveInterval_) serverAliveInterval_ = other.serverAliveInterval_;
    if (!serverAliveCountMax_) serverAliveCountMax_ = other.serverAliveCountMax_;
    if (!hostKeyAlias_) hostKeyAlias_ = other.hostKeyAlias_;
    hostPatterns_ = std::move(patterns);
    identityFiles_ = std::move(files);
}

std::string TzSSHHostConfig::description() const {
    std::string text = "<TzSSHHostConfig hostPatterns=" + listText(hostPatterns_) +
                       " hostname=" + hostname_.value_or("(null)") + " user=" + user_.value_or("(null)") +
                       " port=" + (port_ ? std::to_string(*port_) : std::string("(null)")) +
                       " identityFiles=" + listText(identityFiles_);
    // The connection settings only when set, so records of the first five keywords read as before.
    auto field = [&](const char* name, const std::string& value) { text += std::string(" ") + name + "=" + value; };
    auto number = [&](const char* name, const std::optional<long>& value) {
        if (value) field(name, std::to_string(*value));
    };
    if (proxyJump_) field("proxyJump", *proxyJump_);
    if (identitiesOnly_) field("identitiesOnly", *identitiesOnly_ ? "yes" : "no");
    if (userKnownHostsFiles_) field("userKnownHostsFiles", listText(*userKnownHostsFiles_));
    if (strictHostKeyChecking_) {
        static constexpr const char* kModes[] = {"yes", "accept-new", "no", "ask"};
        const auto mode = static_cast<std::size_t>(*strictHostKeyChecking_);
        field("strictHostKeyChecking", mode < std::size(kModes) ? kModes[mode] : std::to_string(mode));
    }
    number("connectTimeout", connectTimeout_);
    number("serverAliveInterval", serverAliveInterval_);
    number("serverAliveCountMax", serverAliveCountMax_);
    if (hostKeyAlias_) field("hostKeyAlias", *hostKeyAlias_);
    return text + ">";
}

std::ostream& operator<<(std::ostream& out, const TzSSHHostConfig& config) { return out << config.description(); }

}  // namespace tzssh
