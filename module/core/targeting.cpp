/*
 * Targeting: the condition groups of every experiment evaluated against one
 * URL text, with the model's regular expressions compiled once (pattern.h).
 *
 * Nothing here logs or throws: a failure is a Result with its arguments.
 */
#include "targeting.h"

#include <algorithm>
#include <cstring>

namespace vantorell {

namespace {

Result
failed(Failure failure) noexcept
{
    Result result;
    result.failure = failure;
    return result;
}

/* A condition whose pattern did not compile, with the compiler's text. */
Result
compileFailure(const Condition &condition, const CompiledPattern *pattern) noexcept
{
    Result result = failed(Failure::PatternCompile);
    result.pattern = condition.url.c_str();
    result.reason = pattern != NULL && !pattern->error.empty() ? pattern->error.c_str() : NULL;
    return result;
}

bool
isKnownTargetingType(char type)
{
    return type == 'P' || type == 'S' || type == 'T' || type == 'U';
}


struct Evaluation {
    const CompiledPatterns &patterns;
    const char *url;
    size_t urlLength;
    MatchScratch *scratch;
    ExperimentTrace *trace;     /* the experiment's steps: null unless recorded */
};

Result
matchCondition(const Evaluation &evaluation, const Condition &condition,
               bool *matched)
{
    switch (condition.matchType) {
    case 'C':
        *matched = strstr(evaluation.url, condition.url.c_str()) != NULL;
        return Result();
    case 'E':
        *matched = strcmp(evaluation.url, condition.url.c_str()) == 0;
        return Result();
    case 'R':
        break;
    default:
        return failed(Failure::UnknownMatchType);
    }

    const CompiledPattern *pattern = evaluation.patterns.find(condition);
    if (pattern == NULL || pattern->re == NULL) {
        return compileFailure(condition, pattern);
    }

    return runPattern(*pattern, condition.url.c_str(), evaluation.url,
                      evaluation.urlLength, evaluation.scratch, matched);
}

/*
 * Joins the results of a list's items (conditions, or groups) by each item's
 * operator.  Every item is evaluated, even once the outcome is settled, so a
 * broken condition never hides behind an earlier one; the first failure ends
 * the evaluation.
 */
template <typename Item, typename Evaluate>
Result
joinItems(const std::vector<Item> &items, Evaluate evaluate, bool *holds)
{
    bool joined = false;

    for (const Item &item : items) {
        bool value = false;
        Result result = evaluate(item, &value);
        if (!result.ok()) {
            return result;
        }

        joined = joinResults(joined, item.orOperator, value);
    }

    *holds = joined;
    return Result();
}

/* A condition is satisfied when its match is what it includes. */
Result
evaluateCondition(const Evaluation &evaluation, const Condition &condition,
                  bool *satisfied)
{
    bool matched = false;
    Result result = matchCondition(evaluation, condition, &matched);
    *satisfied = matched == condition.include;
    if (evaluation.trace != NULL && result.ok()) {
        ConditionTrace step;
        step.matched = matched;
        step.satisfied = *satisfied;
        evaluation.trace->groups.back().conditions.push_back(step);
    }
    return result;
}

Result
evaluateGroup(const Evaluation &evaluation, const ConditionGroup &group,
              bool *holds)
{
    return joinItems(group.conditions,
                     [&evaluation](const Condition &condition, bool *satisfied) {
                         return evaluateCondition(evaluation, condition, satisfied);
                     },
                     holds);
}

/* Whether the experiment targets the URL text. */
Result
evaluateExperiment(const Evaluation &evaluation, const Experiment &experiment,
                   bool *targeted)
{
    bool experimentResult = false;

    Result result = joinItems(experiment.conditionGroups,
                              [&evaluation](const ConditionGroup &group, bool *holds) {
                                  if (evaluation.trace != NULL) {
                                      evaluation.trace->groups.emplace_back();
                                  }
                                  Result groupResult = evaluateGroup(evaluation, group, holds);
                                  if (evaluation.trace != NULL) {
                                      evaluation.trace->groups.back().result = *holds;
                                  }
                                  return groupResult;
                              },
                              &experimentResult);
    if (!result.ok()) {
        return result;
    }

    /* -1 once meant failure: such an experiment is refused with a text; an
     * experiment with id 0 reads as "not targeted" */
    bool refused = experimentResult && experiment.id == -1;
    *targeted = experimentResult && experiment.id != 0 && !refused;
    if (evaluation.trace != NULL) {
        evaluation.trace->result = experimentResult;
        evaluation.trace->targeted = *targeted;
    }

    if (refused) {
        result = failed(Failure::UntargetableId);
        result.experimentId = experiment.id;
    }
    return result;
}

/* One experiment as targeting takes it: its configuration, then its
 * conditions. */
Result
targetOne(const Evaluation &evaluation, const Experiment &experiment, bool *targeted)
{
    if (!isKnownTargetingType(experiment.targetingConfiguration)) {
        Result result = failed(Failure::UnknownTargetingType);
        result.experimentId = experiment.id;
        return result;
    }
    return evaluateExperiment(evaluation, experiment, targeted);
}

}  // namespace


bool
joinResults(bool before, char orOperator, bool value) noexcept
{
    switch (orOperator) {
    case '&':
        return before && value;
    case '|':
        return before || value;
    default:
        return value;
    }
}
Result
targetingFailure(const Model &model, const CompiledPatterns &patterns) noexcept
{
    /* the walk of targetExperiments, less everything that depends on the
     * URL text: every condition is evaluated there, so each of these failures
     * ends every evaluation that gets as far as it */
    for (const Experiment &experiment : model.experiments) {
        if (!isKnownTargetingType(experiment.targetingConfiguration)) {
            Result result = failed(Failure::UnknownTargetingType);
            result.experimentId = experiment.id;
            return result;
        }

        for (const ConditionGroup &group : experiment.conditionGroups) {
            for (const Condition &condition : group.conditions) {
                if (condition.matchType == 'C' || condition.matchType == 'E') {
                    continue;
                }
                if (condition.matchType != 'R') {
                    return failed(Failure::UnknownMatchType);
                }
                const CompiledPattern *pattern = patterns.find(condition);
                if (pattern == NULL || pattern->re == NULL) {
                    return compileFailure(condition, pattern);
                }
            }
        }
    }

    return Result();
}


Result
traceExperiment(const Experiment &experiment, const CompiledPatterns &patterns,
                const char *url, Allocator *memory, ExperimentTrace *trace) noexcept
{
    *trace = ExperimentTrace();
    MatchScratch scratch(memory);
    const Evaluation evaluation = {patterns, url, strlen(url), &scratch, trace};
    try {
        bool hit = false;
        return targetOne(evaluation, experiment, &hit);
    } catch (...) {
        return failed(Failure::TargetedNoMemory);
    }
}
Result
targetExperiments(const Model &model, const CompiledPatterns &patterns,
                  const char *url, Allocator *memory,
                  TargetedList *targeted, TargetingRecord *record) noexcept
{
    MatchScratch scratch(memory);
    Evaluation evaluation = {patterns, url, strlen(url), &scratch, NULL};
    TargetedList hits;

    /*
     * The model runs from the file's last experiment to its first: the
     * first failure met is the later one in the file, and the hits are put
     * back into the file's order at the end.
     *
     * Only the record allocates while an experiment is evaluated: what it
     * throws ends targeting as the heap running out does, and never reaches
     * nginx.
     */
    try {
        for (const Experiment &experiment : model.experiments) {
            if (record != NULL) {
                record->experiments.emplace_back();
                record->experiments.back().experiment = &experiment;
                evaluation.trace = &record->experiments.back().trace;
            }

            bool hit = false;
            Result result = targetOne(evaluation, experiment, &hit);
            if (!result.ok()) {
                if (record != NULL) {
                    record->experiments.back().failed = true;
                }
                return result;
            }

            if (!hit) {
                continue;
            }

            try {
                Targeted targetedRecord;
                targetedRecord.experimentId = experiment.id;
                hits.push_back(targetedRecord);
            } catch (...) {
                return failed(Failure::TargetedNoMemory);
            }
        }
    } catch (...) {
        if (record != NULL) {
            record->whole = false;
        }
        return failed(Failure::TargetedNoMemory);
    }

    std::reverse(hits.begin(), hits.end());
    *targeted = std::move(hits);
    return Result();
}

}  // namespace vantorell
