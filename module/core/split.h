/*
 * The split of an experiment: the share of visitors that the choice of
 * variations gives each variation, what tells that the split changed, and
 * whether counts per variation fit the shares (the split check), and whether
 * one variation answers with more 5xx than the others (the errors check).
 */
#ifndef VANTORELL_SPLIT_H
#define VANTORELL_SPLIT_H

#include "data_file.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorell {

/*
 * The level both checks are held to (vantorell_check_level): the chance that
 * a check ever alarms on an experiment where nothing is wrong, however often
 * it is looked at.  The default, and the range the directive takes.
 */
constexpr double kDefaultCheckLevel = 0.001;
constexpr double kCheckLevelMin = 1e-9;
constexpr double kCheckLevelMax = 0.1;

/* The split check speaks from this many counts on. */
constexpr uint64_t kSplitCheckFrom = 1000;

/* One variation id (0: the reference) and the share of the numbers in
 * [0, 1] that the choice gives it. */
struct Share {
    long id = 0;
    double share = 0.0;
};

using Shares = std::vector<Share>;

/*
 * The share of each variation id under chooseVariation, for a number drawn
 * evenly from [0, 1]: the reference (id 0) first, then the variations' ids in
 * the file's order.  The rule is followed as it is, so weights that add up to
 * less than 1 leave the rest to the reference, weights past 1 leave nothing
 * to the variations they cover, and a negative weight only moves the running
 * total.  An id that stands twice (or a variation of id 0, which the request
 * cannot tell from the reference) gets the shares of both in one entry.
 * False when the heap runs out.
 */
bool expectedShares(const std::vector<Variation> &variations, Shares *shares) noexcept;

/* A number that changes whenever the variations' ids, order or weights do:
 * counts of one split cannot be compared with another's shares. */
uint64_t splitSignature(const std::vector<Variation> &variations) noexcept;

/*
 * Whether counts per variation fit the expected shares, both in the order
 * of `expected`: an anytime-valid test, whose level holds however often it is
 * looked at while the counts run.  The evidence is the Bayes factor of a
 * Dirichlet-multinomial against the shares (Lindon & Malek, "Anytime-valid
 * inference for multinomial count data", NeurIPS 2022); `evidence` is the
 * largest natural logarithm of it seen so far, the one passed in included
 * (0 for counts that start afresh), so the p-value, 1 / exp(evidence) at most
 * 1, never rises while the counts run.  The alarm: a Bayes factor of
 * 1 / `level` or more.  `checked` from kSplitCheckFrom counts on, before
 * which the check neither alarms nor takes evidence (it returns the evidence
 * passed in).  A count where the share is 0 is a split the choice cannot
 * give: p-value 0 and the alarm at once, whatever the counts.  Shares that
 * are not finite numbers of at least 0 leave nothing to test against: not
 * checked.
 */
struct SplitCheck {
    bool checked = false;
    double evidence = 0.0;
    double pValue = 1.0;
    bool alarm = false;
};

/* The prior's weight: a_i = kSplitPriorWeight * p_i. */
extern const double kSplitPriorWeight;

SplitCheck checkSplit(const double *expected, const uint64_t *counts, size_t n,
                      double level = kDefaultCheckLevel, double evidence = 0.0) noexcept;

/*
 * The errors check speaks from this many responses of which this many are
 * 5xx, and alarms only when the worst variation's share of 5xx is at least
 * this many times the others' pooled share.  Its level holds without either
 * minimum; 20 5xx keep a stop from resting on a handful of answers (a new
 * variation's first three answers all 5xx, after a thousand clean ones of
 * the reference, are evidence enough at 0.001).  A minimum of responses
 * would only keep a variation that fails every other answer running for
 * hundreds of answers more, so there is none.
 */
constexpr uint64_t kErrorsCheckFrom = 0;
constexpr uint64_t kErrorsCheckFromErrors = 20;
constexpr double kErrorsAlarmRatio = 2.0;

/* The Beta(a, b) prior of each variation's 5xx rate. */
extern const double kErrorsPriorA;
extern const double kErrorsPriorB;

/*
 * Whether one variation fails more than the others: an anytime-valid test of
 * "every variation has the same 5xx rate, whatever that rate is".  The
 * evidence is the universal-inference ratio (Wasserman, Ramdas &
 * Balakrishnan, PNAS 2020): per variation, the Beta(kErrorsPriorA,
 * kErrorsPriorB) mixture of its 5xx rate, over the likelihood of the pooled
 * rate at its maximum.  `responses` and `errors` (its 5xx) per variation, in
 * the split's order; `evidence` as for the split check.  `worst` is the index
 * of the variation with the highest share of 5xx (the first of equals),
 * `othersShare` the share of 5xx of all the others' responses pooled.  A
 * variation that has not answered takes no part; with fewer than two that
 * have (or no answer but 5xx) there is nothing to compare.  The alarm needs
 * a ratio of 1 / `level` or more and the worst at kErrorsAlarmRatio times
 * the others.
 */
struct ErrorsCheck {
    bool checked = false;
    double evidence = 0.0;
    double pValue = 1.0;
    bool alarm = false;
    size_t worst = 0;
    double worstShare = 0.0;
    double othersShare = 0.0;
};

ErrorsCheck checkErrors(const uint64_t *responses, const uint64_t *errors, size_t n,
                        double level = kDefaultCheckLevel, double evidence = 0.0) noexcept;

/* The p-value of an evidence: 1 / exp(evidence), at most 1. */
double evidencePValue(double evidence) noexcept;

/* The evidence that makes an alarm at `level`: ln(1 / level); the default
 * level's for a level that is not in (0, 1]. */
double alarmEvidence(double level) noexcept;

/*
 * The evidence of the counts as they stand, before any running maximum: the
 * natural logarithms of the split check's Bayes factor and of the errors
 * check's ratio, and below 0 when the counts favour the shares or equal
 * rates, less an allowance for double's rounding (so that rounding never
 * makes evidence, however large the counts).  The split's is 0 with fewer
 * than two shares above 0, +HUGE_VAL for a count where the share is 0, and
 * not a number when a share is not a finite number of at least 0.
 */
double splitEvidence(const double *expected, const uint64_t *counts, size_t n) noexcept;
double errorsEvidence(const uint64_t *responses, const uint64_t *errors, size_t n) noexcept;

}  // namespace vantorell

#endif
