// Fuzz target: a condition's regular expression run within the step
// budget, which reads every item of the pattern (its quantifier behind
// comments, classes, escapes and extended mode's white space) as the matcher
// gives it.
//
// Input: "<pattern>\n<URL text>".  The URL text ends at its first NUL, as
// the module's does.
//
// The budget never changes what a pattern means: a match that it lets finish
// gives what the library gives without it, under the library's own match
// limit.  It stops a match soon after the budget runs out, the reading of an
// item never strays outside it (the sanitizers see that), and every item's
// least count is one the item's text holds.
#include "fuzz_support.h"

#include "counting_allocator.h"
#include "data_file.h"
#include "pattern.h"

#include <cstring>
#include <string>

namespace {

// The same pattern and URL text, without the budget's callouts.
int plainMatch(const std::string &pattern, const std::string &url)
{
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()),
                                   PCRE2_ZERO_TERMINATED, 0, &code, &offset, nullptr);
    if (re == nullptr) {
        return -100;
    }
    pcre2_match_data *data = pcre2_match_data_create(1, nullptr);
    pcre2_match_context *context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, vantorell::kMatchBudget);
    pcre2_set_depth_limit(context, 10000);
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(url.data()), url.size(), 0, 0, data,
                         context);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
    pcre2_code_free(re);
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input = fuzz::asText(data, size);
    std::string pattern(fuzz::takeLine(&input));
    std::string url(input);
    url.resize(strnlen(url.c_str(), url.size()));
    if (pattern.find('\0') != std::string::npos) {
        return 0;   // a data file's text holds no NUL
    }

    // every prefix of the pattern read as an item: a count within the
    // largest the compiler takes, or 1
    for (size_t length = 0; length <= pattern.size() && length <= 64; length++) {
        long least = vantorell::quantifierLeast(pattern.data(), static_cast<int>(length));
        FUZZ_CHECK(least >= 0 && least <= 655359, "a least count of %ld", least);
    }

    vantorell::Model model;
    model.experiments.emplace_back();
    model.experiments.back().conditionGroups.emplace_back();
    vantorell::Condition condition;
    condition.url = pattern;
    condition.matchType = 'R';
    model.experiments.back().conditionGroups.back().conditions.push_back(condition);
    const vantorell::Condition &kept = model.experiments.back().conditionGroups.back().conditions.back();

    vantorell::CompiledPatterns patterns;
    FUZZ_CHECK(patterns.compile(model), "the heap ran out compiling");
    const vantorell::CompiledPattern *compiled = patterns.find(kept);
    FUZZ_CHECK(compiled != nullptr, "no entry for the pattern");
    if (compiled->re == nullptr) {
        return 0;
    }

    CountingAllocator memory;
    bool matched = false;
    long spent = 0;
    vantorell::Result result;
    {
        vantorell::MatchScratch scratch(&memory);
        result = vantorell::runPattern(*compiled, pattern.c_str(), url.c_str(), url.size(),
                                       &scratch, &matched, &spent);
    }
    FUZZ_CHECK(memory.outstanding() == 0, "the match kept %ld blocks", memory.outstanding());
    // one step past the budget ends the match; the step that crosses it may
    // carry a long move or read-ahead, never more than the URL text's bytes
    FUZZ_CHECK(spent <= vantorell::kMatchBudget + 2 + static_cast<long>(url.size()) * 2,
               "%ld steps on a budget of %ld", spent, vantorell::kMatchBudget);

    // the meaning: only where the pattern is compiled as written (a rewritten
    // spelling of the first-generation library means what it meant there)
    if (result.ok() && compiled->source.empty()) {
        int plain = plainMatch(pattern, url);
        if (plain >= 0 || plain == PCRE2_ERROR_NOMATCH) {
            FUZZ_CHECK((plain >= 0) == matched, "with the budget %d, without %d", matched, plain);
        }
    }
    return 0;
}
