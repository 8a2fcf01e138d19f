/*
 * The triggered flag: the request header the module adds before it redirects
 * a request to its variation's location, which ends the redirected request's
 * second pass through the module.
 */

#include "ngx_http_vantorell_module.h"
#include "ngx_vantorell_compat.h"


ngx_str_t  ngx_http_vantorell_triggered_key = ngx_string("vantorell-triggered");
ngx_str_t  ngx_http_vantorell_triggered_value = ngx_string("true");


ngx_int_t
ngx_http_vantorell_flag_triggered(ngx_http_request_t *r)
{
    ngx_str_t         value;
    ngx_uint_t        i;
    ngx_list_part_t  *part;
    ngx_table_elt_t  *h;

    part = &r->headers_in.headers.part;
    h = (ngx_table_elt_t *) part->elts;

    for (i = 0; /* void */; i++) {

        if (i >= part->nelts) {
            if (part->next == NULL) {
                break;
            }

            part = part->next;
            h = (ngx_table_elt_t *) part->elts;
            i = 0;
        }

        /* header names are case-insensitive */
        if (h[i].hash == 0
            || h[i].key.len != ngx_http_vantorell_triggered_key.len
            || ngx_strncasecmp(h[i].key.data,
                               ngx_http_vantorell_triggered_key.data,
                               ngx_http_vantorell_triggered_key.len) != 0)
        {
            continue;
        }

        if (ngx_http_vantorell_debug_on(r)) {
            value = ngx_http_vantorell_log_text(r, h[i].value.data,
                                           h[i].value.len);
            ngx_http_vantorell_debug(r, "Triggered flag found with value: %V",
                              &value);
        }

        if (h[i].value.len == ngx_http_vantorell_triggered_value.len
            && ngx_strncmp(h[i].value.data,
                           ngx_http_vantorell_triggered_value.data,
                           ngx_http_vantorell_triggered_value.len) == 0)
        {
            /* hides the flag from $http_ variables of the redirected request */
            h[i].hash = 0;
            return 1;
        }

        return 0;
    }

    return 0;
}
