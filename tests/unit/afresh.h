// What a request would see if the data file were read afresh for it, with
// nothing remembered: the reference that the per-worker model cache must
// match exactly (the unit tests and the data file fuzz target hold it to
// this).  The decision is the module's own, on a model read afresh; the
// module itself always decides through the cache.
#ifndef VANTORELL_TEST_AFRESH_H
#define VANTORELL_TEST_AFRESH_H

#include "data_file.h"
#include "decide.h"
#include "failure.h"
#include "counting_allocator.h"
#include "outcome.h"
#include "targeting.h"
#include "visitor.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace afresh {

// What one request sees: the data stage's text, or targeting's text, or the
// targeted experiments with the variations a number picks.
struct Outcome {
    bool loaded = false;
    int rc = 0;                                   // targeting: 1, or -1 with a text
    std::string message;
    std::vector<std::pair<long, long>> choice;    // (experiment, variation)

    bool operator==(const Outcome &o) const {
        return loaded == o.loaded && rc == o.rc && message == o.message && choice == o.choice;
    }
};

inline std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    os << "{loaded=" << o.loaded << " rc=" << o.rc << " message='" << o.message << "' choice=";
    for (const auto &p : o.choice) os << p.first << "=" << p.second << " ";
    return os << "}";
}

inline std::string textOf(const vantorell::Result &result) {
    return vantorell::failureText(result).text;
}

// A request that gives its URL text (whole, in the host) and the number to
// decide at, and nothing else: no id, no cookie, no force list.
struct AtNumber final : vantorell::RequestInputs {
    AtNumber(const std::string &url, double at) : number(at) {
        host = url;
        wantHeader = false;
    }
    double number = 0.0;
    bool visitorId(std::string_view *id) noexcept override { *id = {}; return true; }
    bool cookie(std::string_view *, bool *found) noexcept override { *found = false; return true; }
    bool forceList(std::string_view *text) noexcept override { *text = {}; return true; }
    bool givenNumber(double *n) noexcept override { *n = number; return true; }
};

// What a decision made of a usable file: targeting's text, or the targeted
// experiments with their variations.  Any failure's texts must be read while
// the decision's model lives.
inline void takeDecision(const vantorell::Decision &decision, Outcome *out) {
    if (decision.outcome == vantorell::Outcome::TargetingError) {
        out->rc = -1;
        out->message = textOf(decision.failure);
        return;
    }
    out->rc = 1;
    for (const vantorell::Targeted &t : decision.targeted) {
        out->choice.emplace_back(t.experimentId, t.variationId);
    }
}

// Every field of a decision, one line each, its texts included: two
// decisions of one request on the same file must give the same lines,
// whether made on the model read afresh or on the worker's held model.
// Read before the texts are released.
inline std::vector<std::string> fieldsOf(const vantorell::Decision &d) {
    auto text = [](const char *p, size_t n) {
        return p == nullptr ? std::string("(none)") : "\"" + std::string(p, n) + "\"";
    };
    auto flag = [](const char *name, bool on) { return std::string(name) + (on ? " yes" : " no"); };
    std::vector<std::string> lines;
    lines.push_back("outcome " + std::to_string(static_cast<int>(d.outcome)));
    const vantorell::Result &f = d.failure;
    lines.push_back("failure " + std::to_string(static_cast<int>(f.failure)) + " at " +
                    std::to_string(f.position) + " experiment " + std::to_string(f.experimentId) +
                    " pattern " + text(f.pattern, f.pattern ? strlen(f.pattern) : 0) + " reason " +
                    text(f.reason, f.reason ? strlen(f.reason) : 0) + ": " + textOf(f));
    lines.push_back("url " + text(d.url, d.urlLength) + " " + std::to_string(d.urlLength));
    std::string code;
    for (char c : d.code) {
        code += c >= 0x21 && c < 0x7f ? std::string(1, c) : "\\x" + std::to_string(c & 0xff);
    }
    lines.push_back("code " + code + " source " + std::to_string(static_cast<int>(d.source)));
    lines.push_back(flag("new visitor", d.newVisitor) + flag(", id without digest", d.idWithoutDigest) +
                    flag(", cookie front", d.cookieFront) + flag(", digest taken", d.digestTaken));
    char hex[2 * sizeof(vantorell::Digest) + 1];
    vantorell::digestText(d.digest, hex);
    char number[32];
    snprintf(number, sizeof(number), "%.17g", d.number);
    lines.push_back(std::string("digest ") + hex + " number " + number);
    std::string targeted = "targeted";
    for (const vantorell::Targeted &t : d.targeted) {
        targeted += " " + std::to_string(t.experimentId) + "=" + std::to_string(t.variationId) +
                    (t.forced ? " forced" : "") +
                    (t.stoppedId != 0 ? " stopped " + std::to_string(t.stoppedId) : "") + ",";
    }
    lines.push_back(targeted);
    std::string forced = "force " + std::to_string(static_cast<int>(d.force)) + " " +
                         text(d.forceText.data(), d.forceText.size()) + " applied " +
                         std::to_string(d.forcedCount) + ":";
    for (const vantorell::ForcedPair &pair : d.forced) {
        forced += " " + std::to_string(pair.experimentId) + "=" + std::to_string(pair.variationId) +
                  " fate " + std::to_string(static_cast<int>(pair.fate)) + ",";
    }
    lines.push_back(forced);
    lines.push_back("header " + text(d.header, d.headerLength) + " " + std::to_string(d.headerLength));
    lines.push_back("location " + text(d.location, d.locationLength) + " " +
                    std::to_string(d.locationLength));
    return lines;
}

// The lines in which the first decision differs from the second, each with
// the second's: empty when they agree in every field.
inline std::string differences(const vantorell::Decision &a, const vantorell::Decision &b) {
    std::vector<std::string> x = fieldsOf(a), y = fieldsOf(b);
    std::string out;
    for (size_t i = 0; i < x.size(); i++) {
        if (x[i] != y[i]) {
            out += x[i] + "\n  against " + y[i] + "\n";
        }
    }
    return out;
}

// A decision's trace, every step of it, as text.
inline std::string describe(const vantorell::Trace &trace) {
    std::ostringstream out;
    for (const vantorell::ExperimentExplanation &e : trace.experiments) {
        out << "experiment " << e.experiment->id << " at " << e.position
            << (e.failed ? " failed" : "") << ": result " << e.trace.result << " targeted "
            << e.trace.targeted << ", deciding " << e.group << "/" << e.condition << ";";
        for (const vantorell::GroupTrace &g : e.trace.groups) {
            out << " group " << g.result << " (";
            for (const vantorell::ConditionTrace &c : g.conditions) {
                out << c.matched << c.satisfied << " ";
            }
            out << ")";
        }
        out << "\n";
    }
    return out.str();
}

// The data file's text read, targeted with `url` and the choice made with
// `number`.  False in *complete when the heap ran out on the way.
inline Outcome fromText(const std::string &text, const std::string &url, double number,
                        vantorell::Allocator *memory, bool *complete = nullptr) {
    Outcome out;
    vantorell::Model model;
    vantorell::Result result = vantorell::modelFromText(text.data(), text.size(), &model);
    if (complete != nullptr) {
        *complete = !vantorell::isNoMemory(result.failure);
    }
    if (!result.ok()) {
        out.message = textOf(result);
        return out;
    }
    out.loaded = true;

    vantorell::CompiledPatterns patterns;
    if (!patterns.compile(model)) {
        if (complete != nullptr) {
            *complete = false;
        }
        return out;
    }

    // the module's own decision, on a model with nothing cached, at the
    // number given
    AtNumber inputs(url, number);
    vantorell::Decision decision;
    bool decided = vantorell::decide(model, patterns, inputs, memory, &decision);
    decision.releaseTexts(memory);
    if (!decided) {
        if (complete != nullptr) {
            *complete = false;
        }
        return out;
    }
    takeDecision(decision, &out);   // the pattern's text lives with `model`
    return out;
}

inline Outcome fromFile(const char *path, const std::string &url, double number,
                        vantorell::Allocator *memory) {
    std::string text;
    struct stat identity;
    vantorell::Result result = vantorell::readDataFile(path, &text, &identity);
    if (!result.ok()) {
        Outcome out;
        out.message = textOf(result);
        return out;
    }
    return fromText(text, url, number, memory);
}

}  // namespace afresh

#endif
