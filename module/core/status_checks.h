/*
 * The status page's checks of an experiment's counts: its split against the
 * expected shares, and its 5xx by variation.
 */
#ifndef VANTORELL_STATUS_CHECKS_H
#define VANTORELL_STATUS_CHECKS_H

#include "status_snapshot.h"

#include <cstdint>

namespace vantorell {

/* An experiment's split and errors checks, from the evidence it saw before,
 * at `level`.  The errors check alarms only when the worst variation's 5xx
 * came from `networksNeeded` client networks: one client alone cannot make
 * it alarm.  Throws std::bad_alloc. */
void checkExperiment(StatusExperiment *experiment, double level, uint64_t networksNeeded);

/* Orders each file's experiments by id, as the operator looks them up.  Throws
 * std::bad_alloc. */
void orderExperiments(StatusSnapshot *snapshot);

/* Both: orders the experiments and checks each at the snapshot's level.
 * Throws std::bad_alloc. */
void checkExperiments(StatusSnapshot *snapshot);

}  // namespace vantorell

#endif
