/*
 * The worker's object: made by init_process, ended by exit_process
 * (ngx_http_vantorell_worker.h).
 */

#include "ngx_http_vantorell_worker.h"

#include <new>


/*
 * The one per process; what the module keeps between requests is in it.  Its
 * memory is the module's own, not the heap's: the object is large (the memo
 * of numbers), lives as long as the process, and would otherwise sit among
 * the blocks that every request's pool takes from the heap and gives back.
 */
alignas(ngx_http_vantorell_worker_t) static unsigned char
    ngx_http_vantorell_worker_room[sizeof(ngx_http_vantorell_worker_t)];

static ngx_http_vantorell_worker_t  *ngx_http_vantorell_this_worker;


ngx_http_vantorell_worker_t *
ngx_http_vantorell_worker(void)
{
    return ngx_http_vantorell_this_worker;
}


/*
 * Every process that serves requests (workers, a single process) and the
 * cache manager and loader, which serve none: what the object costs before
 * its first request is its memo of numbers and an empty cache; nothing of
 * it allocates until a request needs it.
 */
ngx_int_t
ngx_http_vantorell_init_process(ngx_cycle_t *cycle)
{
    if (ngx_http_vantorell_this_worker == NULL) {
        ngx_http_vantorell_this_worker =
            new (ngx_http_vantorell_worker_room) ngx_http_vantorell_worker_t();
    }

    return NGX_OK;
}


/*
 * Held models live on until the requests that hold them go; the records
 * of requests still open never give their lists back to this object (nginx
 * destroys no request's pool after exit_process).
 */
void
ngx_http_vantorell_exit_process(ngx_cycle_t *cycle)
{
    if (ngx_http_vantorell_this_worker != NULL) {
        ngx_http_vantorell_this_worker->~ngx_http_vantorell_worker_t();
        ngx_http_vantorell_this_worker = NULL;
    }
}
