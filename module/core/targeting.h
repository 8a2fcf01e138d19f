/*
 * Targeting: which experiments of a model target a URL text.
 *
 * A URL text is "host + path + ?query"; each experiment's condition groups
 * are evaluated against it.  The regular expressions of a model are compiled
 * once, with the model (CompiledPatterns), and every match runs within one
 * step budget.  The caller's Allocator is used only by the regular-expression
 * matcher, for what it takes while it matches.
 */
#ifndef VANTORELL_TARGETING_H
#define VANTORELL_TARGETING_H

#include "allocator.h"
#include "data_file.h"
#include "failure.h"
#include "pattern.h"
#include "visitor.h"

#include <vector>

namespace vantorell {

/* One experiment that targets the URL text, and the variation chosen for
 * the visitor (0: the reference, or not chosen yet); forced when a force
 * list set that variation. */
struct Targeted {
    long experimentId = 0;
    long variationId = 0;
    bool forced = false;
    /* the number chose a variation that the guardrail stopped: this one's
     * visitors get the reference (variationId 0) instead */
    long stoppedId = 0;
};

/* In the file's order. */
using TargetedList = std::vector<Targeted>;

struct TargetingRecord;

/* The experiments of `model` that target `url`, in the file's order, with no
 * variation chosen.  `patterns` must have been compiled from `model`.  On
 * failure *targeted is left as it was.  With a record, every step of the
 * evaluation is written into it as well; the result is the same. */
Result targetExperiments(const Model &model, const CompiledPatterns &patterns, const char *url,
                         Allocator *memory, TargetedList *targeted,
                         TargetingRecord *record = nullptr) noexcept;

/* The visitor's variation for every targeted experiment: the one the number
 * picks among the variations of the experiment that find(id) gives, or the
 * reference when it gives none.  A choice made before is replaced.  A model
 * read afresh and a held model choose alike: they differ only in how they
 * find an experiment by its id. */
template <typename Find>
void chooseVariations(TargetedList *targeted, double number, Find find) noexcept
{
    for (Targeted &record : *targeted) {
        const Experiment *experiment = find(record.experimentId);
        const Variation *chosen =
            experiment != nullptr ? chooseVariation(experiment->variations, number) : nullptr;
        record.variationId = chosen != nullptr ? chosen->id : 0;
    }
}

/* The join of a list's running result with its next item's value: "&" and,
 * "|" or; any other operator starts afresh with the item's value. */
bool joinResults(bool before, char orOperator, bool value) noexcept;

/* What one experiment made of a URL text, item by item: the command-line
 * tool shows it.  Groups and conditions in the file's order, as far as the
 * evaluation got (a failure ends it). */
struct ConditionTrace {
    bool matched = false;       /* the match type's comparison */
    bool satisfied = false;     /* matched == include */
};

struct GroupTrace {
    bool result = false;
    std::vector<ConditionTrace> conditions;
};

struct ExperimentTrace {
    bool result = false;        /* the joined groups, before the id is looked at */
    bool targeted = false;      /* what targetExperiments makes of it */
    std::vector<GroupTrace> groups;
};

/* What targeting made of a URL text, step by step, when the caller asks for
 * it (the command-line tool's explain): every experiment it evaluated, in its
 * own order (from the file's last experiment to its first), up to the one it
 * failed in, if it failed. */
struct TargetingRecord {
    struct Step {
        const Experiment *experiment = nullptr;
        ExperimentTrace trace;
        bool failed = false;        /* targeting failed in it, and ended there */
    };
    std::vector<Step> experiments;

    /* false when the heap ran out while recording: targeting then fails with
     * TargetedNoMemory, and the record stops short */
    bool whole = true;
};

/* The evaluation that targetExperiments runs for one experiment, with its
 * steps written into *trace.  An unknown targeting configuration fails as it
 * does there. */
Result traceExperiment(const Experiment &experiment, const CompiledPatterns &patterns,
                       const char *url, Allocator *memory, ExperimentTrace *trace) noexcept;

/* The failure that targeting meets on every URL text, whatever it is: an
 * unknown targeting configuration or match type, or a pattern that did not
 * compile; the first of them in the order targeting meets them.  None when
 * targeting can succeed (it may still fail on some texts: a match over its
 * budget, an experiment id of -1 that a text targets). */
Result targetingFailure(const Model &model, const CompiledPatterns &patterns) noexcept;

}  // namespace vantorell

#endif
