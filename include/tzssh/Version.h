#pragma once

// The library's version. The build reads its own version (CMake, the package files) from the
// three numbers below, so they are the one place to change it.

#define TZSSH_VERSION_MAJOR 0
#define TZSSH_VERSION_MINOR 2
#define TZSSH_VERSION_PATCH 0
#define TZSSH_VERSION_STRING "0.2.0"

namespace tzssh {

inline constexpr int kVersionMajor = TZSSH_VERSION_MAJOR;
inline constexpr int kVersionMinor = TZSSH_VERSION_MINOR;
inline constexpr int kVersionPatch = TZSSH_VERSION_PATCH;
/// "major.minor.patch".
inline constexpr const char* kVersionString = TZSSH_VERSION_STRING;

}  // namespace tzssh
