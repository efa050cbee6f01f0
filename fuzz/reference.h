// Membership written the other way round from the launcher's framed search: the catalogue is
// split at its spaces into pieces (the skin text's trailing space leaves one empty piece at its
// end), the candidate likewise, and the candidate is a member exactly when its pieces equal a run
// of one or more consecutive catalogue pieces.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> pieces(const std::string& text) {
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == ' ')
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

inline bool is_run_of(const std::vector<std::string>& candidate,
                      const std::vector<std::string>& catalogue) {
    for (size_t start = 0; start + candidate.size() <= catalogue.size(); ++start) {
        size_t k = 0;
        while (k < candidate.size() && candidate[k] == catalogue[start + k])
            ++k;
        if (k == candidate.size()) return true;
    }
    return false;
}

inline bool member_of(const std::string& candidate, const std::vector<std::string>& catalogue) {
    return is_run_of(pieces(candidate), catalogue);
}
