/*
 * The status page as JSON and in Prometheus's text format, and the choice of
 * the page's format: see status_page.h.
 */
#include "status_page.h"

#include "status_html.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vantorell {

namespace {

// Writes the status snapshot as JSON or as Prometheus text, and hands the HTML format to
// renderStatusHtml. renderStatusPage picks one renderer per format, and each renderer appends to
// the caller's string. The JSON renderer walks data files, experiments and variations in snapshot
// order. It reserves room up front from jsonEstimate and writes variations through a JsonBuffer,
// using texts that are built once and shared. The Prometheus renderer writes one metric family at
// a time: its HELP and TYPE lines, then all its samples across every file, experiment and
// variation.
const char *const kCountedNames[] = {"new_visitors", "assignments"};


/* ---- JSON ---- */

void jsonString(std::string *out, const std::string &text)
{
    // The text is escaped by appendStatusText for JSON; the data file's path and problem are
    // written this way.
    out->push_back('"');
    appendStatusText(out, text, StatusFormat::Json);
    out->push_back('"');
}

void jsonCheck(std::string *out, const SplitCheck &check)
{
    // A check that has not run writes a null p_value but still writes its alarm flag.
    out->append("{\"p_value\": ");
    if (check.checked) {
        appendStatusReal(out, check.pValue, StatusFormat::Json);
    } else {
        out->append("null");
    }
    out->append(", \"alarm\": ");
    out->append(check.alarm ? "true" : "false");
    out->append("}");
}

/* a bucket's upper bound as the `le` label writes it */
void appendBound(std::string *out, size_t bucket, StatusFormat format)
{
    // Indices below kLatencyBounds have a finite bound. The index past them is the overflow
    // bucket, written +Inf: quoted in JSON, which has no infinity literal, and bare in Prometheus,
    // whose caller already quotes the label.
    if (bucket < kLatencyBounds) {
        appendStatusReal(out, kLatencyBoundSeconds[bucket], format);
    } else {
        out->append(format == StatusFormat::Json ? "\"+Inf\"" : "+Inf");
    }
}

/*
 * A page with many variations is almost all their JSON: some thirty short
 * literals and twenty-five numbers each, tens of megabytes for an experiment
 * of 100,000 variations.  Appended piece by piece to the std::string, every
 * piece pays a strlen and append's checks; so a variation is written through
 * a buffer on the stack, its literals copied with their lengths known, and
 * the buffer appended to the page in large blocks.
 */
class JsonBuffer {
public:
    // The buffer writes into *out but does not own it; the string must outlive the buffer and
    // every flush.
    explicit JsonBuffer(std::string *out) noexcept : out_(out) {}

    // A copy would hold the same unflushed bytes and write them twice, so copying is deleted.
    JsonBuffer(const JsonBuffer &) = delete;
    JsonBuffer &operator=(const JsonBuffer &) = delete;

    /* Not done on destruction: appending may throw, and after a throw the
     * page is not sent anyway. */
    void flush()
    {
        // Callers must flush before writing to the same string directly and before the buffer goes
        // away, or buffered text is lost or lands out of order.
        out_->append(buf_, len_);
        len_ = 0;
    }

    // The array's size is known at compile time, and the terminating null is dropped:
    // literal("null") puts 4 bytes without any strlen.
    template <size_t N>
    void literal(const char (&text)[N])
    {
        put(text, N - 1);
    }

    void put(const char *text, size_t n)
    {
        // When n bytes do not fit in the space left, the buffer is flushed first. With len_ at
        // 8100, a 200-byte text flushes and is then copied in; a 9000-byte text flushes and goes
        // straight to the page.
        if (n > sizeof(buf_) - len_) {
            flush();
            if (n > sizeof(buf_)) {
                out_->append(text, n);
                return;
            }
        }
        std::memcpy(buf_ + len_, text, n);
        len_ += n;
    }

    void number(uint64_t n)
    {
        // room leaves at least kNumberMax bytes free, so to_chars has space for any integer, and
        // its end pointer gives the new length.
        room(kNumberMax);
        len_ = std::to_chars(buf_ + len_, buf_ + sizeof(buf_), n).ptr - buf_;
    }

    void id(long n)
    {
        // The same as number, for ids of a signed type, which to_chars writes with a minus sign
        // when negative.
        room(kNumberMax);
        len_ = std::to_chars(buf_ + len_, buf_ + sizeof(buf_), n).ptr - buf_;
    }

    /* appendStatusReal's JSON: null for what is not a finite number */
    void real(double value)
    {
        // NaN and the infinities have no JSON form, so they become null.
        if (!std::isfinite(value)) {
            literal("null");
            return;
        }
        // to_chars with no format writes the shortest text that reads back as the same double.
        room(kNumberMax);
        len_ = std::to_chars(buf_ + len_, buf_ + sizeof(buf_), value).ptr - buf_;
    }

    void boolean(bool value)
    {
        if (value) {
            literal("true");
        } else {
            literal("false");
        }
    }

private:
    /* the longest number to_chars writes: a double's shortest text, such as
     * -2.2250738585072014e-308, is 24 bytes; an integer at most 20 */
    static constexpr size_t kNumberMax = 32;

    void room(size_t n)
    {
        // Only flushes; the buffer never grows, so n must stay within the buffer's size, as
        // kNumberMax does.
        if (n > sizeof(buf_) - len_) {
            flush();
        }
    }

    std::string *out_;
    size_t len_ = 0;
    // Page text reaches the string in blocks of up to this size, apart from texts larger than the
    // whole buffer.
    char buf_[8192];
};

/* A short text made once: what every variation writes the same way. */
struct JsonPiece {
    // Every piece must fit in these 40 bytes; pieceAppend cuts off whatever does not.
    char text[40];
    size_t len;
};

/* The texts before each count of a variation's responses and latency
 * buckets: the same for every variation, so made once rather than formatted
 * again for each (the bounds from doubles: eleven to_chars a variation). */
struct JsonVariationPieces {
    JsonPiece classes[kStatusClasses];      /* `"2xx": ` */
    JsonPiece buckets[kLatencyBuckets];     /* `[0.005, `, `], [0.01, ` ... */
};

void pieceAppend(JsonPiece *piece, const char *text, size_t n) noexcept
{
    // Copies at most the room left in the 40-byte text and drops the rest; the caller sets len to
    // 0 before the first append.
    n = std::min(n, sizeof(piece->text) - piece->len);
    std::memcpy(piece->text + piece->len, text, n);
    piece->len += n;
}

void pieceAppend(JsonPiece *piece, const char *text) noexcept
{
    pieceAppend(piece, text, std::strlen(text));
}

JsonVariationPieces makeJsonVariationPieces() noexcept
{
    JsonVariationPieces pieces;

    for (size_t c = 0; c < kStatusClasses; c++) {
        JsonPiece *piece = &pieces.classes[c];
        piece->len = 0;
        // Every class piece but the first starts with a comma, so the responses object reads
        // "name": count, "name": count with no leading comma.
        pieceAppend(piece, c ? ", \"" : "\"");
        pieceAppend(piece, statusClassName(c));
        pieceAppend(piece, "\": ");
    }

    for (size_t b = 0; b < kLatencyBuckets; b++) {
        JsonPiece *piece = &pieces.buckets[b];
        piece->len = 0;
        // Each bucket piece after the first closes the previous pair with "], [", and
        // jsonVariation closes the last pair with "]]", which gives an array of [bound, count]
        // pairs.
        pieceAppend(piece, b ? "], [" : "[");
        if (b < kLatencyBounds) {
            /* as appendBound writes it: the bounds are finite */
            char buf[32];
            // The bounds below kLatencyBounds are finite, so they skip the null case that real()
            // handles.
            char *end = std::to_chars(buf, buf + sizeof(buf), kLatencyBoundSeconds[b]).ptr;
            pieceAppend(piece, buf, end - buf);
        } else {
            pieceAppend(piece, "\"+Inf\"");
        }
        pieceAppend(piece, ", ");
    }

    return pieces;
}

const JsonVariationPieces &jsonVariationPieces() noexcept
{
    // A function-local static is built on the first call, with single initialization guaranteed by
    // C++ even across threads, and is shared read-only afterwards.
    static const JsonVariationPieces pieces = makeJsonVariationPieces();
    return pieces;
}

void jsonVariation(JsonBuffer *json, const JsonVariationPieces &pieces, const StatusVariation &v)
{
    json->literal("{\"id\": ");
    json->id(v.id);
    json->literal(", \"expected_share\": ");
    json->real(v.expectedShare);
    json->literal(", \"assignments\": ");
    json->number(v.assignments);
    json->literal(", \"new_visitors\": ");
    json->number(v.newVisitors);
    json->literal(", \"responses\": {");
    for (size_t c = 0; c < kStatusClasses; c++) {
        json->put(pieces.classes[c].text, pieces.classes[c].len);
        json->number(v.responses[c]);
    }

    /* the buckets as Prometheus has them: cumulative */
    json->literal("}, \"response_seconds\": {\"buckets\": [");
    // The running total turns bucket counts 3, 2, 0 into 3, 5, 5. The last total takes in the +Inf
    // bucket, so it is also written as the count.
    uint64_t cumulative = 0;
    for (size_t b = 0; b < kLatencyBuckets; b++) {
        cumulative += v.latencyBuckets[b];
        json->put(pieces.buckets[b].text, pieces.buckets[b].len);
        json->number(cumulative);
    }
    json->literal("]], \"sum\": ");
    json->real(v.latencySeconds);
    json->literal(", \"count\": ");
    json->number(cumulative);

    json->literal("}, \"stopped\": ");
    json->boolean(v.stopped);
    // The errors check's own per-variation inputs: the responses and 5xx it counted and the client
    // networks of those 5xx.
    json->literal(", \"errors_check\": {\"responses\": ");
    json->number(v.checkedResponses);
    json->literal(", \"5xx\": ");
    json->number(v.checked5xx);
    json->literal(", \"networks\": ");
    json->number(v.networks);
    json->literal("}}");
}

void jsonExperiment(std::string *out, const StatusExperiment &experiment)
{
    out->append("{\"id\": ");
    appendStatusId(out, experiment.id);
    out->append(", \"counting_since\": \"");
    appendStatusTime(out, experiment.countingSince);
    out->append("\", \"variations\": [");

    // The JsonBuffer serves only the variations. It is flushed before the checks are written
    // straight into out, so the text stays in order.
    const JsonVariationPieces &pieces = jsonVariationPieces();
    JsonBuffer json(out);
    for (size_t i = 0; i < experiment.variations.size(); i++) {
        if (i) {
            json.literal(", ");
        }
        jsonVariation(&json, pieces, experiment.variations[i]);
    }
    json.flush();

    out->append("], \"split_check\": {\"new_visitors\": ");
    jsonCheck(out, experiment.newVisitorsCheck);
    out->append(", \"assignments\": ");
    jsonCheck(out, experiment.assignmentsCheck);
    out->append("}, \"errors_check\": {\"p_value\": ");
    const ErrorsCheck &errors = experiment.errorsCheck;
    // An errors check that has not run writes alarm false and a null worst_variation outright; one
    // that has run names its worst variation by id, not by index.
    if (errors.checked) {
        appendStatusReal(out, errors.pValue, StatusFormat::Json);
        out->append(", \"alarm\": ");
        out->append(errors.alarm ? "true" : "false");
        out->append(", \"worst_variation\": ");
        appendStatusId(out, experiment.variations[errors.worst].id);
    } else {
        out->append("null, \"alarm\": false, \"worst_variation\": null");
    }
    out->append("}}");
}

void jsonDataFile(std::string *out, const StatusDataFile &file)
{
    out->append("{\"path\": ");
    jsonString(out, file.path);
    out->append(", \"usable\": ");
    out->append(file.usable ? "true" : "false");
    out->append(", \"problem\": ");
    if (file.hasProblem) {
        jsonString(out, file.problem);
    } else {
        out->append("null");
    }
    out->append(", \"experiments_count\": ");
    appendStatusNumber(out, file.experimentsCount);
    out->append(", \"loaded_at\": ");
    // loaded_at is a quoted time once the file has been read, and null before.
    if (file.known) {
        out->append("\"");
        appendStatusTime(out, file.loadedAt);
        out->append("\"");
    } else {
        out->append("null");
    }

    out->append(", \"requests\": {");
    for (size_t k = 0; k < kOutcomes; k++) {
        // The requests object is keyed by outcome name, in outcome index order, with a comma
        // before every key but the first.
        out->append(k ? ", \"" : "\"");
        out->append(outcomeName(static_cast<Outcome>(k)));
        out->append("\": ");
        appendStatusNumber(out, file.requests[k]);
    }
    out->append("}, \"experiments\": [");

    for (size_t i = 0; i < file.experiments.size(); i++) {
        out->append(i ? ", " : "");
        jsonExperiment(out, file.experiments[i]);
    }

    out->append("]}");
}

/* Enough for the page to be written without the string growing (and
 * copying what it holds) again and again: a variation's text is some 300
 * bytes with no counts and 450 with counts in the thousands; a data file's
 * some 300 besides its path and problem, an experiment's 300.  Too much costs
 * only address space that is never touched. */
size_t jsonEstimate(const StatusSnapshot &snapshot) noexcept
{
    // For one file with a 20-byte path, no problem text, and one experiment of 1000 variations,
    // the estimate is 256 + 532 + 512 + 512000 = 513300 bytes.
    size_t n = 256;
    for (const StatusDataFile &file : snapshot.dataFiles) {
        n += 512 + file.path.size() + file.problem.size();
        for (const StatusExperiment &experiment : file.experiments) {
            n += 512 + experiment.variations.size() * 512;
        }
    }
    return n;
}

void renderJson(const StatusSnapshot &snapshot, std::string *out)
{
    // The reservation adds to what out already holds, because the page is appended after that
    // text.
    out->reserve(out->size() + jsonEstimate(snapshot));
    out->append("{\"data_files\": [");

    for (size_t i = 0; i < snapshot.dataFiles.size(); i++) {
        out->append(i ? ", " : "");
        jsonDataFile(out, snapshot.dataFiles[i]);
    }

    out->append("], \"counters_dropped\": ");
    appendStatusNumber(out, snapshot.countersDropped);
    out->append(", \"check_level\": ");
    appendStatusReal(out, snapshot.level, StatusFormat::Json);
    out->append(", \"guardrail_networks\": ");
    appendStatusNumber(out, snapshot.networksNeeded);
    out->append("}\n");
}


/* ---- Prometheus ---- */

void family(std::string *out, const char *name, const char *type, const char *help)
{
    // Writes the two lines that precede a family's samples in the Prometheus text format; help
    // texts are fixed strings here and are written as they are.
    out->append("# HELP ");
    out->append(name);
    out->push_back(' ');
    out->append(help);
    out->append("\n# TYPE ");
    out->append(name);
    out->push_back(' ');
    out->append(type);
    out->push_back('\n');
}

/* name{data_file="...": the labels are left open */
void series(std::string *out, const char *name, const StatusDataFile &file)
{
    out->append(name);
    out->append("{data_file=\"");
    // The data file path is escaped by appendStatusText for Prometheus, because it is free text
    // inside a quoted label.
    appendStatusText(out, file.path, StatusFormat::Prometheus);
    out->push_back('"');
}

void experimentSeries(std::string *out, const char *name, const StatusDataFile &file,
                      const StatusExperiment &experiment)
{
    series(out, name, file);
    out->append(",experiment=\"");
    appendStatusId(out, experiment.id);
    out->push_back('"');
}

void prometheusRequests(const StatusSnapshot &snapshot, std::string *out)
{
    family(out, "vantorell_requests_total", "counter",
           "Requests the module decided, by outcome.");
    for (const StatusDataFile &file : snapshot.dataFiles) {
        // Every outcome gets a sample for every file, zero counts included.
        for (size_t k = 0; k < kOutcomes; k++) {
            series(out, "vantorell_requests_total", file);
            out->append(",outcome=\"");
            out->append(outcomeName(static_cast<Outcome>(k)));
            out->append("\"} ");
            appendStatusNumber(out, file.requests[k]);
            out->push_back('\n');
        }
    }
}

void prometheusVariations(const StatusSnapshot &snapshot, std::string *out)
{
    enum class Value { Assignments, NewVisitors, ExpectedShare };

    struct PerVariation {
        const char *name;
        const char *type;
        const char *help;
        Value value;
    };

    // One entry per family; value tells the switch below which field of the variation the entry
    // writes.
    static const PerVariation perVariation[] = {
        {"vantorell_assignments_total", "counter",
         "Targeted requests assigned to the variation (0: the reference), "
         "since counting_since.", Value::Assignments},
        {"vantorell_new_visitors_total", "counter",
         "Assigned requests that gave the visitor a new code: each visitor "
         "once.", Value::NewVisitors},
        {"vantorell_expected_share", "gauge",
         "The share of visitors that the weights give the variation.", Value::ExpectedShare},
    };

    // The loop runs family first, so all of one family's samples follow its HELP and TYPE lines,
    // as the text format requires; the file, experiment and variation nesting repeats for each
    // family.
    for (const PerVariation &pv : perVariation) {
        family(out, pv.name, pv.type, pv.help);
        for (const StatusDataFile &file : snapshot.dataFiles) {
            for (const StatusExperiment &experiment : file.experiments) {
                for (const StatusVariation &v : experiment.variations) {
                    experimentSeries(out, pv.name, file, experiment);
                    out->append(",variation=\"");
                    appendStatusId(out, v.id);
                    out->append("\"} ");
                    switch (pv.value) {
                    case Value::Assignments:
                        appendStatusNumber(out, v.assignments);
                        break;
                    case Value::NewVisitors:
                        appendStatusNumber(out, v.newVisitors);
                        break;
                    case Value::ExpectedShare:
                        appendStatusReal(out, v.expectedShare, StatusFormat::Prometheus);
                        break;
                    }
                    out->push_back('\n');
                }
            }
        }
    }
}

/* A check's value after its series' labels: its p-value (NaN until it
 * runs), or its alarm. */
void checkValue(std::string *out, bool checked, double pValue, bool alarm, bool asAlarm)
{
    if (asAlarm) {
        out->push_back(alarm ? '1' : '0');
    } else {
        // A check that has not run gets a quiet NaN in place of its p-value, so the series is
        // there from the start; the alarm gauge is 0 in that case.
        appendStatusReal(out, checked ? pValue : std::nan(""), StatusFormat::Prometheus);
    }
    out->push_back('\n');
}

/* A check's two gauges, the p-value's family then the alarm's: each(name,
 * asAlarm) writes the series of one. */
template <typename Each>
void checkFamilies(std::string *out, const char *const names[2], const char *const helps[2],
                   Each each)
{
    // alarm 0 is the p-value family and 1 the alarm family, so names and helps must list them in
    // that order.
    for (int alarm = 0; alarm < 2; alarm++) {
        family(out, names[alarm], "gauge", helps[alarm]);
        each(names[alarm], alarm != 0);
    }
}

void prometheusSplitChecks(const StatusSnapshot &snapshot, std::string *out)
{
    static const char *const names[2] = {"vantorell_split_p_value", "vantorell_split_alarm"};
    static const char *const helps[2] = {
        "Anytime-valid p-value of the counts per variation against the expected "
        "shares: it never rises while the counts run (NaN below 1000 counts).",
        "1 when the split check's p-value is at or below vantorell_check_level."};

    checkFamilies(out, names, helps, [&](const char *name, bool asAlarm) {
        for (const StatusDataFile &file : snapshot.dataFiles) {
            for (const StatusExperiment &experiment : file.experiments) {
                // c indexes kCountedNames: 0 is the new-visitors check and 1 the assignments
                // check, which gives two series per experiment in each family.
                for (int c = 0; c < 2; c++) {
                    const SplitCheck &check = c == 0 ? experiment.newVisitorsCheck
                                                     : experiment.assignmentsCheck;
                    experimentSeries(out, name, file, experiment);
                    out->append(",counted=\"");
                    out->append(kCountedNames[c]);
                    out->append("\"} ");
                    checkValue(out, check.checked, check.pValue, check.alarm, asAlarm);
                }
            }
        }
    });
}

/* name{data_file=...,experiment=...,variation=...: the labels left open */
void variationSeries(std::string *out, const char *name, const StatusDataFile &file,
                     const StatusExperiment &experiment, const StatusVariation &v)
{
    experimentSeries(out, name, file, experiment);
    out->append(",variation=\"");
    appendStatusId(out, v.id);
    out->push_back('"');
}

/* Calls each(file, experiment, variation) for every variation counted. */
template <typename Each>
void everyVariation(const StatusSnapshot &snapshot, Each each)
{
    for (const StatusDataFile &file : snapshot.dataFiles) {
        for (const StatusExperiment &experiment : file.experiments) {
            for (const StatusVariation &v : experiment.variations) {
                each(file, experiment, v);
            }
        }
    }
}

void prometheusResponses(const StatusSnapshot &snapshot, std::string *out)
{
    family(out, "vantorell_responses_total", "counter",
           "Responses to requests assigned the variation, by the class of the "
           "final status (a client that closed first counts as 4xx).");
    everyVariation(snapshot, [&](const StatusDataFile &file, const StatusExperiment &experiment,
                                 const StatusVariation &v) {
        // One sample per status class for each variation, zero counts included, labelled with
        // statusClassName.
        for (size_t c = 0; c < kStatusClasses; c++) {
            variationSeries(out, "vantorell_responses_total", file, experiment, v);
            out->append(",class=\"");
            out->append(statusClassName(c));
            out->append("\"} ");
            appendStatusNumber(out, v.responses[c]);
            out->push_back('\n');
        }
    });

    family(out, "vantorell_response_seconds", "histogram",
           "The time requests assigned the variation took ($request_time).");
    everyVariation(snapshot, [&](const StatusDataFile &file, const StatusExperiment &experiment,
                                 const StatusVariation &v) {
        // The buckets are cumulative as Prometheus histograms require; _count repeats the last
        // running total, which equals the +Inf bucket, and _sum holds the recorded seconds.
        uint64_t cumulative = 0;
        for (size_t b = 0; b < kLatencyBuckets; b++) {
            cumulative += v.latencyBuckets[b];
            variationSeries(out, "vantorell_response_seconds_bucket", file, experiment, v);
            out->append(",le=\"");
            appendBound(out, b, StatusFormat::Prometheus);
            out->append("\"} ");
            appendStatusNumber(out, cumulative);
            out->push_back('\n');
        }
        variationSeries(out, "vantorell_response_seconds_sum", file, experiment, v);
        out->append("} ");
        appendStatusReal(out, v.latencySeconds, StatusFormat::Prometheus);
        out->push_back('\n');
        variationSeries(out, "vantorell_response_seconds_count", file, experiment, v);
        out->append("} ");
        appendStatusNumber(out, cumulative);
        out->push_back('\n');
    });

    family(out, "vantorell_variation_stopped", "gauge",
           "1 when the guardrail stopped giving the variation: its visitors get "
           "the reference.");
    everyVariation(snapshot, [&](const StatusDataFile &file, const StatusExperiment &experiment,
                                 const StatusVariation &v) {
        variationSeries(out, "vantorell_variation_stopped", file, experiment, v);
        out->append("} ");
        // A 1 or 0 written as one character, with no number formatting.
        out->push_back(v.stopped ? '1' : '0');
        out->push_back('\n');
    });
}

void prometheusErrorsChecks(const StatusSnapshot &snapshot, std::string *out)
{
    /* what the check counted, per variation */
    struct PerVariation {
        const char *name;
        const char *type;
        const char *help;
        // A pointer to member lets one loop write three families, each reading a different
        // uint64_t field of the variation.
        uint64_t StatusVariation::*value;
    };

    static const PerVariation perVariation[] = {
        {"vantorell_errors_check_responses_total", "counter",
         "Responses the variation itself gave (its upstream's answer, or "
         "nginx's content): what the errors check counts.",
         &StatusVariation::checkedResponses},
        {"vantorell_errors_check_5xx_total", "counter",
         "The 5xx among the responses the errors check counts.", &StatusVariation::checked5xx},
        {"vantorell_errors_check_networks", "gauge",
         "Client networks (/24, /56) the variation's 5xx came from, up to "
         "vantorell_guardrail_networks.", &StatusVariation::networks},
    };

    for (const PerVariation &pv : perVariation) {
        family(out, pv.name, pv.type, pv.help);
        everyVariation(snapshot, [&](const StatusDataFile &file,
                                     const StatusExperiment &experiment, const StatusVariation &v) {
            variationSeries(out, pv.name, file, experiment, v);
            out->append("} ");
            // Reads the field named by the table entry from this variation.
            appendStatusNumber(out, v.*pv.value);
            out->push_back('\n');
        });
    }

    static const char *const names[2] = {"vantorell_errors_p_value", "vantorell_errors_alarm"};
    static const char *const helps[2] = {
        "Anytime-valid p-value of equal 5xx rates across the variations, over "
        "the responses the variations themselves gave: it never rises while the "
        "counts run (NaN until the check speaks).",
        "1 when one variation answers with 5xx significantly more often "
        "(p at or below vantorell_check_level), at least twice as often as the "
        "others, and from at least vantorell_guardrail_networks client networks."};

    checkFamilies(out, names, helps, [&](const char *name, bool asAlarm) {
        for (const StatusDataFile &file : snapshot.dataFiles) {
            for (const StatusExperiment &experiment : file.experiments) {
                // The errors check gives one series per experiment, with no counted label, unlike
                // the split checks.
                const ErrorsCheck &check = experiment.errorsCheck;
                experimentSeries(out, name, file, experiment);
                out->append("} ");
                checkValue(out, check.checked, check.pValue, check.alarm, asAlarm);
            }
        }
    });
}

void renderPrometheus(const StatusSnapshot &snapshot, std::string *out)
{
    // Families are written in a fixed order, and each family's samples are written whole before
    // the next family starts.
    prometheusRequests(snapshot, out);
    prometheusVariations(snapshot, out);

    family(out, "vantorell_counting_since_seconds", "gauge",
           "When the experiment's counters last restarted (its variations or "
           "weights changed), in seconds since the epoch.");
    for (const StatusDataFile &file : snapshot.dataFiles) {
        for (const StatusExperiment &experiment : file.experiments) {
            experimentSeries(out, "vantorell_counting_since_seconds", file, experiment);
            out->append("} ");
            // countingSince is written as a whole number through a cast to uint64_t.
            appendStatusNumber(out, static_cast<uint64_t>(experiment.countingSince));
            out->push_back('\n');
        }
    }

    family(out, "vantorell_check_level", "gauge",
           "The level of the split and errors checks (vantorell_check_level).");
    out->append("vantorell_check_level ");
    appendStatusReal(out, snapshot.level, StatusFormat::Prometheus);
    out->push_back('\n');

    family(out, "vantorell_guardrail_networks", "gauge",
           "The client networks a variation's 5xx must come from before the "
           "errors check alarms (vantorell_guardrail_networks).");
    out->append("vantorell_guardrail_networks ");
    appendStatusNumber(out, snapshot.networksNeeded);
    out->push_back('\n');

    prometheusSplitChecks(snapshot, out);
    prometheusResponses(snapshot, out);
    prometheusErrorsChecks(snapshot, out);

    family(out, "vantorell_data_file_usable", "gauge",
           "1 when the workers can use the data file.");
    for (const StatusDataFile &file : snapshot.dataFiles) {
        series(out, "vantorell_data_file_usable", file);
        out->append("} ");
        out->push_back(file.usable ? '1' : '0');
        out->push_back('\n');
    }

    family(out, "vantorell_data_file_experiments", "gauge", "Experiments in the data file.");
    for (const StatusDataFile &file : snapshot.dataFiles) {
        series(out, "vantorell_data_file_experiments", file);
        out->append("} ");
        appendStatusNumber(out, file.experimentsCount);
        out->push_back('\n');
    }

    family(out, "vantorell_counters_dropped_total", "counter",
           "Counts lost because the metrics zone had no room for their key.");
    out->append("vantorell_counters_dropped_total ");
    appendStatusNumber(out, snapshot.countersDropped);
    out->push_back('\n');
}

}  // namespace


void renderStatusPage(const StatusSnapshot &snapshot, StatusFormat format, std::string *out,
                      const StatusPageOptions &options)
{
    // Each renderer appends, so whatever out already holds stays in front of the page.
    switch (format) {
    case StatusFormat::Prometheus:
        renderPrometheus(snapshot, out);
        break;
    case StatusFormat::Html:
        renderStatusHtml(snapshot, options, out);
        break;
    case StatusFormat::Json:
        renderJson(snapshot, out);
        break;
    }
}


const char *statusPageContentType(StatusFormat format) noexcept
{
    // Prometheus gets the content type of its 0.0.4 text format. Json, and any value outside the
    // three cases, falls out of the switch to application/json.
    switch (format) {
    case StatusFormat::Prometheus:
        return "text/plain; version=0.0.4; charset=utf-8";
    case StatusFormat::Html:
        return "text/html; charset=utf-8";
    case StatusFormat::Json:
        break;
    }
    return "application/json";
}

}  // namespace vantorell
