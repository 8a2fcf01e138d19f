/*
 * The status page's checks: see status_checks.h.
 */
#include "status_checks.h"

#include <algorithm>
#include <vector>

namespace vantorell {

// Runs each experiment's split and errors checks and stores their results in the experiment. Its
// variations' counts are copied into parallel arrays, passed to checkSplit twice and to
// checkErrors once, each with its own kept evidence slot. The errors alarm is then cleared unless
// the worst variation's 5xx came from enough client networks.
void checkExperiment(StatusExperiment *experiment, double level, uint64_t networksNeeded)
{
    // These arrays are indexed like experiment->variations, so errors.worst, an index into them,
    // also names a variation.
    std::vector<double> shares;
    std::vector<uint64_t> newVisitors, assignments, answered, failed;

    for (const StatusVariation &v : experiment->variations) {
        shares.push_back(v.expectedShare);
        newVisitors.push_back(v.newVisitors);
        assignments.push_back(v.assignments);
        answered.push_back(v.checkedResponses);
        failed.push_back(v.checked5xx);
    }

    // Slot 0 goes to new visitors, 1 to assignments and 2 to errors; swapping them would feed one
    // check another's evidence.
    experiment->newVisitorsCheck = checkSplit(shares.data(), newVisitors.data(), shares.size(),
                                              level, experiment->evidence[0]);
    experiment->assignmentsCheck = checkSplit(shares.data(), assignments.data(), shares.size(),
                                              level, experiment->evidence[1]);

    ErrorsCheck &errors = experiment->errorsCheck;
    errors = checkErrors(answered.data(), failed.data(), answered.size(), level,
                         experiment->evidence[2]);
    // Only the alarm is withdrawn, not the p-value: with 5xx from 2 networks and networksNeeded 3,
    // the p-value stays and the alarm is false.
    if (errors.alarm && experiment->variations[errors.worst].networks < networksNeeded) {
        errors.alarm = false;
    }
}


void orderExperiments(StatusSnapshot *snapshot)
{
    for (StatusDataFile &file : snapshot->dataFiles) {
        std::sort(file.experiments.begin(), file.experiments.end(),
                  [](const StatusExperiment &a, const StatusExperiment &b) {
                      return a.id < b.id;
                  });
    }
}


void checkExperiments(StatusSnapshot *snapshot)
{
    orderExperiments(snapshot);

    for (StatusDataFile &file : snapshot->dataFiles) {
        for (StatusExperiment &experiment : file.experiments) {
            checkExperiment(&experiment, snapshot->level, snapshot->networksNeeded);
        }
    }
}

}  // namespace vantorell
