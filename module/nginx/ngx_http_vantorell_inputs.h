/*
 * What the core's decision is given of nginx: the request's pool as its
 * allocator, and the request's inputs (decide.h).
 */
#ifndef NGX_HTTP_VANTORELL_INPUTS_H
#define NGX_HTTP_VANTORELL_INPUTS_H

#include "ngx_http_vantorell_module.h"

#include "allocator.h"
#include "decide.h"
#include "model_cache.h"

#include <string_view>


/*
 * The request's pool as the core's allocator.  A block handed back is freed
 * at once when the pool took it from the heap (one of its large blocks, such
 * as a long URL text or the matcher's backtracking frames); the rest goes
 * with the request.
 */
class ngx_http_vantorell_pool_allocator_t final : public vantorell::Allocator {
public:
    explicit ngx_http_vantorell_pool_allocator_t(ngx_pool_t *pool) noexcept
        : pool_(pool) {}

    void *allocate(size_t size) noexcept override
    {
        return ngx_palloc(pool_, size);
    }

    void release(void *block) noexcept override
    {
        ngx_pfree(pool_, block);
    }

private:
    ngx_pool_t *pool_;
};


/*
 * What the decision reads of the request: the URL parts at once, the rest
 * (the visitor id and force expressions, the cookie, the guardrail's stops)
 * only when it asks.  `numbers` is the worker's memo of the codes' numbers.
 */
class ngx_http_vantorell_inputs_t final : public vantorell::RequestInputs {
public:
    ngx_http_vantorell_inputs_t(ngx_http_request_t *r,
        ngx_http_vantorell_srv_conf_t *vscf,
        ngx_http_vantorell_loc_conf_t *vlcf, vantorell::NumberMemo *memo,
        const vantorell::ModelHold &hold) noexcept
        : r_(r), vscf_(vscf), vlcf_(vlcf), hold_(hold)
    {
        numbers = memo;
        host = view(r->headers_in.server);
        path = view(r->uri);
        args = view(r->args);
        wantHeader = vscf->experiments_header;
    }

    static std::string_view view(const ngx_str_t &s) noexcept
    {
        return std::string_view((const char *) s.data, s.len);
    }

    bool visitorId(std::string_view *id) noexcept override;
    bool cookie(std::string_view *value, bool *found) noexcept override;
    bool forceList(std::string_view *text) noexcept override;
    bool stopped(long experiment_id, long variation_id) noexcept override;

private:
    bool evaluate(ngx_http_complex_value_t *cv, std::string_view *text)
        noexcept;

    ngx_http_request_t             *r_;
    ngx_http_vantorell_srv_conf_t  *vscf_;
    ngx_http_vantorell_loc_conf_t  *vlcf_;
    const vantorell::ModelHold     &hold_;
};

#endif
