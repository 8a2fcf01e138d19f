/*
 * The request's inputs, as the core's decision asks for them
 * (ngx_http_vantorell_inputs.h).
 */

#include "ngx_http_vantorell_inputs.h"
#include "ngx_http_vantorell_metrics.h"
#include "ngx_vantorell_compat.h"


bool
ngx_http_vantorell_inputs_t::visitorId(std::string_view *id) noexcept
{
    return evaluate(vscf_->visitor_id, id);
}


bool
ngx_http_vantorell_inputs_t::cookie(std::string_view *value, bool *found)
    noexcept
{
    ngx_str_t  v;

    *found = ngx_http_vantorell_find_cookie(
                 r_, &ngx_http_vantorell_cookie_name, &v) == NGX_OK;
    if (*found) {
        *value = view(v);
    }
    return true;
}


bool
ngx_http_vantorell_inputs_t::forceList(std::string_view *text) noexcept
{
    return evaluate(vlcf_->force, text);
}


/* the stop is the zone's, seen by every worker at once */
bool
ngx_http_vantorell_inputs_t::stopped(long experiment_id, long variation_id)
    noexcept
{
    return vscf_->guardrail == NGX_HTTP_VANTORELL_GUARDRAIL_STOP
           && ngx_http_vantorell_metrics_stopped(r_, vscf_, hold_,
                                                 experiment_id,
                                                 variation_id);
}


/* a directive's expression; none: an empty text */
bool
ngx_http_vantorell_inputs_t::evaluate(ngx_http_complex_value_t *cv,
    std::string_view *text) noexcept
{
    ngx_str_t  value;

    if (cv == NULL) {
        *text = std::string_view();
        return true;
    }
    if (ngx_http_complex_value(r_, cv, &value) != NGX_OK) {
        return false;
    }
    *text = view(value);
    return true;
}
