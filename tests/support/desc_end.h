// Descriptions written by hand in the tests leave out the "end" line that
// zol2store build requires; this adds it, counting the entry, deleted, key
// and version lines as the builder does. A description that has an "end"
// line, or none that could be one, is left as it is.
#ifndef ZOL2_TESTS_DESC_END_H
#define ZOL2_TESTS_DESC_END_H

#include <sstream>
#include <string>

namespace zol2test {

inline std::string with_end(const std::string &desc) {
    std::istringstream in(desc);
    std::string line;
    unsigned long entries = 0;
    bool kind = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "end") {
            return desc;
        }
        kind = kind || first == "kind";
        entries += first == "entry" || first == "deleted" || first == "key" || first == "version";
    }
    if (!kind) {
        return desc;
    }
    std::string sep = desc.empty() || desc.back() == '\n' ? "" : "\n";
    return desc + sep + "end " + std::to_string(entries) + "\n";
}

}  // namespace zol2test

#endif
