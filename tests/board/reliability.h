// Rows of the reliability report: each fault scenario states what was inflicted, what came out, what
// was lost and the stack's high-water mark. The rows go to the test's output and, when
// VARNEL_RELIABILITY_FILE is set, to that file (tab-separated) for the README's table.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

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

}  // namespace varnel::sim::test
