// Prints the one line the test command shows about instruction-set levels:
// which ones the level-parameterised tests ran at on this processor and which
// they skipped, and why. It follows kIsaLevels, so a new level shows up here
// by itself.
#include <iostream>
#include <string>

#include "isa_levels.hpp"

int main() {
    std::string ran, skipped;
    for (const quarvel::IsaLevel level : quarvel::kIsaLevels) {
        const std::string reason = quarvel::isa_level_skip_reason(level);
        std::string& list = reason.empty() ? ran : skipped;
        list += (list.empty() ? "" : ", ") + quarvel::isa_level_name(level);
        if (!reason.empty()) list += " (" + reason + ")";
    }
    std::cout << "C++ tests at instruction-set levels " << ran << "; skipped: " << (skipped.empty() ? "none" : skipped)
              << '\n';
}
