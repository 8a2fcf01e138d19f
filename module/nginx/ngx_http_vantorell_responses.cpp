/*
 * The responses of assigned requests, per variation: counted at the log
 * phase of the main request, when the final status and the time the request
 * took are known; and the guardrail, which stops giving a variation that
 * answers with 5xx significantly more often than the others.
 *
 * Every response is counted by the class of its final status.  The errors
 * check counts apart only what the variation itself answered: its
 * upstream's status where it has one, nginx's own final status where nginx
 * serves the variation; never what a client or nginx's limits made of the
 * request before the variation could answer (a client that closed, a
 * request limit_req or limit_conn turned away).  A stop also needs the
 * worst variation's 5xx to come from enough client networks, so that one
 * client, whatever codes it picks, cannot stop a variation.
 *
 * Like the other counts, each is an atomic increment of the slots the worker
 * found when it assigned the request, and only while the experiment's epoch
 * is the one it found: a split that restarted (or an experiment that
 * expired) since is not this response's to count.
 *
 * The stop is a flag of the variation's slot in the zone, so every worker
 * applies it from its next request on; it goes with the slot's other counts
 * when the experiment's counters restart.  One worker sets it (a
 * compare-and-set), and that one writes the warning.
 */

#include "ngx_http_vantorell_metrics.h"
#include "ngx_http_vantorell_metrics_zone.h"

#include "outcome.h"
#include "responses.h"
#include "split.h"

#include <cstdio>


namespace {

/* The status nginx's access log writes for the request. */
ngx_uint_t
finalStatus(ngx_http_request_t *r)
{
    if (r->err_status) {
        return r->err_status;
    }

    return r->headers_out.status;
}


/* $request_time in milliseconds. */
uint64_t
requestMilliseconds(ngx_http_request_t *r)
{
    ngx_time_t      *tp;
    ngx_msec_int_t   ms;

    tp = ngx_timeofday();

    ms = (ngx_msec_int_t)
             ((tp->sec - r->start_sec) * 1000 + (tp->msec - r->start_msec));

    return ms > 0 ? (uint64_t) ms : 0;
}


/* limit_req's and limit_conn's "rejected" in the request's fields */
#define NGX_HTTP_VANTORELL_LIMIT_REQ_REJECTED   3
#define NGX_HTTP_VANTORELL_LIMIT_CONN_REJECTED  2


/*
 * The status the variation itself answered with, for the errors check; false
 * when it did not answer: the upstream gave nothing (the client closed first,
 * or the request never reached it, as a body the client did not finish), or
 * nginx turned the request away before its content (limit_req, limit_conn).
 * An upstream that could not be reached or timed out is the variation's
 * failure: nginx's 502 or 504 for it, as $upstream_status shows.
 */
bool
variationStatus(ngx_http_request_t *r, ngx_uint_t *status)
{
    ngx_http_upstream_state_t  *state;

    if (r->upstream_states != NULL && r->upstream_states->nelts > 0) {
        state = (ngx_http_upstream_state_t *) r->upstream_states->elts;
        *status = state[r->upstream_states->nelts - 1].status;
        return *status != 0 && *status != NGX_HTTP_CLIENT_CLOSED_REQUEST;
    }

    if (r->upstream != NULL) {
        return false;
    }

    if (r->main->limit_req_status == NGX_HTTP_VANTORELL_LIMIT_REQ_REJECTED
        || r->main->limit_conn_status == NGX_HTTP_VANTORELL_LIMIT_CONN_REJECTED)
    {
        return false;
    }

    *status = finalStatus(r);
    return *status != NGX_HTTP_CLIENT_CLOSED_REQUEST;
}


/*
 * The client's network: the /24 of an IPv4 address, the /56 of an IPv6 one
 * (an IPv4-mapped one as IPv4), as realip leaves the address; one network
 * for every other family.  A nonzero hash.
 */
uint32_t
clientNetwork(ngx_connection_t *c)
{
    u_char           prefix[8];
    size_t           len;
    uint32_t         hash;
    struct sockaddr  *sa;

    sa = c->sockaddr;
    len = 0;
    prefix[len++] = (u_char) sa->sa_family;

    if (sa->sa_family == AF_INET) {
        const u_char  *a = (const u_char *)
                               &((struct sockaddr_in *) sa)->sin_addr.s_addr;
        prefix[0] = (u_char) AF_INET;
        ngx_memcpy(&prefix[len], a, 3);
        len += 3;

#if (NGX_HAVE_INET6)
    } else if (sa->sa_family == AF_INET6) {
        const u_char  *a = ((struct sockaddr_in6 *) sa)->sin6_addr.s6_addr;

        if (IN6_IS_ADDR_V4MAPPED(&((struct sockaddr_in6 *) sa)->sin6_addr)) {
            prefix[0] = (u_char) AF_INET;
            ngx_memcpy(&prefix[len], a + 12, 3);
            len += 3;

        } else {
            ngx_memcpy(&prefix[len], a, 7);
            len += 7;
        }
#endif
    }

    hash = ngx_murmur_hash2(prefix, len);

    return hash != 0 ? hash : 1;
}


/* The network, among the slot's first `most`, once: slots fill from the
 * first, and a worker that loses a place to another looks at it again. */
void
addNetwork(ngx_http_vantorell_metrics_slot_t *slot, uint32_t network,
    ngx_uint_t most)
{
    ngx_uint_t  i;
    uint32_t    seen;

    for (i = 0; i < most; i++) {
        seen = __atomic_load_n(&slot->networks[i], __ATOMIC_RELAXED);

        if (seen == 0) {
            uint32_t  empty = 0;

            if (__atomic_compare_exchange_n(&slot->networks[i], &empty,
                                            network, false, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED))
            {
                return;
            }

            seen = empty;
        }

        if (seen == network) {
            return;
        }
    }
}


/* A percentage as the warning writes it. */
void
percent(char *buf, size_t size, double share)
{
    (void) snprintf(buf, size, "%.1f", share * 100.0);
}


/*
 * The errors check over the experiment's counts as they stand, from the
 * evidence the zone kept; with an alarm on a variation other than the
 * reference whose 5xx came from enough networks, that variation stops being
 * given.  The counts are read one by one without the zone's lock: a check
 * may see one response more in one slot than in another, which no evidence
 * near the alarm's bound can tell.
 */
void
guard(ngx_http_request_t *r, const ngx_http_vantorell_response_t *response,
    ngx_http_vantorell_main_conf_t *vmcf)
{
    ngx_uint_t                          i;
    uint64_t                           *answered, *failed;
    ngx_http_vantorell_metrics_slot_t  *worst;
    char                                a[32], b[32], p[32];

    if (response->nslots < 2) {
        return;
    }

    answered = (uint64_t *) ngx_palloc(r->pool,
                                       2 * response->nslots * sizeof(uint64_t));
    if (answered == NULL) {
        return;
    }

    failed = answered + response->nslots;

    for (i = 0; i < response->nslots; i++) {
        answered[i] = response->slots[i].checked;
        failed[i] = response->slots[i].checked_5xx;
    }

    vantorell::ErrorsCheck  check = vantorell::checkErrors(
        answered, failed, response->nslots, vmcf->check_level,
        ngx_http_vantorell_metrics_evidence(response->counters,
                                            NGX_HTTP_VANTORELL_EVIDENCE_ERRORS));

    if (!check.checked) {
        return;
    }

    /* the split may have restarted since this request found it */
    if (response->counters->epoch == response->epoch) {
        ngx_http_vantorell_metrics_raise_evidence(response->counters,
            NGX_HTTP_VANTORELL_EVIDENCE_ERRORS, check.evidence);
    }

    if (!check.alarm) {
        return;
    }

    worst = &response->slots[check.worst];

    if (worst->id == 0 || worst->stopped
        || ngx_http_vantorell_metrics_networks(worst, vmcf->guardrail_networks)
           < vmcf->guardrail_networks
        || !ngx_atomic_cmp_set(&worst->stopped, 0, 1))
    {
        return;
    }

    percent(a, sizeof(a), check.worstShare);
    percent(b, sizeof(b), check.othersShare);
    (void) snprintf(p, sizeof(p), "%.3g", check.pValue);

    ngx_log_error(NGX_LOG_WARN, r->connection->log, 0,
                  "vantorell: experiment %d: variation %d stopped: "
                  "5xx %s%% against %s%% (p = %s)",
                  vantorell::id32(response->experiment_id),
                  vantorell::id32((long) worst->id), a, b, p);
}

}  // namespace


ngx_int_t
ngx_http_vantorell_responses_handler(ngx_http_request_t *r)
{
    size_t                              cls, checked_cls = 0;
    size_t                              bucket;
    uint64_t                            ms, answered;
    uint32_t                            network;
    ngx_uint_t                          i, guardrail, status = 0, checked;
    ngx_http_vantorell_ctx_t           *ctx;
    ngx_http_vantorell_response_t      *response;
    ngx_http_vantorell_main_conf_t     *vmcf;
    ngx_http_vantorell_metrics_slot_t  *slot;

    if (r != r->main) {
        return NGX_OK;
    }

    ctx = ngx_http_vantorell_get_ctx(r);

    if (ctx == NULL || ctx->responses == NULL || ctx->nresponses == 0
        || ctx->responded)
    {
        return NGX_OK;
    }

    ctx->responded = 1;

    /* an interim status, or none at all, tells nothing of the variation */
    if (!vantorell::statusClassOf((unsigned) finalStatus(r), &cls)) {
        return NGX_OK;
    }

    ms = requestMilliseconds(r);
    bucket = vantorell::latencyBucket(ms);

    checked = variationStatus(r, &status)
              && vantorell::statusClassOf((unsigned) status, &checked_cls);

    vmcf = ngx_http_vantorell_main_conf(r);
    guardrail = ngx_http_vantorell_srv_conf(r)->guardrail
                == NGX_HTTP_VANTORELL_GUARDRAIL_STOP;
    network = 0;

    for (i = 0; i < ctx->nresponses; i++) {
        response = &ctx->responses[i];

        if (response->counters->epoch != response->epoch) {
            continue;
        }

        slot = &response->slots[response->slot];

        (void) ngx_atomic_fetch_add(&slot->responses[cls], 1);
        (void) ngx_atomic_fetch_add(&slot->latency[bucket], 1);
        (void) ngx_atomic_fetch_add(&slot->latency_ms, (ngx_atomic_int_t) ms);

        if (!checked) {
            continue;
        }

        answered = ngx_atomic_fetch_add(&slot->checked, 1) + 1;

        if (checked_cls == vantorell::kServerErrorClass) {
            (void) ngx_atomic_fetch_add(&slot->checked_5xx, 1);

            if (network == 0) {
                network = clientNetwork(r->connection);
            }

            addNetwork(slot, network, vmcf->guardrail_networks);
        }

        if (!guardrail) {
            continue;
        }

        /* a 5xx moves the check most; other answers move it slowly, and
         * are looked at every 64th of the variation's */
        if (checked_cls == vantorell::kServerErrorClass || answered % 64 == 0) {
            guard(r, response, vmcf);
        }
    }

    return NGX_OK;
}


void
ngx_http_vantorell_metrics_copy_responses(
    const ngx_http_vantorell_metrics_slot_t *slot, ngx_uint_t networks,
    vantorell::StatusVariation *v)
{
    size_t  i;

    for (i = 0; i < vantorell::kStatusClasses; i++) {
        v->responses[i] = slot->responses[i];
    }

    for (i = 0; i < vantorell::kLatencyBuckets; i++) {
        v->latencyBuckets[i] = slot->latency[i];
    }

    v->latencySeconds = (double) slot->latency_ms / 1000.0;
    v->stopped = slot->stopped != 0;
    v->checkedResponses = slot->checked;
    v->checked5xx = slot->checked_5xx;
    v->networks = ngx_http_vantorell_metrics_networks(slot, networks);
}


ngx_uint_t
ngx_http_vantorell_metrics_networks(
    const ngx_http_vantorell_metrics_slot_t *slot, ngx_uint_t most)
{
    ngx_uint_t  n;

    if (most > NGX_HTTP_VANTORELL_NETWORKS_MAX) {
        most = NGX_HTTP_VANTORELL_NETWORKS_MAX;
    }

    /* the places fill from the first */
    for (n = 0; n < most; n++) {
        if (__atomic_load_n(&slot->networks[n], __ATOMIC_RELAXED) == 0) {
            break;
        }
    }

    return n;
}


double
ngx_http_vantorell_metrics_evidence(
    const ngx_http_vantorell_metrics_experiment_t *e, ngx_uint_t which)
{
    uint64_t  bits;
    double    evidence;

    bits = (uint64_t) e->evidence[which];
    ngx_memcpy(&evidence, &bits, sizeof(evidence));

    return evidence;
}


void
ngx_http_vantorell_metrics_raise_evidence(
    ngx_http_vantorell_metrics_experiment_t *e, ngx_uint_t which,
    double evidence)
{
    double             seen;
    uint64_t           bits;
    ngx_atomic_uint_t  old;

    if (!(evidence > 0.0)) {
        return;
    }

    ngx_memcpy(&bits, &evidence, sizeof(bits));

    /* a larger one wins; one another worker raised further stays */
    for ( ;; ) {
        old = e->evidence[which];
        ngx_memcpy(&seen, &old, sizeof(seen));

        if (seen >= evidence
            || ngx_atomic_cmp_set(&e->evidence[which], old,
                                  (ngx_atomic_uint_t) bits))
        {
            return;
        }
    }
}
