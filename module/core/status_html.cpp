/*
 * The status page as HTML: the same counters as the JSON page, laid out for a
 * person, with each experiment's expected against observed shares as bars.
 *
 * The page stands alone: CSS and SVG inline, no script, no address of
 * anything else, so that it shows whole wherever the status location is
 * reachable (often only through a tunnel to the proxy) and cannot leak who
 * reads it.  Every number the page shows also stands in a data- attribute,
 * written as the JSON page writes it, for tools that read the page.
 */
#include "status_html.h"

#include <algorithm>
#include <cstdio>

namespace vantorell {

namespace {

/* The bars' length in SVG units, for a share of 1. */
constexpr double kBarLength = 160.0;

/* What a cell shows for a value there is none of yet: an em dash. */
const char kNothing[] = "\xe2\x80\x94";

// Renders the snapshot as one self-contained HTML page, appended to the caller's string.
// renderStatusHtml first counts alarms and stopped variations for the title and header. It then
// lets dataFileSection write each file's request table and one experimentArticle per experiment.
// Each article holds a variations table, built with variationRow up to kStatusHtmlVariationRows
// rows plus omittedRow, and a checks table built with splitCheckRow and errorsCheckRow. Element
// ids are built from the file's index, the experiment id and the variation id.
const char kStyle[] =
    "body{margin:1.5rem;font:14px/1.4 system-ui,sans-serif;color:#1d2430;background:#f5f6f8}"
    "h1{font-size:1.5rem;margin:0}"
    "h2{font-size:1.05rem;margin:0 0 .4rem;font-weight:600}"
    "h3{font-size:1rem;margin:1rem 0 .3rem}"
    ".meta{color:#5b6472;margin:.2rem 0 .6rem}"
    ".path{font-family:ui-monospace,monospace;word-break:break-all}"
    "section.file{background:#fff;border:1px solid #d5dae1;border-radius:6px;"
    "padding:1rem 1.2rem;margin:1rem 0;overflow-x:auto}"
    "article.experiment{border-top:1px solid #e3e7ec;margin-top:1rem}"
    "article.alarmed{border-top:3px solid #b3261e}"
    ".badge{display:inline-block;padding:0 .45rem;border-radius:3px;font-size:.8rem;"
    "font-weight:600;margin-left:.4rem;vertical-align:1px}"
    ".ok{background:#e2f3e6;color:#1a6330}"
    ".bad,.alarm{background:#b3261e;color:#fff}"
    ".stop{background:#c25e00;color:#fff}"
    ".unknown{background:#e6e8eb;color:#3d4551}"
    ".problem{white-space:pre-wrap;background:#fdecea;border-left:3px solid #b3261e;"
    "padding:.3rem .6rem;margin:.4rem 0}"
    ".problem.past{background:#f3f4f6;border-left-color:#9aa3ae}"
    ".warning{background:#fff4e0;border-left:3px solid #c25e00;padding:.3rem .6rem}"
    "table{border-collapse:collapse;margin:.3rem 0 .6rem;font-size:.95em}"
    "th,td{padding:.25rem .5rem;text-align:right;border-bottom:1px solid #edf0f3;"
    "white-space:nowrap}"
    "th{font-weight:600;color:#3d4551;font-size:.85rem;white-space:normal;"
    "vertical-align:bottom}"
    "th:first-child,td:first-child{text-align:left}"
    "td.note{text-align:left;white-space:normal;color:#5b6472}"
    "td.failing{color:#b3261e;font-weight:700}"
    "tr.stopped td{background:#fff1e0}"
    "svg.bars{display:block}"
    ".track{fill:#eceff3}.expected{fill:#98a2b0}.observed{fill:#2f6bd8}"
    "tr.stopped .observed{fill:#c25e00}"
    ".mark{stroke:#1d2430;stroke-width:1.5}"
    ".legend svg{vertical-align:middle;margin:0 .3rem 0 .8rem}"
    ".none{color:#5b6472;font-style:italic}";



/* a number as the JSON page writes it: the shortest text that reads back */
void appendExact(std::string *out, double value)
{
    // Goes through appendStatusReal's Prometheus form, so a data- attribute carries the same text
    // as the matching Prometheus sample.
    appendStatusReal(out, value, StatusFormat::Prometheus);
}

/* a number for the eye: printf's format, bounded */
void appendFormatted(std::string *out, const char *format, double value)
{
    // snprintf returns the length it wanted, not what fit: a 60-character result returns 60 while
    // buf holds only 47 characters and the terminator, hence the cap at sizeof(buf) - 1; a
    // negative return or zero appends nothing.
    char buf[48];
    int n = std::snprintf(buf, sizeof(buf), format, value);
    if (n > 0) {
        out->append(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
    }
}


void appendPercent(std::string *out, double share)
{
    // A share of 0.25 prints as 25.0%; the doubled percent sign in the format gives one literal
    // percent sign.
    appendFormatted(out, "%.1f%%", share * 100.0);
}

/* p-values span many orders of magnitude: three significant digits */
void appendPValue(std::string *out, double p)
{
    appendFormatted(out, "%.3g", p);
}

void appendSeconds(std::string *out, double seconds)
{
    // Below one second the time is shown in milliseconds: 0.0042 becomes 4.2 ms and 12.5 becomes
    // 12.5 s, each with at most three significant digits.
    if (seconds < 1.0) {
        appendFormatted(out, "%.3g ms", seconds * 1000.0);
    } else {
        appendFormatted(out, "%.3g s", seconds);
    }
}

/*  name="value" with a number */
void attribute(std::string *out, const char *name, uint64_t value)
{
    // The leading space lets a call follow an open tag name or another attribute directly, so
    // attributes can be chained.
    out->push_back(' ');
    out->append(name);
    out->append("=\"");
    appendStatusNumber(out, value);
    out->push_back('"');
}

void realAttribute(std::string *out, const char *name, double value)
{
    out->push_back(' ');
    out->append(name);
    out->append("=\"");
    appendExact(out, value);
    out->push_back('"');
}

// Written as quoted true or false, the same words the JSON page uses for its booleans.
void boolAttribute(std::string *out, const char *name, bool value)
{
    out->push_back(' ');
    out->append(name);
    out->append(value ? "=\"true\"" : "=\"false\"");
}

void badge(std::string *out, const char *kind, const char *text)
{
    // kind doubles as a CSS class (ok, bad, alarm, stop or unknown in kStyle); text is appended as
    // it is, so callers pass fixed text or text built from ids.
    out->append("<span class=\"badge ");
    out->append(kind);
    out->append("\">");
    out->append(text);
    out->append("</span>");
}

double clampedShare(double share)
{
    // Maps any share into [0, 1] for drawing: NaN and values at or below 0 give 0, because the
    // negated comparison is true for NaN; values above 1 give 1, and 0.4 stays 0.4.
    if (!(share > 0.0)) {
        return 0.0;
    }
    return share < 1.0 ? share : 1.0;
}

void barRect(std::string *out, const char *kind, double y, double share)
{
    // Each bar is 8 units high starting at row y; its width is the clamped share times kBarLength,
    // so a share of 0.25 is drawn 40 units wide.
    out->append("<rect class=\"");
    out->append(kind);
    out->append("\" x=\"0\"");
    appendFormatted(out, " y=\"%.0f\"", y);
    appendFormatted(out, " width=\"%.1f\" height=\"8\"/>", clampedShare(share) * kBarLength);
}

/* The expected share above the observed one, a mark at the expected share
 * across both, so that a gap between them shows at a glance.  Without
 * assignments there is no observed bar. */
void bars(std::string *out, double expected, bool observed, double observedShare)
{
    // The viewBox starts at x = -5, leaving room to the left of the bars' origin at 0; the
    // aria-label gives the same percentages as text.
    out->append("<svg class=\"bars\" width=\"170\" height=\"20\" viewBox=\"-5 0 170 20\" "
                "role=\"img\" aria-label=\"expected ");
    appendPercent(out, expected);
    if (observed) {
        out->append(", observed ");
        appendPercent(out, observedShare);
    }
    out->append("\">");
    // Each grey track is drawn before its bar, so the coloured bar painted later covers it; rows
    // at y 1 and 11 put the expected bar above the observed one.
    barRect(out, "track", 1, 1.0);
    barRect(out, "expected", 1, expected);
    barRect(out, "track", 11, 1.0);
    if (observed) {
        barRect(out, "observed", 11, observedShare);
    }
    // The mark uses the same clamped scale as the expected bar, so it lands at that bar's end and
    // runs from y 0 to 20 across both rows.
    double x = clampedShare(expected) * kBarLength;
    appendFormatted(out, "<line class=\"mark\" x1=\"%.1f\"", x);
    appendFormatted(out, " x2=\"%.1f\" y1=\"0\" y2=\"20\"/></svg>", x);
}

void legend(std::string *out)
{
    // Reuses the expected and observed CSS classes, so the legend's swatches always match the
    // bars' colours; it is written once, in the header.
    out->append("<p class=\"meta legend\">Bars:"
                "<svg width=\"24\" height=\"8\"><rect class=\"expected\" width=\"24\" "
                "height=\"8\"/></svg>expected share (the weights)"
                "<svg width=\"24\" height=\"8\"><rect class=\"observed\" width=\"24\" "
                "height=\"8\"/></svg>observed share of assignments</p>\n");
}

void latencyCell(std::string *out, double seconds)
{
    out->append("<td>");
    // Any negative value takes the dash branch; zero and above are shown as times, in milliseconds
    // or seconds.
    if (seconds < 0) {
        out->append(kNothing);    /* no responses */
    } else {
        appendSeconds(out, seconds);
    }
    out->append("</td>");
}

/* `prefix` is the element id of the experiment; `failing`: the variation the
 * errors check alarms about */
void variationRow(std::string *out, const std::string &prefix, const StatusVariation &v,
                  uint64_t assignmentsTotal, bool failing)
{
    // answered and failed cover every response of the variation, unlike checkedResponses and
    // checked5xx, which hold only what the errors check counts; the row shows both pairs.
    uint64_t answered = v.answered();
    uint64_t failed = v.responses[kServerErrorClass];
    // Both shares guard against a zero denominator: 250 of 1000 assignments gives 0.25, and no
    // assignments gives 0, which is then shown or written only where assignmentsTotal is tested
    // again.
    double observed = assignmentsTotal
                      ? static_cast<double>(v.assignments) / static_cast<double>(assignmentsTotal)
                      : 0.0;
    double failedShare = answered ? static_cast<double>(failed) / static_cast<double>(answered)
                                  : 0.0;
    // The code below treats a negative quantile as no latency at all: the latency attributes are
    // left out and the cells show the dash.
    double p50 = latencyQuantile(v.latencyBuckets, 0.5);
    double p95 = latencyQuantile(v.latencyBuckets, 0.95);

    // The row id extends the experiment's prefix, for example file-0-experiment-7-variation-2.
    out->append("<tr id=\"");
    out->append(prefix);
    out->append("-variation-");
    appendStatusId(out, v.id);
    out->push_back('"');
    if (v.stopped) {
        out->append(" class=\"stopped\"");
    }
    out->append(" data-variation=\"");
    appendStatusId(out, v.id);
    out->push_back('"');
    // Derived values are written only when defined: the observed share needs assignments, the 5xx
    // share needs answers, and both latency attributes need a non-negative p50. Plain counts are
    // always written.
    realAttribute(out, "data-expected-share", v.expectedShare);
    if (assignmentsTotal) {
        realAttribute(out, "data-observed-share", observed);
    }
    attribute(out, "data-assignments", v.assignments);
    attribute(out, "data-new-visitors", v.newVisitors);
    attribute(out, "data-responses", answered);
    attribute(out, "data-server-errors", failed);
    if (answered) {
        realAttribute(out, "data-server-error-share", failedShare);
    }
    if (p50 >= 0) {
        realAttribute(out, "data-p50-seconds", p50);
        realAttribute(out, "data-p95-seconds", p95);
    }
    attribute(out, "data-checked-responses", v.checkedResponses);
    attribute(out, "data-checked-5xx", v.checked5xx);
    attribute(out, "data-networks", v.networks);
    boolAttribute(out, "data-stopped", v.stopped);
    out->append(">\n<td>");
    appendStatusId(out, v.id);
    // Variation id 0 is labelled the reference, the same id the Prometheus help text gives the
    // reference.
    if (v.id == 0) {
        out->append(" (reference)");
    }
    if (v.stopped) {
        out->push_back(' ');
        badge(out, "stop", "stopped");
    }
    out->append("</td><td>");
    appendPercent(out, v.expectedShare);
    out->append("</td><td>");
    if (assignmentsTotal) {
        appendPercent(out, observed);
    } else {
        out->append(kNothing);
    }
    out->append("</td><td>");
    // The observed bar is drawn only when the experiment has assignments; otherwise only the
    // expected bar and its mark appear.
    bars(out, v.expectedShare, assignmentsTotal != 0, observed);
    out->append("</td><td>");
    appendStatusNumber(out, v.assignments);
    out->append("</td><td>");
    appendStatusNumber(out, v.newVisitors);
    out->append("</td><td>");
    appendStatusNumber(out, answered);
    out->append("</td><td>");
    appendStatusNumber(out, failed);
    // Only the 5xx share cell is marked failing, and only in the row of the variation the errors
    // check alarms about.
    out->append(failing ? "</td><td class=\"failing\">" : "</td><td>");
    if (answered) {
        appendPercent(out, failedShare);
    } else {
        out->append(kNothing);
    }
    /* what the errors check counts: the variation's own answers */
    out->append("</td><td class=\"checked\">");
    appendStatusNumber(out, v.checked5xx);
    out->append(" of ");
    appendStatusNumber(out, v.checkedResponses);
    out->append(", ");
    appendStatusNumber(out, v.networks);
    out->append(v.networks == 1 ? " network" : " networks");
    out->append("</td>");
    latencyCell(out, p50);
    latencyCell(out, p95);
    out->append("</tr>\n");
}

/* Under the rows shown, how many were left out.  The stopped variations are
 * named in the heading and the failing one in the errors check, whether or
 * not their rows are shown. */
void omittedRow(std::string *out, size_t omitted)
{
    // A column span of 12 covers every column of the variations table's header, so the note fills
    // the whole row.
    out->append("<tr class=\"omitted\"");
    attribute(out, "data-omitted-variations", omitted);
    out->append("><td class=\"note\" colspan=\"12\">");
    appendStatusNumber(out, omitted);
    out->append(omitted == 1 ? " more variation" : " more variations");
    out->append(" not shown: the totals and checks count them, and the JSON page and "
                "Prometheus list every variation.</td></tr>\n");
}

/* a check's row: its attributes, closed, and its first cell opened */
void checkAttributes(std::string *out, bool checked, double pValue, bool alarm)
{
    // The caller has opened the tr tag; this closes it and opens the first cell, where the caller
    // writes the check's name before calling checkValues. The p-value attribute is left out until
    // the check has run.
    boolAttribute(out, "data-checked", checked);
    if (checked) {
        realAttribute(out, "data-p-value", pValue);
    }
    boolAttribute(out, "data-alarm", alarm);
    out->append("><td>");
}

/* a check's p-value and alarm cells after its name, and its note opened */
void checkValues(std::string *out, bool checked, double pValue, bool alarm)
{
    // Continues the row that checkAttributes started: closes the name cell, writes the p-value and
    // alarm cells, and leaves the note cell open for the caller to fill and close.
    out->append("</td><td>");
    if (checked) {
        appendPValue(out, pValue);
    } else {
        out->append(kNothing);
    }
    out->append("</td><td>");
    if (alarm) {
        badge(out, "alarm", "ALARM");
    } else {
        out->append("no");
    }
    out->append("</td><td class=\"note\">");
}

void splitCheckRow(std::string *out, const char *counted, const char *title,
                   const SplitCheck &check, double level)
{
    // counted becomes the data-check value, and the callers pass the same words the JSON page uses
    // as keys of split_check.
    out->append("<tr data-check=\"");
    out->append(counted);
    out->push_back('"');
    checkAttributes(out, check.checked, check.pValue, check.alarm);
    out->append(title);
    checkValues(out, check.checked, check.pValue, check.alarm);
    // Once the check has run, the note gives the alarm level; before that it gives the count
    // threshold kSplitCheckFrom.
    if (check.checked) {
        out->append("the counts against the expected shares; an alarm at p \xe2\x89\xa4 ");
        appendPValue(out, level);
    } else {
        out->append("fewer than ");
        appendStatusNumber(out, kSplitCheckFrom);
        out->append(" counts");
    }
    out->append("</td></tr>\n");
}

void errorsCheckRow(std::string *out, const StatusExperiment &experiment,
                    const StatusSnapshot &snapshot)
{
    const ErrorsCheck &check = experiment.errorsCheck;
    // worst is used as an index only when the check has run and it falls within the variations;
    // otherwise the worst-variation attributes and the note naming it are not written.
    bool worstKnown = check.checked && check.worst < experiment.variations.size();

    out->append("<tr data-check=\"errors\"");
    if (worstKnown) {
        out->append(" data-worst-variation=\"");
        appendStatusId(out, experiment.variations[check.worst].id);
        out->push_back('"');
        realAttribute(out, "data-worst-share", check.worstShare);
        realAttribute(out, "data-others-share", check.othersShare);
        attribute(out, "data-worst-networks", experiment.variations[check.worst].networks);
    }
    // The worst-variation attributes must come before this call, because checkAttributes closes
    // the tr tag.
    checkAttributes(out, check.checked, check.pValue, check.alarm);
    out->append("5xx by variation");
    checkValues(out, check.checked, check.pValue, check.alarm);
    if (worstKnown) {
        out->append("worst: variation ");
        appendStatusId(out, experiment.variations[check.worst].id);
        out->append(", 5xx ");
        appendPercent(out, check.worstShare);
        out->append(" against ");
        appendPercent(out, check.othersShare);
        out->append(" of the others, from ");
        appendStatusNumber(out, experiment.variations[check.worst].networks);
        out->append(" of the ");
        appendStatusNumber(out, snapshot.networksNeeded);
        out->append(" client networks an alarm needs; an alarm at p \xe2\x89\xa4 ");
        appendPValue(out, snapshot.level);
    } else {
        // Without a result, the note states the thresholds; the responses part is left out when
        // kErrorsCheckFrom is zero, so only the 5xx threshold remains.
        out->append("fewer than ");
        if (kErrorsCheckFrom > 0) {
            appendStatusNumber(out, kErrorsCheckFrom);
            out->append(" responses or ");
        }
        appendStatusNumber(out, kErrorsCheckFromErrors);
        out->append(" 5xx among the variations' own answers");
    }
    out->append("</td></tr>\n");
}

bool alarmed(const StatusExperiment &experiment)
{
    // True when any of the three checks alarms; it sets the article's alarmed class and the alarm
    // counts in the page's title and header.
    return experiment.newVisitorsCheck.alarm || experiment.assignmentsCheck.alarm
           || experiment.errorsCheck.alarm;
}

void experimentArticle(std::string *out, size_t fileIndex, const StatusExperiment &experiment,
                       const StatusSnapshot &snapshot)
{
    // The prefix joins the file's index and the experiment id, for example file-1-experiment-42,
    // so the same experiment id in two data files still gives two distinct element ids.
    std::string prefix = "file-";
    appendStatusNumber(&prefix, fileIndex);
    prefix.append("-experiment-");
    appendStatusId(&prefix, experiment.id);

    // These totals cover all variations, not only the shown rows, and each row's observed share
    // divides by this assignment total.
    uint64_t assignments = experiment.assignments();
    uint64_t answered = experiment.answered();

    out->append("<article class=\"experiment");
    out->append(alarmed(experiment) ? " alarmed" : "");
    out->append("\" id=\"");
    out->append(prefix);
    out->append("\" data-experiment=\"");
    appendStatusId(out, experiment.id);
    out->append("\" data-counting-since=\"");
    appendStatusTime(out, experiment.countingSince);
    out->append("\">\n<h3>Experiment ");
    appendStatusId(out, experiment.id);
    // Both split checks share one badge and the errors check has its own; each stopped variation
    // adds a badge naming it, whether or not its row is shown.
    if (experiment.newVisitorsCheck.alarm || experiment.assignmentsCheck.alarm) {
        badge(out, "alarm", "split alarm");
    }
    if (experiment.errorsCheck.alarm) {
        badge(out, "alarm", "errors alarm");
    }
    for (const StatusVariation &v : experiment.variations) {
        if (v.stopped) {
            std::string text = "variation ";
            appendStatusId(&text, v.id);
            text.append(" stopped");
            badge(out, "stop", text.c_str());
        }
    }
    out->append("</h3>\n<p class=\"meta\">counting since ");
    appendStatusTime(out, experiment.countingSince);
    out->append(" \xc2\xb7 ");
    appendStatusNumber(out, assignments);
    out->append(" assignments \xc2\xb7 ");
    appendStatusNumber(out, answered);
    out->append(" responses</p>\n");

    out->append("<table class=\"variations\">\n<thead><tr><th>variation</th><th>expected</th>"
                "<th>observed</th><th>expected / observed</th><th>assignments</th>"
                "<th>new visitors</th><th>responses</th><th>5xx</th><th>5xx share</th>"
                "<th title=\"the 5xx and responses the variation itself gave, and the client "
                "networks of those 5xx\">checked 5xx</th>"
                "<th>p50</th><th>p95</th></tr></thead>\n<tbody>\n");
    // Only the first kStatusHtmlVariationRows variations get rows. failing compares the errors
    // check's worst index with i, so a worst variation past the cap marks no row, while
    // errorsCheckRow still names it.
    size_t rows = std::min(experiment.variations.size(), kStatusHtmlVariationRows);
    for (size_t i = 0; i < rows; i++) {
        bool failing = experiment.errorsCheck.alarm && experiment.errorsCheck.worst == i;
        variationRow(out, prefix, experiment.variations[i], assignments, failing);
    }
    if (rows < experiment.variations.size()) {
        omittedRow(out, experiment.variations.size() - rows);
    }
    out->append("</tbody></table>\n");

    // The checks table always has three rows in a fixed order: the new-visitors split, the
    // assignments split, then errors.
    out->append("<table class=\"checks\">\n<thead><tr><th>check</th><th>p-value</th>"
                "<th>alarm</th><th></th></tr></thead>\n<tbody>\n");
    splitCheckRow(out, "new_visitors", "split of new visitors", experiment.newVisitorsCheck,
                  snapshot.level);
    splitCheckRow(out, "assignments", "split of assignments", experiment.assignmentsCheck,
                  snapshot.level);
    errorsCheckRow(out, experiment, snapshot);
    out->append("</tbody></table>\n</article>\n");
}

void dataFileSection(std::string *out, size_t index, const StatusDataFile &file,
                     const StatusSnapshot &snapshot)
{
    // The section id is file- followed by the index into snapshot.dataFiles, the same index
    // experimentArticle puts into its prefixes; the path goes through appendHtmlText in both the
    // attribute and the heading.
    out->append("<section class=\"file\" id=\"file-");
    appendStatusNumber(out, index);
    out->append("\" data-file=\"");
    appendHtmlText(out, file.path);
    out->push_back('"');
    boolAttribute(out, "data-usable", file.usable);
    attribute(out, "data-experiments-count", file.experimentsCount);
    if (file.known) {
        out->append(" data-loaded-at=\"");
        appendStatusTime(out, file.loadedAt);
        out->push_back('"');
    }
    out->append(">\n<h2><span class=\"path\">");
    appendHtmlText(out, file.path);
    out->append("</span>");
    // There are three states: usable, read but not usable (known), and never read; loadedAt is
    // written only when the file is known.
    if (file.usable) {
        badge(out, "ok", "usable");
    } else if (file.known) {
        badge(out, "bad", "not usable");
    } else {
        badge(out, "unknown", "not read yet");
    }
    out->append("</h2>\n");

    if (file.hasProblem) {
        /* the problem is kept after the file recovers: say which it is */
        out->append(file.usable ? "<p class=\"problem past\">Last problem: "
                                : "<p class=\"problem\">Problem: ");
        out->append("<span class=\"problem-text\">");
        appendHtmlText(out, file.problem);
        out->append("</span></p>\n");
    }

    out->append("<p class=\"meta\">");
    appendStatusNumber(out, file.experimentsCount);
    out->append(file.experimentsCount == 1 ? " experiment" : " experiments");
    out->append(" in the file \xc2\xb7 ");
    if (file.known) {
        out->append("loaded at ");
        appendStatusTime(out, file.loadedAt);
    } else {
        out->append("never loaded");
    }
    out->append("</p>\n<table class=\"requests\">\n<thead><tr><th>requests</th>");
    // The header loop and the body loop both run over outcome indices 0 to kOutcomes - 1, so each
    // count sits under its own outcome's name.
    for (size_t k = 0; k < kOutcomes; k++) {
        out->append("<th>");
        out->append(outcomeName(static_cast<Outcome>(k)));
        out->append("</th>");
    }
    out->append("</tr></thead>\n<tbody><tr><td>by outcome</td>");
    for (size_t k = 0; k < kOutcomes; k++) {
        out->append("<td data-outcome=\"");
        out->append(outcomeName(static_cast<Outcome>(k)));
        out->append("\">");
        appendStatusNumber(out, file.requests[k]);
        out->append("</td>");
    }
    out->append("</tr></tbody></table>\n");

    // The notice tests file.experiments, not experimentsCount, so it can appear under a nonzero
    // experiment count.
    if (file.experiments.empty()) {
        out->append("<p class=\"none\">No experiment counted yet.</p>\n");
    }
    for (const StatusExperiment &experiment : file.experiments) {
        experimentArticle(out, index, experiment, snapshot);
    }
    out->append("</section>\n");
}

}  // namespace


unsigned statusRefreshSeconds(const char *text, size_t len) noexcept
{
    // Only digits are accepted, with no sign or space: "30" gives 30 and "0060" gives 60; "3601"
    // reaches 3601 at its fourth digit, which exceeds the limit and gives 0; "" and "1s" give 0.
    // The check after each digit keeps seconds at most 3600 before the next multiply, so the value
    // cannot overflow.
    unsigned seconds = 0;

    if (len == 0) {
        return 0;
    }
    for (size_t i = 0; i < len; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
        seconds = seconds * 10 + static_cast<unsigned>(text[i] - '0');
        if (seconds > kStatusRefreshMaxSeconds) {
            return 0;
        }
    }
    return seconds;
}


void renderStatusHtml(const StatusSnapshot &snapshot, const StatusPageOptions &options,
                      std::string *out)
{
    // This first pass over the whole snapshot is needed because the title and header, which hold
    // these totals, are written before any data file.
    size_t experiments = 0, alarms = 0, stopped = 0;
    for (const StatusDataFile &file : snapshot.dataFiles) {
        experiments += file.experiments.size();
        for (const StatusExperiment &experiment : file.experiments) {
            alarms += alarmed(experiment) ? 1 : 0;
            for (const StatusVariation &v : experiment.variations) {
                stopped += v.stopped ? 1 : 0;
            }
        }
    }

    out->append("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
    // A refresh of 0 writes no refresh meta tag, so the page stays as it is; statusRefreshSeconds
    // gives 0 for any text it rejects.
    if (options.refreshSeconds > 0) {
        out->append("<meta http-equiv=\"refresh\" content=\"");
        appendStatusNumber(out, options.refreshSeconds);
        out->append("\">\n");
    }
    out->append("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                "<title>vantorell status");
    if (alarms) {
        out->append(": ");
        appendStatusNumber(out, alarms);
        out->append(alarms == 1 ? " experiment in alarm" : " experiments in alarm");
    }
    out->append("</title>\n<style>");
    out->append(kStyle);
    out->append("</style>\n</head>\n<body>\n<header>\n<h1>vantorell status</h1>\n"
                "<p class=\"meta\"");
    // The header paragraph carries the page-wide numbers as data- attributes, the values the JSON
    // page gives as counters_dropped, check_level and guardrail_networks.
    attribute(out, "data-alarm-count", alarms);
    attribute(out, "data-stopped-count", stopped);
    attribute(out, "data-counters-dropped", snapshot.countersDropped);
    realAttribute(out, "data-check-level", snapshot.level);
    attribute(out, "data-guardrail-networks", snapshot.networksNeeded);
    out->push_back('>');
    // A renderedAt of zero leaves out the as-of text.
    if (options.renderedAt) {
        out->append("as of ");
        appendStatusTime(out, options.renderedAt);
        out->append(" \xc2\xb7 ");
    }
    if (options.refreshSeconds > 0) {
        out->append("refreshes every ");
        appendStatusNumber(out, options.refreshSeconds);
        out->append(" s \xc2\xb7 ");
    }
    appendStatusNumber(out, snapshot.dataFiles.size());
    out->append(snapshot.dataFiles.size() == 1 ? " data file, " : " data files, ");
    appendStatusNumber(out, experiments);
    out->append(experiments == 1 ? " experiment counted" : " experiments counted");
    if (alarms) {
        out->append(", ");
        appendStatusNumber(out, alarms);
        out->append(" in alarm");
    }
    if (stopped) {
        out->append(", ");
        appendStatusNumber(out, stopped);
        out->append(stopped == 1 ? " variation stopped" : " variations stopped");
    }
    out->append(" \xc2\xb7 checks at level ");
    appendPValue(out, snapshot.level);
    out->append("</p>\n");
    legend(out);
    out->append("</header>\n<main>\n");

    // The warning appears only when some counts were dropped; otherwise the header attribute still
    // reports 0.
    if (snapshot.countersDropped) {
        out->append("<p class=\"warning\">");
        appendStatusNumber(out, snapshot.countersDropped);
        out->append(" counts were lost: the metrics zone had no room for their keys "
                    "(vantorell_metrics_zone needs a larger size).</p>\n");
    }
    if (snapshot.dataFiles.empty()) {
        out->append("<p class=\"none\">No data file in the configuration.</p>\n");
    }
    // Sections are numbered from 0 by their position in snapshot.dataFiles, and experimentArticle
    // reuses that number in element ids.
    for (size_t i = 0; i < snapshot.dataFiles.size(); i++) {
        dataFileSection(out, i, snapshot.dataFiles[i], snapshot);
    }

    out->append("</main>\n</body>\n</html>\n");
}

}  // namespace vantorell
