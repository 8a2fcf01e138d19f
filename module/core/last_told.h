/*
 * What a teller last told of a data file (a log line, the metrics zone), so
 * that it tells each state of the file once: which version of the file, and
 * its problem, or none when the file was usable.
 */
#ifndef VANTORELL_LAST_TOLD_H
#define VANTORELL_LAST_TOLD_H

#include "failure.h"

#include <cstring>

namespace vantorell {

template <typename Version>
class LastTold {
public:
    /* Whether anything was told yet, and whether that was a usable file. */
    bool told() const noexcept { return told_; }
    bool usable() const noexcept { return told_ && problem_.text[0] == '\0'; }

    /* Whether this version was the last told (with whatever problem). */
    bool of(const Version &version) const noexcept
    {
        return told_ && version_ == version;
    }

    /* Whether this version with this problem was the last told. */
    bool of(const Version &version, const FailureText &problem) const noexcept
    {
        return of(version) && std::strcmp(problem_.text, problem.text) == 0;
    }

    /* Tells a version: with its problem, or usable (null). */
    void tell(const Version &version, const FailureText *problem) noexcept
    {
        told_ = true;
        version_ = version;
        if (problem != nullptr) {
            problem_ = *problem;
        } else {
            problem_.text[0] = '\0';
        }
    }

private:
    bool told_ = false;
    Version version_{};
    FailureText problem_{};
};

}  // namespace vantorell

#endif
