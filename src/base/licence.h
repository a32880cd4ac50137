// The licence notices of the libraries the runtime is built with. The text
// is plain ASCII (and so also valid Shift-JIS). The "/info" switch shows it,
// and the error reporter uses it as the text of message 100000.
#pragma once
#include <string>

namespace qz {

inline constexpr int kLicenceMessageNumber = 100000;
inline constexpr const char* kLicenceCaption = "License Information";

const std::string& licence_text();

}  // namespace qz
