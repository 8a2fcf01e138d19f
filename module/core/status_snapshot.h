/*
 * What the status page shows: a snapshot of plain values that the nginx layer
 * copies out of the metrics zone under the zone's lock.  The checks and the
 * pages work on the snapshot alone: they take no lock, touch no shared
 * memory, and can be tested without nginx.
 */
#ifndef VANTORELL_STATUS_SNAPSHOT_H
#define VANTORELL_STATUS_SNAPSHOT_H

#include "outcome.h"
#include "responses.h"
#include "split.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace vantorell {

/* The client networks that a stop needs the worst variation's 5xx to come
 * from, unless vantorell_guardrail_networks says otherwise. */
constexpr uint64_t kDefaultGuardrailNetworks = 20;

/* One variation of a counted experiment (id 0: the reference). */
struct StatusVariation {
    long id = 0;
    double expectedShare = 0.0;
    uint64_t assignments = 0;
    uint64_t newVisitors = 0;

    /* the responses to requests assigned the variation, by status class, and
     * the time they took: per bucket (not cumulative), and in all */
    uint64_t responses[kStatusClasses] = {};
    uint64_t latencyBuckets[kLatencyBuckets] = {};
    double latencySeconds = 0.0;

    /* the guardrail stopped giving it */
    bool stopped = false;

    /* what the errors check counts: the responses the variation itself gave,
     * their 5xx, and the client networks of those 5xx (up to the number a
     * stop needs) */
    uint64_t checkedResponses = 0;
    uint64_t checked5xx = 0;
    uint64_t networks = 0;

    /* its responses of every class */
    uint64_t answered() const noexcept
    {
        uint64_t n = 0;
        for (uint64_t c : responses) {
            n += c;
        }
        return n;
    }
};

/* An experiment with counters: its split since countingSince. */
struct StatusExperiment {
    long id = 0;
    time_t countingSince = 0;
    std::vector<StatusVariation> variations;    /* the split's order */
    SplitCheck newVisitorsCheck;
    SplitCheck assignmentsCheck;
    ErrorsCheck errorsCheck;

    /* the largest evidence each check saw of these counts before (new
     * visitors, assignments, errors); the checks' own is the largest since */
    double evidence[3] = {0.0, 0.0, 0.0};

    /* the assignments and the responses of all its variations */
    uint64_t assignments() const noexcept
    {
        uint64_t n = 0;
        for (const StatusVariation &v : variations) {
            n += v.assignments;
        }
        return n;
    }

    uint64_t answered() const noexcept
    {
        uint64_t n = 0;
        for (const StatusVariation &v : variations) {
            n += v.answered();
        }
        return n;
    }
};

/* A data file: its state as last read by any process, and its counters. */
struct StatusDataFile {
    std::string path;
    bool known = false;             /* read at all: loadedAt holds */
    bool usable = false;
    bool hasProblem = false;
    std::string problem;            /* the last problem's text */
    size_t experimentsCount = 0;
    time_t loadedAt = 0;
    uint64_t requests[kOutcomes] = {};
    std::vector<StatusExperiment> experiments;
};

struct StatusSnapshot {
    std::vector<StatusDataFile> dataFiles;     /* the configuration's order */
    uint64_t countersDropped = 0;

    /* the checks' level, and the client networks a stop needs */
    double level = kDefaultCheckLevel;
    uint64_t networksNeeded = kDefaultGuardrailNetworks;
};

}  // namespace vantorell

#endif
