#include <tzssh/TzSSHHostConfig.h>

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
    hostPatterns_ = std::move(patterns);
    identityFiles_ = std::move(files);
}

std::string TzSSHHostConfig::description() const {
    return "<TzSSHHostConfig hostPatterns=" + listText(hostPatterns_) + " hostname=" + hostname_.value_or("(null)") +
           " user=" + user_.value_or("(null)") + " port=" + (port_ ? std::to_string(*port_) : std::string("(null)")) +
           " identityFiles=" + listText(identityFiles_) + ">";
}

std::ostream& operator<<(std::ostream& out, const TzSSHHostConfig& config) { return out << config.description(); }

}  // namespace tzssh
