#include "exec_text.h"

#include <cctype>

namespace kalmo::host {

const std::vector<std::string>& ReaderTextVariables() {
    static const std::vector<std::string> kNames{"KALMO_NAME", "KALMO_DETAILS", "KALMO_JSON"};
    return kNames;
}

std::vector<std::string> PercentExpansions(const std::string& command) {
    std::string upper = command;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<std::string> found;
    for (const std::string& name : ReaderTextVariables()) {
        const std::string opening = "%" + name;
        for (std::size_t at = upper.find(opening); at != std::string::npos;
             at = upper.find(opening, at + 1)) {
            std::size_t next = at + opening.size();
            // %KALMO_NAME% and its substring and replacement forms; not
            // %KALMO_NAMES% or the like, which name other variables.
            if (next < upper.size() && (upper[next] == '%' || upper[next] == ':')) {
                found.push_back(name);
                break;
            }
        }
    }
    return found;
}

}  // namespace kalmo::host
