/*
 * The status page as HTML, for renderStatusPage (status_page.h).
 */
#ifndef VANTORELL_STATUS_HTML_H
#define VANTORELL_STATUS_HTML_H

#include "status_page.h"

#include <cstddef>
#include <string>

namespace vantorell {

/* The longest refresh a page may ask for: an hour. */
constexpr unsigned kStatusRefreshMaxSeconds = 3600;

/* The variations the HTML page shows of an experiment: its first ones in the
 * split's order; the page says how many more there are.  A row is about a
 * kilobyte of HTML, so a thousand rows stay a page a browser lays out at
 * once, and more than a thousand is more than a person reads as a table:
 * unbounded, an experiment of 100,000 variations made a page of 100 MB that
 * took most of a second to render and far longer for a browser to show.  The totals and checks still
 * count every variation, and the JSON page and Prometheus list them all. */
constexpr size_t kStatusHtmlVariationRows = 1000;

/* The refresh that a request's `refresh` argument asks for: a whole number
 * of seconds in decimal digits, 1 to kStatusRefreshMaxSeconds; 0 (no
 * refresh) for any other text. */
unsigned statusRefreshSeconds(const char *text, size_t len) noexcept;

/* The whole page, appended to *out.  Throws std::bad_alloc. */
void renderStatusHtml(const StatusSnapshot &snapshot, const StatusPageOptions &options,
                      std::string *out);

}  // namespace vantorell

#endif
