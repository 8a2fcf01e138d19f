/*
 * explain: what the module makes of one request, step by step.
 */
extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

#include "check.h"
#include "decide.h"
#include "force.h"
#include "nginx_pool.h"
#include "ngx_vantorell_compat.h"
#include "outcome.h"
#include "visitor.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

namespace vcheck {

namespace {

// The visitor cookie's name in the ngx_str_t form that ngx_http_vantorell_find_cookie takes; the
// casts only fit the constant text to the field's non-const type.
ngx_str_t cookieName = {vantorell::kCookieNameLength,
                        reinterpret_cast<u_char *>(const_cast<char *>(vantorell::kCookieName))};
// Key of the single Cookie header element that cookieValue builds for the lookup.
ngx_str_t cookieKey = ngx_string("Cookie");

/* The host as nginx keeps it for a request (what the URL text begins with):
 * lower case, without a port or a trailing dot.  Empty when there is none. */
bool normaliseHost(const std::string &given, std::string *host)
{
    // Copies the host up to its port, lower-cased. For example, "Example.COM.:8080" stops at ':'
    // as "example.com." and loses the trailing dot below, giving "example.com". In a bracketed
    // form such as "[::1]:80" the colons are kept and the copy stops after ']', giving "[::1]".
    std::string h;
    bool bracket = !given.empty() && given[0] == '[';
    for (size_t i = 0; i < given.size(); i++) {
        char c = given[i];
        if (c == ']' && bracket) {
            h += c;
            break;
        }
        if (c == ':' && !bracket) {
            break;
        }
        // A slash, backslash, NUL or two dots in a row refuse the whole host, so "a..b" is refused
        // at its second dot rather than shortened.
        if (c == '/' || c == '\\' || c == '\0' || (c == '.' && i > 0 && given[i - 1] == '.')) {
            return false;   /* nginx answers 400 to such a Host */
        }
        h += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    // Trailing dots are dropped only after the loop, so a host of just "." becomes empty. Given an
    // empty host, the function returns true with an empty host.
    while (!h.empty() && h.back() == '.') {
        h.pop_back();
    }
    *host = h;
    return true;
}

/* Splits URL into its host, when it names one, and the request target. */
bool splitUrl(const std::string &url, std::string *host, bool *hasHost, std::string *target)
{
    std::string rest = url;
    *hasHost = false;
    for (const char *scheme : {"http://", "https://"}) {
        size_t n = strlen(scheme);
        if (rest.compare(0, n, scheme) == 0) {
            size_t end = rest.find_first_of("/?", n);
            *host = rest.substr(n, end == std::string::npos ? std::string::npos : end - n);
            rest = end == std::string::npos ? "/" : rest.substr(end);
            // rest is never empty here: substr(end) starts at a '/' or '?', and the other branch
            // is "/". A query with no path gets "/" before it, so the target still starts with
            // '/'.
            if (rest[0] == '?') {
                rest.insert(0, "/");
            }
            *hasHost = true;
            break;
        }
    }
    // A URL without either scheme must begin with '/', so "example.com/x" is refused.
    if (rest.empty() || rest[0] != '/') {
        return false;
    }
    *target = rest;
    return true;
}

/* The path and arguments nginx makes of a request target: its own parser of
 * the request line, then the decoding and normalising of the path (percent
 * escapes, "//", "/./" and "/../") that nginx applies with its default
 * merge_slashes on.  The arguments stay as they were sent.  False for a
 * target nginx answers with 400. */
bool parseTarget(ngx_pool_t *pool, const std::string &target, std::string *path,
                 std::string *args)
{
    // Wraps the target in a full request line so that nginx's own request-line parser reads it
    // exactly as it would read it from a client.
    std::string line = "GET " + target + " HTTP/1.1\r\n";
    // The zeroed request starts the parser from its first state, and every pointer the parser does
    // not set stays null, which the host_start and args_start tests below rely on.
    auto *r = static_cast<ngx_http_request_t *>(ngx_pcalloc(pool, sizeof(ngx_http_request_t)));
    auto *start = static_cast<u_char *>(ngx_pnalloc(pool, line.size()));
    if (r == nullptr || start == nullptr) {
        return false;
    }
    memcpy(start, line.data(), line.size());
    ngx_buf_t b{};
    b.start = b.pos = start;
    b.last = b.end = start + line.size();
    r->pool = pool;
    // Besides a parse error, a target that the parser reads as carrying its own host is refused;
    // the host only ever comes from the URL's scheme part or --host.
    if (ngx_http_parse_request_line(r, &b) != NGX_OK || r->host_start != nullptr) {
        return false;
    }
    // args_start points just past '?', so the '?' is excluded. For "/a/b?x=1" the path is 4 bytes,
    // "/a/b".
    r->uri.len = r->args_start ? static_cast<size_t>(r->args_start - 1 - r->uri_start)
                               : static_cast<size_t>(r->uri_end - r->uri_start);
    // Escapes, dot segments or doubled slashes need nginx's decoding into a new buffer one byte
    // longer than the raw path. The 1 passed is merge_slashes, so "/a//b/../c" becomes "/a/c".
    if (r->complex_uri || r->quoted_uri) {
        r->uri.data = static_cast<u_char *>(ngx_pnalloc(pool, r->uri.len + 1));
        if (r->uri.data == nullptr || ngx_http_parse_complex_uri(r, 1) != NGX_OK) {
            return false;
        }
    } else {
        // A plain path is used in place, inside the pool's copy of the line.
        r->uri.data = r->uri_start;
    }
    path->assign(reinterpret_cast<const char *>(r->uri.data), r->uri.len);
    args->clear();
    // Arguments are kept only when something follows the '?', so "/a?" gives empty args.
    if (r->args_start && r->uri_end > r->args_start) {
        args->assign(reinterpret_cast<const char *>(r->args_start),
                     static_cast<size_t>(r->uri_end - r->args_start));
    }
    return true;
}

/* The value of the visitor cookie in a Cookie header value, found by the
 * module's own lookup in nginx.  False when the header has none. */
bool cookieValue(ngx_pool_t *pool, const std::string &header, std::string *value)
{
    /* nginx hands a module the header's value without its outer blanks */
    size_t first = header.find_first_not_of(" \t");
    // Trims blanks from both ends: "  a=1 " becomes "a=1", and a header of blanks only becomes
    // empty.
    size_t last = header.find_last_not_of(" \t");
    std::string trimmed = first == std::string::npos ? "" : header.substr(first, last - first + 1);

    // nginx treats a header element whose hash is 0 as removed, so any non-zero hash keeps this
    // one live for the lookup.
    ngx_table_elt_t element{};
    element.hash = 1;
    element.key = cookieKey;
    element.lowcase_key = reinterpret_cast<u_char *>(const_cast<char *>("cookie"));
    element.value.data = reinterpret_cast<u_char *>(&trimmed[0]);
    element.value.len = trimmed.size();

    /* the request as far as the lookup reads it: its pool, its Cookie
     * header, and the connection's log, which an nginx built with debugging
     * (as Debian's is) gives the lookup's trace to; at level 0 it writes
     * nothing */
    ngx_log_t log{};
    // A zeroed log has level 0, so a debugging build's trace of the lookup writes nothing.
    ngx_connection_t connection{};
    connection.log = &log;
    ngx_http_request_t r{};
    r.pool = pool;
    r.connection = &connection;
    // The element must be registered on the request first, because the lookup that follows reads
    // the request's Cookie headers.
    if (ngx_http_vantorell_add_cookie_header(&r, &element) != NGX_OK) {
        return false;
    }

    ngx_str_t found = {0, nullptr};
    if (ngx_http_vantorell_find_cookie(&r, &cookieName, &found) != NGX_OK) {
        return false;
    }
    value->assign(reinterpret_cast<const char *>(found.data), found.len);
    return true;
}

// The fate names used in the JSON report. Unused, and any value not listed here, falls through to
// "unused".
const char *fateName(vantorell::ForcedFate fate)
{
    switch (fate) {
    case vantorell::ForcedFate::Applied:
        return "applied";
    case vantorell::ForcedFate::NotTargeted:
        return "not_targeted";
    case vantorell::ForcedFate::UnknownExperiment:
        return "unknown_experiment";
    case vantorell::ForcedFate::UnknownVariation:
        return "unknown_variation";
    case vantorell::ForcedFate::Repeated:
        return "repeated";
    case vantorell::ForcedFate::Unused:
        break;
    }
    return "unused";
}

/* One pair of the force list: what became of it, in the module's words where
 * the module logs it. */
void describeForcedPair(const vantorell::ForcedPair &pair, Node *force)
{
    // The module's own log text for an ignored pair takes precedence when it writes any. Otherwise
    // only applied and not-targeted pairs get the tool's own line; other fates add nothing.
    char ignored[128];
    if (vantorell::ignoredPairText(pair, ignored, sizeof(ignored)) > 0) {
        force->line().literal(ignored);
    } else if (pair.fate == vantorell::ForcedFate::Applied) {
        force->line().format("forced: experiment %d to variation %d",
                             vantorell::id32(pair.experimentId), vantorell::id32(pair.variationId));
    } else if (pair.fate == vantorell::ForcedFate::NotTargeted) {
        force->line().format("force left out: experiment %d does not target the URL text "
                             "(forcing never targets)",
                             vantorell::id32(pair.experimentId));
    }
}

/* What the tool knows of a request: what its options give, the cookie read
 * as the module reads it in nginx. */
class ToolInputs final : public vantorell::RequestInputs {
public:
    // Holds references, not copies: options and stopped must outlive it, as they do in explain,
    // where both are locals declared before it.
    ToolInputs(const Options &options, ngx_pool_t *pool, const vantorell::ForcedList &stopped)
        : options_(options), pool_(pool), stopped_(stopped)
    {
    }

    // Without --visitor-id the view is empty. This source never reports failure.
    bool visitorId(std::string_view *id) noexcept override
    {
        *id = options_.hasVisitorId ? std::string_view(options_.visitorId) : std::string_view();
        return true;
    }

    /* a given code stands for the cookie's value */
    bool cookie(std::string_view *value, bool *found) noexcept override
    {
        *found = false;
        // --code takes precedence over --cookie. The parsed cookie is kept in cookie_ so that the
        // returned view stays valid while this object lives.
        if (options_.hasCode) {
            *value = options_.code;
            *found = true;
        } else if (options_.hasCookie) {
            try {
                *found = cookieValue(pool_, options_.cookie, &cookie_);
            } catch (const std::bad_alloc &) {
                // Allocation failure becomes a false return, because an exception leaving a
                // noexcept function would end the program.
                return false;
            }
            *value = cookie_;
        }
        return true;
    }

    // The --force text as given, or an empty view without the option.
    bool forceList(std::string_view *text) noexcept override
    {
        *text = options_.hasForce ? std::string_view(options_.force) : std::string_view();
        return true;
    }

    // A linear scan over the pairs parsed from --stopped; a pair listed twice changes nothing.
    bool stopped(long experimentId, long variationId) noexcept override
    {
        for (const vantorell::ForcedPair &pair : stopped_) {
            if (pair.experimentId == experimentId && pair.variationId == variationId) {
                return true;
            }
        }
        return false;
    }

private:
    const Options &options_;
    ngx_pool_t *pool_;
    const vantorell::ForcedList &stopped_;
    std::string cookie_;
};

/* Where the code came from, in the tool's words. */
std::string sourceText(const vantorell::Decision &decision, const Options &options)
{
    // A code from --code is reported as "given" even though the module reads it as a cookie value.
    // New and None both mean generated, with a note when a cookie was supplied that gave no usable
    // code.
    switch (decision.source) {
    case vantorell::CodeSource::VisitorId:
        return "visitor id";
    case vantorell::CodeSource::Cookie:
        return options.hasCode ? "given" : "cookie";
    case vantorell::CodeSource::CookieFront:
        return options.hasCode ? "given" : "cookie (front end's \"_js_\" form)";
    case vantorell::CodeSource::New:
    case vantorell::CodeSource::None:
        break;
    }
    return options.hasCookie ? "generated (the cookie holds no usable code)" : "generated";
}

}  // namespace

// Checks inputs in order (URL, host, request target, --code, --stopped), each failure going to
// stderr with kExitErrors before any report. Then it loads the file, runs the module's decide, and
// builds one report node tree printed in the chosen format.
int explain(const std::string &path, const std::string &url, const Options &options)
{
    std::string givenHost, hostPart, target, uriPath, args;
    bool urlHasHost = false;
    if (!splitUrl(url, &hostPart, &urlHasHost, &target)) {
        fprintf(stderr, "vantorell-check: URL must be http://HOST/PATH or /PATH: %s\n",
                url.c_str());
        return kExitErrors;
    }
    // The host may come from the URL or from --host, never both.
    if (urlHasHost && options.hasHost) {
        fprintf(stderr, "vantorell-check: the URL names its host: --host is not taken\n");
        return kExitErrors;
    }
    // Without a host in the URL, --host is used; without either, options.host is used as it
    // stands.
    givenHost = urlHasHost ? hostPart : options.host;
    std::string host;
    if (!normaliseHost(givenHost, &host)) {
        fprintf(stderr, "vantorell-check: nginx refuses the host \"%s\" (400)\n",
                givenHost.c_str());
        return kExitErrors;
    }

    // memory holds the decision's texts; the nginx pool serves the target parsing and the cookie
    // lookup.
    vantorell::HeapAllocator memory;
    NginxPool pool(16384);
    if (pool.get() == nullptr) {
        fprintf(stderr, "vantorell-check: out of memory\n");
        return kExitErrors;
    }
    if (!parseTarget(pool.get(), target, &uriPath, &args)) {
        fprintf(stderr, "vantorell-check: nginx refuses the request target \"%s\" (400)\n",
                target.c_str());
        return kExitErrors;
    }

    /* a given code must be one the module would use */
    if (options.hasCode && vantorell::visitorCodeOffset(options.code.data(), options.code.size()) < 0) {
        fprintf(stderr,
                "vantorell-check: a code is 16 letters, digits, \"-\", \".\", \"_\" or \"~\" "
                "(optionally after \"_js_\"): "
                "the module would not use \"%s\"\n",
                options.code.c_str());
        return kExitErrors;
    }

    /* the stopped variations are written as a force list is */
    vantorell::ForcedList stopped;
    // --stopped reuses the force-list syntax and parser, so both are written the same way.
    if (options.hasStopped
        && vantorell::parseForcedList(options.stopped.data(), options.stopped.size(), &stopped)
               != vantorell::ForcedParse::Ok) {
        fprintf(stderr, "vantorell-check: --stopped takes pairs EXPERIMENT=VARIATION, "
                        "as \"101=2, 202=3\": not \"%s\"\n",
                options.stopped.c_str());
        return kExitErrors;
    }

    LoadedFile file;
    loadFile(path, &file);
    // An unreadable file still gets a report, with outcome "data_error", and exits with
    // kExitErrors.
    if (!file.usable) {
        Node out = Node::object();
        out.set("file", Node::text(path));
        out.set("outcome", Node::text("data_error"));
        Node &error = out.set("error", Node::text(file.problem));
        error.line().text(path).literal(": ").text(file.problem);
        error.line().literal("the module leaves every request alone");
        printReport(out, options.format);
        return kExitErrors;
    }

    /* the module's own decision, with the trace of its steps */
    ToolInputs inputs(options, pool.get(), stopped);
    // The normalised host and nginx's path and arguments are the parts of the request that decide
    // reads alongside the overridden callbacks.
    inputs.host = host;
    inputs.path = uriPath;
    inputs.args = args;
    vantorell::Decision decision;
    vantorell::Trace trace;
    bool decided = vantorell::decide(file.model, file.patterns, inputs, &memory, &decision, &trace);
    // Releases the decision's texts on every return from here on, including the out-of-memory
    // return just below.
    struct Texts {
        vantorell::HeapAllocator *memory;
        vantorell::Decision *decision;
        ~Texts() { decision->releaseTexts(memory); }
    } texts{&memory, &decision};
    if (!decided) {
        fprintf(stderr, "vantorell-check: out of memory\n");
        return kExitErrors;
    }

    // The URL text comes with its length; the code is always read as kCodeLength bytes.
    const std::string text(decision.url, decision.urlLength);
    const std::string code(decision.code, vantorell::kCodeLength);
    const std::string source = sourceText(decision, options);
    const std::vector<vantorell::ExperimentExplanation> &reports = trace.experiments;
    const vantorell::TargetedList &targeted = decision.targeted;
    const vantorell::ForcedList &pairs = decision.forced;
    const vantorell::Result &failure = decision.failure;
    const bool forceMalformed = decision.force == vantorell::ForceState::Malformed;
    const double number = decision.number;
    const std::string outcome = vantorell::outcomeName(decision.outcome);
    const std::string header = decision.header != nullptr ? decision.header : "";
    std::string location = decision.location != nullptr ? decision.location : "";
    // The original arguments follow the redirect target: a location "/b" with args "x=1" becomes
    // "/b?x=1".
    if (!location.empty() && !args.empty()) {
        location += "?" + args;
    }
    // Without a digest the field shows 64 '0' characters.
    std::string digestHex(64, '0');
    if (decision.digestTaken) {
        char hex[2 * sizeof(vantorell::Digest) + 1];
        vantorell::digestText(decision.digest, hex);
        digestHex = hex;
    }

    Node out = Node::object();
    out.set("file", Node::text(path));
    out.set("url_text", Node::text(text)).line().literal("URL text: ").text(text);

    Node &experiments = out.set("experiments", Node::list());
    if (!failure.ok()) {
        // Only printed when targeting failed, to explain why the trace below may stop before the
        // file's first experiment.
        experiments.line().literal("targeting runs from the file's last experiment to its "
                                   "first, and ends at the first failure:");
    }
    for (const vantorell::ExperimentExplanation &report : reports) {
        Node &e = experiments.add(Node::object());
        e.set("id", Node::integer(vantorell::id32(report.experiment->id)));
        e.set("position", Node::integer(static_cast<int64_t>(report.position)));
        e.set("targeted", Node::boolean(report.trace.targeted));
        e.set("conditions_met", Node::boolean(report.trace.result));
        // The trace counts groups and conditions from 0 and the report from 1; a negative index
        // means none and becomes null.
        e.set("deciding_group", report.group >= 0 ? Node::integer(report.group + 1) : Node());
        e.set("deciding_condition",
              report.condition >= 0 ? Node::integer(report.condition + 1) : Node());
        Node &groups = e.set("groups", Node::list());
        for (const vantorell::GroupTrace &group : report.trace.groups) {
            Node &g = groups.add(Node::object());
            g.set("result", Node::boolean(group.result));
            Node &conditions = g.set("conditions", Node::list());
            for (const vantorell::ConditionTrace &condition : group.conditions) {
                Node &c = conditions.add(Node::object());
                c.set("matched", Node::boolean(condition.matched));
                c.set("satisfied", Node::boolean(condition.satisfied));
            }
        }
        e.set("targeting_fails", Node::boolean(report.failed));
        Line &line = e.line();
        if (report.failed) {
            /* where targeting stopped: the condition it could not evaluate,
             * or none (an unknown configuration, or an id refused once the
             * conditions are met) */
            line.format("experiment %d (number %zu in the file): targeting fails",
                        vantorell::id32(report.experiment->id), report.position);
            // The failing condition is the one after the last traced condition of the last traced
            // group. If that group has 3 conditions and 1 was traced, the line reads "in group N,
            // condition 2"; if all were traced, no place is named.
            const auto &traced = report.trace.groups;
            if (!traced.empty()
                && traced.back().conditions.size()
                       < report.experiment->conditionGroups[traced.size() - 1].conditions.size()) {
                line.format(" in group %zu, condition %zu", traced.size(),
                            traced.back().conditions.size() + 1);
            }
            // A failed experiment gets only this line, not the targeted or not-targeted summary
            // below.
            continue;
        }
        line.format("experiment %d (number %zu in the file): %s",
                    vantorell::id32(report.experiment->id), report.position,
                    report.trace.targeted ? "targeted"
                    : report.trace.result ? "conditions met, but its id is never targeted"
                                          : "not targeted");
        // A negative group means the experiment has no condition groups to decide by.
        if (report.group < 0) {
            line.literal(" (no condition groups)");
        } else {
            line.format(", decided by group %d", report.group + 1);
            if (report.condition >= 0) {
                line.format(" (condition %d)", report.condition + 1);
            }
        }
    }

    /* targeting comes first: when it fails, nothing after it is decided */
    Node &error = out.set("error", failure.ok() ? Node() : Node::text(textOf(failure)));
    if (!failure.ok()) {
        error.line().literal("targeting fails: ").text(textOf(failure));
        error.line().literal("the module leaves the request alone; "
                             "the visitor's code, as it would be:");
    }

    Node &visitor = out.set("visitor", Node::object());
    visitor.set("code", Node::text(code));
    visitor.set("source", Node::text(source));
    visitor.set("digest", Node::text(digestHex));
    visitor.set("number", Node::number(number));
    visitor.line().literal("visitor code: ").text(code).format(" (%s)", source.c_str());
    visitor.line().format("digest: %s", digestHex.c_str());
    visitor.line().format("number: %.17g", number);

    /* what the module does with an assigned request, step by step */
    const bool assigned = decision.assigned();
    // A force object appears only for a non-empty --force; its pairs are listed whether or not the
    // request was assigned.
    Node &force = out.set("force", options.hasForce && !options.force.empty() ? Node::object() : Node());
    if (force.kind() == Node::Kind::Object) {
        force.set("text", Node::text(options.force));
        force.set("malformed", Node::boolean(forceMalformed));
        Node &list = force.set("pairs", Node::list());
        for (const vantorell::ForcedPair &pair : pairs) {
            Node &f = list.add(Node::object());
            f.set("experiment", Node::integer(pair.experimentId));
            f.set("variation", Node::integer(pair.variationId));
            f.set("fate", Node::text(fateName(pair.fate)));
        }
    }
    // The malformed-list message and the per-pair lines are written only for an assigned request.
    if (assigned && forceMalformed) {
        /* the module's own debug line */
        force.line().literal(vantorell::kMalformedListBefore).text(options.force)
            .literal(vantorell::kMalformedListAfter);
    }
    if (assigned) {
        for (const vantorell::ForcedPair &pair : pairs) {
            describeForcedPair(pair, &force);
        }
    }

    // When targeting failed, "targeted" is null and the loop runs over an empty list.
    Node &chosen = out.set("targeted", failure.ok() ? Node::list() : Node());
    for (const vantorell::Targeted &record : failure.ok() ? targeted : vantorell::TargetedList()) {
        Node &t = chosen.add(Node::object());
        t.set("experiment", Node::integer(vantorell::id32(record.experimentId)));
        t.set("variation", Node::integer(vantorell::id32(record.variationId)));
        // The stopped_variation field appears only with --stopped, and is null for a record with
        // no stopped variation.
        if (options.hasStopped) {
            t.set("stopped_variation", record.stoppedId != 0
                                           ? Node::integer(vantorell::id32(record.stoppedId))
                                           : Node());
        }
        Line &line = t.line();
        // Variation 0 is named as the reference.
        line.format("experiment %d: %s %d", vantorell::id32(record.experimentId),
                    record.variationId == 0 ? "the reference, variation" : "variation",
                    vantorell::id32(record.variationId));
        if (record.stoppedId != 0) {
            line.format(" (the number chose variation %d, which the guardrail stopped)",
                        vantorell::id32(record.stoppedId));
        }
    }

    Node &said = out.set("outcome", Node::text(outcome));
    // Successful targeting with nothing targeted is explained here, since the targeted list is
    // then empty.
    if (failure.ok() && targeted.empty()) {
        said.line().literal("no experiment targets the URL text: the module leaves the request alone");
    }
    Node &headerNode = out.set("header", header.empty() ? Node() : Node::text(header));
    Node &locationNode = out.set("location", location.empty() ? Node() : Node::text(location));
    // Header and location lines are written only for an assigned request; an empty location there
    // means the reference, with no redirect.
    if (assigned) {
        headerNode.line().literal("experiments header: ").text(header);
        if (location.empty()) {
            locationNode.line().literal("location: none (the reference: no redirect)");
        } else {
            locationNode.line().literal("location: ").text(location);
        }
    }
    printReport(out, options.format);
    // The exit code is kExitErrors only when targeting failed, otherwise kExitClean; explain never
    // returns kExitWarnings.
    return failure.ok() ? kExitClean : kExitErrors;
}

}  // namespace vcheck
