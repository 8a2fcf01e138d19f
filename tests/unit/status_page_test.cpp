// The status page's texts: escaping of texts the module does not control,
// numbers that are not finite, split checks that did not speak, and the
// whole page in both formats.

#include "status_page.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using vantorell::StatusDataFile;
using vantorell::StatusExperiment;
using vantorell::StatusFormat;
using vantorell::StatusSnapshot;
using vantorell::StatusVariation;

namespace {

// These are values JSON has no number for.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Escapes one text for the given format, starting from an empty string.
std::string text(const std::string &in, StatusFormat format)
{
    std::string out;
    vantorell::appendStatusText(&out, in, format);
    return out;
}

// Formats one double for the given format, starting from an empty string.
std::string real(double value, StatusFormat format)
{
    std::string out;
    vantorell::appendStatusReal(&out, value, format);
    return out;
}

// Renders a whole page with the default options.
std::string page(const StatusSnapshot &snapshot, StatusFormat format)
{
    std::string out;
    vantorell::renderStatusPage(snapshot, format, &out);
    return out;
}

using JsonPtr = std::unique_ptr<json_object, decltype(&json_object_put)>;

// Strictly parsed, or null: json-c's tokener in strict mode.
JsonPtr parsed(const std::string &json)
{
    // The unique_ptr frees the tokener on every return.
    std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tok(json_tokener_new(),
                                                                   json_tokener_free);
    // Strict mode rejects text that json-c's lenient default would accept, so a page that only
    // parses leniently fails the tests.
    json_tokener_set_flags(tok.get(), JSON_TOKENER_STRICT);
    // Passing the length parses the whole text, embedded NULs included.
    json_object *doc = json_tokener_parse_ex(tok.get(), json.data(),
                                             static_cast<int>(json.size()));
    // Any error leaves no document: whatever was built is released and null is returned.
    if (json_tokener_get_error(tok.get()) != json_tokener_success) {
        json_object_put(doc);
        doc = nullptr;
    }
    return JsonPtr(doc, json_object_put);
}

// json-c represents JSON null as a null pointer, so a missing key and a null value both come back
// as null here. The many-variations test reads NaN shares this way.
json_object *at(json_object *o, const char *key)
{
    json_object *v = nullptr;
    return json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

const std::string kFffd = "\xef\xbf\xbd";

TEST(StatusPage, TextsAreEscapedForEachFormat) {
    struct Case { std::string in, json, prometheus; };
    for (const Case &c : std::vector<Case>{
             {"/etc/nginx/data.json", "/etc/nginx/data.json", "/etc/nginx/data.json"},
             {"a\"b", "a\\\"b", "a\\\"b"},
             {"a\\b", "a\\\\b", "a\\\\b"},
             {"a\nb", "a\\nb", "a\\nb"},
             // control bytes: JSON may not hold them raw; Prometheus escapes
             // only backslash, quote and line feed
             {"a\tb\r", "a\\u0009b\\u000d", "a\tb\r"},
             {std::string("a\0b\x1f", 4), "a\\u0000b\\u001f", std::string("a\0b\x1f", 4)},
             {"\x7f", "\x7f", "\x7f"},
             // valid UTF-8 stays as it is, two to four bytes
             {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e",
              "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e"},
             // every byte that starts no valid sequence: one U+FFFD each
             {"x\xe9y", "x" + kFffd + "y", "x" + kFffd + "y"},
             {"\xe2\x82", kFffd + kFffd, kFffd + kFffd},               // cut short
             {"\xc0\xaf", kFffd + kFffd, kFffd + kFffd},               // overlong
             {"\xed\xa0\x80", kFffd + kFffd + kFffd, kFffd + kFffd + kFffd},   // surrogate
             {"\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd,
              kFffd + kFffd + kFffd + kFffd},                          // past U+10FFFF
             {"\xff\"", kFffd + "\\\"", kFffd + "\\\""},
         }) {
        // Names the input so a failing case can be told from the others.
        SCOPED_TRACE(c.in);
        EXPECT_EQ(text(c.in, StatusFormat::Json), c.json);
        EXPECT_EQ(text(c.in, StatusFormat::Prometheus), c.prometheus);
    }
}

// A path made of every kind of byte reads back from the JSON page as the
// same text, but for the bytes that became U+FFFD.
TEST(StatusPage, JsonPageReadsBackWhateverThePath) {
    StatusSnapshot snapshot;
    snapshot.dataFiles.resize(1);
    // The explicit length of 23 keeps the NUL and the bytes after it. Only the lone 0xe9, followed
    // by '.' and not by a continuation byte, turns into U+FFFD; the 17 bytes before it must come
    // back as they were.
    snapshot.dataFiles[0].path = std::string("/srv/\"q\"\\b\n\t\x01\0z\xc3\xa9\xe9.json", 23);
    snapshot.dataFiles[0].hasProblem = true;
    snapshot.dataFiles[0].problem = "bad \x80 byte";

    JsonPtr doc = parsed(page(snapshot, StatusFormat::Json));
    ASSERT_NE(doc, nullptr);
    json_object *file = json_object_array_get_idx(at(doc.get(), "data_files"), 0);
    // The length is read as well, since a string built from the C string alone would stop at the
    // NUL.
    EXPECT_EQ(std::string(json_object_get_string(at(file, "path")),
                          json_object_get_string_len(at(file, "path"))),
              std::string("/srv/\"q\"\\b\n\t\x01\0z\xc3\xa9", 17) + kFffd + ".json");
    // The stray 0x80 continuation byte becomes U+FFFD.
    EXPECT_STREQ(json_object_get_string(at(file, "problem")), ("bad " + kFffd + " byte").c_str());
}

TEST(StatusPage, RealsThatAreNotFiniteNumbers) {
    struct Case { double value; const char *json, *prometheus; };
    // Values print with no more digits than the double needs to read back: 1.0 as "1", 1/3 with 16
    // digits, 1e-300 in exponent form. NaN and the infinities are null in JSON, which has no such
    // numbers. Prometheus's text takes NaN, +Inf and -Inf.
    for (const Case &c : std::vector<Case>{
             {0.0, "0", "0"},
             {1.0, "1", "1"},
             {0.2, "0.2", "0.2"},
             {1.0 / 3.0, "0.3333333333333333", "0.3333333333333333"},
             {1e-300, "1e-300", "1e-300"},
             {kNaN, "null", "NaN"},
             {kInf, "null", "+Inf"},
             {-kInf, "null", "-Inf"},
         }) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(real(c.value, StatusFormat::Json), c.json);
        EXPECT_EQ(real(c.value, StatusFormat::Prometheus), c.prometheus);
    }
}

// Builds a split check result with the given flag, p-value and alarm.
vantorell::SplitCheck splitCheck(bool checked, double pValue, bool alarm)
{
    vantorell::SplitCheck check;
    check.checked = checked;
    check.pValue = pValue;
    check.alarm = alarm;
    return check;
}

// The reference, id 0, gets share 1 − share, one assignment and no new visitor; variation 3 gets
// `share`, two assignments and one new visitor. Both split checks get the same result, so one
// expected text serves both. A NaN share makes the reference's share NaN too.
StatusSnapshot oneExperiment(const vantorell::SplitCheck &check, double share)
{
    StatusSnapshot snapshot;
    snapshot.dataFiles.resize(1);
    StatusDataFile &file = snapshot.dataFiles[0];
    file.path = "/d.json";
    file.experiments.resize(1);
    StatusExperiment &e = file.experiments[0];
    e.id = 7;
    e.variations = {StatusVariation{0, 1.0 - share, 1, 0}, StatusVariation{3, share, 2, 1}};
    e.newVisitorsCheck = check;
    e.assignmentsCheck = check;
    return snapshot;
}

// What a split check that did not speak, or spoke a value that is not a
// finite number, shows: the JSON page stays JSON and Prometheus reads it.
TEST(StatusPage, PValuesThatAreAbsentOrNotFinite) {
    struct Case { vantorell::SplitCheck check; const char *json, *prometheus; };
    // An unchecked result prints as absent even though its stored p-value is 1.0: the checked flag
    // decides, not the value. A NaN p-value prints as null and NaN, like an absent one. +Inf is
    // null in JSON but +Inf in Prometheus.
    for (const Case &c : std::vector<Case>{
             {splitCheck(false, 1.0, false), "null", "NaN"},
             {splitCheck(true, 0.25, false), "0.25", "0.25"},
             {splitCheck(true, 0.0, true), "0", "0"},
             {splitCheck(true, kNaN, false), "null", "NaN"},
             {splitCheck(true, kInf, false), "null", "+Inf"},
         }) {
        SCOPED_TRACE(c.json);
        StatusSnapshot snapshot = oneExperiment(c.check, 0.5);

        std::string json = page(snapshot, StatusFormat::Json);
        // Parses strictly first, so a bare NaN or Infinity written into the JSON would fail here.
        ASSERT_NE(parsed(json), nullptr) << json;
        // Each check is an object of p_value then alarm, and both sit under split_check,
        // new_visitors first.
        const std::string check = std::string("{\"p_value\": ") + c.json + ", \"alarm\": " +
                                  (c.check.alarm ? "true" : "false") + "}";
        EXPECT_NE(json.find("\"split_check\": {\"new_visitors\": " + check +
                            ", \"assignments\": " + check + "}"),
                  std::string::npos) << json;

        std::string prometheus = page(snapshot, StatusFormat::Prometheus);
        for (const char *counted : {"new_visitors", "assignments"}) {
            // Labels come in the order data_file, experiment, counted, and the value ends the
            // line.
            EXPECT_NE(prometheus.find(std::string("vantorell_split_p_value{data_file=\"/d.json\","
                                                  "experiment=\"7\",counted=\"") +
                                      counted + "\"} " + c.prometheus + "\n"),
                      std::string::npos) << prometheus;
        }
    }

    // an expected share that is not a finite number
    std::string json = page(oneExperiment({}, kNaN), StatusFormat::Json);
    ASSERT_NE(parsed(json), nullptr) << json;
    // The share is null, and the page still parses strictly.
    EXPECT_NE(json.find("{\"id\": 3, \"expected_share\": null,"), std::string::npos) << json;
    EXPECT_NE(page(oneExperiment({}, kInf), StatusFormat::Prometheus)
                  .find("vantorell_expected_share{data_file=\"/d.json\",experiment=\"7\","
                        "variation=\"3\"} +Inf\n"),
              std::string::npos);
}

// The page as dashboards and alerts read it: every key and series, in order.
TEST(StatusPage, WholePageInBothFormats) {
    // Variation 3 has share 0.25, so the reference gets 0.75.
    StatusSnapshot snapshot = oneExperiment(splitCheck(true, 0.5, false), 0.25);
    StatusDataFile &file = snapshot.dataFiles[0];
    file.known = true;
    file.usable = true;
    file.experimentsCount = 2;
    file.loadedAt = 1700000000;
    file.requests[static_cast<size_t>(vantorell::Outcome::Redirected)] = 3;
    file.experiments[0].countingSince = 1700000001;
    // 4294967297 is 2^32 + 1. It must print whole in both pages, so ids are not cut to 32 bits.
    file.experiments[0].id = 4294967297;
    snapshot.countersDropped = 5;

    // the reference answered twice, quickly; variation 3 once slowly with a
    // 5xx, once past every bound with a 2xx, and is stopped
    StatusVariation &reference = file.experiments[0].variations[0];
    StatusVariation &three = file.experiments[0].variations[1];
    reference.responses[0] = 2;
    // Both reference responses sit in the first bucket, up to 5 ms, so every cumulative bucket in
    // its histogram reads 2.
    reference.latencyBuckets[0] = 2;
    reference.latencySeconds = 0.004;
    three.responses[0] = 1;
    // Class 3 is 5xx.
    three.responses[3] = 1;
    // Bucket 5 is the one up to 0.25 s and bucket 11 the +Inf one. The cumulative counts read 0
    // for the five bounds below 0.25 s, 1 from 0.25 s to 10 s, and 2 at +Inf.
    three.latencyBuckets[5] = 1;
    three.latencyBuckets[11] = 1;
    three.latencySeconds = 12.25;
    three.stopped = true;
    // the errors check saw the 2xx and the 5xx, from one network; the level
    // and networks the configuration set
    three.checkedResponses = 2;
    three.checked5xx = 1;
    three.networks = 1;
    // These print as check_level and guardrail_networks in JSON, and as series of their own in
    // Prometheus.
    snapshot.level = 0.01;
    snapshot.networksNeeded = 3;
    file.experiments[0].errorsCheck.checked = true;
    file.experiments[0].errorsCheck.pValue = 0.0005;
    file.experiments[0].errorsCheck.alarm = true;
    // worst is an index into the variations. Index 1 is variation 3, and the page prints its id,
    // 3, as worst_variation.
    file.experiments[0].errorsCheck.worst = 1;

    // Keys come in a fixed order, with ", " and ": " between them. loaded_at 1700000000 prints as
    // 2023-11-14T22:13:20Z. experiments_count prints the field's 2, though one experiment is
    // listed. problem is null while hasProblem is unset, and 0.0005 prints as 5e-04.
    EXPECT_EQ(page(snapshot, StatusFormat::Json),
              "{\"data_files\": [{\"path\": \"/d.json\", \"usable\": true, \"problem\": null, "
              "\"experiments_count\": 2, \"loaded_at\": \"2023-11-14T22:13:20Z\", "
              "\"requests\": {\"ignored\": 0, \"flagged\": 0, \"data_error\": 0, "
              "\"targeting_error\": 0, \"untargeted\": 0, \"reference\": 0, \"redirected\": 3, "
              "\"error\": 0, \"forced\": 0, \"uncounted\": 0}, \"experiments\": [{\"id\": 4294967297, "
              "\"counting_since\": \"2023-11-14T22:13:21Z\", \"variations\": ["
              "{\"id\": 0, \"expected_share\": 0.75, \"assignments\": 1, \"new_visitors\": 0, "
              "\"responses\": {\"2xx\": 2, \"3xx\": 0, \"4xx\": 0, \"5xx\": 0}, "
              "\"response_seconds\": {\"buckets\": [[0.005, 2], [0.01, 2], [0.025, 2], "
              "[0.05, 2], [0.1, 2], [0.25, 2], [0.5, 2], [1, 2], [2.5, 2], [5, 2], [10, 2], "
              "[\"+Inf\", 2]], \"sum\": 0.004, \"count\": 2}, \"stopped\": false, "
              "\"errors_check\": {\"responses\": 0, \"5xx\": 0, \"networks\": 0}}, "
              "{\"id\": 3, \"expected_share\": 0.25, \"assignments\": 2, \"new_visitors\": 1, "
              "\"responses\": {\"2xx\": 1, \"3xx\": 0, \"4xx\": 0, \"5xx\": 1}, "
              "\"response_seconds\": {\"buckets\": [[0.005, 0], [0.01, 0], [0.025, 0], "
              "[0.05, 0], [0.1, 0], [0.25, 1], [0.5, 1], [1, 1], [2.5, 1], [5, 1], [10, 1], "
              "[\"+Inf\", 2]], \"sum\": 12.25, \"count\": 2}, \"stopped\": true, "
              "\"errors_check\": {\"responses\": 2, \"5xx\": 1, \"networks\": 1}}], "
              "\"split_check\": {\"new_visitors\": {\"p_value\": 0.5, \"alarm\": false}, "
              "\"assignments\": {\"p_value\": 0.5, \"alarm\": false}}, "
              "\"errors_check\": {\"p_value\": 5e-04, \"alarm\": true, \"worst_variation\": 3}"
              "}]}], "
              "\"counters_dropped\": 5, \"check_level\": 0.01, \"guardrail_networks\": 3}\n");

    // The label set is left open, so each series adds its variation or counted label, or just
    // closes it.
    const std::string series = "{data_file=\"/d.json\",experiment=\"4294967297\"";
    std::string expected =
        "# HELP vantorell_requests_total Requests the module decided, by outcome.\n"
        "# TYPE vantorell_requests_total counter\n";
    // All ten outcomes appear in this order, zero or not; only redirected has a count.
    for (const char *outcome : {"ignored", "flagged", "data_error", "targeting_error",
                                "untargeted", "reference", "redirected", "error", "forced",
                                "uncounted"}) {
        expected += std::string("vantorell_requests_total{data_file=\"/d.json\",outcome=\"") +
                    outcome + "\"} " + (std::string(outcome) == "redirected" ? "3" : "0") + "\n";
    }
    // Every metric has its HELP and TYPE lines before its series, and the per-variation series
    // list variation 0 and then 3.
    expected +=
        "# HELP vantorell_assignments_total Targeted requests assigned to the variation "
        "(0: the reference), since counting_since.\n"
        "# TYPE vantorell_assignments_total counter\n"
        "vantorell_assignments_total" + series + ",variation=\"0\"} 1\n"
        "vantorell_assignments_total" + series + ",variation=\"3\"} 2\n"
        "# HELP vantorell_new_visitors_total Assigned requests that gave the visitor a new "
        "code: each visitor once.\n"
        "# TYPE vantorell_new_visitors_total counter\n"
        "vantorell_new_visitors_total" + series + ",variation=\"0\"} 0\n"
        "vantorell_new_visitors_total" + series + ",variation=\"3\"} 1\n"
        "# HELP vantorell_expected_share The share of visitors that the weights give the "
        "variation.\n"
        "# TYPE vantorell_expected_share gauge\n"
        "vantorell_expected_share" + series + ",variation=\"0\"} 0.75\n"
        "vantorell_expected_share" + series + ",variation=\"3\"} 0.25\n"
        "# HELP vantorell_counting_since_seconds When the experiment's counters last "
        "restarted (its variations or weights changed), in seconds since the epoch.\n"
        "# TYPE vantorell_counting_since_seconds gauge\n"
        "vantorell_counting_since_seconds" + series + "} 1700000001\n"
        "# HELP vantorell_check_level The level of the split and errors checks "
        "(vantorell_check_level).\n"
        "# TYPE vantorell_check_level gauge\n"
        "vantorell_check_level 0.01\n"
        "# HELP vantorell_guardrail_networks The client networks a variation's 5xx must come "
        "from before the errors check alarms (vantorell_guardrail_networks).\n"
        "# TYPE vantorell_guardrail_networks gauge\n"
        "vantorell_guardrail_networks 3\n"
        "# HELP vantorell_split_p_value Anytime-valid p-value of the counts per variation "
        "against the expected shares: it never rises while the counts run (NaN below 1000 "
        "counts).\n"
        "# TYPE vantorell_split_p_value gauge\n"
        "vantorell_split_p_value" + series + ",counted=\"new_visitors\"} 0.5\n"
        "vantorell_split_p_value" + series + ",counted=\"assignments\"} 0.5\n"
        "# HELP vantorell_split_alarm 1 when the split check's p-value is at or below "
        "vantorell_check_level.\n"
        "# TYPE vantorell_split_alarm gauge\n"
        "vantorell_split_alarm" + series + ",counted=\"new_visitors\"} 0\n"
        "vantorell_split_alarm" + series + ",counted=\"assignments\"} 0\n"
        "# HELP vantorell_responses_total Responses to requests assigned the variation, by "
        "the class of the final status (a client that closed first counts as 4xx).\n"
        "# TYPE vantorell_responses_total counter\n";
    for (const char *v : {"0", "3"}) {
        for (const char *cls : {"2xx", "3xx", "4xx", "5xx"}) {
            // Variation 0 answered two 2xx; variation 3 one 2xx and one 5xx.
            const char *n = std::string(v) == "0" ? (std::string(cls) == "2xx" ? "2" : "0")
                                                  : (std::string(cls) == "2xx" ||
                                                     std::string(cls) == "5xx" ? "1" : "0");
            expected += "vantorell_responses_total" + series + ",variation=\"" + v +
                        "\",class=\"" + cls + "\"} " + n + "\n";
        }
    }
    expected +=
        "# HELP vantorell_response_seconds The time requests assigned the variation took "
        "($request_time).\n"
        "# TYPE vantorell_response_seconds histogram\n";
    // These are the twelve upper bounds in seconds, written as le labels; "+Inf" takes the
    // responses past 10 s.
    const char *bounds[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                            "0.5", "1", "2.5", "5", "10", "+Inf"};
    for (int b = 0; b < 12; b++) {
        expected += "vantorell_response_seconds_bucket" + series + ",variation=\"0\",le=\"" +
                    bounds[b] + "\"} 2\n";
    }
    expected += "vantorell_response_seconds_sum" + series + ",variation=\"0\"} 0.004\n"
                "vantorell_response_seconds_count" + series + ",variation=\"0\"} 2\n";
    for (int b = 0; b < 12; b++) {
        // Variation 3's cumulative counts are 0 below the 0.25 s bucket (b < 5), 1 through 10 s,
        // and 2 at +Inf.
        expected += "vantorell_response_seconds_bucket" + series + ",variation=\"3\",le=\"" +
                    bounds[b] + "\"} " + (b < 5 ? "0" : b < 11 ? "1" : "2") + "\n";
    }
    // The data file's and the snapshot's own series come after all the experiment series.
    expected +=
        "vantorell_response_seconds_sum" + series + ",variation=\"3\"} 12.25\n"
        "vantorell_response_seconds_count" + series + ",variation=\"3\"} 2\n"
        "# HELP vantorell_variation_stopped 1 when the guardrail stopped giving the variation: "
        "its visitors get the reference.\n"
        "# TYPE vantorell_variation_stopped gauge\n"
        "vantorell_variation_stopped" + series + ",variation=\"0\"} 0\n"
        "vantorell_variation_stopped" + series + ",variation=\"3\"} 1\n"
        "# HELP vantorell_errors_check_responses_total Responses the variation itself gave "
        "(its upstream's answer, or nginx's content): what the errors check counts.\n"
        "# TYPE vantorell_errors_check_responses_total counter\n"
        "vantorell_errors_check_responses_total" + series + ",variation=\"0\"} 0\n"
        "vantorell_errors_check_responses_total" + series + ",variation=\"3\"} 2\n"
        "# HELP vantorell_errors_check_5xx_total The 5xx among the responses the errors check "
        "counts.\n"
        "# TYPE vantorell_errors_check_5xx_total counter\n"
        "vantorell_errors_check_5xx_total" + series + ",variation=\"0\"} 0\n"
        "vantorell_errors_check_5xx_total" + series + ",variation=\"3\"} 1\n"
        "# HELP vantorell_errors_check_networks Client networks (/24, /56) the variation's 5xx "
        "came from, up to vantorell_guardrail_networks.\n"
        "# TYPE vantorell_errors_check_networks gauge\n"
        "vantorell_errors_check_networks" + series + ",variation=\"0\"} 0\n"
        "vantorell_errors_check_networks" + series + ",variation=\"3\"} 1\n"
        "# HELP vantorell_errors_p_value Anytime-valid p-value of equal 5xx rates across the "
        "variations, over the responses the variations themselves gave: it never rises while "
        "the counts run (NaN until the check speaks).\n"
        "# TYPE vantorell_errors_p_value gauge\n"
        "vantorell_errors_p_value" + series + "} 5e-04\n"
        "# HELP vantorell_errors_alarm 1 when one variation answers with 5xx significantly more "
        "often (p at or below vantorell_check_level), at least twice as often as the others, "
        "and from at least vantorell_guardrail_networks client networks.\n"
        "# TYPE vantorell_errors_alarm gauge\n"
        "vantorell_errors_alarm" + series + "} 1\n"
        "# HELP vantorell_data_file_usable 1 when the workers can use the data file.\n"
        "# TYPE vantorell_data_file_usable gauge\n"
        "vantorell_data_file_usable{data_file=\"/d.json\"} 1\n"
        "# HELP vantorell_data_file_experiments Experiments in the data file.\n"
        "# TYPE vantorell_data_file_experiments gauge\n"
        "vantorell_data_file_experiments{data_file=\"/d.json\"} 2\n"
        "# HELP vantorell_counters_dropped_total Counts lost because the metrics zone had no "
        "room for their key.\n"
        "# TYPE vantorell_counters_dropped_total counter\n"
        "vantorell_counters_dropped_total 5\n";
    // The whole text must match, so any reordering, change of wording or extra series fails.
    EXPECT_EQ(page(snapshot, StatusFormat::Prometheus), expected);
}

// An experiment whose variations' text runs to many times any buffer the
// page may be written through, with the widest numbers each key can hold:
// every variation reads back whole, in order.
TEST(StatusPage, JsonPageOfManyVariationsReadsBack) {
    const uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // The shares are the negated smallest normal double, a third, NaN, zero and a tiny positive
    // value: long and awkward decimal forms, and one with no number at all.
    const double shares[] = {-2.2250738585072014e-308, 1.0 / 3.0, kNaN, 0.0, 1e-300};
    const size_t n = 2000;

    StatusSnapshot snapshot;
    snapshot.dataFiles.resize(1);
    snapshot.dataFiles[0].experiments.resize(1);
    StatusExperiment &e = snapshot.dataFiles[0].experiments[0];
    for (size_t i = 0; i < n; i++) {
        StatusVariation v;
        // Odd ids sit just above the least long, so the widest negative ids get printed.
        v.id = i % 2 ? std::numeric_limits<long>::min() + static_cast<long>(i)
                     : static_cast<long>(i);
        v.expectedShare = shares[i % 5];
        v.assignments = kMax - i;
        v.newVisitors = i;
        for (size_t c = 0; c < vantorell::kStatusClasses; c++) {
            // Every class count differs, so a swapped class would show.
            v.responses[c] = kMax - i - c;
        }
        // Only the last bucket, +Inf, holds responses. Its cumulative count, kMax − i, is also the
        // histogram's count.
        v.latencyBuckets[vantorell::kLatencyBuckets - 1] = kMax - i;
        // i / 7 gives sums with many digits. They are compared exactly below, so they must print
        // at full precision.
        v.latencySeconds = static_cast<double>(i) / 7.0;
        v.stopped = i % 3 == 0;
        v.checkedResponses = kMax - i;
        v.checked5xx = i;
        // This cycles from 0 to 20.
        v.networks = i % 21;
        e.variations.push_back(v);
    }

    std::string json = page(snapshot, StatusFormat::Json);
    JsonPtr doc = parsed(json);
    ASSERT_NE(doc, nullptr);
    json_object *variations = at(json_object_array_get_idx(at(json_object_array_get_idx(
        at(doc.get(), "data_files"), 0), "experiments"), 0), "variations");
    // Every variation must come through, in order.
    ASSERT_EQ(json_object_array_length(variations), n);

    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        const StatusVariation &v = e.variations[i];
        json_object *jv = json_object_array_get_idx(variations, i);
        EXPECT_EQ(json_object_get_int64(at(jv, "id")), v.id);
        json_object *share = at(jv, "expected_share");
        // A NaN share is null in the JSON, which at() returns as a null pointer.
        if (std::isnan(v.expectedShare)) {
            EXPECT_EQ(share, nullptr);
        } else {
            EXPECT_EQ(json_object_get_double(share), v.expectedShare);
        }
        EXPECT_EQ(json_object_get_uint64(at(jv, "assignments")), v.assignments);
        EXPECT_EQ(json_object_get_uint64(at(jv, "new_visitors")), v.newVisitors);
        // Class 2 is 4xx.
        EXPECT_EQ(json_object_get_uint64(at(at(jv, "responses"), "4xx")), v.responses[2]);
        json_object *seconds = at(jv, "response_seconds");
        json_object *buckets = at(seconds, "buckets");
        ASSERT_EQ(json_object_array_length(buckets), vantorell::kLatencyBuckets);
        // Each bucket is a pair of bound and count; index 1 is the count.
        EXPECT_EQ(json_object_get_uint64(json_object_array_get_idx(
                      json_object_array_get_idx(buckets, vantorell::kLatencyBuckets - 1), 1)),
                  kMax - i);
        EXPECT_EQ(json_object_get_uint64(at(seconds, "count")), kMax - i);
        EXPECT_EQ(json_object_get_double(at(seconds, "sum")), v.latencySeconds);
        EXPECT_EQ(json_object_get_boolean(at(jv, "stopped")), v.stopped);
        json_object *check = at(jv, "errors_check");
        EXPECT_EQ(json_object_get_uint64(at(check, "responses")), v.checkedResponses);
        EXPECT_EQ(json_object_get_uint64(at(check, "5xx")), v.checked5xx);
        EXPECT_EQ(json_object_get_uint64(at(check, "networks")), v.networks);
    }
}

// Experiments in id order, whatever order the zone keeps them in, each with
// its two split checks.
TEST(StatusPage, SplitsAreOrderedAndChecked) {
    StatusSnapshot snapshot;
    snapshot.dataFiles.resize(1);
    // The ids go in out of order, one past 32 bits and one negative.
    for (long id : {4294967297L, -5L, 1L}) {
        StatusExperiment e;
        e.id = id;
        // 1000 assignments against even shares, far off them; no new visitors
        e.variations = {StatusVariation{1, 0.5, 900, 0}, StatusVariation{2, 0.5, 100, 0}};
        snapshot.dataFiles[0].experiments.push_back(e);
    }

    // Besides running the checks, this leaves each file's experiments sorted by id.
    vantorell::checkExperiments(&snapshot);

    std::vector<long> ids;
    for (const StatusExperiment &e : snapshot.dataFiles[0].experiments) {
        ids.push_back(e.id);
        // With no new visitors there is too little to check. The 1000 assignments are enough, and
        // far enough from even, to alarm.
        EXPECT_FALSE(e.newVisitorsCheck.checked);
        EXPECT_TRUE(e.assignmentsCheck.checked);
        EXPECT_TRUE(e.assignmentsCheck.alarm);
    }
    // The order is numeric and ascending, negative first.
    EXPECT_EQ(ids, (std::vector<long>{-5, 1, 4294967297}));
}

// One client network cannot make the errors check alarm, however clear its
// 5xx; and a look starts from the largest evidence an earlier look saw.
TEST(StatusPage, ErrorsAlarmNeedsNetworksAndKeepsEvidence) {
    StatusVariation reference{0, 0.5};
    reference.checkedResponses = 1000;
    StatusVariation failing{1, 0.5};
    failing.checkedResponses = 1000;
    // Two hundred 5xx in 1000 responses, against none for the reference.
    failing.checked5xx = 200;

    for (uint64_t networks : {0, 1, 19, 20, 64}) {
        SCOPED_TRACE(networks);
        StatusExperiment e;
        failing.networks = networks;
        e.variations = {reference, failing};
        // The level is 0.001, and 20 networks are needed.
        vantorell::checkExperiment(&e, 0.001, 20);
        // The p-value is tiny whatever the network count; networks gate only the alarm.
        EXPECT_LT(e.errorsCheck.pValue, 1e-9);
        EXPECT_EQ(e.errorsCheck.worst, 1u);
        // Exactly 20 networks suffice.
        EXPECT_EQ(e.errorsCheck.alarm, networks >= 20);
    }

    // equal rates now, but an earlier look saw evidence of e^10 (and of the
    // split's, e^8): the p-values stay where that look left them
    StatusExperiment calm;
    // Now the 5xx rates are equal, 30 of 1000 each, and so are the assignments on even shares,
    // with 20 networks: the current counts show no difference.
    reference.checked5xx = 30;
    failing.checked5xx = 30;
    failing.networks = 20;
    reference.assignments = failing.assignments = 600;
    calm.variations = {reference, failing};
    // As the assertions below read back, evidence[1] is the assignments split check's and
    // evidence[2] the errors check's.
    calm.evidence[1] = 8.0;
    calm.evidence[2] = 10.0;
    vantorell::checkExperiment(&calm, 0.001, 20);
    EXPECT_DOUBLE_EQ(calm.errorsCheck.evidence, 10.0);
    // The p-value is e to the minus evidence: e^-10 is about 4.5e-5.
    EXPECT_DOUBLE_EQ(calm.errorsCheck.pValue, std::exp(-10.0));
    // That p-value is below the 0.001 level, yet there is no alarm: the HELP text also asks for a
    // rate at least twice the others', and here the two rates are equal.
    EXPECT_TRUE(calm.errorsCheck.alarm == false);
    EXPECT_DOUBLE_EQ(calm.assignmentsCheck.evidence, 8.0);
    // The kept e^8 gives p of about 3.4e-4, at or below 0.001, so the split still alarms though
    // 600 against 600 matches the even shares.
    EXPECT_TRUE(calm.assignmentsCheck.alarm);
}

}  // namespace
