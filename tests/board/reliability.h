// Rows of the reliability report: each fault scenario states what was inflicted, what came out, what
// was lost and the stack's high-water mark. The rows go to the test's output and, when
// VARNEL_RELIABILITY_FILE is set, to that file (tab-separated) for the README's table. And the
// fixture the scenarios share.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "board_fixture.h"

namespace varnel::sim::test {

struct ReliabilityRow {
    std::string fault;
    std::string inflicted;
    std::string outcome;
    std::string lost;
    unsigned stack_bytes;
};

inline void report_row(const ReliabilityRow& r) {
    std::cout << "[reliability] " << r.fault << " | " << r.inflicted << " | " << r.outcome << " | " << r.lost
              << " | stack " << r.stack_bytes << " B\n";
    if (const char* path = std::getenv("VARNEL_RELIABILITY_FILE"))
        std::ofstream(path, std::ios::app) << r.fault << '\t' << r.inflicted << '\t' << r.outcome << '\t' << r.lost
                                           << '\t' << r.stack_bytes << '\n';
}

inline std::string fmt(const char* f, double a = 0, double b = 0, double c = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

class Reliability : public BoardTest {
protected:
    // Longest time between two trigger pulses seen so far.
    Time longest_period() {
        const auto& t = board().ranging().triggers();
        Time longest = 0;
        for (std::size_t i = 1; i < t.size(); ++i) longest = std::max(longest, t[i].rise - t[i - 1].rise);
        return longest;
    }
    std::vector<std::string> run_cycles(int n) {
        std::vector<std::string> got;
        for (int i = 0; i < n; ++i) {
            got.push_back(next_report(3 * kSec));
            board().run_for(3 * kMs);
        }
        return got;
    }
};

}  // namespace varnel::sim::test
