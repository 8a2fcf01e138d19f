/*
 * The status page: the counters of the metrics zone as JSON, in Prometheus's
 * text format, or as an HTML page for a person to look at.
 *
 * The page is rendered from a snapshot (status_snapshot.h), its experiments
 * ordered and checked first (status_checks.h).
 */
#ifndef VANTORELL_STATUS_PAGE_H
#define VANTORELL_STATUS_PAGE_H

#include "status_checks.h"
#include "status_snapshot.h"
#include "status_text.h"

#include <ctime>
#include <string>

namespace vantorell {

/* What a page may be asked for besides the snapshot (only the HTML page
 * reads it). */
struct StatusPageOptions {
    unsigned refreshSeconds = 0;    /* reload the page this often; 0: never */
    time_t renderedAt = 0;          /* shown as the page's time; 0: not shown */
};

/* The page, appended to *out.  Throws std::bad_alloc. */
void renderStatusPage(const StatusSnapshot &snapshot, StatusFormat format, std::string *out,
                      const StatusPageOptions &options = StatusPageOptions());

/* The Content-Type of the page. */
const char *statusPageContentType(StatusFormat format) noexcept;

}  // namespace vantorell

#endif
