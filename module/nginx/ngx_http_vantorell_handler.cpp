/*
 * The handler: gate -> the request's inputs -> decide -> apply.
 *
 *   gate     main request only, module switch, ignore expression, a request
 *            decided before, the triggered flag, a usable data file; then
 *            the request's record, made once with what the gate learned
 *   decide   the core's decision (decide.h): URL text, targeted
 *            experiments, the visitor's code and number, the variations,
 *            the force list, the texts; its inputs from nginx
 *            (ngx_http_vantorell_inputs.cpp)
 *   apply    Set-Cookie, the experiments header, the variables, counting,
 *            and the internal redirect to the variation's location
 *
 * What the decision holds belongs to the request's record, a cleanup of the
 * request's pool (ngx_http_vantorell_record.cpp).  Texts handed to nginx
 * come from the request pool.  What lives from one request to the next is
 * the worker's object (ngx_http_vantorell_worker.h); within one request, the
 * record says that the request has been decided, so that every later pass
 * (internal redirects of any kind) leaves it alone.
 *
 * With a metrics zone, every request the module looks at is counted once, at
 * its outcome (ngx_http_vantorell_metrics.cpp).
 */

#include "ngx_http_vantorell_module.h"
#include "ngx_http_vantorell_inputs.h"
#include "ngx_http_vantorell_metrics.h"
#include "ngx_http_vantorell_worker.h"
#include "ngx_vantorell_compat.h"

#include "decide.h"
#include "model_cache.h"
#include "outcome.h"

#include <utility>


/*
 * A pass of a request decided before.  The pass that the module's own
 * redirect started sees the flag it added, hides it from $http_ variables
 * and says so; every other pass just declines.
 */
static void
ngx_http_vantorell_decided_before(ngx_http_request_t *r,
    ngx_http_vantorell_ctx_t *ctx)
{
    if (ctx->flag == NULL) {
        return;
    }

    ngx_http_vantorell_debug(r, "Triggered flag found with value: %V",
                      &ctx->flag->value);

    ctx->flag->hash = 0;
    ctx->flag = NULL;
}


/* ---- data --------------------------------------------------------------- */

/*
 * The model the whole way: the file checked or read, and what the worker
 * has to tell about it said.
 */
static vantorell::Result
ngx_http_vantorell_acquire_model(ngx_http_request_t *r,
    ngx_http_vantorell_srv_conf_t *vscf, ngx_http_vantorell_worker_t *worker,
    vantorell::ModelHold *model)
{
    vantorell::Result               result;
    vantorell::FileReport           report;
    vantorell::ChangeCheck          check;
    ngx_http_vantorell_problem_t    problem;

    result = worker->models.acquireUnsettled(
                 (const char *) vscf->data_file.data, vscf->data_file.len,
                 &vscf->data_file_slot, model, &check, &report);

    /*
     * A file the worker cannot use, or whose targeting fails for every
     * request, leaves the site without experiments: said at error level once
     * per state of the file (the debug lines go on for every request), and
     * said again, at notice level, when a usable file follows.
     */
    switch (report.kind) {

    case vantorell::FileReport::Kind::Problem:
        ngx_http_vantorell_problem(&problem, report.text);
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "vantorell: data file \"%V\": %V", &vscf->data_file,
                      &problem.text);
        break;

    case vantorell::FileReport::Kind::Usable:
        ngx_log_error(NGX_LOG_NOTICE, r->connection->log, 0,
                      "vantorell: data file \"%V\": %uz experiments",
                      &vscf->data_file, report.experiments);
        break;

    case vantorell::FileReport::Kind::None:
        break;
    }

    if (check != vantorell::ChangeCheck::Notified
        && !worker->change_check_said)
    {
        worker->change_check_said = true;
        ngx_log_error(NGX_LOG_NOTICE, r->connection->log,
                      worker->models.changeCheckError(check),
                      "vantorell: %V: %s", &vscf->data_file,
                      vantorell::changeCheckText(check));
    }

    return result;
}


/*
 * The model from the worker's cache, which learns of every change of the
 * file before a request uses it: a changed file takes effect at once, and
 * the texts are those of reading the file afresh.  Nearly every request
 * finds the model settled, in one call, with nothing to check, read or
 * tell; the rest go the whole way from there.
 */
static ngx_int_t
ngx_http_vantorell_get_model(ngx_http_request_t *r,
    ngx_http_vantorell_srv_conf_t *vscf, ngx_http_vantorell_worker_t *worker,
    vantorell::ModelHold *model)
{
    vantorell::Result         result;
    const vantorell::Result  *failure;

    if (worker->models.settled(&vscf->data_file_slot, model, &failure)) {
        if (failure != NULL) {
            result = *failure;
        }

    } else {
        result = ngx_http_vantorell_acquire_model(r, vscf, worker, model);
    }

    if (ngx_http_vantorell_counts(vscf)) {
        ngx_http_vantorell_metrics_file(r, vscf, result, *model);
    }

    if (!result.ok()) {
        ngx_http_vantorell_debug(r, "Issue with configuration: %s",
                               vantorell::failureText(result).text);
        return NGX_DECLINED;
    }

    return NGX_OK;
}


/* ---- the outcome -------------------------------------------------------- */

/*
 * What the module made of the request, kept in its record (when it has one)
 * for $vantorell_outcome, and counted (with a metrics zone).
 */
static void
ngx_http_vantorell_outcome(ngx_http_request_t *r,
    ngx_http_vantorell_srv_conf_t *vscf, ngx_http_vantorell_ctx_t *ctx,
    vantorell::Outcome outcome)
{
    if (ctx != NULL) {
        ctx->outcome = static_cast<unsigned>(outcome);
        ctx->has_outcome = 1;
        ngx_http_vantorell_variables_outcome(r);
    }

    if (ngx_http_vantorell_counts(vscf)) {
        ngx_http_vantorell_metrics_outcome(vscf, outcome);
    }
}


/*
 * A request the module could not decide (no memory), counted as an error.
 * nginx answers it with 500, as it does for realip and limit_req: NGX_ERROR
 * from a phase handler would close the connection without an answer.
 */
static ngx_int_t
ngx_http_vantorell_failed(ngx_http_request_t *r,
    ngx_http_vantorell_srv_conf_t *vscf, ngx_http_vantorell_ctx_t *ctx)
{
    ngx_http_vantorell_outcome(r, vscf, ctx, vantorell::Outcome::Error);

    return NGX_HTTP_INTERNAL_SERVER_ERROR;
}


/* ---- apply -------------------------------------------------------------- */

/* The experiments header to the upstream, with the decision's text. */
static ngx_int_t
ngx_http_vantorell_set_header(ngx_http_request_t *r,
    ngx_http_vantorell_ctx_t *ctx)
{
    vantorell::Decision  &decision = ctx->decision;

    if (ngx_http_vantorell_push_header(&r->headers_in.headers,
                                       &ngx_http_vantorell_experiment_key,
                                       ngx_http_vantorell_experiment_key.data,
                                       (u_char *) decision.header,
                                       decision.headerLength)
        == NULL)
    {
        return NGX_ERROR;
    }

    ngx_http_vantorell_debug(r, "Vantorell experiment: %s", decision.header);

    /* $vantorell_experiments is the same text */
    ctx->experiments.data = (u_char *) decision.header;
    ctx->experiments.len = decision.headerLength;

    return NGX_OK;
}


/*
 * Whether the location leaves the request out of every count (a bot, a
 * probe): its vantorell_uncounted value is neither empty nor "0".  A value
 * that cannot be had counts the request, as it would be without the
 * directive.
 */
static bool
ngx_http_vantorell_uncounted(ngx_http_request_t *r)
{
    ngx_str_t                       value;
    ngx_http_vantorell_loc_conf_t  *vlcf;

    vlcf = ngx_http_vantorell_loc_conf(r);

    if (vlcf->uncounted == NULL
        || ngx_http_complex_value(r, vlcf->uncounted, &value) != NGX_OK)
    {
        return false;
    }

    return value.len > 0 && !(value.len == 1 && value.data[0] == '0');
}


/*
 * The model, once the request is decided and counted: what the request goes
 * on to use (the variables, the header, the response's counters) is in its
 * decision and its record.  A request can stay open for as long as its
 * client likes (a body trickled byte by byte): holding the model would keep
 * every replaced version of the data file, and its memo of URL results, in
 * the worker's memory for that long.  The failure's texts point into the
 * model: they go with it.
 */
static void
ngx_http_vantorell_release_model(ngx_http_vantorell_ctx_t *ctx)
{
    ctx->decision.failure = vantorell::Result();
    ctx->model.release();
}


/*
 * The request is assigned: from now on the variables hold the assignment.
 * The assignment is counted here, before a redirect hands the request on.
 */
static void
ngx_http_vantorell_assigned(ngx_http_request_t *r,
    ngx_http_vantorell_ctx_t *ctx)
{
    ngx_http_vantorell_srv_conf_t  *vscf;

    const vantorell::Decision  &decision = ctx->decision;

    ctx->assigned = 1;

    /* $vantorell_outcome: the assignment, counted or not */
    ctx->outcome = static_cast<unsigned>(decision.outcome);
    ctx->has_outcome = 1;

    vscf = ngx_http_vantorell_srv_conf(r);

    /* a forced view is no assignment: the split's counts never see it,
     * though its response is a response of the variation it shows */
    if (ngx_http_vantorell_counts(vscf)) {
        if (ngx_http_vantorell_uncounted(r)) {
            ngx_http_vantorell_metrics_outcome(vscf,
                                               vantorell::Outcome::Uncounted);
            ngx_http_vantorell_variables_assigned(r);
            ngx_http_vantorell_release_model(ctx);
            return;
        }

        ngx_http_vantorell_metrics_outcome(vscf, decision.outcome);

        if (decision.outcome != vantorell::Outcome::Forced
            || ngx_http_vantorell_main_conf(r)->count_responses)
        {
            /*
             * the new visitors' split check relies on codes drawn at random:
             * a code derived from an id is the same on every request that
             * names the id, and a client that keeps no cookie would be a new
             * visitor each time, all in one variation
             */
            ngx_http_vantorell_metrics_assigned(r, vscf, ctx,
                decision.outcome != vantorell::Outcome::Forced,
                decision.newVisitor
                && decision.source != vantorell::CodeSource::VisitorId);
        }
    }

    ngx_http_vantorell_variables_assigned(r);

    ngx_http_vantorell_release_model(ctx);
}


static ngx_int_t
ngx_http_vantorell_add_flag(ngx_http_request_t *r,
    ngx_http_vantorell_ctx_t *ctx)
{
    ctx->flag = ngx_http_vantorell_push_header(
                    &r->headers_in.headers,
                    &ngx_http_vantorell_triggered_key,
                    ngx_http_vantorell_triggered_key.data,
                    ngx_http_vantorell_triggered_value.data,
                    ngx_http_vantorell_triggered_value.len);
    if (ctx->flag == NULL) {
        return NGX_ERROR;
    }

    ngx_http_vantorell_debug(r, "Added flag to stop targeting.");

    return NGX_OK;
}


/*
 * The deciding experiment's variation: the reference leaves the request
 * where it is; a variation flags the request (so that its second pass
 * through the handler is declined at the gate) and redirects it to the
 * variation's location with its own arguments.
 */
static ngx_int_t
ngx_http_vantorell_apply_choice(ngx_http_request_t *r, ngx_http_vantorell_ctx_t *ctx)
{
    ngx_str_t  location;

    const vantorell::Decision  &decision = ctx->decision;

    if (decision.location == NULL) {
        ngx_http_vantorell_assigned(r, ctx);
        ngx_http_vantorell_debug(r, "Redirected to the reference.");
        return NGX_DECLINED;
    }

    if (ngx_http_vantorell_add_flag(r, ctx) != NGX_OK) {
        return NGX_ERROR;
    }

    location.data = (u_char *) decision.location;
    location.len = decision.locationLength;

    /* before the redirect: the variation's location reads the variables */
    ngx_http_vantorell_assigned(r, ctx);

    (void) ngx_http_internal_redirect(r, &location, &r->args);
    ngx_http_finalize_request(r, NGX_DONE);

    return NGX_DONE;
}


/* ---- the handler -------------------------------------------------------- */

/*
 * Whether the module decides this request: NGX_OK with the request's record
 * in *ctxp, or what the handler returns for a request left alone.
 *
 * The gate first learns what the request is to the module, then makes its
 * record, once, and only where the record is needed: a request to decide, a
 * flagged one (its later passes must find it: the flag is hidden once seen),
 * and a request left alone when its outcome is kept (with a metrics zone,
 * counted once whatever passes follow; or for $vantorell_outcome).  A
 * request left alone without a metrics zone is not counted, and a later
 * pass of it (try_files, error_page) looks at the data file again, as a new
 * request would: a site whose data file is missing or broken spends nothing
 * on records.
 */
static ngx_int_t
ngx_http_vantorell_gate(ngx_http_request_t *r,
    ngx_http_vantorell_ctx_t **ctxp)
{
    bool                            deciding;
    ngx_str_t                       ignore;
    vantorell::Outcome              learned;
    vantorell::ModelHold            model;
    ngx_http_vantorell_ctx_t       *ctx;
    ngx_http_vantorell_worker_t    *worker;
    ngx_http_vantorell_srv_conf_t  *vscf;
    ngx_http_vantorell_loc_conf_t  *vlcf;

    /*
     * Subrequests (auth_request, mirror, SSI includes...) share their
     * parent's header list: an experiment run in one would flag, redirect
     * or answer for the parent.  The module acts on the main request only.
     * A post action runs after the response has gone: a cookie set there
     * would never reach the visitor, and the request was looked at already
     * (or left alone on purpose).
     */
    if (r != r->main || r->post_action) {
        return NGX_DECLINED;
    }

    vscf = ngx_http_vantorell_srv_conf(r);

    if (!vscf->enable) {
        return NGX_DECLINED;
    }

    vlcf = ngx_http_vantorell_loc_conf(r);

    /* the status page takes no part in experiments, and is not counted */
    if (vlcf->status_page != NGX_HTTP_VANTORELL_STATUS_PAGE_NONE) {
        return NGX_DECLINED;
    }

    worker = ngx_http_vantorell_worker();
    if (worker == NULL) {
        return NGX_DECLINED;
    }

    deciding = false;
    learned = vantorell::Outcome::Error;

    /* one decision per request, whatever internal redirects follow */
    ctx = ngx_http_vantorell_get_ctx(r);

    if (vlcf->ignore != NULL) {
        if (ngx_http_complex_value(r, vlcf->ignore, &ignore) != NGX_OK) {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (ignore.len >= 4 && ngx_strncmp(ignore.data, "true", 4) == 0) {
            /* a request looked at before stays as it was */
            if (ctx != NULL
                || !(ngx_http_vantorell_counts(vscf)
                     || ngx_http_vantorell_outcome_wanted(r)))
            {
                return NGX_DECLINED;
            }

            learned = vantorell::Outcome::Ignored;
            goto record;
        }
    }

    if (ctx != NULL && !ctx->open) {
        ngx_http_vantorell_decided_before(r, ctx);
        return NGX_DECLINED;
    }

    if (ctx != NULL && ctx->ignored) {
        /* ignored where it was before, decided here */
        ctx->ignored = 0;
        ngx_http_vantorell_metrics_unignore(vscf);
    }

    /*
     * The upstream hears of experiments from the module alone, whatever the
     * decision: a client's header of that name would choose its variation
     * for it, even one not yet released.
     */
    if (vscf->experiments_header
        && ngx_http_vantorell_drop_client_header(r) != NGX_OK)
    {
        learned = vantorell::Outcome::Error;

    } else if (ngx_http_vantorell_flag_triggered(r)) {
        /* the flag is hidden now: a later pass would not find it again, and
         * must find the record instead, or it would decide the request */
        learned = vantorell::Outcome::Flagged;

    } else if (ngx_http_vantorell_get_model(r, vscf, worker, &model)
               != NGX_OK)
    {
        learned = vantorell::Outcome::DataError;

    } else {
        deciding = true;
    }

record:

    if (ctx == NULL
        && (deciding || learned == vantorell::Outcome::Flagged
            || learned == vantorell::Outcome::Ignored
            || ngx_http_vantorell_counts(vscf)
            || ngx_http_vantorell_outcome_wanted(r)))
    {
        ctx = ngx_http_vantorell_create_ctx(r, worker);
        if (ctx == NULL) {
            return ngx_http_vantorell_failed(r, vscf, NULL);
        }
    }

    if (ctx != NULL) {
        ctx->ignored = (learned == vantorell::Outcome::Ignored && !deciding);
        ctx->open = !deciding
                    && (ctx->ignored
                        || (learned == vantorell::Outcome::DataError
                            && !ngx_http_vantorell_counts(vscf)));
    }

    if (!deciding) {
        ngx_http_vantorell_outcome(r, vscf, ctx, learned);

        return learned == vantorell::Outcome::Error
               ? NGX_HTTP_INTERNAL_SERVER_ERROR : NGX_DECLINED;
    }

    /* from here on, the request's record owns what the decision holds */
    ctx->model = std::move(model);

    *ctxp = ctx;

    return NGX_OK;
}


/* What the decision says, done: the cookie, the header, the redirect. */
static ngx_int_t
ngx_http_vantorell_apply(ngx_http_request_t *r, ngx_http_vantorell_ctx_t *ctx,
    vantorell::Allocator *memory)
{
    ngx_int_t                       rc;
    ngx_http_vantorell_srv_conf_t  *vscf;

    vantorell::Decision  &decision = ctx->decision;

    vscf = ngx_http_vantorell_srv_conf(r);

    ngx_http_vantorell_debug_targeting(r, decision);

    /* a long URL text is a large block of the pool, which this gives back */
    decision.releaseUrl(memory);

    if (decision.outcome == vantorell::Outcome::TargetingError) {
        ngx_http_vantorell_release_model(ctx);
        ngx_http_vantorell_outcome(r, vscf, ctx, decision.outcome);
        return NGX_DECLINED;
    }

    if (decision.outcome == vantorell::Outcome::Untargeted) {
        ngx_http_vantorell_release_model(ctx);
        ngx_http_vantorell_debug(r, "Not targeted by any experiment.");
        ngx_http_vantorell_outcome(r, vscf, ctx, decision.outcome);
        return NGX_DECLINED;
    }

    ngx_http_vantorell_debug_visitor(r, decision);

    if (ngx_http_vantorell_set_cookie(r, (u_char *) decision.code,
                                      &ngx_http_vantorell_worker()->cookie_date)
        != NGX_OK)
    {
        ngx_http_vantorell_debug(r, "Error while updating/creating cookie");
        return ngx_http_vantorell_failed(r, vscf, ctx);
    }

    ngx_http_vantorell_debug_number(r, decision);
    ngx_http_vantorell_debug_force(r, decision);

    if (vscf->experiments_header
        && ngx_http_vantorell_set_header(r, ctx) != NGX_OK)
    {
        ngx_http_vantorell_debug(r, "Error while writing vantorell header");
        return ngx_http_vantorell_failed(r, vscf, ctx);
    }

    /* counted where it is decided, before a redirect (assigned) */
    rc = ngx_http_vantorell_apply_choice(r, ctx);

    if (rc == NGX_ERROR) {
        return ngx_http_vantorell_failed(r, vscf, ctx);
    }

    return rc;
}


/* gate -> the request's inputs -> decide -> apply */
ngx_int_t
ngx_http_vantorell_handler(ngx_http_request_t *r)
{
    ngx_int_t                  rc;
    ngx_http_vantorell_ctx_t  *ctx;

    ctx = NULL;

    rc = ngx_http_vantorell_gate(r, &ctx);
    if (rc != NGX_OK) {
        return rc;
    }

    ngx_http_vantorell_pool_allocator_t  memory(r->pool);
    ngx_http_vantorell_inputs_t          inputs(r,
                                             ngx_http_vantorell_srv_conf(r),
                                             ngx_http_vantorell_loc_conf(r),
                                             &ngx_http_vantorell_worker()->numbers,
                                             ctx->model);

    if (!vantorell::decide(ctx->model, inputs, &memory, &ctx->decision)) {
        ngx_http_vantorell_debug(r, ctx->decision.url == NULL
                                 ? "Error while allocating memory for the url."
                                 : "Error while deciding the request: "
                                   "no memory");
        return ngx_http_vantorell_failed(r, ngx_http_vantorell_srv_conf(r),
                                         ctx);
    }

    /* after a redirect the request may be gone: nothing of it is touched */
    return ngx_http_vantorell_apply(r, ctx, &memory);
}
