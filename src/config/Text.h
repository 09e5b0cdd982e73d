#pragma once

#include <string>
#include <string_view>

namespace tzssh::detail {

/// ASCII letters folded to lower case: keywords and the words of option values are ASCII.
inline std::string asciiLowercase(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

}  // namespace tzssh::detail
