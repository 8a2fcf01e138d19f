// The status page as HTML: texts of the data file escaped, the refresh a
// request may ask for, a page that loads nothing from elsewhere, and the
// numbers of the JSON page in it, read back from its data- attributes and
// shown to the eye.

#include "status_html.h"
#include "status_page.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using vantorell::StatusDataFile;
using vantorell::StatusExperiment;
using vantorell::StatusFormat;
using vantorell::StatusPageOptions;
using vantorell::StatusSnapshot;
using vantorell::StatusVariation;

namespace {

// The UTF-8 bytes of U+FFFD, the replacement character; the escaped text puts one in for each byte
// it cannot pass on as it is.
const std::string kFffd = "\xef\xbf\xbd";

// Renders the snapshot as HTML into a fresh string. With the default options there is no meta
// refresh, as the refresh test below checks.
std::string html(const StatusSnapshot &snapshot, const StatusPageOptions &options = {})
{
    std::string out;
    vantorell::renderStatusPage(snapshot, StatusFormat::Html, &out, options);
    return out;
}

// Escapes one text as the HTML page does. It starts from an empty string, so the result is the
// escaped text alone.
std::string escaped(const std::string &in)
{
    std::string out;
    vantorell::appendStatusText(&out, in, StatusFormat::Html);
    return out;
}

// The start tag of the element whose id is `id`; empty when there is none.
std::string tag(const std::string &page, const std::string &id)
{
    // The leading space and both quotes make this match a whole id attribute, so "file-0" does not
    // match inside id="file-0-experiment-101". The tag is cut at the first '>' after the id.
    // Escaped attribute values hold &gt; and not a raw '>', so that is the tag's real end.
    size_t at = page.find(" id=\"" + id + "\"");
    if (at == std::string::npos) {
        return "";
    }
    // Steps back from the id attribute to the '<' that opens its tag; the substring runs from
    // there through the closing '>'.
    size_t start = page.rfind('<', at);
    return page.substr(start, page.find('>', at) - start + 1);
}

// The start tag of the first element from `from` on that holds `marker`.
std::string tagWith(const std::string &page, const std::string &marker, size_t from = 0)
{
    // When `from` is npos, as when the caller's id was not found, find returns npos too. The
    // result is then empty rather than a tag from elsewhere in the page.
    size_t at = page.find(marker, from);
    if (at == std::string::npos) {
        return "";
    }
    size_t start = page.rfind('<', at);
    return page.substr(start, page.find('>', at) - start + 1);
}

// An attribute's value in a start tag; "(none)" when the tag has none.
std::string attr(const std::string &tag, const std::string &name)
{
    // The leading space keeps "p-value" from matching inside "data-p-value". The "(none)" marker
    // tells an absent attribute from one whose value is empty.
    size_t at = tag.find(" " + name + "=\"");
    if (at == std::string::npos) {
        return "(none)";
    }
    // Skips the space, the name, '=' and the opening quote; for "id" that is 2 + 3 = 5 characters.
    // The value runs to the next quote, which escaping keeps out of values as &quot;.
    at += name.size() + 3;
    return tag.substr(at, tag.find('"', at) - at);
}

// The text of the cells of the row that starts with `rowTag`, tags removed.
std::vector<std::string> cells(const std::string &page, const std::string &rowTag)
{
    std::vector<std::string> out;
    // If the row is absent, both finds return npos. Since npos < npos is false, the loop never
    // runs and the vector stays empty.
    size_t at = page.find(rowTag);
    size_t end = page.find("</tr>", at);
    // Only cells before this row's own "</tr>" count, so the next row's cells are never read into
    // this one.
    while ((at = page.find("<td", at)) < end) {
        // The text starts after the '>' that closes the cell's start tag, so attributes such as
        // class="failing" are not part of it.
        at = page.find('>', at) + 1;
        size_t close = page.find("</td>", at);
        std::string text;
        bool inTag = false;
        // Markup nested in the cell is dropped, but entities are kept as written: an escaped '&'
        // reads back as "&amp;".
        for (size_t i = at; i < close; i++) {
            if (page[i] == '<') {
                inTag = true;
            } else if (page[i] == '>') {
                inTag = false;
            } else if (!inTag) {
                text.push_back(page[i]);
            }
        }
        out.push_back(text);
        // Resumes from the closing tag so the same "<td" is not found twice.
        at = close;
    }
    return out;
}

// Makes one variation whose checked responses are `ok` 2xx and `failed` 5xx. Any variation with a
// 5xx gets 20 networks, the number the errors text below says an alarm needs. For example,
// variation(2, 0.5, 1000, 400, 900, 100) has 1000 checked responses, 100 of them 5xx, which is
// 10.0%.
StatusVariation variation(long id, double share, uint64_t assignments, uint64_t newVisitors,
                          uint64_t ok, uint64_t failed)
{
    StatusVariation v;
    v.id = id;
    v.expectedShare = share;
    v.assignments = assignments;
    v.newVisitors = newVisitors;
    // Class 0 is 2xx, the first class the JSON page lists.
    v.responses[0] = ok;
    v.responses[vantorell::kServerErrorClass] = failed;
    // every answer the variation's own, its 5xx from many networks
    v.checkedResponses = ok + failed;
    v.checked5xx = failed;
    v.networks = failed > 0 ? 20 : 0;
    return v;
}

// Two data files: one usable after a problem, its path and problem hostile,
// with experiment 101 whose variation 2 fails (an errors alarm, stopped) and
// whose new visitors are off the split (a split alarm), and experiment 202
// with too few counts for any check; and a file that is not usable.
StatusSnapshot fixture()
{
    StatusSnapshot snapshot;
    // Shown on the page as "3 counts were lost".
    snapshot.countersDropped = 3;
    snapshot.dataFiles.resize(2);

    StatusDataFile &file = snapshot.dataFiles[0];
    file.path = "/srv/<script>alert('x')</script>&\"q\".json";
    file.known = true;
    file.usable = true;
    file.hasProblem = true;
    // The line feed passes through HTML as it is; the 0x01 and 0xff bytes each become U+FFFD.
    file.problem = "unexpected <b>token</b> at 'line 1'\n\x01\xff";
    file.experimentsCount = 2;
    file.loadedAt = 1700000000;
    file.requests[static_cast<size_t>(vantorell::Outcome::Redirected)] = 2000;
    file.requests[static_cast<size_t>(vantorell::Outcome::Untargeted)] = 17;

    StatusExperiment big;
    big.id = 101;
    big.countingSince = 1700000001;
    // Variation 0 has share 0 and no counts. Variations 1 and 2 each get 1000 of 2000 assignments,
    // 50.0% as expected, but 600 against 400 new visitors, which raises the split alarm. Their 5xx
    // rates are 1.0% and 10.0%.
    big.variations = {variation(0, 0.0, 0, 0, 0, 0), variation(1, 0.5, 1000, 600, 990, 10),
                      variation(2, 0.5, 1000, 400, 900, 100)};
    // Ten responses fall within 5 ms and ten in the bucket from 10 to 25 ms. The median, rank 10
    // of 20, ends bucket 0 and shows as 5 ms. The p95, rank 19, lies (19 − 10)/10 of the way
    // through the 15 ms bucket: 10 + 13.5 = 23.5 ms.
    big.variations[1].latencyBuckets[0] = 10;
    big.variations[1].latencyBuckets[2] = 10;
    big.variations[2].stopped = true;

    StatusExperiment small;
    small.id = 202;
    small.countingSince = 1700000002;
    small.variations = {variation(0, 0.8, 3, 3, 3, 0), variation(7, 0.2, 1, 1, 1, 0)};

    file.experiments = {small, big};

    // usable is not set here, and the page shows data-usable="false" for this file.
    StatusDataFile &broken = snapshot.dataFiles[1];
    broken.path = "/srv/broken.json";
    broken.known = true;
    broken.hasProblem = true;
    broken.problem = "no such file";
    broken.loadedAt = 1700000003;

    // The page reads the split and errors checks from the snapshot, so they are computed here,
    // before rendering.
    vantorell::checkExperiments(&snapshot);
    return snapshot;
}

TEST(StatusHtml, TextsAreEscaped) {
    struct Case { std::string in, out; };
    // Tab and line feed pass through. NUL, ESC, CR and DEL each become one U+FFFD. The control
    // literal is split after "\x1b" so the hex escape does not swallow the 'c'. Its length of 8 is
    // given because it holds a NUL.
    for (const Case &c : std::vector<Case>{
             {"/etc/nginx/data.json", "/etc/nginx/data.json"},
             {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
             {"a&b\"c'd", "a&amp;b&quot;c&#39;d"},
             {"&lt;", "&amp;lt;"},
             {"tab\tand\nline", "tab\tand\nline"},
             // control characters HTML may not hold, a carriage return too
             // (the parser would make it a line feed)
             {std::string("a\0b\x1b" "c\rd\x7f", 8), "a" + kFffd + "b" + kFffd + "c" + kFffd +
                                                         "d" + kFffd},
             {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
             // what is not UTF-8: a stray continuation, a cut sequence, an
             // overlong '<' (which must not come out as one), a surrogate
             {"a\x80z", "a" + kFffd + "z"},
             {"a\xe2\x82", "a" + kFffd + kFffd},
             {"\xc0\xbcscript", kFffd + kFffd + "script"},
             {"\xed\xa0\x80", kFffd + kFffd + kFffd},
         }) {
        // Streams the input so a failing case names itself.
        EXPECT_EQ(escaped(c.in), c.out) << c.in;
    }
}

TEST(StatusHtml, HostilePathAndProblemAreShownAsText) {
    std::string page = html(fixture());
    const std::string path = "/srv/&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;q&quot;.json";

    // No "<script" anywhere shows the path was escaped in every place the page puts it, attributes
    // and text alike.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    // The data-file attribute carries the path escaped once, exactly as the visible span does.
    EXPECT_EQ(attr(tag(page, "file-0"), "data-file"), path);
    EXPECT_NE(page.find("<span class=\"path\">" + path + "</span>"), std::string::npos);
    // The usable file's problem follows "Last problem:". Its line feed stays, and its 0x01 and
    // 0xff bytes each become U+FFFD.
    EXPECT_NE(page.find("Last problem: <span class=\"problem-text\">unexpected &lt;b&gt;token"
                        "&lt;/b&gt; at &#39;line 1&#39;\n" + kFffd + kFffd + "</span>"),
              std::string::npos);
    // The unusable file's problem follows "Problem:" instead.
    EXPECT_NE(page.find("Problem: <span class=\"problem-text\">no such file</span>"),
              std::string::npos);
}

TEST(StatusHtml, RefreshOnlyWithinBounds) {
    struct Case { std::string arg; unsigned seconds; };
    // Only plain decimal digits from 1 to 3600 give a refresh, and leading zeros are allowed. 0
    // gives 0, as does any sign, space, point, unit, exponent, percent escape or hex prefix.
    // 4294967301 is 2^32 + 5, so it must not wrap round to 5.
    for (const Case &c : std::vector<Case>{
             {"1", 1}, {"30", 30}, {"3600", 3600}, {"0030", 30},
             {"0", 0}, {"3601", 0}, {"", 0}, {"-5", 0}, {"+5", 0}, {" 5", 0}, {"5 ", 0},
             {"1.5", 0}, {"10s", 0}, {"1e3", 0}, {"%35", 0}, {"0x10", 0},
             {"99999999999999999999999", 0}, {"4294967301", 0},
         }) {
        // The argument goes as pointer and length, so it need not end in a NUL, and "" is simply
        // length 0.
        EXPECT_EQ(vantorell::statusRefreshSeconds(c.arg.data(), c.arg.size()), c.seconds)
            << c.arg;
    }

    StatusSnapshot snapshot = fixture();
    StatusPageOptions options;
    EXPECT_EQ(html(snapshot, options).find("http-equiv"), std::string::npos);
    options.refreshSeconds = 30;
    std::string page = html(snapshot, options);
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"30\">"), std::string::npos);
    // The meta tag must come before "</head>".
    EXPECT_LT(page.find("http-equiv"), page.find("</head>"));
    EXPECT_NE(page.find("refreshes every 30 s"), std::string::npos);
}

// Nothing that a browser would fetch or run: no address, no script, no
// style that imports; the other formats' texts are not touched.
TEST(StatusHtml, PageLoadsNothingElse) {
    StatusPageOptions options;
    options.refreshSeconds = 5;
    options.renderedAt = 1700000100;
    // Both the fixture and an empty snapshot are rendered, so the empty page's own layout is
    // checked as well.
    for (const StatusSnapshot &snapshot : {fixture(), StatusSnapshot()}) {
        std::string page = html(snapshot, options);
        // "//" also catches protocol-relative addresses that name no scheme.
        for (const char *word : {"http://", "https://", "//", "<script", "src=", "href=",
                                 "url(", "@import", "<link", "<iframe", "<object", "<embed",
                                 "xmlns"}) {
            EXPECT_EQ(page.find(word), std::string::npos) << word;
        }
        // no event handler attribute either
        EXPECT_FALSE(std::regex_search(page, std::regex("\\son[a-z]+\\s*=")));
        // The doctype is 15 characters; the page must also end with "</html>" and a line feed, 8
        // characters.
        EXPECT_EQ(page.compare(0, 15, "<!DOCTYPE html>"), 0);
        EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
    }
    EXPECT_STREQ(vantorell::statusPageContentType(StatusFormat::Html), "text/html; charset=utf-8");
}

TEST(StatusHtml, ShowsTheNumbersOfTheJsonPage) {
    StatusSnapshot snapshot = fixture();
    StatusPageOptions options;
    options.renderedAt = 1700000100;
    std::string page = html(snapshot, options);

    std::string jsonText;
    // The JSON page of the same snapshot is the reference: every number checked below must appear
    // in the HTML's data- attributes.
    vantorell::renderStatusPage(snapshot, StatusFormat::Json, &jsonText);
    json_object *doc = json_tokener_parse(jsonText.c_str());
    ASSERT_NE(doc, nullptr);
    json_object *files = json_object_object_get(doc, "data_files");

    // The f-th data file of the JSON array is the element with id "file-f" in the HTML.
    for (size_t f = 0; f < json_object_array_length(files); f++) {
        json_object *file = json_object_array_get_idx(files, f);
        std::string fileId = "file-" + std::to_string(f);
        json_object *requests = json_object_object_get(file, "requests");
        json_object_object_foreach(requests, outcome, count) {
            // The search starts at this file's own element, so each file's outcome cells are read,
            // not always the first file's.
            std::string cell = tagWith(page, "data-outcome=\"" + std::string(outcome) + "\"",
                                       page.find(" id=\"" + fileId + "\""));
            // The cell's start tag must carry nothing else, and its text must be exactly the JSON
            // count.
            EXPECT_EQ(cell, "<td data-outcome=\"" + std::string(outcome) + "\">");
            EXPECT_NE(page.find(cell + std::to_string(json_object_get_int64(count)) + "</td>"),
                      std::string::npos) << outcome;
        }

        json_object *experiments = json_object_object_get(file, "experiments");
        for (size_t e = 0; e < json_object_array_length(experiments); e++) {
            json_object *experiment = json_object_array_get_idx(experiments, e);
            std::string prefix = fileId + "-experiment-" +
                std::to_string(json_object_get_int64(json_object_object_get(experiment, "id")));
            // counting_since must be the same timestamp text in both pages.
            EXPECT_EQ(attr(tag(page, prefix), "data-counting-since"),
                      json_object_get_string(json_object_object_get(experiment, "counting_since")));

            json_object *variations = json_object_object_get(experiment, "variations");
            for (size_t v = 0; v < json_object_array_length(variations); v++) {
                json_object *jv = json_object_array_get_idx(variations, v);
                std::string row = tag(page, prefix + "-variation-" +
                    std::to_string(json_object_get_int64(json_object_object_get(jv, "id"))));
                ASSERT_NE(row, "");
                // Parsed with strtod and compared exactly, so the attribute must print enough
                // digits to give back the same double.
                EXPECT_EQ(std::strtod(attr(row, "data-expected-share").c_str(), nullptr),
                          json_object_get_double(json_object_object_get(jv, "expected_share")));
                json_object *responses = json_object_object_get(jv, "responses");
                // Counts must match as decimal text, including the 5xx count from the responses
                // object.
                for (const auto &[name, key] : std::vector<std::pair<const char *, json_object *>>{
                         {"data-assignments", json_object_object_get(jv, "assignments")},
                         {"data-new-visitors", json_object_object_get(jv, "new_visitors")},
                         {"data-server-errors", json_object_object_get(responses, "5xx")}}) {
                    EXPECT_EQ(attr(row, name), std::to_string(json_object_get_int64(key))) << row;
                }
                EXPECT_EQ(attr(row, "data-stopped"),
                          json_object_get_boolean(json_object_object_get(jv, "stopped"))
                              ? "true" : "false");
            }

            // Each check's row is the first element holding its data-check after the experiment's
            // element, so rows of the same name in an earlier experiment are skipped.
            json_object *split = json_object_object_get(experiment, "split_check");
            std::vector<std::pair<const char *, json_object *>> checks = {
                {"new_visitors", json_object_object_get(split, "new_visitors")},
                {"assignments", json_object_object_get(split, "assignments")},
                {"errors", json_object_object_get(experiment, "errors_check")}};
            for (const auto &[name, check] : checks) {
                std::string row = tagWith(page, "data-check=\"" + std::string(name) + "\"",
                                          page.find(" id=\"" + prefix + "\""));
                json_object *p = json_object_object_get(check, "p_value");
                // json-c gives null for a JSON null as for a missing key. A check without a
                // p-value must leave data-p-value out and say data-checked="false".
                if (p == nullptr) {
                    EXPECT_EQ(attr(row, "data-p-value"), "(none)") << row;
                    EXPECT_EQ(attr(row, "data-checked"), "false") << row;
                } else {
                    EXPECT_EQ(std::strtod(attr(row, "data-p-value").c_str(), nullptr),
                              json_object_get_double(p)) << row;
                }
                EXPECT_EQ(attr(row, "data-alarm"),
                          json_object_get_boolean(json_object_object_get(check, "alarm"))
                              ? "true" : "false") << row;
            }
        }
    }
    // Releases the parsed tree; every json_object pointer taken from it is invalid after this.
    json_object_put(doc);

    // what the eye reads: experiment 101's failing, stopped variation 2, and
    // variation 1's latency (half its requests within 5 ms, the rest within
    // 10 to 25 ms)
    const std::string two = "<tr id=\"file-0-experiment-101-variation-2\"";
    // Cell 0 carries the id and the stopped mark. Cells 1 and 2 hold the expected and observed
    // shares: 1000 of 2000 assignments is 50.0%. Cell 4 holds the assignments, cell 7 the 5xx
    // count, and cell 8 that count over the 1000 checked responses, 100/1000 = 10.0%.
    EXPECT_EQ(cells(page, two)[0], "2 stopped");
    EXPECT_EQ(cells(page, two)[1], "50.0%");    // expected
    EXPECT_EQ(cells(page, two)[2], "50.0%");    // observed
    EXPECT_EQ(cells(page, two)[4], "1000");
    EXPECT_EQ(cells(page, two)[7], "100");      // 5xx
    EXPECT_EQ(cells(page, two)[8], "10.0%");
    EXPECT_NE(page.find("<td class=\"failing\">10.0%</td>"), std::string::npos);
    EXPECT_NE(tag(page, "file-0-experiment-101-variation-2").find("class=\"stopped\""),
              std::string::npos);
    const std::string one = "<tr id=\"file-0-experiment-101-variation-1\"";
    // This is 10 checked 5xx out of 1000 checked responses, from the 20 networks the helper gives
    // any failing variation.
    EXPECT_EQ(cells(page, one)[9], "10 of 1000, 20 networks");
    EXPECT_EQ(cells(page, one)[10], "5 ms");
    EXPECT_EQ(cells(page, one)[11], "23.5 ms");
    // The same p95, 23.5 ms, as seconds in the attribute.
    EXPECT_EQ(attr(tag(page, "file-0-experiment-101-variation-1"), "data-p95-seconds"), "0.0235");
    EXPECT_EQ(cells(page, one)[0], "1");
    EXPECT_EQ(cells(page, one)[8], "1.0%");
    // no responses: no latency and no share of 5xx
    const std::string reference = "<tr id=\"file-0-experiment-101-variation-0\"";
    // With no responses, an em dash stands in for the 5xx share and the latency, which have
    // nothing to be computed from.
    EXPECT_EQ(cells(page, reference)[8], "\xe2\x80\x94");
    EXPECT_EQ(cells(page, reference)[9], "0 of 0, 0 networks");
    EXPECT_EQ(cells(page, reference)[10], "\xe2\x80\x94");
    // The attribute is left out rather than given as zero.
    EXPECT_EQ(attr(tag(page, "file-0-experiment-101-variation-0"), "data-p50-seconds"), "(none)");

    // The row is found by its worst variation, 2. "The others" pool variations 0 and 1: 10 5xx in
    // 1000 responses, 1.0%.
    EXPECT_EQ(cells(page, "<tr data-check=\"errors\" data-worst-variation=\"2\"")[3],
              "worst: variation 2, 5xx 10.0% against 1.0% of the others, from 20 of the 20 "
              "client networks an alarm needs; an alarm at p \xe2\x89\xa4 0.001");
    EXPECT_EQ(cells(page, tagWith(page, "data-check=\"new_visitors\"",
                                  page.find("id=\"file-0-experiment-202\"")))[1],
              "\xe2\x80\x94");
    // Only experiment 101 counts toward the title's alarm count.
    EXPECT_NE(page.find("<title>vantorell status: 1 experiment in alarm</title>"),
              std::string::npos);
    EXPECT_NE(page.find("split alarm"), std::string::npos);
    EXPECT_NE(page.find("errors alarm"), std::string::npos);
    EXPECT_NE(page.find("variation 2 stopped"), std::string::npos);
    // renderedAt 1700000100 is 100 s after 2023-11-14T22:13:20Z, so it shows as 22:15:00Z.
    EXPECT_NE(page.find("as of 2023-11-14T22:15:00Z"), std::string::npos);
    EXPECT_NE(page.find("3 counts were lost"), std::string::npos);
    EXPECT_NE(tag(page, "file-1").find("data-usable=\"false\""), std::string::npos);
    EXPECT_NE(page.find("not usable"), std::string::npos);
}

// An experiment of more variations than the page shows: its first rows, and
// how many were left out, while the totals still count every variation.
TEST(StatusHtml, VariationRowsAreBounded) {
    const size_t bound = vantorell::kStatusHtmlVariationRows;
    struct Case { size_t variations, omitted; };
    // Covers exactly the bound, one over it, and 99 over it.
    for (const Case &c : std::vector<Case>{{bound, 0}, {bound + 1, 1}, {bound + 99, 99}}) {
        SCOPED_TRACE(c.variations);
        StatusSnapshot snapshot;
        snapshot.dataFiles.resize(1);
        snapshot.dataFiles[0].experiments.resize(1);
        StatusExperiment &experiment = snapshot.dataFiles[0].experiments[0];
        experiment.id = 5;
        for (size_t i = 0; i < c.variations; i++) {
            // Each variation gets an equal share and one assignment, so the total of assignments
            // equals the number of variations.
            experiment.variations.push_back(
                variation(static_cast<long>(i), 1.0 / static_cast<double>(c.variations), 1, 1,
                          1, 0));
        }
        vantorell::checkExperiments(&snapshot);
        std::string page = html(snapshot);

        size_t rows = 0;
        // at++ steps past each match so every row is counted once.
        for (size_t at = 0; (at = page.find("<tr id=\"file-0-experiment-5-variation-", at))
                            != std::string::npos; at++) {
            rows++;
        }
        EXPECT_EQ(rows, bound);
        // The rows shown are the first ones: ids 0 to bound − 1 appear and id bound does not.
        EXPECT_NE(tag(page, "file-0-experiment-5-variation-" + std::to_string(bound - 1)), "");
        EXPECT_EQ(tag(page, "file-0-experiment-5-variation-" + std::to_string(bound)), "");
        // The total counts every variation, shown or not.
        EXPECT_NE(page.find(std::to_string(c.variations) + " assignments"), std::string::npos);

        // Only an experiment with rows left out has the omitted row.
        std::string omitted = tagWith(page, "class=\"omitted\"");
        if (c.omitted == 0) {
            EXPECT_EQ(omitted, "");
            EXPECT_EQ(page.find("not shown"), std::string::npos);
            continue;
        }
        ASSERT_NE(omitted, "");
        EXPECT_EQ(attr(omitted, "data-omitted-variations"), std::to_string(c.omitted));
        std::string text = cells(page, omitted)[0];
        // The text begins with the count and a singular or plural noun, such as "1 more variation"
        // or "99 more variations".
        EXPECT_EQ(text.substr(0, text.find(" not shown")),
                  std::to_string(c.omitted) + (c.omitted == 1 ? " more variation"
                                                              : " more variations"));
        // the last row of the variations' table
        size_t at = page.find(omitted);
        // If no "<tr" follows, find gives npos and this holds trivially; otherwise the table must
        // close before any further row.
        EXPECT_LT(page.find("</tbody></table>", at), page.find("<tr", at + 1));
    }
}

}  // namespace
