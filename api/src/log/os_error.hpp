#pragma once
// How the gateway words an operating-system error wherever it reports one.
#include <string>

namespace tarvex {

// "Connection refused (os error 111)": the system's description and the error number.
[[nodiscard]] std::string os_error_text(int err);

// An operating-system error as a start-up failure report gives it.
struct OsError {
    int code = 0;
    [[nodiscard]] std::string describe() const; // kind, message and number
};

} // namespace tarvex
