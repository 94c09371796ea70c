#include "ui_platform.h"

namespace kalmo::cli::ui {

std::optional<std::string> PasswordOf(const std::string& bytes) {
    std::string line = bytes.substr(0, bytes.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace kalmo::cli::ui
