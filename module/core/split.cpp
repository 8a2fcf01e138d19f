/*
 * The split of an experiment: see split.h.
 */
#include "split.h"

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include <algorithm>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace vantorell {

/*
 * Chosen by simulation (docs/metrics.md, and the table in the unit tests).
 * c = 1000 finds a split one to two points off in the fewest counts, and one
 * five points off within a few hundred counts of the quickest.  Beta(1, 30)
 * (mean 3 %) keeps the errors check within about a fifth of the quickest
 * prior for 5xx rates from 0.1 % to 3 %, where they live and where counts
 * are scarce; at 10 % it alarms later, but within a few thousand responses.
 */
const double kSplitPriorWeight = 1000.0;
const double kErrorsPriorA = 1.0;
const double kErrorsPriorB = 30.0;

namespace {

/* Boost.Math reports a domain or evaluation problem as a value, never by
 * throwing: nothing may unwind into nginx. */
using NoThrow = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::ignore_error>,
    boost::math::policies::pole_error<boost::math::policies::ignore_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::underflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::denorm_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<boost::math::policies::ignore_error>,
    boost::math::policies::rounding_error<boost::math::policies::ignore_error>,
    boost::math::policies::indeterminate_result_error<boost::math::policies::ignore_error>>;

/* ln Γ(x) for x > 0; not a number when Boost.Math could not tell. */
double lnGamma(double x) noexcept
{
    try {
        return boost::math::lgamma(x, NoThrow());
    } catch (...) {
        return std::nan("");
    }
}

/*
 * A sum of the evidence's terms that minds what double's rounding may have
 * added to it.  Each term (a ln Γ from Boost.Math, a count times a
 * logarithm) is within a few units in the last place of its own size or of
 * the counts in it, and each addition within one unit of all the terms'
 * size: the sum less (terms + 8) units of that size is evidence that
 * rounding did not make.  The allowance is billionths of the evidence at a
 * million counts and a few tenths at a trillion; far past that, where ln Γ
 * of the counts is too large for the sum to tell anything, it keeps a fair
 * split from alarming on rounding alone.
 */
class RoundedSum {
public:
    explicit RoundedSum(double counts) noexcept : size_(counts) {}

    void add(double term) noexcept
    {
        sum_ += term;
        size_ += std::fabs(term);
        terms_ += 1.0;
    }

    double lowerBound() const noexcept
    {
        return sum_ - (terms_ + 8.0) * DBL_EPSILON * size_;
    }

private:
    double sum_ = 0.0;
    double size_;
    double terms_ = 0.0;
};

/* x ln(x / n), 0 for x = 0. */
double xLogShare(double x, double n) noexcept
{
    return x > 0.0 ? x * std::log(x / n) : 0.0;
}

/* The largest evidence seen before: none for what is not a number. */
double evidenceBefore(double evidence) noexcept
{
    return evidence > 0.0 ? evidence : 0.0;
}

/* Every share a finite number of at least 0. */
bool sharesUsable(const double *expected, size_t n) noexcept
{
    for (size_t i = 0; i < n; i++) {
        if (!(expected[i] >= 0.0 && expected[i] < HUGE_VAL)) {
            return false;
        }
    }
    return true;
}

/* Variation i's 5xx: a count taken while another was being added may run
 * ahead of its total. */
uint64_t failedOf(const uint64_t *responses, const uint64_t *errors, size_t i) noexcept
{
    return errors[i] < responses[i] ? errors[i] : responses[i];
}

}  // namespace

bool expectedShares(const std::vector<Variation> &variations, Shares *shares) noexcept
{
    try {
        /* per variation, in the model's order (the file's last first) */
        std::vector<double> each(variations.size(), 0.0);

        /*
         * The number u picks variation i when its running total S(i) exceeds
         * u and no earlier total does: u in [max(0, S(j < i)), min(1, S(i))).
         * `covered` is the part of [0, 1] that earlier variations take; a
         * total that is not a number exceeds nothing.
         */
        double sum = 0.0;
        double covered = 0.0;
        for (size_t i = 0; i < variations.size(); i++) {
            sum += variations[i].weight;
            double reach = sum > 1.0 ? 1.0 : sum;
            if (reach > covered) {
                each[i] = reach - covered;
                covered = reach;
            }
        }

        Shares out;
        out.reserve(variations.size() + 1);
        out.push_back(Share{0, 1.0 - covered});

        /* the file's order: the model's reversed; a repeated id adds to its
         * first place, found in a table (a file of very many variations must
         * not cost their square) */
        std::unordered_map<long, size_t> places;
        places.reserve(variations.size() + 1);
        places.emplace(0, 0);
        for (size_t i = variations.size(); i-- > 0; ) {
            auto found = places.emplace(variations[i].id, out.size());
            if (found.second) {
                out.push_back(Share{variations[i].id, each[i]});
            } else {
                out[found.first->second].share += each[i];
            }
        }

        *shares = std::move(out);
        return true;

    } catch (...) {
        return false;
    }
}

uint64_t splitSignature(const std::vector<Variation> &variations) noexcept
{
    /* FNV-1a over the count, then each variation's id and weight bits */
    uint64_t hash = 14695981039346656037ULL;

    auto mix = [&hash](const void *data, size_t size) {
        const unsigned char *p = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < size; i++) {
            hash ^= p[i];
            hash *= 1099511628211ULL;
        }
    };

    const uint64_t n = variations.size();
    mix(&n, sizeof(n));

    for (const Variation &v : variations) {
        const int64_t id = v.id;
        uint64_t bits;
        std::memcpy(&bits, &v.weight, sizeof(bits));
        mix(&id, sizeof(id));
        mix(&bits, sizeof(bits));
    }

    return hash;
}

double evidencePValue(double evidence) noexcept
{
    if (!(evidence > 0.0)) {
        return 1.0;
    }
    return std::exp(-evidence);
}

double alarmEvidence(double level) noexcept
{
    if (!(level > 0.0) || level > 1.0) {
        level = kDefaultCheckLevel;
    }
    return -std::log(level);
}

double splitEvidence(const double *expected, const uint64_t *counts, size_t n) noexcept
{
    if (!sharesUsable(expected, n)) {
        return std::nan("");
    }

    double shareSum = 0.0;
    double total = 0.0;
    size_t classes = 0;
    bool impossible = false;

    for (size_t i = 0; i < n; i++) {
        total += static_cast<double>(counts[i]);
        if (expected[i] > 0.0) {
            shareSum += expected[i];
            classes++;
        } else if (counts[i] > 0) {
            impossible = true;
        }
    }

    if (impossible) {
        return HUGE_VAL;
    }

    /* a single variation that can be chosen takes every count */
    if (classes < 2) {
        return 0.0;
    }

    /*
     * ln BF = ln Γ(A) - ln Γ(A + n) + Σ [ln Γ(a_i + x_i) - ln Γ(a_i)]
     *         - Σ x_i ln p_i, with a_i = c p_i and A = Σ a_i = c: the shares
     * are taken over their sum, which is 1 but for rounding
     */
    const double c = kSplitPriorWeight;
    RoundedSum evidence(total);
    evidence.add(lnGamma(c));
    evidence.add(-lnGamma(c + total));
    for (size_t i = 0; i < n; i++) {
        /* a variation nobody was counted in adds ln Γ(a_i) - ln Γ(a_i) = 0:
         * left out, an experiment of very many variations costs what its
         * counted ones cost */
        if (expected[i] > 0.0 && counts[i] > 0) {
            const double p = expected[i] / shareSum;
            const double x = static_cast<double>(counts[i]);
            evidence.add(lnGamma(c * p + x));
            evidence.add(-lnGamma(c * p));
            evidence.add(-x * std::log(p));
        }
    }
    return evidence.lowerBound();
}

double errorsEvidence(const uint64_t *responses, const uint64_t *errors, size_t n) noexcept
{
    double R = 0.0;
    double F = 0.0;
    for (size_t i = 0; i < n; i++) {
        R += static_cast<double>(responses[i]);
        F += static_cast<double>(failedOf(responses, errors, i));
    }

    /*
     * ln E = Σ_i [ln B(a + f_i, b + r_i - f_i) - ln B(a, b)]
     *        - [F ln(F / R) + (R - F) ln(1 - F / R)]
     * over the variations that answered
     */
    const double a = kErrorsPriorA;
    const double b = kErrorsPriorB;
    const double prior = lnGamma(a) + lnGamma(b) - lnGamma(a + b);
    RoundedSum evidence(R);
    evidence.add(-xLogShare(F, R));
    evidence.add(-xLogShare(R - F, R));
    for (size_t i = 0; i < n; i++) {
        if (responses[i] == 0) {
            continue;
        }
        const double r = static_cast<double>(responses[i]);
        const double f = static_cast<double>(failedOf(responses, errors, i));
        evidence.add(lnGamma(a + f));
        evidence.add(lnGamma(b + r - f));
        evidence.add(-lnGamma(a + b + r));
        evidence.add(-prior);
    }
    return evidence.lowerBound();
}

SplitCheck checkSplit(const double *expected, const uint64_t *counts, size_t n, double level,
                      double evidence) noexcept
{
    SplitCheck check;
    check.evidence = evidenceBefore(evidence);
    check.pValue = evidencePValue(check.evidence);

    /* shares that are not numbers leave nothing to test against */
    if (!sharesUsable(expected, n)) {
        return check;
    }

    double total = 0.0;
    for (size_t i = 0; i < n; i++) {
        total += static_cast<double>(counts[i]);
    }

    /* a count where the share is 0 needs no more counts to tell */
    const double now = splitEvidence(expected, counts, n);
    if (total < kSplitCheckFrom && now != HUGE_VAL) {
        return check;
    }

    check.checked = true;
    if (!std::isnan(now)) {
        check.evidence = std::max(check.evidence, now);
    }
    check.pValue = evidencePValue(check.evidence);
    check.alarm = check.evidence >= alarmEvidence(level);
    return check;
}

ErrorsCheck checkErrors(const uint64_t *responses, const uint64_t *errors, size_t n,
                        double level, double evidence) noexcept
{
    ErrorsCheck check;
    check.evidence = evidenceBefore(evidence);
    check.pValue = evidencePValue(check.evidence);

    double total = 0.0;
    double failed = 0.0;
    size_t rows = 0;
    for (size_t i = 0; i < n; i++) {
        total += static_cast<double>(responses[i]);
        failed += static_cast<double>(failedOf(responses, errors, i));
        rows += responses[i] > 0;
    }

    if (total < kErrorsCheckFrom || failed < kErrorsCheckFromErrors) {
        return check;
    }
    check.checked = true;

    /* the worst: the highest share of 5xx, the first of equals */
    check.worstShare = -1.0;
    for (size_t i = 0; i < n; i++) {
        double share = responses[i] > 0
                           ? static_cast<double>(failedOf(responses, errors, i))
                                 / static_cast<double>(responses[i])
                           : -1.0;
        if (share > check.worstShare) {
            check.worstShare = share;
            check.worst = i;
        }
    }
    const double others = total - static_cast<double>(responses[check.worst]);
    check.othersShare =
        others > 0.0
            ? (failed - static_cast<double>(failedOf(responses, errors, check.worst))) / others
            : 0.0;

    /* one variation answering, or every answer a 5xx: nothing to compare */
    if (rows < 2 || failed == total) {
        return check;
    }

    const double now = errorsEvidence(responses, errors, n);
    if (!std::isnan(now)) {
        check.evidence = std::max(check.evidence, now);
    }
    check.pValue = evidencePValue(check.evidence);
    check.alarm = check.evidence >= alarmEvidence(level)
                  && check.worstShare >= kErrorsAlarmRatio * check.othersShare;
    return check;
}

}  // namespace vantorell
