/*
 * What the commands share: a data file read as a worker reads it.
 */
#include "check.h"

namespace vcheck {

std::string textOf(const vantorell::Result &result)
{
    return vantorell::failureText(result).text;
}

void loadFile(const std::string &path, LoadedFile *file)
{
    std::string text;
    struct stat identity;
    vantorell::Result result = vantorell::readDataFile(path.c_str(), &text, &identity);
    if (result.ok()) {
        result = vantorell::modelFromText(text.data(), text.size(), &file->model);
    }
    if (!result.ok()) {
        file->problem = textOf(result);
        return;
    }
    if (!file->patterns.compile(file->model)) {
        file->problem = textOf(vantorell::Result{vantorell::Failure::FileNoMemory});
        return;
    }
    file->usable = true;
}

}  // namespace vcheck
