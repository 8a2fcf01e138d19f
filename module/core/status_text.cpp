/*
 * The status page's texts and numbers: see status_text.h.
 */
#include "status_text.h"

#include "text.h"

#include <charconv>
#include <cmath>

namespace vantorell {

void appendStatusText(std::string *out, const std::string &text, StatusFormat format)
{
    static const char hex[] = "0123456789abcdef";

    // HTML takes its own escaping entirely, so the code below serves only JSON and Prometheus.
    if (format == StatusFormat::Html) {
        appendHtmlText(out, text);
        return;
    }

    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t left = text.size();

    while (left > 0) {
        unsigned char c = *p;
        // A length of 0 marks a byte that starts no valid sequence; just that one byte becomes
        // U+FFFD and the scan resumes at the next byte.
        size_t n = utf8SequenceLength(p, left);

        if (n == 0) {
            out->append("\xef\xbf\xbd");
            p++;
            left--;
            continue;
        }

        // Multi-byte sequences are copied whole; only single bytes are ever escaped.
        if (n > 1) {
            out->append(reinterpret_cast<const char *>(p), n);

        } else if (c == '\\' || c == '"') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));

        } else if (c == '\n') {
            out->append("\\n");

        } else if (format == StatusFormat::Json && c < 0x20) {
            /* Prometheus's label values escape only the three above */
            out->append("\\u00");
            out->push_back(hex[c >> 4]);
            out->push_back(hex[c & 0xf]);

        } else {
            out->push_back(static_cast<char>(c));
        }

        p += n;
        left -= n;
    }
}


void appendStatusReal(std::string *out, double value, StatusFormat format)
{
    // JSON gets null for NaN and both infinities; Prometheus writes NaN, +Inf or -Inf.
    if (std::isnan(value)) {
        out->append(format == StatusFormat::Json ? "null" : "NaN");
        return;
    }

    if (std::isinf(value)) {
        out->append(format == StatusFormat::Json ? "null" : value > 0 ? "+Inf" : "-Inf");
        return;
    }

    // 32 bytes hold the longest shortest-round-trip text of a double, so to_chars cannot run out
    // of room.
    char buf[32];
    char *end = std::to_chars(buf, buf + sizeof(buf), value).ptr;
    out->append(buf, end - buf);
}


void appendStatusNumber(std::string *out, uint64_t n)
{
    // UINT64_MAX has 20 digits, which fit in 24 bytes.
    char buf[24];
    char *end = std::to_chars(buf, buf + sizeof(buf), n).ptr;
    out->append(buf, end - buf);
}


void appendStatusId(std::string *out, long id)
{
    // A 64-bit long needs at most 19 digits and a sign.
    char buf[24];
    char *end = std::to_chars(buf, buf + sizeof(buf), id).ptr;
    out->append(buf, end - buf);
}


void appendStatusTime(std::string *out, time_t t)
{
    // The 16 spare bytes leave room for years wider than four digits; if the text still does not
    // fit, strftime returns 0 and nothing is appended.
    char buf[sizeof("1970-01-01T00:00:00Z") + 16];
    struct tm tm;

    gmtime_r(&t, &tm);
    size_t n = strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    out->append(buf, n);
}


void appendHtmlText(std::string *out, const std::string &text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t left = text.size();

    while (left > 0) {
        unsigned char c = *p;
        size_t n = utf8SequenceLength(p, left);

        if (n == 0 || (n == 1 && ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f))) {
            out->append("\xef\xbf\xbd");
            p++;
            left--;
            continue;
        }

        // Multi-byte sequences switch on 0, which matches no case because NUL was already replaced
        // above, so they reach the default and are copied whole.
        switch (n == 1 ? c : 0) {
        case '&':
            out->append("&amp;");
            break;
        case '<':
            out->append("&lt;");
            break;
        case '>':
            out->append("&gt;");
            break;
        case '"':
            out->append("&quot;");
            break;
        case '\'':
            out->append("&#39;");
            break;
        default:
            out->append(reinterpret_cast<const char *>(p), n);
            break;
        }

        p += n;
        left -= n;
    }
}

}  // namespace vantorell
