#pragma once

// Text helpers with one copy each in the library.

#include <string_view>
#include <vector>

namespace tzssh::platform {

/// The pieces of `text` between the separators, empty ones included: "a,,b" gives "a", "", "b"
/// and "" gives one empty piece. The pieces point into `text`.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace tzssh::platform
