/*
 * What one worker process keeps from one request to the next, in one object
 * with one owner: made when the process starts (init_process) and ended
 * when it exits (exit_process), as userid's start value is.
 *
 * Nothing else of the module outlives a request in a worker's memory: the
 * configuration is nginx's, the counters are the shared zone's, and a
 * request's own state is its record (ngx_http_vantorell_record.cpp).  The
 * worker runs one request at a time, so nothing here is locked.
 */
#ifndef NGX_HTTP_VANTORELL_WORKER_H
#define NGX_HTTP_VANTORELL_WORKER_H

#include "ngx_http_vantorell_module.h"
#include "ngx_http_vantorell_metrics.h"

#include "model_cache.h"
#include "visitor.h"

#include <vector>


struct ngx_http_vantorell_worker_t {
    /* the models of the data files the worker reads, and how it learns of
     * their changes */
    vantorell::ModelCache                 models;

    /* the numbers of the codes the worker met last */
    vantorell::NumberMemo                 numbers;

    /* the targeted lists of finished requests, emptied, for the next
     * requests to fill: a list is a block of the heap, which taking one back
     * saves.  A worker keeps a few, of a few experiments each. */
    std::vector<vantorell::TargetedList>  spare_lists;

    /* where the worker's counters are in the metrics zone */
    ngx_http_vantorell_metrics_worker_t   metrics;

    ngx_http_vantorell_cookie_date_t      cookie_date = { -1, 0, { 0 } };

    /* why changes of data files are not notified: said once per worker */
    bool                                  change_check_said = false;
};


/* The worker's object; null only where init_process has not run (nginx's
 * master), where the module leaves every request alone. */
ngx_http_vantorell_worker_t *ngx_http_vantorell_worker(void);

/* init_process and exit_process of the module */
ngx_int_t ngx_http_vantorell_init_process(ngx_cycle_t *cycle);
void ngx_http_vantorell_exit_process(ngx_cycle_t *cycle);

#endif
