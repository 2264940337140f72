#pragma once
// How the gateway words an operating-system error wherever it reports one.
#include <string>

namespace tarvex {

// "Connection refused (os error 111)": the system's description and the error number.
[[nodiscard]] std::string os_error_text(int err);

} // namespace tarvex
