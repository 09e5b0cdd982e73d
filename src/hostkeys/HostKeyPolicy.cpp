/*
 * Supplies the default known-hosts locations and the printable form of a host key policy. An
 * explicit file list replaces both defaults; without one they are worked out anew on each call.
 */
#include <tzssh/TzSSHHostKeyPolicy.h>

#include "hostkeys/KnownHostsFile.h"
#include "platform/Paths.h"

namespace tzssh {

namespace hostkeys {

std::string supportFolder() {
    // Trailing slashes are dropped to avoid a double one: "/data//" gives "/data/TzSSH", and "/"
    // gives "/TzSSH".
    std::string base = platform::userDataDirectory();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return (base == "/" ? "" : base) + "/TzSSH";
}

std::string libraryKnownHostsFile() { return supportFolder() + "/known_hosts"; }

}  // namespace hostkeys

namespace {

const char* checkName(HostKeyCheck check) {
    switch (check) {
        case HostKeyCheckAskListener: return "ask-listener";
        case HostKeyCheckStrict: return "strict";
        case HostKeyCheckAcceptNew: return "accept-new";
        case HostKeyCheckOff: return "off";
    }
    // Reached only by a value outside the enumerators above.
    return "unknown";
}

}  // namespace

std::vector<std::string> TzSSHHostKeyPolicy::knownHostsFiles() const {
    return files_ ? *files_ : defaultKnownHostsFiles();
}

std::vector<std::string> TzSSHHostKeyPolicy::defaultKnownHostsFiles() {
    return {"~/.ssh/known_hosts", hostkeys::libraryKnownHostsFile()};
}

std::string TzSSHHostKeyPolicy::description() const {
    std::string text = std::string("<TzSSHHostKeyPolicy check=") + checkName(check_) + " files=";
    const auto files = knownHostsFiles();
    // Lists the files actually in effect, defaults included, as "a,b".
    for (std::size_t i = 0; i < files.size(); ++i) text += (i ? "," : "") + files[i];
    if (alias_) text += " alias=" + *alias_;
    if (hashNew_) text += " hashed";
    return text + ">";
}

std::ostream& operator<<(std::ostream& out, const TzSSHHostKeyPolicy& policy) { return out << policy.description(); }

}  // namespace tzssh
