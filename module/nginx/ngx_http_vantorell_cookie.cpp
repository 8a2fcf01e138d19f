/*
 * The visitor cookie: its directives (vantorell_cookie_flags,
 * vantorell_cookie_expires) and the Set-Cookie header that gives the visitor
 * their code.
 */

#include "ngx_http_vantorell_module.h"
#include "ngx_vantorell_compat.h"

#include "visitor.h"


// The cookie's name for nginx code, taken from the core's constants, so the name written here and
// the one findCookie looks for cannot drift apart; the length leaves out the NUL.
ngx_str_t  ngx_http_vantorell_cookie_name = {
    vantorell::kCookieNameLength, (u_char *) vantorell::kCookieName
};

// The header's name and its lower-case form, both handed to ngx_http_vantorell_push_header when
// the cookie is added.
static ngx_str_t  ngx_http_vantorell_set_cookie_key = ngx_string("Set-Cookie");
static u_char     ngx_http_vantorell_set_cookie_lowcase[] = "set-cookie";


// Flag words and their bits, ORed into one mask; the entry with an empty name ends the search
// below.
static ngx_conf_bitmask_t  ngx_http_vantorell_cookie_flag_names[] = {
    { ngx_string("off"), NGX_HTTP_VANTORELL_COOKIE_OFF },
    { ngx_string("secure"), NGX_HTTP_VANTORELL_COOKIE_SECURE },
    { ngx_string("httponly"), NGX_HTTP_VANTORELL_COOKIE_HTTPONLY },
    { ngx_string("samesite=strict"),
      NGX_HTTP_VANTORELL_COOKIE_SAMESITE_STRICT },
    { ngx_string("samesite=lax"), NGX_HTTP_VANTORELL_COOKIE_SAMESITE_LAX },
    { ngx_string("samesite=none"), NGX_HTTP_VANTORELL_COOKIE_SAMESITE_NONE },
    { ngx_null_string, 0 }
};


/*
 * vantorell_cookie_flags off | flag ...: as userid_flags takes them, and
 * stricter: an unknown, repeated or contradicting flag is an error, since a
 * cookie written with attributes other than the ones meant is found only in
 * browsers.
 */
char *
ngx_http_vantorell_cookie_flags(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf)
{
    ngx_http_vantorell_srv_conf_t  *vscf;

    ngx_str_t           *value;
    ngx_uint_t           i, flags;
    ngx_conf_bitmask_t  *f;

    vscf = (ngx_http_vantorell_srv_conf_t *) conf;

    // cookie_flags starts as NGX_CONF_UNSET_UINT, so only a second vantorell_cookie_flags in the
    // same block finds it already set.
    if (vscf->cookie_flags != NGX_CONF_UNSET_UINT) {
        return (char *) "is duplicate";
    }

    value = (ngx_str_t *) cf->args->elts;
    flags = 0;

    // Argument 0 is the directive's own name; the flags start at 1.
    for (i = 1; i < cf->args->nelts; i++) {

        for (f = ngx_http_vantorell_cookie_flag_names; f->name.len; f++) {
            // Compared without regard to case, so "Secure" and "SameSite=Lax" are accepted as
            // well.
            if (f->name.len == value[i].len
                && ngx_strcasecmp(f->name.data, value[i].data) == 0)
            {
                break;
            }
        }

        // The loop reached the terminating entry: no name matched.
        if (f->name.len == 0) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "invalid flag \"%V\" of vantorell_cookie_flags: "
                               "\"off\", \"secure\", \"httponly\", "
                               "\"samesite=strict\", \"samesite=lax\" or "
                               "\"samesite=none\"", &value[i]);
            return (char *) NGX_CONF_ERROR;
        }

        // The same word given twice, as in "secure secure".
        if (flags & f->mask) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "vantorell_cookie_flags \"%V\" stands twice",
                               &value[i]);
            return (char *) NGX_CONF_ERROR;
        }

        // A second samesite word, as in "samesite=lax samesite=strict", meets a samesite bit that
        // is already set.
        if ((f->mask & NGX_HTTP_VANTORELL_COOKIE_SAMESITE)
            && (flags & NGX_HTTP_VANTORELL_COOKIE_SAMESITE))
        {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                               "vantorell_cookie_flags takes one samesite "
                               "value, \"%V\" is a second", &value[i]);
            return (char *) NGX_CONF_ERROR;
        }

        flags |= f->mask;
    }

    // "off" alone leaves flags equal to the OFF bit; "off secure" carries another bit and is
    // refused.
    if ((flags & NGX_HTTP_VANTORELL_COOKIE_OFF)
        && flags != NGX_HTTP_VANTORELL_COOKIE_OFF)
    {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "vantorell_cookie_flags \"off\" stands alone");
        return (char *) NGX_CONF_ERROR;
    }

    // Only a warning: the configuration still loads, and the cookie is written as asked.
    if ((flags & NGX_HTTP_VANTORELL_COOKIE_SAMESITE_NONE)
        && !(flags & NGX_HTTP_VANTORELL_COOKIE_SECURE))
    {
        ngx_conf_log_error(NGX_LOG_WARN, cf, 0,
                           "vantorell_cookie_flags \"samesite=none\" without "
                           "\"secure\": browsers refuse such a cookie");
    }

    // With "off", only the OFF bit is kept; ngx_http_vantorell_set_cookie tests just the other
    // bits, so the cookie gets no flag attributes.
    vscf->cookie_flags = flags;

    return NGX_CONF_OK;
}


/*
 * vantorell_cookie_expires time | max | off, as userid_expires.  A time is
 * at most 2^31 - 1 seconds (68 years), which keeps every expiry date within
 * four-digit years.
 */
char *
ngx_http_vantorell_cookie_expires(ngx_conf_t *cf, ngx_command_t *cmd,
    void *conf)
{
    ngx_http_vantorell_srv_conf_t  *vscf;

    time_t      expires;
    ngx_str_t  *value;

    vscf = (ngx_http_vantorell_srv_conf_t *) conf;

    // cookie_expires starts as NGX_CONF_UNSET, so only a repeated directive finds a value here.
    if (vscf->cookie_expires != NGX_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    value = (ngx_str_t *) cf->args->elts;

    // Compared with exact case; any other word goes on to ngx_parse_time.
    if (ngx_strcmp(value[1].data, "max") == 0) {
        // A marker value that ngx_http_vantorell_set_cookie recognises, writing a fixed date
        // instead of formatting one.
        vscf->cookie_expires = NGX_HTTP_VANTORELL_EXPIRES_MAX;
        return NGX_CONF_OK;
    }

    if (ngx_strcmp(value[1].data, "off") == 0) {
        // 0 means the cookie is written without an expires attribute, so browsers keep it only for
        // the session.
        vscf->cookie_expires = 0;
        return NGX_CONF_OK;
    }

    // With its second argument 1, ngx_parse_time returns seconds, so "14d" gives 1209600; text it
    // cannot read gives NGX_ERROR.
    expires = ngx_parse_time(&value[1], 1);

    if (expires == (time_t) NGX_ERROR) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "invalid value \"%V\" of vantorell_cookie_expires: "
                           "a time (\"14d\", \"1y 6M\"), \"max\" or \"off\"",
                           &value[1]);
        return (char *) NGX_CONF_ERROR;
    }

    // The bound that ngx_http_vantorell_expires relies on when it adds the lifetime to the current
    // time.
    if (expires > NGX_MAX_INT32_VALUE) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "vantorell_cookie_expires \"%V\" is too long: "
                           "at most 68y, or \"max\"", &value[1]);
        return (char *) NGX_CONF_ERROR;
    }

    vscf->cookie_expires = expires;

    return NGX_CONF_OK;
}



// Returns 1 when the evaluated domain holds only letters, digits, "-" and "."; any other byte,
// such as ";", a blank or "=", would change the attribute list of the header, so the caller then
// leaves the domain out.
static ngx_uint_t
ngx_http_vantorell_cookie_domain_ok(ngx_http_request_t *r, ngx_str_t *value)
{
    u_char      c;
    size_t      i;
    ngx_str_t   logged;

    for (i = 0; i < value->len; i++) {
        c = value->data[i];

        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || (c >= '0' && c <= '9') || c == '-' || c == '.')
        {
            continue;
        }

        // The value is prepared for the log only when INFO lines are written at all.
        if (r->connection->log->log_level >= NGX_LOG_INFO) {
            logged = ngx_http_vantorell_log_text(r, value->data, value->len);
            ngx_log_error(NGX_LOG_INFO, r->connection->log, 0,
                          "vantorell: cookie domain \"%V\" is not a host "
                          "name, the cookie is set without it", &logged);
        }

        return 0;
    }

    return 1;
}


/*
 * The cookie's expiry date, `expires` seconds from now, in the worker's
 * `memo`: formatted once a second for each lifetime, not for every request
 * (the worker runs one request at a time).  The text stays until the next
 * call.
 */
static ngx_str_t
ngx_http_vantorell_expires(time_t expires,
    ngx_http_vantorell_cookie_date_t *memo)
{
    time_t     at;
    ngx_str_t  date;

    /* at most 2^31 - 1 seconds from now: a four-digit year, which fits */
    at = ngx_time() + expires;

    // The memo is keyed by the absolute expiry time: with a lifetime of 86400 at second 1000, at
    // is 87400, and every request in that second reuses the text, while the next second formats
    // again.
    if (at != memo->formatted_for) {
        // ngx_http_cookie_time writes the date into memo->text and returns the end of what it
        // wrote; the difference is the length.
        memo->length = ngx_http_cookie_time(memo->text, at) - memo->text;
        memo->formatted_for = at;
    }

    // The result points into the memo, so a later call may overwrite the text it shows.
    date.data = memo->text;
    date.len = memo->length;

    return date;
}


/*
 * name=code[; expires=date][; domain=value]; path=/[; flag...];
 *
 * as the userid module writes its cookie: the length is computed from the
 * parts, the text written into one allocation of exactly that size.
 */
ngx_int_t
ngx_http_vantorell_set_cookie(ngx_http_request_t *r, const u_char *code,
    ngx_http_vantorell_cookie_date_t *date_memo)
{
    static const u_char  expires_prefix[] = "; expires=";
    static const u_char  expires_max[] = "; expires=Thu, 31-Dec-37 23:55:55 GMT";
    static const u_char  domain[] = "; domain=";
    static const u_char  path[] = "; path=/";
    static const u_char  secure[] = "; secure";
    static const u_char  httponly[] = "; httponly";
    static const u_char  strict[] = "; samesite=strict";
    static const u_char  lax[] = "; samesite=lax";
    static const u_char  none[] = "; samesite=none";

    size_t                          len;
    u_char                         *cookie, *p;
    ngx_uint_t                      with_domain, flags;
    ngx_str_t                       cookie_domain, date;
    ngx_http_vantorell_srv_conf_t  *vscf;

    vscf = ngx_http_vantorell_srv_conf(r);

    flags = vscf->cookie_flags;

    /* name, "=", code, the path and the closing ";" */
    len = ngx_http_vantorell_cookie_name.len + 1
                   + vantorell::kCodeLength + sizeof(path) - 1 + 1;

    // date is read only when an expiry is written, and then it is always set first.
    date.len = 0;

    // "max" copies a fixed date, with nothing to format.
    if (vscf->cookie_expires == NGX_HTTP_VANTORELL_EXPIRES_MAX) {
        len += sizeof(expires_max) - 1;

    } else if (vscf->cookie_expires != 0) {
        date = ngx_http_vantorell_expires(vscf->cookie_expires, date_memo);
        len += sizeof(expires_prefix) - 1 + date.len;
    }

    with_domain = 0;

    // cookie_domain is null when no domain is configured; otherwise it is evaluated anew for each
    // request.
    if (vscf->cookie_domain != NULL) {
        if (ngx_http_complex_value(r, vscf->cookie_domain, &cookie_domain)
            != NGX_OK)
        {
            return NGX_ERROR;
        }

        // An unusable domain is left out and the cookie is still set.
        with_domain = ngx_http_vantorell_cookie_domain_ok(r, &cookie_domain);

        if (with_domain) {
            len += cookie_domain.len + sizeof(domain) - 1;
        }
    }

    // Each attribute added here must be written below under the same condition, since the buffer
    // is allocated for exactly this length.
    if (flags & NGX_HTTP_VANTORELL_COOKIE_SECURE) {
        len += sizeof(secure) - 1;
    }

    if (flags & NGX_HTTP_VANTORELL_COOKIE_HTTPONLY) {
        len += sizeof(httponly) - 1;
    }

    if (flags & NGX_HTTP_VANTORELL_COOKIE_SAMESITE_STRICT) {
        len += sizeof(strict) - 1;
    }

    if (flags & NGX_HTTP_VANTORELL_COOKIE_SAMESITE_LAX) {
        len += sizeof(lax) - 1;
    }

    if (flags & NGX_HTTP_VANTORELL_COOKIE_SAMESITE_NONE) {
        len += sizeof(none) - 1;
    }

    /* and a NUL, for the debug line */
    cookie = (u_char *) ngx_pnalloc(r->pool, len + 1);
    // ngx_pnalloc takes unaligned memory from the request's pool, which frees it with the request.
    if (cookie == NULL) {
        ngx_http_vantorell_debug(r,
                "Failed to allocate memory for setting cookie.");
        return NGX_ERROR;
    }

    // Written in the order the lengths were summed: name, code, expires, domain, path, then flags.
    p = ngx_cpymem(cookie, ngx_http_vantorell_cookie_name.data,
                   ngx_http_vantorell_cookie_name.len);
    *p++ = '=';
    // The code is exactly kCodeLength bytes with no NUL; a NUL is not needed, because the length
    // is fixed.
    p = ngx_cpymem(p, code, vantorell::kCodeLength);

    if (vscf->cookie_expires == NGX_HTTP_VANTORELL_EXPIRES_MAX) {
        p = ngx_cpymem(p, expires_max, sizeof(expires_max) - 1);

    } else if (vscf->cookie_expires != 0) {
        p = ngx_cpymem(p, expires_prefix, sizeof(expires_prefix) - 1);
        p = ngx_cpymem(p, date.data, date.len);
    }

    if (with_domain) {
        p = ngx_cpymem(p, domain, sizeof(domain) - 1);
        p = ngx_cpymem(p, cookie_domain.data, cookie_domain.len);
    }

    p = ngx_cpymem(p, path, sizeof(path) - 1);

    if (flags & NGX_HTTP_VANTORELL_COOKIE_SECURE) {
        p = ngx_cpymem(p, secure, sizeof(secure) - 1);
    }

    if (flags & NGX_HTTP_VANTORELL_COOKIE_HTTPONLY) {
        p = ngx_cpymem(p, httponly, sizeof(httponly) - 1);
    }

    if (flags & NGX_HTTP_VANTORELL_COOKIE_SAMESITE_STRICT) {
        p = ngx_cpymem(p, strict, sizeof(strict) - 1);
    }

    if (flags & NGX_HTTP_VANTORELL_COOKIE_SAMESITE_LAX) {
        p = ngx_cpymem(p, lax, sizeof(lax) - 1);
    }

    if (flags & NGX_HTTP_VANTORELL_COOKIE_SAMESITE_NONE) {
        p = ngx_cpymem(p, none, sizeof(none) - 1);
    }

    *p++ = ';';
    *p = '\0';

    // The header's length, p - cookie, leaves out the NUL written after the closing ";".
    if (ngx_http_vantorell_push_header(&r->headers_out.headers,
                                  &ngx_http_vantorell_set_cookie_key,
                                  ngx_http_vantorell_set_cookie_lowcase,
                                  cookie, p - cookie)
        == NULL)
    {
        ngx_http_vantorell_debug(r,
                "Failed to allocate a header to set the cookie.");
        return NGX_ERROR;
    }

    // The "%s" depends on that NUL.
    ngx_http_vantorell_debug(r, "Added cookie with value: %s", cookie);

    return NGX_OK;
}


