/*
 * Renders an error record as text: domain, code and description, then the failure reason if there
 * is one, then the userInfo pairs.
 */
#include <tzssh/ErrorInfo.h>

namespace tzssh {

std::string ErrorInfo::toString() const {
    std::string text = "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + description + "\"";
    if (failureReason) text += " FailureReason=\"" + *failureReason + "\"";
    for (const auto& [key, value] : userInfo) text += " " + key + "=\"" + value + "\"";
    return text;
}

std::ostream& operator<<(std::ostream& out, const ErrorInfo& error) { return out << error.toString(); }

}  // namespace tzssh
