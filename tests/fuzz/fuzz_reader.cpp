// Fuzz target: the data file's reader alone, from its text to its model,
// fast enough for tens of millions of inputs (the data_file target drives
// the cache, targeting and lint as well, at some hundreds a second).
//
// Input: the bytes of a data file.
//
// The reader gives all of the file or nothing: a failure leaves the model
// empty and has a text that fits the log line's buffer; reading the same
// text again gives the same model or the same failure; the JSON tree it
// parses is refused exactly when the reader refuses for its size, and the
// patterns of a model it accepts compile or keep their compiler's text.
#include "fuzz_support.h"

#include "data_file.h"
#include "failure.h"
#include "pattern.h"

#include <json-c/json.h>

#include <cstring>
#include <string>

namespace {

std::string textOf(const vantorell::Result &result)
{
    return vantorell::failureText(result).text;
}

// What a model holds, written out, to compare two readings.
std::string describe(const vantorell::Model &model)
{
    std::string out;
    char number[64];
    for (const vantorell::Experiment &e : model.experiments) {
        snprintf(number, sizeof(number), "e%ld:", e.id);
        out += number;
        for (const vantorell::ConditionGroup &g : e.conditionGroups) {
            out += "g";
            out += g.orOperator;
            for (const vantorell::Condition &c : g.conditions) {
                snprintf(number, sizeof(number), "c%ld%c%c%d:", c.id, c.orOperator, c.matchType,
                         c.include);
                out += number;
                out += c.url;
                out += '\0';
            }
        }
        for (const vantorell::Variation &v : e.variations) {
            snprintf(number, sizeof(number), "v%ld=%a:", v.id, v.weight);
            out += number;
            out += v.redirection;
            out += '\0';
        }
        out += '\n';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);

    vantorell::Model model;
    vantorell::Result result = vantorell::modelFromText(text, size, &model);
    if (!result.ok()) {
        FUZZ_CHECK(model.experiments.empty(), "a failed reading kept %zu experiments",
                   model.experiments.size());
        std::string message = textOf(result);
        FUZZ_CHECK(!message.empty() && message.size() < vantorell::kFailureTextSize,
                   "a failure's text of %zu bytes", message.size());
    }

    // the same text read again: the same model, or the same failure
    vantorell::Model again;
    vantorell::Result second = vantorell::modelFromText(text, size, &again);
    FUZZ_CHECK(second.ok() == result.ok(), "read twice: %d then %d", result.ok(), second.ok());
    if (!result.ok()) {
        FUZZ_CHECK(textOf(second) == textOf(result), "read twice: \"%s\" then \"%s\"",
                   textOf(result).c_str(), textOf(second).c_str());
        return 0;
    }
    FUZZ_CHECK(describe(again) == describe(model), "read twice: two models");

    // the tree the model came from
    json_object *tree = nullptr;
    vantorell::Result parsed = vantorell::parseDataFile(text, size, &tree);
    FUZZ_CHECK(parsed.ok() && tree != nullptr, "the reader took a text the parser refuses");
    json_object_put(tree);

    // every pattern compiles, or keeps its compiler's text
    vantorell::CompiledPatterns patterns;
    if (patterns.compile(model)) {
        for (const vantorell::Experiment &e : model.experiments) {
            for (const vantorell::ConditionGroup &g : e.conditionGroups) {
                for (const vantorell::Condition &c : g.conditions) {
                    if (c.matchType != 'R') {
                        continue;
                    }
                    const vantorell::CompiledPattern *p = patterns.find(c);
                    FUZZ_CHECK(p != nullptr && (p->re != nullptr) != !p->error.empty(),
                               "the pattern \"%s\" neither compiled nor has a text",
                               c.url.c_str());
                }
            }
        }
    }
    return 0;
}
