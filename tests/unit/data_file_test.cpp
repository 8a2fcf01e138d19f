// The experiments data file reader: list orders, how member texts are read,
// every failure and its text, files of the wrong shape, lookup, and what
// happens when the heap runs out part way through a load.
#include <gtest/gtest.h>

#include "data_file.h"

#include <json-c/json.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// ---- allocation failure injection ------------------------------------------
//
// The reader must turn an exhausted heap into a failed load, never into a
// partial model or a leak.  To reach every allocation it makes (and those that
// json-c makes for it), the test binary puts its own malloc, calloc and realloc
// in front of glibc's.  They pass straight through unless a test arms them, and
// a test arms them only around the one call it examines.  Sanitizer builds
// bring their own allocator, so the injection is left out there and the tests
// that need it skip.
#if defined(__SANITIZE_ADDRESS__)
#define VANTORELL_READER_NO_INJECTION 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
// Clang reports its sanitizers through __has_feature instead of __SANITIZE_ADDRESS__, so address
// and memory sanitizer builds under it also leave the replacement allocators out.
#define VANTORELL_READER_NO_INJECTION 1
#endif
#endif

namespace {
// Allocations left before the next one fails; negative when disarmed.
long allocationsBeforeFailure = -1;
}  // namespace

#ifndef VANTORELL_READER_NO_INJECTION
namespace {
// The counter counts down one per allocation while it is positive. With a count of 2, the first
// two calls take it to 1 and then 0 and succeed, and the third finds 0 and fails. A negative count
// means disarmed: every call succeeds and the count is left alone.
bool allocationShouldFail() {
    if (allocationsBeforeFailure < 0) {
        return false;
    }
    // Zero is never decremented, so after the first refused allocation every later one is refused
    // too, until the count is reset to -1.
    if (allocationsBeforeFailure == 0) {
        return true;
    }
    allocationsBeforeFailure--;
    return false;
}
}  // namespace

extern "C" {
// glibc's own entry points: the replacements forward to these, since calling malloc from inside
// malloc would only call the replacement again.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);

// Defined in the test binary, this malloc takes the place of libc's for every caller in the
// process, json-c included. free is not replaced, so blocks handed out by __libc_malloc are
// released by glibc's free as usual.
void *malloc(size_t size) {
    return allocationShouldFail() ? nullptr : __libc_malloc(size);
}

// calloc uses up one step of the count like malloc, whatever its element count.
void *calloc(size_t count, size_t size) {
    return allocationShouldFail() ? nullptr : __libc_calloc(count, size);
}

// A refused realloc returns null without touching `block`, so the caller still owns the old block,
// as with a real failed realloc.
void *realloc(void *block, size_t size) {
    return allocationShouldFail() ? nullptr : __libc_realloc(block, size);
}
}
#endif

namespace {

// Arms the injection for its lifetime: the first `allowed` allocations
// succeed, every later one fails.
class FailingHeap {
public:
    // Arming sets the shared count directly, so two FailingHeaps alive at once would not nest: the
    // inner one's count replaces the outer one's.
    explicit FailingHeap(long allowed) { allocationsBeforeFailure = allowed; }
    // Disarming on scope exit keeps the failures from reaching gtest's own allocations or the next
    // test.
    ~FailingHeap() { allocationsBeforeFailure = -1; }
    // Copying is deleted because a copy's destructor would disarm the heap while the original is
    // still meant to be armed.
    FailingHeap(const FailingHeap &) = delete;
    FailingHeap &operator=(const FailingHeap &) = delete;
};

// Whether allocations really fail when armed: not in sanitizer builds, nor
// under valgrind, which by default replaces the program's malloc as well
// (--soname-synonyms=somalloc=nothere.so leaves it in place, so that the
// failure paths are leak-checked too).
bool injectionWorks() {
    // The call goes through a volatile function pointer so the compiler cannot pair this malloc
    // with the free below and fold both away, which would make the probe report success in every
    // build.
    void *(*volatile allocate)(size_t) = malloc;
    void *block;
    {
        // Armed with zero, the very first allocation is refused; a non-null block means another
        // allocator answered (a sanitizer's, or valgrind's).
        FailingHeap heap(0);
        block = allocate(16);
    }
    // free of a null pointer does nothing, so the block is released on both outcomes.
    free(block);
    return block == nullptr;
}

// ---- small helpers ---------------------------------------------------------

using vantorell::Condition;
using vantorell::ConditionGroup;
using vantorell::Experiment;
using vantorell::Failure;
using vantorell::Model;
using vantorell::Result;
using vantorell::Variation;

// Drops the tree's reference; json_object_put frees the tree when that reference was the last one.
struct JsonDeleter {
    void operator()(json_object *value) const { json_object_put(value); }
};
using Json = std::unique_ptr<json_object, JsonDeleter>;

// json_tokener_parse gives null both for text that does not parse and for the literal null. The
// expectation allows null only for "null", so a mistyped test string fails here instead of showing
// up later as a reader failure.
Json parse(const std::string &text) {
    Json value(json_tokener_parse(text.c_str()));
    // A null tree is still returned, so a test can go on and feed it to the reader.
    EXPECT_TRUE(value != nullptr || text == "null") << "test JSON does not parse: " << text;
    return value;
}

// Copies the failure's text into a std::string so that it can be compared and kept.
std::string textOf(const Result &result) { return vantorell::failureText(result).text; }

// A load: the model (empty on failure) and how it ended.
struct Load {
    // Left empty when the load fails; the tests below hold the reader to that.
    Model model;
    Result result;

    bool ok() const { return result.ok(); }
    std::string text() const { return textOf(result); }
    // at(0) throws on an empty model instead of reading past its end, so a test that expected a
    // model fails cleanly.
    const Experiment &first() const { return model.experiments.at(0); }
};

// Skips readDataFile and modelFromText: the JSON text is parsed here and the tree goes straight to
// modelFromJson. The tree is released on return, and the model's texts are std::string members, so
// the Load outlives it.
std::unique_ptr<Load> loadJson(const std::string &text) {
    auto load = std::make_unique<Load>();
    Json tree = parse(text);
    load->result = vantorell::modelFromJson(tree.get(), &load->model);
    return load;
}

// A data file with the given contents, removed again when the test ends.
class TempFile {
public:
    // The directory comes from TMPDIR when that is set and non-empty, else /tmp.
    explicit TempFile(const std::string &contents) {
        const char *folder = getenv("TMPDIR");
        path_ = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                "/vantorell-reader-XXXXXX";
        // mkstemp rewrites the six X's of the template in place, which is why the string's own
        // buffer is passed and path_ then holds the real name.
        int fd = mkstemp(&path_[0]);
        if (fd < 0) {
            // On failure path_ keeps the template, the test is marked failed, and the destructor's
            // unlink finds no such file.
            ADD_FAILURE() << "mkstemp failed";
            return;
        }
        // A short write is only reported, not retried; the file then holds a prefix of `contents`.
        ssize_t written = write(fd, contents.data(), contents.size());
        EXPECT_EQ(written, static_cast<ssize_t>(contents.size()));
        close(fd);
    }
    // Removal at end of scope: loadFile relies on loadPath having finished reading before this
    // runs.
    ~TempFile() { unlink(path_.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

// The file read, then its text read into a model, as the model cache does.
std::unique_ptr<Load> loadPath(const char *path) {
    // The module's own two steps in order: readDataFile, then modelFromText only on its success. A
    // missing or unreadable file therefore gives readDataFile's failure and an untouched, empty
    // model.
    auto load = std::make_unique<Load>();
    std::string text;
    // readDataFile fills in the file's identity; these tests never look at it.
    struct stat identity;
    load->result = vantorell::readDataFile(path, &text, &identity);
    if (load->result.ok()) {
        load->result = vantorell::modelFromText(text.data(), text.size(), &load->model);
    }
    return load;
}

// The file lives only for the length of this call; the returned Load holds its own model and
// result.
std::unique_ptr<Load> loadFile(const std::string &contents) {
    TempFile file(contents);
    return loadPath(file.path());
}

// ---- building test data files ----------------------------------------------
//
// Every experiment is built from the same complete template; a test describes
// only what it changes.  Changes apply to the first element of their level in
// the file (the first variation, the first group, the first condition of the
// first group), so the second element of each list shows what is left intact.

enum class Level { Experiment, Variation, Group, Condition };

// One edit to a template element. The four level names are matched by objectText against the level
// it is building.
struct Change {
    Level level;
    // With a null member, `value` becomes the whole element's JSON text and the template is
    // discarded.
    const char *member;  // null: the value replaces the whole element
    // With a null value, the named member is removed, or nothing happens when the element has no
    // such member.
    const char *value;   // JSON text; null: the member is left out
};

using Members = std::vector<std::pair<std::string, std::string>>;

// Changes for other levels are skipped and the rest are applied in the given order. A
// whole-element replacement returns at once, ignoring any later change at that level. Replacing a
// member keeps its place, and a new member goes at the end. Example: members {a:1,b:2} with
// changes (b, null) then (c, "3") give {"a":1,"c":3}.
std::string objectText(Members members, Level level, const std::vector<Change> &changes) {
    for (const Change &change : changes) {
        if (change.level != level) {
            continue;
        }
        if (change.member == nullptr) {
            return change.value;
        }
        auto found = std::find_if(members.begin(), members.end(),
                                  [&](const auto &m) { return m.first == change.member; });
        if (change.value == nullptr) {
            if (found != members.end()) {
                members.erase(found);
            }
        } else if (found != members.end()) {
            found->second = change.value;
        } else {
            members.emplace_back(change.member, change.value);
        }
    }
    // Members are written in vector order, so each template's order is exactly what the reader
    // sees.
    std::string text = "{";
    for (const auto &m : members) {
        // Anything after the opening brace means a member is already written, so this one needs a
        // comma in front.
        text += (text.size() > 1 ? "," : "") + ("\"" + m.first + "\":" + m.second);
    }
    return text + "}";
}

// `changes` reach only the first element of each level; the second elements get `none`. Ids and
// redirections are built from the id's text: for id 7 the variations are 71 and 72, redirecting to
// /v71 and /v72. The two elements of each list spell their members in different orders, so the
// reader cannot depend on member order.
std::string experimentText(long id, const std::vector<Change> &changes = {}) {
    const std::vector<Change> none;
    const std::string n = std::to_string(id);
    std::string firstCondition = objectText(
        {{"url", "\"/first\""}, {"include", "\"Y\""}, {"id", "1"}, {"matchType", "\"C\""},
         {"orOperator", "\"&\""}},
        Level::Condition, changes);
    std::string secondCondition = objectText(
        {{"orOperator", "\"|\""}, {"id", "2"}, {"url", "\"/second\""}, {"matchType", "\"E\""},
         {"include", "\"N\""}},
        Level::Condition, none);
    // The first group embeds the already changed first condition, so a Group-level whole-element
    // replacement discards that condition along with the group.
    std::string firstGroup = objectText(
        {{"conditions", "[" + firstCondition + "," + secondCondition + "]"},
         {"orOperator", "\"&\""}},
        Level::Group, changes);
    // The second group's only condition, id 3, is a pattern condition whose include is "Yes".
    std::string secondGroup = objectText(
        {{"orOperator", "\"|\""},
         {"conditions", "[{\"orOperator\":\"&\",\"id\":3,\"url\":\"/third\","
                        "\"matchType\":\"R\",\"include\":\"Yes\"}]"}},
        Level::Group, none);
    std::string firstVariation = objectText(
        {{"weight", "0.25"}, {"id", n + "1"}, {"redirection", "\"/v" + n + "1\""}},
        Level::Variation, changes);
    std::string secondVariation = objectText(
        {{"redirection", "\"/v" + n + "2\""}, {"id", n + "2"}, {"weight", "0.5"}},
        Level::Variation, none);
    // Experiment-level changes are applied last, over members whose lists were built above;
    // replacing "variations" therefore discards both templated variations.
    return objectText({{"conditionsData", "[" + firstGroup + "," + secondGroup + "]"},
                       {"variations", "[" + firstVariation + "," + secondVariation + "]"},
                       {"targetingConfiguration", "\"URL\""},
                       {"experimentId", n},
                       {"baseUrl", "\"/base/" + n + "\""}},
                      Level::Experiment, changes);
}

// Joins the experiment texts into one JSON array; an empty vector gives "[]".
std::string fileOf(const std::vector<std::string> &experiments) {
    std::string text = "[";
    for (const std::string &e : experiments) {
        text += (text.size() > 1 ? "," : "") + e;
    }
    return text + "]";
}

// ---- reading models back ---------------------------------------------------

std::vector<long> experimentIds(const Model &model) {
    // Model order, which the reader gives reversed from the file's.
    std::vector<long> ids;
    for (const Experiment &e : model.experiments) ids.push_back(e.id);
    return ids;
}

std::vector<long> variationIds(const std::vector<Variation> &variations) {
    std::vector<long> ids;
    for (const Variation &v : variations) ids.push_back(v.id);
    return ids;
}

std::vector<long> conditionIds(const std::vector<Condition> &conditions) {
    std::vector<long> ids;
    for (const Condition &c : conditions) ids.push_back(c.id);
    return ids;
}

// The conditions of each group, in list order.
std::vector<std::vector<long>> groupConditionIds(const std::vector<ConditionGroup> &groups) {
    std::vector<std::vector<long>> ids;
    for (const ConditionGroup &g : groups) ids.push_back(conditionIds(g.conditions));
    return ids;
}

// Writes a zero character as the two characters \0, so that a letter read from an empty text stays
// visible in describe's output.
std::string letter(char c) { return c == '\0' ? std::string("\\0") : std::string(1, c); }

// Every field of a model as one text, to compare whole models.
std::string describe(const Model &model) {
    // Fields are joined by spaces and colons, so differences in any field change the text.
    // std::to_string prints a weight with six decimal places.
    std::string text;
    for (const Experiment &e : model.experiments) {
        text += "E" + std::to_string(e.id) + " " + e.baseUrl + " " +
                letter(e.targetingConfiguration) + " V[";
        for (const Variation &v : e.variations) {
            text += std::to_string(v.id) + ":" + std::to_string(v.weight) + ":" +
                    v.redirection + " ";
        }
        text += "] G[";
        for (const ConditionGroup &g : e.conditionGroups) {
            text += letter(g.orOperator) + "(";
            for (const Condition &c : g.conditions) {
                text += letter(c.orOperator) + std::to_string(c.id) + ":" + c.url + ":" +
                        letter(c.matchType) + ":" + (c.include ? "Y" : "N") + " ";
            }
            text += ")";
        }
        text += "]\n";
    }
    return text;
}

// ---- whole files -----------------------------------------------------------

TEST(ReaderFile, ReadsEveryFieldOfAFile) {
    // One complete experiment, read through the same file path the module takes.
    auto load = loadFile(fileOf({experimentText(7)}));
    ASSERT_TRUE(load->ok()) << load->text();

    ASSERT_EQ(load->model.experiments.size(), 1u);
    const Experiment &e = load->first();
    EXPECT_EQ(e.id, 7);
    EXPECT_EQ(e.baseUrl, "/base/7");
    // The configuration keeps only the first letter of its text, "URL".
    EXPECT_EQ(e.targetingConfiguration, 'U');

    ASSERT_EQ(e.variations.size(), 2u);
    // The variations come back in reverse file order: 72 (weight 0.5) first, then 71 (weight
    // 0.25), the first in the file.
    EXPECT_EQ(e.variations[0].id, 72);
    EXPECT_EQ(e.variations[0].weight, 0.5);
    EXPECT_EQ(e.variations[0].redirection, "/v72");
    EXPECT_EQ(e.variations[1].id, 71);
    EXPECT_EQ(e.variations[1].weight, 0.25);
    EXPECT_EQ(e.variations[1].redirection, "/v71");

    ASSERT_EQ(e.conditionGroups.size(), 2u);
    // Groups and conditions, unlike variations, keep the file's order.
    const ConditionGroup &g = e.conditionGroups[0];
    EXPECT_EQ(g.orOperator, '&');
    ASSERT_EQ(g.conditions.size(), 2u);
    const Condition &c = g.conditions[0];
    EXPECT_EQ(c.orOperator, '&');
    EXPECT_EQ(c.id, 1);
    EXPECT_EQ(c.url, "/first");
    EXPECT_EQ(c.matchType, 'C');
    EXPECT_TRUE(c.include);
    EXPECT_EQ(g.conditions[1].orOperator, '|');
    EXPECT_EQ(g.conditions[1].matchType, 'E');
    EXPECT_FALSE(g.conditions[1].include);
    EXPECT_EQ(e.conditionGroups[1].orOperator, '|');
}

// The experiments and each one's variations are reversed, while groups and conditions are not.
TEST(ReaderFile, ExperimentsAndVariationsAreReversedGroupsAndConditionsKeepFileOrder) {
    auto load = loadFile(fileOf({experimentText(1), experimentText(2), experimentText(3)}));
    ASSERT_TRUE(load->ok()) << load->text();

    EXPECT_EQ(experimentIds(load->model), (std::vector<long>{3, 2, 1}));
    for (const Experiment &e : load->model.experiments) {
        SCOPED_TRACE("experiment " + std::to_string(e.id));
        // The first variation id in the file is the id followed by 1: experiment 2 gives 21, so
        // {22, 21} is expected.
        long first = e.id * 10 + 1;
        EXPECT_EQ(variationIds(e.variations), (std::vector<long>{first + 1, first}));
        EXPECT_EQ(groupConditionIds(e.conditionGroups),
                  (std::vector<std::vector<long>>{{1, 2}, {3}}));
    }
}

TEST(ReaderFile, ThreeVariationsComeBackLastFirst) {
    // A three-element list shows a true reversal rather than a swap of the first two.
    auto load = loadJson(fileOf({experimentText(
        4, {{Level::Experiment, "variations",
             R"([{"redirection":"/a","id":1,"weight":0.1},
                 {"redirection":"/b","id":2,"weight":0.2},
                 {"redirection":"/c","id":3,"weight":0.3}])"}})}));
    ASSERT_TRUE(load->ok()) << load->text();
    EXPECT_EQ(variationIds(load->first().variations), (std::vector<long>{3, 2, 1}));
}

// One unusable input and the single failure text expected for it.
struct UnusableFile {
    const char *name;
    // Null stands for a path at which no file exists.
    const char *contents;  // null: no file at all
    const char *text;
};

TEST(ReaderFile, UnusableFilesGiveNoModelAndOneText) {
    // A hundred thousand nested arrays, deeper than json-c's parser allows, so the parse itself is
    // refused.
    const std::string deepNesting = std::string(100000, '[') + std::string(100000, ']');
    // Values crowded together: json-c's tree of them takes hundreds of times
    // the text's size.
    auto repeated = [](const char *value, size_t count) {
        // Builds "[v,v,...,v]" with `count` copies.
        std::string list = "[";
        for (size_t i = 0; i < count; i++) {
            list += (i == 0 ? "" : ",") + std::string(value);
        }
        return list + "]";
    };
    // These lists are syntactically valid but hold more values than the reader allows for their
    // text's size; their failure text differs from the parse failures above.
    const std::string emptyObjects = repeated("{}", 2000);
    const std::string emptyArrays = repeated("[]", 10000);
    const UnusableFile cases[] = {
        {"no file", nullptr, "Cannot read json file."},
        {"empty file", "", "Cannot read json file."},
        {"white space only", " \n\t ", "Cannot read json file."},
        {"opening brace", "{", "Cannot read json file."},
        {"unterminated array", "[{\"baseUrl\":", "Cannot read json file."},
        {"JSON null", "null", "Cannot read json file."},
        {"top-level object", "{\"baseUrl\":\"/\"}", "Cannot read json file."},
        {"top-level number", "42", "Cannot read json file."},
        {"top-level string", "\"[]\"", "Cannot read json file."},
        {"nesting past the parser's depth", deepNesting.c_str(), "Cannot read json file."},
        {"empty array", "[]", "File is empty."},
        {"empty array with white space", " [ ]\n", "File is empty."},
        {"empty objects crowded together", emptyObjects.c_str(),
         "Data file holds too many JSON values for its size."},
        {"empty arrays crowded together", emptyArrays.c_str(),
         "Data file holds too many JSON values for its size."},
    };
    // Every case must give a failed result, an empty model and exactly the listed text.
    for (const UnusableFile &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Load> load;
        // The missing file's path is the name of a file just created and still held, with
        // ".absent" added.
        if (c.contents == nullptr) {
            TempFile removed("");
            std::string path = removed.path() + std::string(".absent");
            load = loadPath(path.c_str());
        } else {
            load = loadFile(c.contents);
        }
        EXPECT_FALSE(load->ok());
        EXPECT_TRUE(load->model.experiments.empty());
        EXPECT_EQ(load->text(), c.text);
    }
}

// The densest file of real experiments (short members, no white space) stays
// within what a file of its size may hold; so do braces and brackets in texts.
TEST(ReaderFile, ADenseFileOfRealExperimentsIsRead) {
    // Five thousand experiments with empty texts and no white space, the densest real content. The
    // url "{[{[" is string content, so its braces and brackets are not JSON values and must not
    // count against the size limit.
    std::string file = "[";
    for (int i = 0; i < 5000; i++) {
        file += std::string(i == 0 ? "" : ",")
                + R"({"baseUrl":"","experimentId":)" + std::to_string(i + 1)
                + R"(,"targetingConfiguration":"U","variations":[{"redirection":"","id":1,"weight":1}],)"
                + R"("conditionsData":[{"orOperator":"","conditions":[{"orOperator":"","id":1,)"
                + R"("url":"{[{[","matchType":"C","include":"Y"}]}]})";
    }
    file += "]";
    std::unique_ptr<Load> load = loadFile(file.c_str());
    ASSERT_TRUE(load->ok()) << load->text();
    EXPECT_EQ(load->model.experiments.size(), 5000u);
}

// A null tree, which is what the parser gives for the text null, is refused as unreadable.
TEST(ReaderFile, ATreeThatIsNoListIsUnreadable) {
    Model model;
    EXPECT_EQ(vantorell::modelFromJson(nullptr, &model).failure, Failure::FileUnreadable);
}

// A model read before is replaced whole, by the new file or by nothing.
TEST(ReaderFile, ALoadReplacesWhatTheModelHeld) {
    // A load never merges: the second file's model replaces the first one's whole.
    Model model;
    const std::string file = fileOf({experimentText(1), experimentText(2)});
    ASSERT_TRUE(vantorell::modelFromText(file.data(), file.size(), &model).ok());
    const std::string other = fileOf({experimentText(3)});
    ASSERT_TRUE(vantorell::modelFromText(other.data(), other.size(), &model).ok());
    EXPECT_EQ(experimentIds(model), (std::vector<long>{3}));
    // The file's second element is the number 1, which lacks every member, so the load fails on
    // that element's baseUrl.
    const std::string broken = fileOf({experimentText(4), "1"});
    EXPECT_EQ(vantorell::modelFromText(broken.data(), broken.size(), &model).failure,
              Failure::NoBaseUrl);
    // The failed load also discards experiment 3 from the earlier successful load.
    EXPECT_TRUE(model.experiments.empty());
}

// ---- how member texts are read -----------------------------------------------

struct TextCase {
    // One member text and the three ways the reader may take it.
    const char *json;
    // An integer keeps the digits that a leading number holds: "17th" gives 17 and 12.9 gives 12.
    long integer;     // as the experiment id
    // Read as strtod reads a text, so "0x1A" gives 26 and a decimal out of long's range still
    // gives its double.
    double real;      // as a variation weight
    // The first character of the text form, or a zero character for an empty text.
    char first;       // as the targeting configuration
};

TEST(ReaderTextForm, IntegersRealsAndLettersComeFromTheTextForm) {
    // Leading spaces are skipped for numbers but kept as the first letter: "  -4" gives -4 and '
    // '. Too many digits saturate the integer at LONG_MAX. true is read through its text "true",
    // giving 0 and 't'.
    const TextCase cases[] = {
        {"17", 17, 17.0, '1'},
        {"\"17\"", 17, 17.0, '1'},
        {"\"17th\"", 17, 17.0, '1'},
        {"\"x\"", 0, 0.0, 'x'},
        {"12.9", 12, 12.9, '1'},
        {"\"  -4\"", -4, -4.0, ' '},
        {"-3", -3, -3.0, '-'},
        {"0.3", 0, 0.3, '0'},
        {"\"0.3\"", 0, 0.3, '0'},
        {"\"PAGE\"", 0, 0.0, 'P'},
        {"\"\"", 0, 0.0, '\0'},
        {"true", 0, 0.0, 't'},
        {"\"99999999999999999999\"", LONG_MAX, 1e20, '9'},
        // ids are decimal whatever they start with (a weight's text is read
        // as strtod reads it)
        {"\"010\"", 10, 10.0, '0'},
        {"\"0x1A\"", 0, 26.0, '0'},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.json);
        // The same JSON value is placed in seven members of different kinds at once, so a single
        // case checks every way a text is read.
        auto load = loadJson(fileOf({experimentText(
            1, {{Level::Experiment, "experimentId", c.json},
                {Level::Experiment, "targetingConfiguration", c.json},
                {Level::Variation, "weight", c.json},
                {Level::Group, "orOperator", c.json},
                {Level::Condition, "orOperator", c.json},
                {Level::Condition, "id", c.json},
                {Level::Condition, "matchType", c.json}})}));
        ASSERT_TRUE(load->ok()) << load->text();
        const Experiment &e = load->first();
        EXPECT_EQ(e.id, c.integer);
        EXPECT_EQ(e.targetingConfiguration, c.first);
        ASSERT_EQ(e.variations.size(), 2u);
        EXPECT_EQ(e.variations[1].weight, c.real);  // the first in the file is last
        ASSERT_FALSE(e.conditionGroups.empty());
        EXPECT_EQ(e.conditionGroups[0].orOperator, c.first);
        ASSERT_FALSE(e.conditionGroups[0].conditions.empty());
        const Condition &condition = e.conditionGroups[0].conditions[0];
        EXPECT_EQ(condition.orOperator, c.first);
        EXPECT_EQ(condition.id, c.integer);
        EXPECT_EQ(condition.matchType, c.first);
    }
}

// "8x" keeps its leading 8. The second variation, 12, is untouched and comes first after the
// reversal.
TEST(ReaderTextForm, VariationIdReadsAsAnInteger) {
    auto load = loadJson(fileOf({experimentText(1, {{Level::Variation, "id", "\"8x\""}})}));
    ASSERT_TRUE(load->ok()) << load->text();
    EXPECT_EQ(variationIds(load->first().variations), (std::vector<long>{12, 8}));
}

// Only the first character counts, and only an upper-case Y: " Y" starts with a space and is
// false, and the JSON value true is read through its text "true" and is false.
TEST(ReaderTextForm, IncludeIsTrueOnlyForALeadingUpperCaseY) {
    const std::pair<const char *, bool> cases[] = {
        {"\"Y\"", true},     {"\"YES\"", true},  {"\"Yes\"", true},  {"\"Y no\"", true},
        {"\"y\"", false},    {"\"yes\"", false}, {"\"true\"", false}, {"true", false},
        {"\"\"", false},     {"\"N\"", false},   {"\" Y\"", false},  {"1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        auto load = loadJson(fileOf({experimentText(1, {{Level::Condition, "include", c.first}})}));
        ASSERT_TRUE(load->ok()) << load->text();
        ASSERT_FALSE(load->first().conditionGroups.empty());
        ASSERT_FALSE(load->first().conditionGroups[0].conditions.empty());
        EXPECT_EQ(load->first().conditionGroups[0].conditions[0].include, c.second);
    }
}

TEST(ReaderTextForm, WholeTextsAreExactCopies) {
    const std::pair<const char *, const char *> cases[] = {
        {"\"/shop?q=1&r=2\"", "/shop?q=1&r=2"},
        {"\"caf\\u00e9\\n\\\"q\\\"\"", "caf\xc3\xa9\n\"q\""},
        {"\"\"", ""},
        {"42", "42"},
        {"0.25", "0.25"},
        {"false", "false"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        auto load = loadJson(fileOf({experimentText(
            1, {{Level::Experiment, "baseUrl", c.first},
                {Level::Variation, "redirection", c.first},
                {Level::Condition, "url", c.first}})}));
        ASSERT_TRUE(load->ok()) << load->text();
        const Experiment &e = load->first();
        EXPECT_EQ(e.baseUrl, c.second);
        ASSERT_EQ(e.variations.size(), 2u);
        EXPECT_EQ(e.variations[1].redirection, c.second);
        ASSERT_FALSE(e.conditionGroups.empty());
        ASSERT_FALSE(e.conditionGroups[0].conditions.empty());
        EXPECT_EQ(e.conditionGroups[0].conditions[0].url, c.second);
    }
}

// "ExperimentId" and "Weight" differ from the real names only by case, so they are added as
// unknown members; the id stays 1 and the file's first variation keeps weight 0.25.
TEST(ReaderTextForm, UnknownMembersAreIgnoredAndNamesAreCaseSensitive) {
    auto load = loadJson(fileOf({experimentText(
        1, {{Level::Experiment, "ExperimentId", "99"}, {Level::Experiment, "extra", "[1,{}]"},
            {Level::Variation, "Weight", "0.9"}})}));
    ASSERT_TRUE(load->ok()) << load->text();
    EXPECT_EQ(load->first().id, 1);
    ASSERT_EQ(load->first().variations.size(), 2u);
    EXPECT_EQ(load->first().variations[1].weight, 0.25);
}

// ---- failed loads ----------------------------------------------------------

struct FailureCase {
    // The case's label, used in its trace.
    const char *name;
    // A single change, applied to one experiment only.
    Change change;
    // Filled in with snprintf, so the only conversion it may hold is one %d.
    const char *text;  // with %d for the experiment's position
};

// A missing member, a null member, a list member that is not an array, and an element that is not
// an object all fail the whole load with the same kind of text.
const FailureCase experimentFailures[] = {
    {"no baseUrl", {Level::Experiment, "baseUrl", nullptr},
     "Cannot read baseUrl field of experiment number %d."},
    {"no experimentId", {Level::Experiment, "experimentId", nullptr},
     "Cannot read experiment id field of experiment number %d."},
    {"no targetingConfiguration", {Level::Experiment, "targetingConfiguration", nullptr},
     "Cannot read targeting configuration field of experiment number %d."},
    {"no variations", {Level::Experiment, "variations", nullptr},
     "Cannot read variations field of experiment number %d."},
    {"no conditionsData", {Level::Experiment, "conditionsData", nullptr},
     "Cannot read conditions data field of experiment number %d."},
    // JSON null has no text form: it counts as a missing member.
    {"null baseUrl", {Level::Experiment, "baseUrl", "null"},
     "Cannot read baseUrl field of experiment number %d."},
    {"null experimentId", {Level::Experiment, "experimentId", "null"},
     "Cannot read experiment id field of experiment number %d."},
    {"null targetingConfiguration", {Level::Experiment, "targetingConfiguration", "null"},
     "Cannot read targeting configuration field of experiment number %d."},
    {"null variations", {Level::Experiment, "variations", "null"},
     "Cannot read variations field of experiment number %d."},
    {"null conditionsData", {Level::Experiment, "conditionsData", "null"},
     "Cannot read conditions data field of experiment number %d."},
    // A list member that is not a list counts as missing too.
    {"variations object", {Level::Experiment, "variations", R"({"id":1})"},
     "Cannot read variations field of experiment number %d."},
    {"variations string", {Level::Experiment, "variations", "\"[]\""},
     "Cannot read variations field of experiment number %d."},
    {"variations number", {Level::Experiment, "variations", "3"},
     "Cannot read variations field of experiment number %d."},
    {"conditionsData object", {Level::Experiment, "conditionsData", "{}"},
     "Cannot read conditions data field of experiment number %d."},
    {"conditionsData string", {Level::Experiment, "conditionsData", "\"x\""},
     "Cannot read conditions data field of experiment number %d."},
    // An element that is not an object lacks its first member.
    {"number element", {Level::Experiment, nullptr, "5"},
     "Cannot read baseUrl field of experiment number %d."},
    {"string element", {Level::Experiment, nullptr, "\"experiment\""},
     "Cannot read baseUrl field of experiment number %d."},
    {"array element", {Level::Experiment, nullptr, "[]"},
     "Cannot read baseUrl field of experiment number %d."},
    {"null element", {Level::Experiment, nullptr, "null"},
     "Cannot read baseUrl field of experiment number %d."},
};

// The faulty experiment is tried first, middle and last among three intact ones, so the reported
// number must follow its place in the file.
TEST(ReaderFailure, EachFailureNamesTheMemberAndThePosition) {
    for (const FailureCase &c : experimentFailures) {
        for (int position = 1; position <= 3; position++) {
            SCOPED_TRACE(std::string(c.name) + " at position " + std::to_string(position));
            std::vector<std::string> experiments;
            for (int i = 1; i <= 3; i++) {
                experiments.push_back(
                    i == position ? experimentText(i, {c.change}) : experimentText(i));
            }
            // kFailureTextSize is also the size of the module's own failure text, so the expected
            // text is built in a buffer of that size.
            char expected[vantorell::kFailureTextSize];
            snprintf(expected, sizeof expected, c.text, position);

            auto load = loadFile(fileOf(experiments));
            EXPECT_FALSE(load->ok());
            // Positions count from 1 in file order, not in the reversed model order.
            EXPECT_EQ(load->result.position, static_cast<size_t>(position));
            EXPECT_TRUE(load->model.experiments.empty());
            EXPECT_EQ(load->text(), expected);
        }
    }
}

// With two members missing, the failure names the one looked up first: baseUrl before
// conditionsData, targetingConfiguration before variations, and variations before conditionsData.
TEST(ReaderFailure, TheFirstMissingMemberInLookupOrderIsReported) {
    const std::pair<std::vector<Change>, const char *> cases[] = {
        {{{Level::Experiment, "conditionsData", nullptr}, {Level::Experiment, "baseUrl", nullptr}},
         "Cannot read baseUrl field of experiment number 1."},
        {{{Level::Experiment, "variations", nullptr},
          {Level::Experiment, "targetingConfiguration", nullptr}},
         "Cannot read targeting configuration field of experiment number 1."},
        {{{Level::Experiment, "conditionsData", "1"}, {Level::Experiment, "variations", "1"}},
         "Cannot read variations field of experiment number 1."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second);
        // Both experiments carry the faults, and the text names experiment number 1: the first
        // experiment in the file.
        auto load = loadJson(fileOf({experimentText(1, c.first), experimentText(2, c.first)}));
        EXPECT_FALSE(load->ok());
        EXPECT_EQ(load->text(), c.second);
    }
}

// ---- elements of the wrong shape below the experiment ----------------------

struct NestedCase {
    // The case's label, used in its trace.
    const char *name;
    // A single change, applied to the second experiment only.
    Change change;
    // Whether the faulty experiment's variations are expected to be empty.
    bool variationsNull;
    // Whether the faulty experiment's groups are expected to be empty.
    bool groupsNull;
    // Whether its first group's conditions are expected to be empty.
    bool firstGroupConditionsNull;
};

// A faulty element below the experiment does not fail the load: the whole list holding it is
// emptied and the rest of the experiment stays. A bad variation empties every variation, a bad
// group every group, and a bad condition only its own group's conditions.
TEST(ReaderNested, AFaultyElementEmptiesOnlyItsOwnList) {
    const NestedCase cases[] = {
        {"variation without redirection", {Level::Variation, "redirection", nullptr}, true, false, false},
        {"variation without id", {Level::Variation, "id", nullptr}, true, false, false},
        {"variation without weight", {Level::Variation, "weight", nullptr}, true, false, false},
        {"variation with null weight", {Level::Variation, "weight", "null"}, true, false, false},
        {"variation that is a number", {Level::Variation, nullptr, "1"}, true, false, false},
        {"variation that is null", {Level::Variation, nullptr, "null"}, true, false, false},
        {"variation that is an array", {Level::Variation, nullptr, "[{}]"}, true, false, false},
        {"empty variations", {Level::Experiment, "variations", "[]"}, true, false, false},
        {"group without orOperator", {Level::Group, "orOperator", nullptr}, false, true, false},
        {"group without conditions", {Level::Group, "conditions", nullptr}, false, true, false},
        {"group with null conditions", {Level::Group, "conditions", "null"}, false, true, false},
        {"group with object conditions", {Level::Group, "conditions", "{}"}, false, true, false},
        {"group with string conditions", {Level::Group, "conditions", "\"[]\""}, false, true, false},
        {"group that is a string", {Level::Group, nullptr, "\"&\""}, false, true, false},
        {"empty conditionsData", {Level::Experiment, "conditionsData", "[]"}, false, true, false},
        {"group with empty conditions", {Level::Group, "conditions", "[]"}, false, false, true},
        {"condition without orOperator", {Level::Condition, "orOperator", nullptr}, false, false, true},
        {"condition without id", {Level::Condition, "id", nullptr}, false, false, true},
        {"condition without url", {Level::Condition, "url", nullptr}, false, false, true},
        {"condition without matchType", {Level::Condition, "matchType", nullptr}, false, false, true},
        {"condition without include", {Level::Condition, "include", nullptr}, false, false, true},
        {"condition with null url", {Level::Condition, "url", "null"}, false, false, true},
        {"condition that is a number", {Level::Condition, nullptr, "0"}, false, false, true},
    };
    for (const NestedCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Only experiment 2 carries the fault, so experiment 1 shows what an intact neighbour
        // keeps.
        auto load = loadFile(fileOf({experimentText(1), experimentText(2, {c.change})}));
        ASSERT_TRUE(load->ok()) << load->text();

        // The reversal puts the faulty experiment 2 first.
        ASSERT_EQ(experimentIds(load->model), (std::vector<long>{2, 1}));
        const Experiment &faulty = load->model.experiments[0];
        EXPECT_EQ(faulty.variations.empty(), c.variationsNull);
        EXPECT_EQ(faulty.conditionGroups.empty(), c.groupsNull);
        if (!c.groupsNull) {
            ASSERT_EQ(faulty.conditionGroups.size(), 2u);
            EXPECT_EQ(faulty.conditionGroups[0].conditions.empty(), c.firstGroupConditionsNull);
            // The group itself stays, and so do the other groups' conditions.
            EXPECT_EQ(conditionIds(faulty.conditionGroups[1].conditions), (std::vector<long>{3}));
        }
        // The other experiment keeps everything it has.
        const Experiment &intact = load->model.experiments[1];
        EXPECT_EQ(variationIds(intact.variations), (std::vector<long>{12, 11}));
        EXPECT_EQ(groupConditionIds(intact.conditionGroups),
                  (std::vector<std::vector<long>>{{1, 2}, {3}}));
    }
}

// ---- lists of the wrong shape -------------------------------------------------

TEST(ReaderLists, AGroupWhoseConditionsAreNoListIsDroppedWithItsSiblings) {
    // Any group whose "conditions" is not an array takes every group of its experiment with it;
    // "[]" is the one value here that keeps them.
    const char *values[] = {"{}", "\"[]\"", "1", "true", "null", "[]"};
    for (const char *text : values) {
        SCOPED_TRACE(text);
        auto load = loadJson(fileOf({experimentText(1, {{Level::Group, "conditions", text}})}));
        ASSERT_TRUE(load->ok()) << load->text();
        if (std::string(text) == "[]") {
            // an empty list is a list: its group stays, without conditions
            EXPECT_EQ(groupConditionIds(load->first().conditionGroups),
                      (std::vector<std::vector<long>>{{}, {3}}));
        } else {
            EXPECT_TRUE(load->first().conditionGroups.empty());
        }
    }
}

// The second weight is the string "0.25", read by its text like a number; after the reversal it
// belongs to the first variation.
TEST(ReaderLists, ListsKeepTheirOrdersAndReadEveryValueByItsText) {
    auto load = loadJson(fileOf({experimentText(
        1, {{Level::Experiment, "variations",
             R"([{"redirection":"/a","id":1,"weight":0.5},
                 {"redirection":"/b","id":2,"weight":"0.25"}])"},
            {Level::Experiment, "conditionsData",
             R"([{"orOperator":"&","conditions":[]},
                 {"orOperator":"|","conditions":[
                     {"orOperator":"&","id":5,"url":"a","matchType":"C","include":"Y"},
                     {"orOperator":"|","id":6,"url":"b","matchType":"E","include":"N"}]}])"}})}));
    ASSERT_TRUE(load->ok()) << load->text();
    const Experiment &e = load->first();
    EXPECT_EQ(variationIds(e.variations), (std::vector<long>{2, 1}));
    EXPECT_EQ(e.variations[0].weight, 0.25);
    EXPECT_EQ(groupConditionIds(e.conditionGroups), (std::vector<std::vector<long>>{{}, {5, 6}}));
}

// ---- lookup ------------------------------------------------------------------

TEST(ReaderLookup, FindsTheFirstInListOrderSoTheLaterDuplicateOfTheFile) {
    // The third experiment's id is changed to 5, so the file holds 5, 6, 5. Reversed, the model
    // starts with the file's last 5, which is what a first-match lookup returns.
    auto load = loadJson(fileOf({experimentText(5), experimentText(6),
                                 experimentText(7, {{Level::Experiment, "experimentId", "5"}})}));
    ASSERT_TRUE(load->ok()) << load->text();
    const Model &model = load->model;

    const Experiment *five = vantorell::findExperiment(model, 5);
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five->baseUrl, "/base/7");
    const Experiment *six = vantorell::findExperiment(model, 6);
    ASSERT_NE(six, nullptr);
    EXPECT_EQ(six->baseUrl, "/base/6");
    // No experiment has id 7 any more, and an empty model finds nothing.
    EXPECT_EQ(vantorell::findExperiment(model, 7), nullptr);
    EXPECT_EQ(vantorell::findExperiment(Model(), 5), nullptr);
}

// ---- an exhausted heap -----------------------------------------------------

// Runs `attempt` with the heap failing after 0, 1, 2, ... allocations, until
// a run completes without meeting a failure.  Returns the number of runs that
// met one.
template <typename Attempt>
int failEachAllocationInTurn(Attempt attempt) {
    // The run number is the count of allocations allowed, so the first clean run's number equals
    // the count of runs that met a failure. The bound of 100000 only stops a reader that never
    // completes.
    for (long allowed = 0; allowed < 100000; allowed++) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
        bool failed = false;
        attempt(allowed, &failed);
        if (!failed) {
            return static_cast<int>(allowed);
        }
        // A fatal assertion inside `attempt` would repeat on every later run, so the loop stops at
        // the first one.
        if (::testing::Test::HasFatalFailure()) {
            break;
        }
    }
    ADD_FAILURE() << "never completed";
    return 0;
}

// Parsing happens outside the armed heap, so only the allocations modelFromJson makes, json-c's
// calls for it included, are refused.
TEST(ReaderOutOfMemory, ALoadEitherCompletesOrFailsWithAText) {
    if (!injectionWorks()) {
        GTEST_SKIP() << "allocation failures cannot be injected in this build";
    }
    const std::string file = fileOf({experimentText(1), experimentText(2)});
    // The model read with nothing refused; every completed run must match it exactly, field for
    // field.
    const std::string expected = describe(loadJson(file)->model);

    int failures = failEachAllocationInTurn([&](long allowed, bool *failed) {
        Json tree = parse(file);
        Model model;
        Result result;
        {
            // The heap is armed only around the call, and disarmed before the expectations, which
            // allocate themselves.
            FailingHeap heap(allowed);
            result = vantorell::modelFromJson(tree.get(), &model);
        }
        *failed = !result.ok();
        if (!result.ok()) {
            // A refused allocation is reported against the experiment being read, numbered by its
            // place in the file: 1 or 2 here.
            EXPECT_EQ(result.failure, Failure::ExperimentNoMemory);
            std::string text = textOf(result);
            EXPECT_TRUE(text == "Cannot allocate memory for experiment number 1." ||
                        text == "Cannot allocate memory for experiment number 2.")
                << text;
            // never a part of the file
            EXPECT_TRUE(model.experiments.empty());
        } else {
            EXPECT_EQ(describe(model), expected);
        }
    });
    // Every list and text of both experiments is one allocation at least.
    EXPECT_GT(failures, 20);
}

// When the heap cannot hold the file's text, the failure must be FileNoMemory with its own text,
// not the unreadable-file failure a missing file gets.
TEST(ReaderOutOfMemory, AFileThatCannotBeHeldIsNoMemoryNotAnUnreadableFile) {
    if (!injectionWorks()) {
        GTEST_SKIP() << "allocation failures cannot be injected in this build";
    }
    // The file is created before the heap is armed, so its own allocations are not refused.
    TempFile file(fileOf({experimentText(1)}));
    std::string text;
    struct stat identity;
    Result result;
    {
        // With nothing allowed, the first allocation readDataFile makes is refused.
        FailingHeap heap(0);
        result = vantorell::readDataFile(file.path(), &text, &identity);
    }
    EXPECT_EQ(result.failure, Failure::FileNoMemory);
    EXPECT_EQ(textOf(result), "Cannot allocate memory for the data file.");
}

}  // namespace
