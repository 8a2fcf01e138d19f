/*
 * The status page (vantorell_status): the metrics zone's counters as JSON, in
 * Prometheus's text format or as an HTML page, as stub_status shows nginx's
 * own.
 *
 * The page copies what it shows out of the zone under the zone's mutex and
 * renders it after, so that rendering never holds up the workers' counting.
 */

#include "ngx_http_vantorell_metrics.h"
#include "ngx_http_vantorell_metrics_zone.h"
#include "ngx_vantorell_compat.h"

#include "status_html.h"
#include "status_page.h"

#include <new>
#include <string>


static ngx_int_t ngx_http_vantorell_status_page_handler(ngx_http_request_t *r);


char *
ngx_http_vantorell_status_page(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_str_t                       *value;
    ngx_http_core_loc_conf_t        *clcf;
    ngx_http_vantorell_loc_conf_t   *vlcf;
    ngx_http_vantorell_main_conf_t  *vmcf;

    vlcf = (ngx_http_vantorell_loc_conf_t *) conf;

    if (vlcf->status_page != NGX_HTTP_VANTORELL_STATUS_PAGE_NONE) {
        return (char *) "is duplicate";
    }

    value = (ngx_str_t *) cf->args->elts;

    vlcf->status_page = NGX_HTTP_VANTORELL_STATUS_PAGE_JSON;

    if (cf->args->nelts == 2) {
        if (ngx_strcmp(value[1].data, "prometheus") == 0) {
            vlcf->status_page = NGX_HTTP_VANTORELL_STATUS_PAGE_PROMETHEUS;

        } else if (ngx_strcmp(value[1].data, "html") == 0) {
            vlcf->status_page = NGX_HTTP_VANTORELL_STATUS_PAGE_HTML;

        } else if (ngx_strcmp(value[1].data, "json") != 0) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "invalid format \"%V\" of vantorell_status: "
                               "\"json\" (the default), \"prometheus\" "
                               "or \"html\"",
                               &value[1]);
            return (char *) NGX_CONF_ERROR;
        }
    }

    clcf = (ngx_http_core_loc_conf_t *)
               ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module);
    clcf->handler = ngx_http_vantorell_status_page_handler;

    vmcf = ngx_http_vantorell_main_conf(cf);

    if (vmcf->status_page_line == 0) {
        vmcf->status_page_file = cf->conf_file->file.name;
        vmcf->status_page_line = cf->conf_file->line;
    }

    return NGX_CONF_OK;
}


ngx_int_t
ngx_http_vantorell_status_page_zone_check(ngx_conf_t *cf)
{
    ngx_http_vantorell_main_conf_t  *vmcf;

    vmcf = ngx_http_vantorell_main_conf(cf);

    if (vmcf->status_page_line != 0 && vmcf->metrics_zone == NULL) {
        ngx_log_error(NGX_LOG_EMERG, cf->log, 0,
                      "vantorell_status in %V:%ui has no counters to show: "
                      "the http block needs vantorell_metrics_zone",
                      &vmcf->status_page_file, vmcf->status_page_line);
        return NGX_ERROR;
    }

    return NGX_OK;
}


/*
 * The HTML page holds everything it shows: this tells the browser to load
 * and run nothing else, so that a text of the data file that slipped through
 * the page's escaping could still not fetch or run anything.
 */
static ngx_str_t  ngx_http_vantorell_status_csp_key =
    ngx_string("Content-Security-Policy");
static u_char     ngx_http_vantorell_status_csp_lowcase[] =
    "content-security-policy";
static u_char     ngx_http_vantorell_status_csp[] =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";


/* The HTML page's options from the request (its refresh) and its header. */
static ngx_int_t
ngx_http_vantorell_status_page_html_headers(ngx_http_request_t *r,
    vantorell::StatusPageOptions *options)
{
    ngx_str_t  arg;

    if (ngx_http_arg(r, (u_char *) "refresh", sizeof("refresh") - 1, &arg)
        == NGX_OK)
    {
        options->refreshSeconds =
            vantorell::statusRefreshSeconds((const char *) arg.data, arg.len);
    }

    options->renderedAt = ngx_time();

    if (ngx_http_vantorell_push_header(&r->headers_out.headers,
                                       &ngx_http_vantorell_status_csp_key,
                                       ngx_http_vantorell_status_csp_lowcase,
                                       ngx_http_vantorell_status_csp,
                                       sizeof(ngx_http_vantorell_status_csp)
                                       - 1)
        == NULL)
    {
        return NGX_ERROR;
    }

    return NGX_OK;
}


/* The page's text, with the request's pool. */
static void
ngx_http_vantorell_status_page_free(void *data)
{
    delete static_cast<std::string *>(data);
}


static ngx_int_t
ngx_http_vantorell_status_page_handler(ngx_http_request_t *r)
{
    ngx_int_t                          rc;
    ngx_buf_t                         *b;
    ngx_chain_t                        out;
    std::string                       *body;
    ngx_pool_cleanup_t                *cln;
    vantorell::StatusFormat            format;
    vantorell::StatusPageOptions       options;
    ngx_http_vantorell_loc_conf_t     *vlcf;
    ngx_http_vantorell_main_conf_t    *vmcf;
    ngx_http_vantorell_metrics_ctx_t  *zone;

    if (!(r->method & (NGX_HTTP_GET|NGX_HTTP_HEAD))) {
        return NGX_HTTP_NOT_ALLOWED;
    }

    rc = ngx_http_discard_request_body(r);
    if (rc != NGX_OK) {
        return rc;
    }

    vlcf = ngx_http_vantorell_loc_conf(r);
    vmcf = ngx_http_vantorell_main_conf(r);

    zone = (ngx_http_vantorell_metrics_ctx_t *) vmcf->metrics_zone->data;

    switch (vlcf->status_page) {

    case NGX_HTTP_VANTORELL_STATUS_PAGE_PROMETHEUS:
        format = vantorell::StatusFormat::Prometheus;
        break;

    case NGX_HTTP_VANTORELL_STATUS_PAGE_HTML:
        format = vantorell::StatusFormat::Html;

        if (ngx_http_vantorell_status_page_html_headers(r, &options)
            != NGX_OK)
        {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }

        break;

    default:
        format = vantorell::StatusFormat::Json;
        break;
    }

    /*
     * The page is sent from the text it was rendered into, which the
     * request's pool frees: a page of many variations is tens of megabytes,
     * and a copy into a buffer of the pool would touch as much memory again.
     */
    cln = ngx_pool_cleanup_add(r->pool, 0);
    if (cln == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    body = new (std::nothrow) std::string();
    if (body == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    cln->handler = ngx_http_vantorell_status_page_free;
    cln->data = body;

    try {
        vantorell::StatusSnapshot  snapshot;

        snapshot.level = vmcf->check_level;
        snapshot.networksNeeded = vmcf->guardrail_networks;

        ngx_http_vantorell_metrics_snapshot(zone, vmcf->metrics_files,
                                            &snapshot);

        vantorell::orderExperiments(&snapshot);
        vantorell::renderStatusPage(snapshot, format, body, options);

    } catch (...) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    b = (ngx_buf_t *) ngx_calloc_buf(r->pool);
    if (b == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->start = (u_char *) &(*body)[0];
    b->pos = b->start;
    b->last = b->start + body->size();
    b->end = b->last;
    b->memory = body->empty() ? 0 : 1;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    r->headers_out.status = NGX_HTTP_OK;
    r->headers_out.content_length_n = body->size();

    r->headers_out.content_type.data =
        (u_char *) vantorell::statusPageContentType(format);
    r->headers_out.content_type.len =
        ngx_strlen(r->headers_out.content_type.data);
    r->headers_out.content_type_len = r->headers_out.content_type.len;

    if (r->method == NGX_HTTP_HEAD) {
        r->header_only = 1;
    }

    rc = ngx_http_send_header(r);

    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        return rc;
    }

    out.buf = b;
    out.next = NULL;

    return ngx_http_output_filter(r, &out);
}
