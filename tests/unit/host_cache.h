/*
 * A cache on the host's file system for the tests that read real files, as a
 * worker's would be, shared by a test binary's tests: the module keeps its
 * own in the worker's object.
 */
#ifndef VANTORELL_TEST_HOST_CACHE_H
#define VANTORELL_TEST_HOST_CACHE_H

#include "model_cache.h"

namespace vantorell {

inline ModelCache &hostCache() noexcept
{
    static ModelCache cache;
    return cache;
}

inline Result acquireModel(const char *path, ModelHold *hold) noexcept
{
    return hostCache().acquire(path, hold);
}

/* what a worker that exits does */
inline void clearModelCache() noexcept
{
    hostCache().clear();
}

}  // namespace vantorell

#endif
