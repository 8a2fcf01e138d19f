// The split: expected shares under the module's own choice, what tells a
// changed split, and the anytime-valid checks of the counts: the split check
// against the shares, the errors check of the 5xx by variation.

#include <gtest/gtest.h>

#include "split.h"
#include "visitor.h"

#include <boost/math/distributions/chi_squared.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using vantorell::checkSplit;
using vantorell::expectedShares;
using vantorell::Share;
using vantorell::Shares;
using vantorell::splitSignature;
using vantorell::Variation;

namespace {

// (id, weight) pairs in the file's order; the model holds them reversed.
std::vector<Variation> fromFile(std::vector<std::pair<long, double>> pairs)
{
    std::vector<Variation> model;
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        Variation v;
        v.id = it->first;
        v.weight = it->second;
        model.push_back(v);
    }
    return model;
}

Shares sharesOf(const std::vector<Variation> &variations)
{
    Shares shares;
    EXPECT_TRUE(expectedShares(variations, &shares));
    return shares;
}

struct ShareCase {
    const char *name;
    std::vector<std::pair<long, double>> file;
    std::vector<std::pair<long, double>> shares;   // reference first, file order
};

class ExpectedShares : public ::testing::TestWithParam<ShareCase> {};

}  // namespace

TEST_P(ExpectedShares, FollowTheChoiceRule)
{
    const ShareCase &c = GetParam();
    Shares shares = sharesOf(fromFile(c.file));
    ASSERT_EQ(shares.size(), c.shares.size());
    for (size_t i = 0; i < shares.size(); i++) {
        EXPECT_EQ(shares[i].id, c.shares[i].first) << i;
        EXPECT_NEAR(shares[i].share, c.shares[i].second, 1e-12) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Weights, ExpectedShares,
    ::testing::Values(
        ShareCase{"none", {}, {{0, 1.0}}},
        ShareCase{"below one", {{1, 0.5}, {2, 0.3}}, {{0, 0.2}, {1, 0.5}, {2, 0.3}}},
        ShareCase{"exactly one", {{1, 0.25}, {2, 0.75}}, {{0, 0.0}, {1, 0.25}, {2, 0.75}}},
        // summed from the file's last: 2 takes 0.7, 1 what is left of [0, 1]
        ShareCase{"past one", {{1, 0.7}, {2, 0.7}}, {{0, 0.0}, {1, 0.3}, {2, 0.7}}},
        ShareCase{"a variation past one gets nothing", {{1, 0.4}, {2, 0.5}, {3, 0.6}},
                  {{0, 0.0}, {1, 0.0}, {2, 0.4}, {3, 0.6}}},
        // a negative weight moves the total back: what it uncovers was taken
        ShareCase{"negative weight", {{1, 0.4}, {2, -0.3}, {3, 0.5}},
                  {{0, 0.4}, {1, 0.1}, {2, 0.0}, {3, 0.5}}},
        ShareCase{"negative weight first", {{1, 0.5}, {2, -0.2}},
                  {{0, 0.7}, {1, 0.3}, {2, 0.0}}},
        ShareCase{"an id twice", {{4, 0.1}, {5, 0.2}, {4, 0.3}},
                  {{0, 0.4}, {4, 0.4}, {5, 0.2}}},
        ShareCase{"id 0 is the reference", {{0, 0.3}, {6, 0.3}}, {{0, 0.7}, {6, 0.3}}}),
    [](const ::testing::TestParamInfo<ShareCase> &info) {
        std::string name;
        for (const char *p = info.param.name; *p; ++p) {
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

// The shares are those chooseVariation gives numbers spread evenly over
// [0, 1]: the check compares counts with what the choice really does.
TEST(ExpectedSharesAgainstTheChoice, EvenlySpreadNumbers)
{
    const std::vector<std::vector<std::pair<long, double>>> files = {
        {{1, 0.5}, {2, 0.3}},
        {{1, 0.7}, {2, 0.7}},
        {{1, 0.4}, {2, -0.3}, {3, 0.5}},
        {{4, 0.1}, {5, 0.2}, {4, 0.3}},
        {{1, 1.0 / 3}, {2, 1.0 / 3}, {3, 1.0 / 3}},
    };
    const int n = 200000;

    for (const auto &file : files) {
        std::vector<Variation> model = fromFile(file);
        std::map<long, int> chosen;
        for (int i = 0; i < n; i++) {
            const Variation *v = vantorell::chooseVariation(model, (i + 0.5) / n);
            chosen[v != nullptr ? v->id : 0]++;
        }
        for (const Share &s : sharesOf(model)) {
            EXPECT_NEAR(static_cast<double>(chosen[s.id]) / n, s.share, 1.0 / n)
                << "variation " << s.id;
        }
    }
}

TEST(SplitSignature, ChangesWithIdsWeightsOrderAndCount)
{
    const uint64_t base = splitSignature(fromFile({{1, 0.5}, {2, 0.5}}));
    EXPECT_EQ(base, splitSignature(fromFile({{1, 0.5}, {2, 0.5}})));
    EXPECT_NE(base, splitSignature(fromFile({{1, 0.4}, {2, 0.5}})));
    EXPECT_NE(base, splitSignature(fromFile({{1, 0.5}, {3, 0.5}})));
    EXPECT_NE(base, splitSignature(fromFile({{2, 0.5}, {1, 0.5}})));
    EXPECT_NE(base, splitSignature(fromFile({{1, 0.5}, {2, 0.5}, {3, 0.0}})));
    EXPECT_NE(splitSignature(fromFile({})), splitSignature(fromFile({{0, 0.0}})));
}

// ---- The checks' evidence, against values computed apart ------------------
//
// The reference values were computed with Python's math.lgamma from the
// formulas as the documentation writes them, with c = 1000 for the split and
// Beta(1, 30) for the errors; those at a trillion counts with 60-digit
// decimals (Stirling's series past 40 and the recurrence below).

namespace {

// the evidence within its rounding allowance, and never above the value itself
void expectEvidence(double got, double want, const std::string &name)
{
    EXPECT_LE(got, want + 1e-12 * (1.0 + std::fabs(want))) << name;
    EXPECT_NEAR(got, want, 1e-9 * (1.0 + std::fabs(want))) << name;
}

struct SplitValue {
    const char *name;
    std::vector<double> shares;
    std::vector<uint64_t> counts;
    double lnBF;
};

struct ErrorsValue {
    const char *name;
    std::vector<uint64_t> responses, errors;
    double lnE;
};

}  // namespace

TEST(SplitEvidence, DirichletMultinomialBayesFactor)
{
    const SplitValue values[] = {
        {"even, a thousand", {0.5, 0.5}, {520, 480}, 0.0535281873940221},
        {"even, five points off", {0.5, 0.5}, {550, 450}, 2.1555961023059353},
        {"even, ten thousand", {0.5, 0.5}, {5200, 4800}, 6.075817651566467},
        {"even, fair, twenty thousand", {0.5, 0.5}, {10000, 10000}, -1.522499314014567},
        {"uneven", {0.9, 0.1}, {880, 120}, 0.6906638100194868},
        {"three", {0.2, 0.5, 0.3}, {180, 530, 290}, 0.36366026281757513},
        {"thirds, which add up to 1 but for rounding", {1.0 / 3, 1.0 / 3, 1.0 / 3},
         {1100, 900, 1000}, 6.123073904298508},
        // shares are taken over their sum
        {"shares off 1 by a billionth", {0.2 * (1 + 1e-9), 0.5 * (1 + 1e-9), 0.3 * (1 + 1e-9)},
         {180, 530, 290}, 0.36366026281757513},
        {"no counts yet", {0.1, 0.45, 0.45}, {0, 0, 0}, 0.0},
        // a variation the weights never choose, and never counted, is no class
        {"a share of 0, not counted", {0.0, 0.5, 0.5}, {0, 520, 480}, 0.0535281873940221},
        {"one class can be chosen", {0.0, 1.0}, {0, 5000}, 0.0},
    };
    for (const SplitValue &v : values) {
        ASSERT_EQ(v.shares.size(), v.counts.size()) << v.name;
        expectEvidence(vantorell::splitEvidence(v.shares.data(), v.counts.data(), v.shares.size()),
                       v.lnBF, v.name);
    }
}

TEST(ErrorsEvidence, UniversalInferenceRatio)
{
    const ErrorsValue values[] = {
        {"three times, five hundred each", {500, 500}, {10, 30}, 2.047512706925545},
        {"ten times", {500, 500}, {5, 50}, 18.01019025129915},
        {"the same, the other way", {500, 500}, {50, 5}, 18.01019025129915},
        {"twice, a thousand each", {1000, 1000}, {20, 40}, -0.15847487807650396},
        {"twice, ten thousand each", {10000, 10000}, {100, 200}, 11.519165720443198},
        {"a fifth more, fifty thousand each", {50000, 50000}, {5000, 6000}, 39.8662916767571},
        {"three variations", {400, 100, 500}, {8, 2, 60}, 15.64606491807129},
        {"a variation without answers takes no part", {500, 0, 500}, {10, 0, 30},
         2.047512706925545},
        // a count taken while another was being added: 600 of 600
        {"a count read ahead of its total", {600, 400}, {700, 20}, 464.94592921383463},
        {"three 5xx of three after a thousand clean", {1000, 3}, {0, 3}, 8.29133657859478},
    };
    for (const ErrorsValue &v : values) {
        ASSERT_EQ(v.responses.size(), v.errors.size()) << v.name;
        expectEvidence(vantorell::errorsEvidence(v.responses.data(), v.errors.data(),
                                                 v.responses.size()),
                       v.lnE, v.name);
    }
}

// Rounding in ln Γ of a trillion counts is worth about a hundredth; the
// allowance for it costs a few tenths there, and keeps counts past anything a
// server sees (where ln Γ is too large for the sum to say anything) from
// making evidence out of rounding alone.
TEST(CheckEvidence, HugeCountsStayNumbersAndNeverGainFromRounding)
{
    const double even[] = {0.5, 0.5};
    const double three[] = {0.2, 0.5, 0.3};
    struct Huge {
        const char *name;
        std::vector<uint64_t> a, b;    // split: counts (a); errors: responses (a), 5xx (b)
        double reference;
        bool split;
    };
    const Huge values[] = {
        {"split, fair", {500000000000ULL, 500000000000ULL}, {}, -10.36188291893129, true},
        {"split, 3 sd off", {500003000000ULL, 499997000000ULL}, {}, 7.638117063194711, true},
        {"three, 3 sd off", {200003000000ULL, 500000000000ULL, 299997000000ULL}, {},
         16.775891348421254, true},
        {"errors, 0.3 sd apart", {500000000000ULL, 500000000000ULL},
         {5000300000ULL, 5000000000ULL}, -18.950410422788497, false},
        {"errors, 3 sd apart", {500000000000ULL, 500000000000ULL},
         {5003000000ULL, 5000000000ULL}, 430.9148945659571, false},
    };
    for (const Huge &h : values) {
        double got = h.split
                         ? vantorell::splitEvidence(h.a.size() == 2 ? even : three, h.a.data(),
                                                    h.a.size())
                         : vantorell::errorsEvidence(h.a.data(), h.b.data(), h.a.size());
        EXPECT_LE(got, h.reference) << h.name;
        EXPECT_GT(got, h.reference - 0.5) << h.name;
    }

    // near the top of what a 64-bit counter holds: a fair split and equal
    // rates take no evidence, a split one in ten off and a variation at five
    // times the others' rate still alarm
    const uint64_t top = 9000000000000000000ULL;
    const uint64_t fair[] = {top, top};
    const uint64_t off[] = {top, top / 10 * 8};
    auto c = checkSplit(even, fair, 2);
    EXPECT_TRUE(c.checked);
    EXPECT_TRUE(std::isfinite(c.evidence));
    EXPECT_EQ(c.pValue, 1.0);
    EXPECT_FALSE(c.alarm);
    c = checkSplit(even, off, 2);
    EXPECT_TRUE(c.alarm);
    EXPECT_EQ(c.pValue, 0.0);

    const uint64_t equal5xx[] = {top / 100, top / 100};
    const uint64_t five[] = {top / 100, top / 20};
    auto e = vantorell::checkErrors(fair, equal5xx, 2);
    EXPECT_TRUE(e.checked);
    EXPECT_EQ(e.pValue, 1.0);
    EXPECT_FALSE(e.alarm);
    e = vantorell::checkErrors(fair, five, 2);
    EXPECT_TRUE(e.alarm);
    EXPECT_EQ(e.worst, 1u);
}

// ---- The split check -------------------------------------------------------

TEST(CheckSplit, CountsSharesAndTheEvidenceBefore)
{
    const double nan = std::nan("");
    struct Row {
        const char *name;
        std::vector<double> shares;
        std::vector<uint64_t> counts;
        double before;      // the evidence passed in
        bool checked;
        double evidence;    // the largest: before or now
        bool alarm;         // at the default level, 1 in 1000
    };
    const Row rows[] = {
        {"fair", {0.5, 0.5}, {520, 480}, 0, true, 0.0535281873940221, false},
        {"below a thousand counts", {0.5, 0.5}, {999, 0}, 0, false, 0, false},
        {"from a thousand counts", {0.5, 0.5}, {1000, 0}, 0, true, 261.4212698837928, true},
        {"four points off, ten thousand", {0.5, 0.5}, {5200, 4800}, 0, true, 6.075817651566467,
         false},
        // an evidence below 0 is no evidence: the largest stays
        {"fair, with evidence before", {0.5, 0.5}, {520, 480}, 7.0, true, 7.0, true},
        {"fair, with less evidence before", {0.5, 0.5}, {640, 480}, 1.0, true, 5.67049766082846,
         false},
        {"below a thousand, with evidence before", {0.5, 0.5}, {300, 200}, 3.0, false, 3.0, false},
        {"evidence before that is no number", {0.5, 0.5}, {520, 480}, nan, true,
         0.0535281873940221, false},
        // the choice cannot give these: at once, whatever the counts
        {"a share of 0 counted", {0.0, 0.5, 0.5}, {1, 2, 3}, 0, true, HUGE_VAL, true},
        {"a share of 0 counted, a thousand", {0.0, 0.5, 0.5}, {1, 500, 500}, 0, true, HUGE_VAL,
         true},
        {"a share of 0 not counted", {0.0, 0.5, 0.5}, {0, 520, 480}, 0, true, 0.0535281873940221,
         false},
        {"one share can be chosen", {0.0, 1.0}, {0, 5000}, 0, true, 0, false},
        // nothing to test against
        {"a share that is not a number", {nan, 0.5}, {500, 500}, 2.0, false, 2.0, false},
        {"a negative share", {-0.1, 1.1}, {500, 500}, 0, false, 0, false},
        {"an infinite share", {HUGE_VAL, 0.5}, {500, 500}, 0, false, 0, false},
        {"no variations", {}, {}, 0, false, 0, false},
    };
    for (const Row &row : rows) {
        auto c = checkSplit(row.shares.data(), row.counts.data(), row.shares.size(),
                            vantorell::kDefaultCheckLevel, row.before);
        EXPECT_EQ(c.checked, row.checked) << row.name;
        EXPECT_EQ(c.alarm, row.alarm) << row.name;
        if (std::isinf(row.evidence)) {
            EXPECT_EQ(c.evidence, HUGE_VAL) << row.name;
            EXPECT_EQ(c.pValue, 0.0) << row.name;
        } else {
            EXPECT_NEAR(c.evidence, row.evidence, 1e-9 * (1 + row.evidence)) << row.name;
            EXPECT_NEAR(c.pValue, std::exp(-row.evidence), 1e-8 * std::exp(-row.evidence))
                << row.name;
        }
    }
}

// The p-value looked at again and again: evidence that went past the level
// keeps the alarm while the counts come back to the shares, and only a
// restart of the counters (evidence 0 passed in) forgets it.
TEST(CheckSplit, TheRunningMaximumNeverLetsThePValueRise)
{
    const double shares[] = {0.5, 0.5};
    struct Step {
        std::vector<uint64_t> counts;
        double lnBF;    // now, not the largest
    };
    const Step path[] = {
        {{520, 480}, 0.0535281873940221},
        {{640, 480}, 5.67049766082846},
        {{700, 700}, -0.43788020197098376},
        {{1050, 950}, 1.1180586229611436},
        {{5000, 5000}, -1.1991749090957455},
    };
    double evidence = 0.0;
    double largest = 0.0;
    double pValue = 1.0;
    for (const Step &step : path) {
        auto c = checkSplit(shares, step.counts.data(), 2, 0.01, evidence);
        largest = std::max(largest, step.lnBF);
        EXPECT_NEAR(c.evidence, largest, 1e-9) << step.counts[0];
        EXPECT_LE(c.pValue, pValue) << step.counts[0];
        // 5.67 is past ln(1 / 0.01) = 4.61: from there on, the alarm stays
        EXPECT_EQ(c.alarm, largest >= std::log(100.0)) << step.counts[0];
        evidence = c.evidence;
        pValue = c.pValue;
    }
    EXPECT_TRUE(checkSplit(shares, path[4].counts.data(), 2, 0.01, evidence).alarm);
    auto afresh = checkSplit(shares, path[4].counts.data(), 2, 0.01, 0.0);
    EXPECT_FALSE(afresh.alarm);
    EXPECT_EQ(afresh.pValue, 1.0);
}

// The alarm at p <= level, for the levels vantorell_check_level takes; one
// that is not a level at all is the default's.
TEST(CheckSplit, TheLevel)
{
    const double shares[] = {0.5, 0.5};
    const uint64_t counts[] = {5200, 4800};     // ln BF 6.0758, p 0.00230
    const double nan = std::nan("");
    struct Level {
        double level;
        bool alarm;
    };
    const Level levels[] = {
        {0.1, true}, {0.01, true}, {0.0025, true}, {0.002, false}, {0.001, false},
        {1e-9, false}, {1.0, true},
        // the default: 1 in 1000
        {0.0, false}, {-0.05, false}, {nan, false}, {1.5, false}, {HUGE_VAL, false},
    };
    for (const Level &l : levels) {
        auto c = checkSplit(shares, counts, 2, l.level);
        EXPECT_EQ(c.alarm, l.alarm) << l.level;
        EXPECT_NEAR(c.pValue, 0.0022977666453279839, 1e-11) << l.level;
    }
    EXPECT_NEAR(vantorell::alarmEvidence(0.05), std::log(20.0), 1e-15);
    EXPECT_NEAR(vantorell::alarmEvidence(nan), std::log(1000.0), 1e-15);
}

// ---- The errors check ------------------------------------------------------

TEST(CheckErrors, MinimumFloorAndTheWorstVariation)
{
    struct Row {
        const char *name;
        std::vector<uint64_t> responses, errors;
        double before;
        bool checked;
        double evidence;
        bool alarm;         // at the default level, 1 in 1000
        size_t worst;
    };
    const Row rows[] = {
        // however clear, a handful of 5xx never stops a variation
        {"19 5xx", {1000, 19}, {0, 19}, 0, false, 0, false, 0},
        {"20 5xx", {1000, 20}, {0, 20}, 0, true, 63.41910910891501, true, 1},
        {"19 5xx, with evidence before", {1000, 19}, {0, 19}, 9.0, false, 9.0, false, 0},
        {"three times, not enough evidence", {500, 500}, {10, 30}, 0, true, 2.047512706925545,
         false, 1},
        {"ten times", {500, 500}, {5, 50}, 0, true, 18.01019025129915, true, 1},
        {"the reference fails", {500, 500}, {50, 5}, 0, true, 18.01019025129915, true, 0},
        // evidence enough, but a fifth more is no reason to stop a variation
        {"a fifth more", {50000, 50000}, {5000, 6000}, 0, true, 39.8662916767571, false, 1},
        {"exactly twice", {10000, 10000}, {100, 200}, 0, true, 11.519165720443198, true, 1},
        {"just under twice", {10000, 10000}, {101, 200}, 0, true, 11.113972431287266, false, 1},
        {"twice, too few to tell", {1000, 1000}, {20, 40}, 0, true, 0, false, 1},
        {"a variation without answers takes no part", {500, 0, 500}, {10, 0, 30}, 0, true,
         2.047512706925545, false, 2},
        {"three variations", {400, 100, 500}, {8, 2, 60}, 0, true, 15.64606491807129, true, 2},
        {"equals: the first", {500, 500, 500}, {20, 40, 40}, 0, true, -1, false, 1},
        {"a count read ahead of its total", {600, 400}, {700, 20}, 0, true, 464.94592921383463,
         true, 0},
        // nothing to compare: no alarm, whatever came before
        {"every answer a 5xx", {600, 400}, {600, 400}, 8.0, true, 8.0, false, 0},
        {"one variation answering", {0, 1000}, {0, 100}, 8.0, true, 8.0, false, 1},
    };
    for (const Row &row : rows) {
        auto c = vantorell::checkErrors(row.responses.data(), row.errors.data(),
                                        row.responses.size(), vantorell::kDefaultCheckLevel,
                                        row.before);
        EXPECT_EQ(c.checked, row.checked) << row.name;
        EXPECT_EQ(c.alarm, row.alarm) << row.name;
        if (row.evidence >= 0) {
            EXPECT_NEAR(c.evidence, row.evidence, 1e-9 * (1 + row.evidence)) << row.name;
            EXPECT_NEAR(c.pValue, std::exp(-row.evidence), 1e-8 * std::exp(-row.evidence))
                << row.name;
        }
        if (row.checked) {
            EXPECT_EQ(c.worst, row.worst) << row.name;
        }
    }
}

TEST(CheckErrors, SharesOfTheWorstAndTheOthersPooled)
{
    const uint64_t responses[] = {400, 100, 500};
    const uint64_t errors[] = {8, 2, 60};
    auto c = vantorell::checkErrors(responses, errors, 3);
    EXPECT_EQ(c.worst, 2u);
    EXPECT_DOUBLE_EQ(c.worstShare, 0.12);
    EXPECT_DOUBLE_EQ(c.othersShare, 0.02);
    EXPECT_TRUE(c.alarm);
}

// The evidence stays while the counts run; the floor is the counts' of now:
// a variation that went past twice the others' share and came back keeps
// the evidence but not the alarm.
TEST(CheckErrors, TheRunningMaximumAndTheFloorOfNow)
{
    struct Step {
        std::vector<uint64_t> responses, errors;
        double lnE;     // now, not the largest
        bool alarm;
    };
    const Step path[] = {
        {{1000, 1000}, {10, 30}, 1.7856388564580357, false},
        {{1000, 1000}, {10, 60}, 16.343449999037887, true},
        {{3000, 3000}, {30, 62}, 1.2377871757221897, true},
        {{20000, 20000}, {200, 230}, -5.379217510090257, false},
    };
    double evidence = 0.0;
    double largest = 0.0;
    for (const Step &step : path) {
        auto c = vantorell::checkErrors(step.responses.data(), step.errors.data(), 2,
                                        vantorell::kDefaultCheckLevel, evidence);
        largest = std::max(largest, step.lnE);
        EXPECT_NEAR(c.evidence, largest, 1e-9) << step.responses[0];
        EXPECT_EQ(c.alarm, step.alarm) << step.responses[0];
        evidence = c.evidence;
    }
}

// ---- Level and power, by seeded simulation ---------------------------------
//
// Runs of 20,000 responses, each response drawn a variation by the weights
// and a 5xx by its variation's rate, with both checks looked at after every
// response, at level 0.05: the split check on the assignments against the
// weights, the errors check on the 5xx.  Beside them, the fixed-sample checks
// the module had (Pearson's chi-square, p below the level, looked at just as
// often), on the same draws.
//
// Looking at every response, the simulation cannot call ln Γ 20,000 times a
// run: it keeps the same sums in tables of ln Γ(a + x) - ln Γ(a), built as
// running sums of ln(a + j), and checks at sampled responses, and at every
// first alarm and the response before it, that the module's own functions
// find the same evidence and the same alarm.

namespace {

constexpr int kResponses = 20000;
constexpr int kRuns = 400;
constexpr double kLevel = 0.05;
constexpr size_t kMaxVariations = 3;

// A double in [0, 1) from the generator's raw 64 bits: the same on every
// platform, as std::uniform_real_distribution is not.
double uniform(std::mt19937_64 &random)
{
    return static_cast<double>(random() >> 11) * 0x1.0p-53;
}

// ln Γ(a + x) - ln Γ(a) for x from 0 to kResponses
std::vector<double> lnRising(double a)
{
    std::vector<double> t(kResponses + 1);
    t[0] = 0.0;
    for (int x = 0; x < kResponses; x++) {
        t[x + 1] = t[x] + std::log(a + x);
    }
    return t;
}

// ln BF of the split check, from tables
class SplitEvaluator {
public:
    explicit SplitEvaluator(const std::vector<double> &shares)
    {
        double sum = 0.0;
        for (double p : shares) {
            sum += p;
        }
        const double c = vantorell::kSplitPriorWeight;
        for (double p : shares) {
            // ln Γ(c p + x) - ln Γ(c p) - x ln p
            std::vector<double> t = lnRising(c * p / sum);
            for (int x = 0; x <= kResponses; x++) {
                t[x] -= x * std::log(p / sum);
            }
            classes_.push_back(std::move(t));
        }
        all_ = lnRising(c);
    }

    double operator()(const int *counts, int total) const
    {
        double e = -all_[total];
        for (size_t i = 0; i < classes_.size(); i++) {
            e += classes_[i][counts[i]];
        }
        return e;
    }

private:
    std::vector<std::vector<double>> classes_;
    std::vector<double> all_;
};

// ln E of the errors check, from tables
class ErrorsEvaluator {
public:
    ErrorsEvaluator()
        : failed_(lnRising(vantorell::kErrorsPriorA)), other_(lnRising(vantorell::kErrorsPriorB)),
          all_(lnRising(vantorell::kErrorsPriorA + vantorell::kErrorsPriorB)),
          xLogX_(kResponses + 1)
    {
        for (int x = 1; x <= kResponses; x++) {
            xLogX_[x] = x * std::log(static_cast<double>(x));
        }
    }

    double operator()(const int *responses, const int *errors, size_t k, int R, int F) const
    {
        double e = -(xLogX_[F] + xLogX_[R - F] - xLogX_[R]);
        for (size_t i = 0; i < k; i++) {
            e += failed_[errors[i]] + other_[responses[i] - errors[i]] - all_[responses[i]];
        }
        return e;
    }

private:
    std::vector<double> failed_, other_, all_, xLogX_;
};

// Pearson's chi-square above its critical value at kLevel, for df degrees of
// freedom: found once, so no p-value is computed in the loop
double criticalChiSquare(int df)
{
    return boost::math::quantile(
        boost::math::complement(boost::math::chi_squared(static_cast<double>(df)), kLevel));
}

// The old split check: from 1000 counts, Pearson's chi-square of the counts
// against the shares
double pearsonSplit(const int *counts, const std::vector<double> &shares, int n)
{
    double s = 0.0;
    for (size_t i = 0; i < shares.size(); i++) {
        s += static_cast<double>(counts[i]) * counts[i] / shares[i];
    }
    return s / n - n;
}

// The old errors check: Pearson's chi-square of variation x (5xx, other);
// for two columns it is R^2 / (F (R - F)) (Σ f_i^2 / r_i - F^2 / R)
double pearsonErrors(const int *responses, const int *errors, size_t k, int R, int F)
{
    double s = 0.0;
    for (size_t i = 0; i < k; i++) {
        if (responses[i] > 0) {
            s += static_cast<double>(errors[i]) * errors[i] / responses[i];
        }
    }
    const double r = R;
    return r * r / (static_cast<double>(F) * (R - F)) * (s - static_cast<double>(F) * F / R);
}

// the worst variation (the highest share of 5xx, the first of equals) and
// whether its share is at least twice the others' pooled share
bool pastTheFloor(const int *responses, const int *errors, size_t k, int R, int F,
                  size_t *worst = nullptr)
{
    size_t w = 0;
    double share = -1.0;
    for (size_t i = 0; i < k; i++) {
        double s = responses[i] > 0 ? static_cast<double>(errors[i]) / responses[i] : -1.0;
        if (s > share) {
            share = s;
            w = i;
        }
    }
    if (worst != nullptr) {
        *worst = w;
    }
    const int others = R - responses[w];
    const double othersShare =
        others > 0 ? static_cast<double>(F - errors[w]) / others : 0.0;
    return share >= vantorell::kErrorsAlarmRatio * othersShare;
}

// When each run alarmed: kResponses + 1 for never
struct Alarms {
    std::vector<int> at;

    double share() const
    {
        int n = 0;
        for (int t : at) {
            n += t <= kResponses;
        }
        return static_cast<double>(n) / at.size();
    }

    // over all runs, those that never alarmed counted as later than any
    int median() const
    {
        std::vector<int> sorted = at;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
};

// What the simulation found against the module's own functions
struct Agreement {
    long compared = 0;
    long differed = 0;
    std::string first;

    void expect(bool same, const std::string &what)
    {
        compared++;
        if (!same) {
            if (differed++ == 0) {
                first = what;
            }
        }
    }

    void near(double module, double simulated, const std::string &what)
    {
        expect(std::fabs(module - simulated) <= 1e-7 * (1.0 + std::fabs(simulated)),
               what + ": module " + std::to_string(module) + ", simulation "
                   + std::to_string(simulated));
    }
};

struct Row {
    std::vector<double> weights;    // the expected shares
    std::vector<double> drawn;      // the shares the draws follow (the weights if empty)
    double rate = 0.0;              // the others' 5xx rate; 0: the split alone
    // what the row asserts beyond the new checks' level
    bool oldErrorsPeek = false;     // the old errors check alarms past the level
    bool fiveTimes = false;         // 5x alarms in 9 runs of 10
    bool twiceEvidence = false;     // 2x reaches the evidence in 9 runs of 10
};

// One row's runs.  The scenarios of a row (the last variation at 1, 2 and 5
// times the others' rate) share their uniform draws: the same assignments,
// and a 5xx wherever the draw falls below the variation's rate.
struct RowResult {
    Alarms splitNew, splitOld;
    Alarms errorsNew[3], errorsOld[3];
    Alarms evidence[3];             // the errors check's evidence, the floor aside
    Agreement agreement;
};

constexpr double kTimes[3] = {1.0, 2.0, 5.0};

std::string countsText(const int *counts, size_t k)
{
    std::string s;
    for (size_t i = 0; i < k; i++) {
        s += (i ? "/" : "") + std::to_string(counts[i]);
    }
    return s;
}

void runRow(const Row &row, uint64_t seed, RowResult *result)
{
    const size_t k = row.weights.size();
    const std::vector<double> &drawn = row.drawn.empty() ? row.weights : row.drawn;
    const bool errorsToo = row.rate > 0.0;
    const double threshold = vantorell::alarmEvidence(kLevel);
    const SplitEvaluator splitEvidence(row.weights);
    const ErrorsEvaluator errorsEvidence;
    const double splitCritical = criticalChiSquare(static_cast<int>(k) - 1);
    double errorsCritical[kMaxVariations] = {};
    for (size_t df = 1; df < k; df++) {
        errorsCritical[df] = criticalChiSquare(static_cast<int>(df));
    }

    double rates[3][kMaxVariations];
    for (int s = 0; s < 3; s++) {
        for (size_t i = 0; i < k; i++) {
            rates[s][i] = row.rate * (i + 1 == k ? kTimes[s] : 1.0);
        }
    }
    double cumulative[kMaxVariations];
    double sum = 0.0;
    for (size_t i = 0; i < k; i++) {
        sum += drawn[i];
        cumulative[i] = sum;
    }

    std::mt19937_64 random(seed);
    Agreement &agree = result->agreement;

    // the module's checks at these counts, against what the simulation says
    auto compareSplit = [&](const int *x, int n, double before, bool alarm, const char *when) {
        uint64_t counts[kMaxVariations];
        for (size_t i = 0; i < k; i++) {
            counts[i] = static_cast<uint64_t>(x[i]);
        }
        std::string at = std::string("split ") + when + " at " + countsText(x, k);
        const double now = splitEvidence(x, n);
        agree.near(vantorell::splitEvidence(row.weights.data(), counts, k), now, at);
        auto c = checkSplit(row.weights.data(), counts, k, kLevel, before);
        if (n < static_cast<int>(vantorell::kSplitCheckFrom)) {
            agree.expect(!c.checked && !c.alarm && c.evidence == before, at + ": unchecked");
            return;
        }
        agree.near(c.evidence, std::max(before, now), at);
        if (std::fabs(std::max(before, now) - threshold) > 1e-6) {
            agree.expect(c.alarm == alarm, at + ": alarm");
        }
    };
    auto compareErrors = [&](const int *x, const int *f, int n, int F, double before,
                             bool alarm, const char *when) {
        uint64_t responses[kMaxVariations], errors[kMaxVariations];
        for (size_t i = 0; i < k; i++) {
            responses[i] = static_cast<uint64_t>(x[i]);
            errors[i] = static_cast<uint64_t>(f[i]);
        }
        std::string at = std::string("errors ") + when + " at " + countsText(x, k) + " with "
                         + countsText(f, k);
        const double now = errorsEvidence(x, f, k, n, F);
        agree.near(vantorell::errorsEvidence(responses, errors, k), now, at);
        auto c = vantorell::checkErrors(responses, errors, k, kLevel, before);
        const bool checked = F >= static_cast<int>(vantorell::kErrorsCheckFromErrors)
                             && n >= static_cast<int>(vantorell::kErrorsCheckFrom);
        agree.expect(c.checked == checked, at + ": checked");
        if (checked && F < n) {
            size_t worst = 0;
            pastTheFloor(x, f, k, n, F, &worst);
            agree.expect(c.worst == worst, at + ": worst");
            agree.near(c.evidence, std::max(before, now), at);
        }
        if (std::fabs(std::max(before, now) - threshold) > 1e-6) {
            agree.expect(c.alarm == alarm, at + ": alarm");
        }
    };

    for (int run = 0; run < kRuns; run++) {
        int x[kMaxVariations] = {};
        int f[3][kMaxVariations] = {};
        int F[3] = {};
        int splitNewAt = kResponses + 1, splitOldAt = kResponses + 1;
        int newAt[3], oldAt[3], evidenceAt[3];
        double splitLargest = 0.0;
        double largest[3] = {};
        for (int s = 0; s < 3; s++) {
            newAt[s] = oldAt[s] = evidenceAt[s] = kResponses + 1;
        }
        // a few responses of every run compared with the module, spread
        const int sampleFrom = 1 + (run * 397) % 2500;

        for (int n = 1; n <= kResponses; n++) {
            const double u = uniform(random);
            const double v = uniform(random);
            size_t j = k - 1;
            for (size_t i = 0; i + 1 < k; i++) {
                if (u < cumulative[i]) {
                    j = i;
                    break;
                }
            }
            x[j]++;
            bool failed[3] = {};
            for (int s = 0; s < 3 && errorsToo; s++) {
                failed[s] = v < rates[s][j];
                f[s][j] += failed[s];
                F[s] += failed[s];
            }
            const bool sample = n >= sampleFrom && (n - sampleFrom) % 2500 == 0;

            // the split check: from kSplitCheckFrom counts, evidence past the level
            if (splitNewAt > kResponses && n >= static_cast<int>(vantorell::kSplitCheckFrom)) {
                const double before = splitLargest;
                const double now = splitEvidence(x, n);
                splitLargest = std::max(splitLargest, now);
                if (splitLargest >= threshold) {
                    splitNewAt = n;
                    compareSplit(x, n, before, true, "first alarm");
                    int y[kMaxVariations];
                    std::copy(x, x + k, y);
                    y[j]--;
                    compareSplit(y, n - 1, before, false, "before the first alarm");
                } else if (sample) {
                    compareSplit(x, n, before, false, "sampled");
                }
            }
            if (splitOldAt > kResponses && n >= 1000
                && pearsonSplit(x, row.weights, n) > splitCritical) {
                splitOldAt = n;
            }

            for (int s = 0; s < 3 && errorsToo; s++) {
                const int *fs = f[s];
                const int rows = (x[0] > 0) + (x[1] > 0) + (k > 2 && x[2] > 0);
                const bool checked = F[s] >= static_cast<int>(vantorell::kErrorsCheckFromErrors)
                                     && n >= static_cast<int>(vantorell::kErrorsCheckFrom);
                if (checked && rows >= 2 && F[s] < n
                    && (newAt[s] > kResponses || evidenceAt[s] > kResponses)) {
                    const double before = largest[s];
                    largest[s] = std::max(largest[s], errorsEvidence(x, fs, k, n, F[s]));
                    if (largest[s] >= threshold && evidenceAt[s] > kResponses) {
                        evidenceAt[s] = n;
                    }
                    if (newAt[s] > kResponses) {
                        const bool alarm =
                            largest[s] >= threshold && pastTheFloor(x, fs, k, n, F[s]);
                        if (alarm) {
                            newAt[s] = n;
                            compareErrors(x, fs, n, F[s], before, true, "first alarm");
                            int y[kMaxVariations], g[kMaxVariations];
                            std::copy(x, x + k, y);
                            std::copy(fs, fs + k, g);
                            y[j]--;
                            g[j] -= failed[s];
                            compareErrors(y, g, n - 1, F[s] - failed[s], before, false,
                                          "before the first alarm");
                        } else if (sample) {
                            compareErrors(x, fs, n, F[s], before, false, "sampled");
                        }
                    }
                } else if (sample && newAt[s] > kResponses) {
                    compareErrors(x, fs, n, F[s], largest[s], false, "sampled");
                }
                // the old rules: from 1000 responses and 20 5xx, p below the level
                // and the worst at least twice the others
                if (oldAt[s] > kResponses && n >= 1000 && F[s] >= 20 && rows >= 2 && F[s] < n
                    && pearsonErrors(x, fs, k, n, F[s]) > errorsCritical[rows - 1]
                    && pastTheFloor(x, fs, k, n, F[s])) {
                    oldAt[s] = n;
                }
            }

            // nothing left to see in this run
            const bool splitSeen = splitNewAt <= kResponses && splitOldAt <= kResponses;
            if (splitSeen && !errorsToo) {
                break;
            }
        }

        result->splitNew.at.push_back(splitNewAt);
        result->splitOld.at.push_back(splitOldAt);
        for (int s = 0; s < 3 && errorsToo; s++) {
            result->errorsNew[s].at.push_back(newAt[s]);
            result->errorsOld[s].at.push_back(oldAt[s]);
            result->evidence[s].at.push_back(evidenceAt[s]);
        }
    }
}

std::string sharesText(const std::vector<double> &shares)
{
    std::string s;
    char buffer[32];
    for (size_t i = 0; i < shares.size(); i++) {
        snprintf(buffer, sizeof(buffer), "%s%.3g", i ? "/" : "", shares[i]);
        s += buffer;
    }
    return s;
}

std::string alarmsText(const Alarms &a)
{
    char buffer[48];
    const int median = a.median();
    if (median > kResponses) {
        snprintf(buffer, sizeof(buffer), "%5.1f%%       -", 100.0 * a.share());
    } else {
        snprintf(buffer, sizeof(buffer), "%5.1f%% %7d", 100.0 * a.share(), median);
    }
    return buffer;
}

}  // namespace

TEST(CheckSimulation, LevelAndPowerLookedAtAfterEveryResponse)
{
    // The failing variation is the last: the one a new variation's small
    // weight gives few responses in the uneven splits.  What is asserted
    // beyond the level, and where:
    // - 5x alarms in 9 runs of 10 at 1 % and 10 %.  At 0.1 % 20,000
    //   responses hold too few 5xx for a check that keeps its level at every
    //   look (a 5x variation of weight 0.1 gets 10 against the others' 18).
    // - 2x reaches the evidence in 9 runs of 10 at 10 %, and at 1 % for the
    //   even splits; a variation of weight 0.1 at 1 %, and any at 0.1 %, gets
    //   too few responses.  The alarm is not asserted at 2x: a 2x variation
    //   sits on the floor itself, its share of 5xx above twice the others'
    //   about half the time, so the alarm waits for such a moment.
    // - The old errors check breaks the level at 1 %, clearly; at 0.1 % its
    //   20 5xx come late and at 10 % the floor holds it back, and it stays
    //   near the level there.
    const std::vector<double> even2 = {0.5, 0.5}, uneven2 = {0.9, 0.1};
    const std::vector<double> even3 = {1.0 / 3, 1.0 / 3, 1.0 / 3}, uneven3 = {0.8, 0.1, 0.1};
    const std::vector<Row> rows = {
        {even2, {}, 0.001},
        {even2, {}, 0.01, true, true, true},
        {even2, {}, 0.1, false, true, true},
        {uneven2, {}, 0.001},
        {uneven2, {}, 0.01, true, true, false},
        {uneven2, {}, 0.1, false, true, true},
        {even3, {}, 0.001},
        {even3, {}, 0.01, true, true, true},
        {even3, {}, 0.1, false, true, true},
        {uneven3, {}, 0.001},
        {uneven3, {}, 0.01, true, true, false},
        {uneven3, {}, 0.1, false, true, true},
        // the split check's power: assignments two points off the weights
        {even2, {0.52, 0.48}},
        {uneven2, {0.88, 0.12}},
        {even3, {1.0 / 3 + 0.02, 1.0 / 3 - 0.01, 1.0 / 3 - 0.01}},
        {uneven3, {0.78, 0.12, 0.10}},
    };

    std::vector<RowResult> results(rows.size());
    std::atomic<size_t> next{0};
    auto work = [&]() {
        size_t i;
        while ((i = next++) < rows.size()) {
            runRow(rows[i], 0x5eed0000u + i, &results[i]);
        }
    };
    const unsigned cores = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < cores; t++) {
        threads.emplace_back(work);
    }
    work();
    for (std::thread &t : threads) {
        t.join();
    }

    // the level: at most 0.05 and three standard errors of a share of 400 runs
    const double bound = kLevel + 3 * std::sqrt(kLevel * (1 - kLevel) / kRuns);

    printf("%-18s %-9s %-19s %-19s %-31s %-31s %s\n", "weights", "5xx rate",
           "split: old   new", "errors: old   new", "2x: old   new", "5x: old   new",
           "2x evidence");
    printf("%-18s %-9s %-19s %-19s %-31s %-31s %s\n", "", "", "(false alarms, %)",
           "(false alarms, %)", "(alarms, median responses)", "(alarms, median responses)",
           "(%)");
    for (size_t i = 0; i < rows.size(); i++) {
        const Row &row = rows[i];
        const RowResult &r = results[i];
        const std::string name = sharesText(row.weights) + " at " + std::to_string(row.rate);
        SCOPED_TRACE(name);

        EXPECT_EQ(r.agreement.differed, 0) << r.agreement.first;
        EXPECT_GT(r.agreement.compared, 0);

        if (!row.drawn.empty()) {
            printf("%-18s drawn %-22s split: old %s, new %s\n", sharesText(row.weights).c_str(),
                   sharesText(row.drawn).c_str(), alarmsText(r.splitOld).c_str(),
                   alarmsText(r.splitNew).c_str());
            EXPECT_GE(r.splitNew.share(), 0.9);
            continue;
        }

        printf("%-18s %-9g %5.1f %5.1f         %5.1f %5.1f         %s  %s  %s  %s  %5.1f\n",
               sharesText(row.weights).c_str(), row.rate, 100 * r.splitOld.share(),
               100 * r.splitNew.share(), 100 * r.errorsOld[0].share(),
               100 * r.errorsNew[0].share(), alarmsText(r.errorsOld[1]).c_str(),
               alarmsText(r.errorsNew[1]).c_str(), alarmsText(r.errorsOld[2]).c_str(),
               alarmsText(r.errorsNew[2]).c_str(), 100 * r.evidence[1].share());

        // valid however often looked at
        EXPECT_LE(r.splitNew.share(), bound);
        EXPECT_LE(r.errorsNew[0].share(), bound);
        // where looking again and again broke the old checks' level
        EXPECT_GT(r.splitOld.share(), bound);
        if (row.oldErrorsPeek) {
            EXPECT_GT(r.errorsOld[0].share(), bound);
        }
        if (row.fiveTimes) {
            EXPECT_GE(r.errorsNew[2].share(), 0.9);
        }
        if (row.twiceEvidence) {
            EXPECT_GE(r.evidence[1].share(), 0.9);
        }
    }
}
