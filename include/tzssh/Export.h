#pragma once

// Only the names marked TZSSH_API are visible outside the library.
#define TZSSH_API __attribute__((visibility("default")))
