/*
 * The request's record (ngx_http_vantorell_ctx_t): made once, by the gate,
 * in a cleanup of the request's pool, so that it goes with the request
 * whichever way the handler left, and is found again after the internal
 * redirects that clear r->ctx.
 */

#include "ngx_http_vantorell_module.h"
#include "ngx_http_vantorell_worker.h"

#include <new>
#include <utility>
#include <vector>


/* the most a spare list may hold, and how many a worker keeps */
static constexpr size_t  kSpareLists = 32;
static constexpr size_t  kSpareListRoom = 64;


static void
ngx_http_vantorell_cleanup(void *data)
{
    ngx_http_vantorell_ctx_t     *ctx = (ngx_http_vantorell_ctx_t *) data;
    ngx_http_vantorell_worker_t  *worker = ngx_http_vantorell_worker();

    vantorell::TargetedList  &list = ctx->decision.targeted;

    /* the list goes back to the worker for the next request to fill */
    if (worker != NULL && list.capacity() > 0
        && list.capacity() <= kSpareListRoom
        && worker->spare_lists.size() < worker->spare_lists.capacity())
    {
        list.clear();
        worker->spare_lists.push_back(std::move(list));
    }

    ctx->~ngx_http_vantorell_ctx_t();
}


/*
 * nginx clears r->ctx on every internal redirect, and so does a filter that
 * finalizes the request itself (the not-modified filter's 412), which need
 * not be internal; the pool cleanup that carries the record stays, so the
 * record is found again there (as the realip module finds its own).
 */
ngx_http_vantorell_ctx_t *
ngx_http_vantorell_get_ctx(ngx_http_request_t *r)
{
    ngx_pool_cleanup_t        *cln;
    ngx_http_vantorell_ctx_t  *ctx;

    ctx = (ngx_http_vantorell_ctx_t *)
              ngx_http_get_module_ctx(r, ngx_http_vantorell_module);

    if (ctx != NULL || !(r->internal || r->filter_finalize)) {
        return ctx;
    }

    for (cln = r->pool->cleanup; cln; cln = cln->next) {
        if (cln->handler == ngx_http_vantorell_cleanup) {
            ctx = (ngx_http_vantorell_ctx_t *) cln->data;
            ngx_http_set_ctx(r, ctx, ngx_http_vantorell_module);
            break;
        }
    }

    return ctx;
}


ngx_http_vantorell_ctx_t *
ngx_http_vantorell_create_ctx(ngx_http_request_t *r,
    ngx_http_vantorell_worker_t *worker)
{
    ngx_pool_cleanup_t        *cln;
    ngx_http_vantorell_ctx_t  *ctx;

    cln = ngx_pool_cleanup_add(r->pool, sizeof(ngx_http_vantorell_ctx_t));
    if (cln == NULL) {
        return NULL;
    }

    ctx = new (cln->data) ngx_http_vantorell_ctx_t();

    cln->handler = ngx_http_vantorell_cleanup;

    std::vector<vantorell::TargetedList>  &spare = worker->spare_lists;

    if (!spare.empty()) {
        ctx->decision.targeted = std::move(spare.back());
        spare.pop_back();

    } else if (spare.capacity() == 0) {
        /* room for the spares, once: keeping one never allocates */
        try {
            spare.reserve(kSpareLists);
        } catch (...) {
            /* none are kept */
        }
    }

    ngx_http_set_ctx(r, ctx, ngx_http_vantorell_module);

    return ctx;
}
