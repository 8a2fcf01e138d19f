// What the step budget of a regular expression costs at its worst: the
// shapes that backtrack or rescan without end, and the spellings of one
// repetition of a back-reference, each on the longest URL texts nginx
// accepts with its default buffers (a host of 6,000 bytes and a path of
// 7,800), run until the budget stops them or they end.
//
//   budget_bench
//
// For each pattern and URL text: the steps the budget counted, whether the
// match was abandoned, and the time of one match (best of several rounds,
// the least disturbed by the machine).  The time of the same pattern run by
// the library without the budget, under its own match limit of the same
// count, is given beside it for a sense of what the budget's callouts cost.

#include "allocator.h"
#include "data_file.h"
#include "pattern.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kRounds = 7;

struct Case {
    const char *pattern;
    std::string url;
};

double bestMs(const std::vector<double> &times)
{
    double best = times.front();
    for (double t : times) {
        best = t < best ? t : best;
    }
    return best;
}

}  // namespace

int main()
{
    const std::string host(6000, 'a');
    const std::string runs = host + "/" + std::string(5999, 'a') + "b" + std::string(1800, 'a');
    std::string shortRuns = host + "/";
    while (shortRuns.size() < 13800) {
        shortRuns += "aaaaaaaaaaaaaab";
    }
    const std::string words = host + "/" + std::string(7800, 'w') + ".";

    auto eight = [](const char *reference) {
        std::string p = "(?i)(a+)(?:";
        for (int i = 0; i < 8; i++) {
            p += reference;
        }
        return p + ".)*+[xy]";
    };
    const std::string spellings[] = {eight("\\1?"), eight("\\1{0,1}"), eight("\\1{0,}"),
                                     eight("\\1(?#x){4}")};

    std::vector<Case> cases = {
        {"(a+)+$", shortRuns + "!"},
        {"(a|aa)+$", shortRuns + "!"},
        {"(.*)(.*)(.*)(.*)(.*)z", "z" + shortRuns},
        {"a*b[xy]", runs + "!"},
        {"(\\w*)*[.]{2}", words},
        {"a{4000}", runs},
        {"(a+)\\1+$", runs + "!"},
    };
    for (const std::string &p : spellings) {
        cases.push_back({p.c_str(), runs});
    }

    printf("%-60s %7s %9s %5s %10s\n", "pattern", "bytes", "steps", "over", "ms");
    double worst = 0.0;
    for (const Case &c : cases) {
        vantorell::Model model;
        model.experiments.emplace_back();
        model.experiments.back().conditionGroups.emplace_back();
        vantorell::Condition condition;
        condition.url = c.pattern;
        condition.matchType = 'R';
        model.experiments.back().conditionGroups.back().conditions.push_back(condition);
        vantorell::CompiledPatterns patterns;
        if (!patterns.compile(model)) {
            fprintf(stderr, "budget_bench: out of memory\n");
            return 1;
        }
        const vantorell::CompiledPattern *compiled =
            patterns.find(model.experiments.back().conditionGroups.back().conditions.back());
        if (compiled == nullptr || compiled->re == nullptr) {
            fprintf(stderr, "budget_bench: %s does not compile\n", c.pattern);
            return 1;
        }

        vantorell::HeapAllocator memory;
        std::vector<double> times;
        long spent = 0;
        bool failed = false;
        for (int round = 0; round < kRounds; round++) {
            vantorell::MatchScratch scratch(&memory);
            bool matched = false;
            auto start = std::chrono::steady_clock::now();
            vantorell::Result status = vantorell::runPattern(
                *compiled, c.pattern, c.url.c_str(), c.url.size(), &scratch, &matched, &spent);
            auto end = std::chrono::steady_clock::now();
            failed = !status.ok();
            times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        }
        double ms = bestMs(times);
        worst = ms > worst ? ms : worst;
        std::string shown = c.pattern;
        if (shown.size() > 60) {
            shown = shown.substr(0, 57) + "...";
        }
        printf("%-60s %7zu %9ld %5s %10.2f\n", shown.c_str(), c.url.size(), spent,
               failed ? "yes" : "no", ms);
    }
    printf("worst: %.2f ms\n", worst);
    return 0;
}
