/*
 * The texts and numbers of the status page, as each of its formats writes
 * them: what the JSON, Prometheus and HTML pages share.
 */
#ifndef VANTORELL_STATUS_TEXT_H
#define VANTORELL_STATUS_TEXT_H

#include <cstdint>
#include <ctime>
#include <string>

namespace vantorell {

enum class StatusFormat : unsigned char {
    Json,
    Prometheus,
    Html,
};

/*
 * A text of the configuration or of the data file inside a JSON string, a
 * Prometheus label value or HTML text or attribute value, appended to *out:
 * all must be UTF-8, so a byte that starts no valid sequence becomes U+FFFD.
 * HTML gets & < > " ' as character references, and control characters other
 * than tab and line feed, which HTML may not hold, as U+FFFD.  Throws
 * std::bad_alloc.
 */
void appendStatusText(std::string *out, const std::string &text, StatusFormat format);

/* A count, an id (the whole id: ids that differ only above 32 bits are
 * separate experiments) and a time (ISO 8601, UTC) as every format writes
 * them.  Throw std::bad_alloc. */
void appendStatusNumber(std::string *out, uint64_t n);
void appendStatusId(std::string *out, long id);
void appendStatusTime(std::string *out, time_t t);

/* A real number as the format writes it: the shortest text that reads back
 * as the same double; JSON, which has no word for a value that is not a
 * finite number, writes null for one.  Throws std::bad_alloc. */
void appendStatusReal(std::string *out, double value, StatusFormat format);

/* appendStatusText for HTML.  Throws std::bad_alloc. */
void appendHtmlText(std::string *out, const std::string &text);

}  // namespace vantorell

#endif
