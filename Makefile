# vantorell: an nginx module for server-side A/B experiments.
#
#   make          install build dependencies, fetch nginx, build nginx and the module
#   make run      build, then run nginx in the foreground with the demo in examples/
#   make test     build, then run the unit, integration and valgrind tests
#   make test-all build every supported nginx release, run the unit tests, the
#                 integration tests against each release, the module built apart
#                 for the newest release's binary (custom-check) and the check
#                 against Debian's own nginx package; a release whose sources
#                 are not at hand is named and skipped
#   make NGINX_SRC=/path/to/nginx-x.y.z [NGINX_BIN=/usr/sbin/nginx]
#                 the module alone, against your nginx sources, configured
#                 --with-compat as NGINX_BIN was (nginx -V), into
#                 build/custom-<version>/ (docs/building.md)
#   make fuzz     build the libFuzzer targets of tests/fuzz/ and run each for
#                 FUZZ_SECONDS (default 120); make fuzz-smoke: 30 s each;
#                 make fuzz-long: each until FUZZ_RUNS inputs (default 10^7)
#   make bench    build, then measure requests/s with wrk (results in build/bench/)
#   make bench-instructions  build, then count the instructions per request
#                 under valgrind's callgrind, scenario by scenario, with their
#                 ratios to module off and the targets met or missed (about a
#                 minute and a half; build/bench/instructions.json);
#                 INSTRUCTIONS_ARGS=--help lists the knobs (--strict fails on a
#                 missed target, --scale measures larger data files and URLs)
#   make budget-bench  what a regular expression's step budget costs at its
#                 worst, on the longest URL texts (build/bench/budget.txt)
#   make number-bench  what a new visitor code, the visitor's digest and the
#                 visitor's number cost per call (printed)
#   make test-sanitize  nginx 1.18.0 and the module with ASan and UBSan in
#                 build/sanitize-1.18.0/, and the integration suite against them
#   make soak     build, then a million requests with wrk while the data file
#                 changes every 100 ms and nginx reloads (about a minute)
#   make deb      the Debian packages libnginx-mod-http-vantorell and
#                 vantorell-check for Debian's own nginx, in build/deb/, lintian-clean
#   make deb-check  (root) installs them, takes a visitor through the installed
#                 nginx, reloads, removes and purges, leaving nginx as it was
#   make deb DEBIAN_RELEASE=trixie, make deb-check DEBIAN_RELEASE=trixie
#                 (root) the same for Debian 13, inside Debian 13 roots made
#                 under build/roots/, into build/deb/trixie/
#   make clean    remove build/
#
# NGINX_VERSION picks the release (make NGINX_VERSION=1.30.4 build|integration|run);
# each release builds into build/nginx-<version>/, and build/nginx links to the
# default release's build.  1.18.0, 1.22.1 and 1.26.3 come from Debian's source
# archive; 1.30.4 and 1.31.4 from ../shared/nginx/, or the folder NGINX_ARCHIVES
# names (make test-all NGINX_ARCHIVES=/path), their checksums verified by
# scripts/fetch-nginx.sh (docs/building.md tells how to make the archives).

NGINX_DEFAULT  := 1.18.0
NGINX_VERSIONS := 1.18.0 1.22.1 1.26.3 1.30.4 1.31.4
NGINX_VERSION  ?= $(NGINX_DEFAULT)

BUILD     := $(CURDIR)/build
PREFIX    := $(BUILD)/nginx-$(NGINX_VERSION)
NGINX     := $(PREFIX)/sbin/nginx
MODULE_SO := $(PREFIX)/modules/ngx_http_vantorell_module.so
PYTHON    := /usr/bin/python3
CHECK_BIN := $(BUILD)/bin/vantorell-check

MODULE_FILES := $(wildcard module/*/*.cpp module/*/*.h) module/config module/exports.map

# nginx's configure takes the module's file list from module/config, once: a
# file added or removed must configure again, so the list itself is a
# prerequisite (rewritten only when it changes)
MODULE_LIST := $(BUILD)/module-files
$(shell mkdir -p $(BUILD) && echo '$(sort $(MODULE_FILES))' | cmp -s - $(MODULE_LIST) \
        || echo '$(sort $(MODULE_FILES))' > $(MODULE_LIST))

# The HTTP modules that distribution packages enable, so that the module is
# tried among the modules operators run (auth_request, mirror, SSI, HTTP/2...);
# --with-compat keeps the module signature of stock builds.
NGX_CONFIGURE_ARGS := $(shell grep -v '^\#' scripts/nginx-configure-args)

# what the scripts and the integration tests run: the release NGINX_VERSION names
RUN_ENV := VANTORELL_NGINX=$(NGINX) VANTORELL_MODULE=$(MODULE_SO)

.PHONY: all build release deps run test test-all debian-check unit integration memcheck clean
ifdef NGINX_SRC
all: custom
else
all: build
endif

build: release $(CHECK_BIN) $(if $(filter $(NGINX_DEFAULT),$(NGINX_VERSION)),default-link)

# nginx and the module of NGINX_VERSION alone
release: $(NGINX) $(MODULE_SO)

# build/nginx is where the docs, the demo and the valgrind check find the
# default build; trees from before versioned builds hold a real folder there.
.PHONY: default-link
default-link: $(BUILD)/nginx-$(NGINX_DEFAULT)/sbin/nginx \
              $(BUILD)/nginx-$(NGINX_DEFAULT)/modules/ngx_http_vantorell_module.so
	@[ -L $(BUILD)/nginx ] || { rm -rf $(BUILD)/nginx; ln -s nginx-$(NGINX_DEFAULT) $(BUILD)/nginx; }

deps: $(BUILD)/.deps

$(BUILD)/.deps: scripts/install-deps.sh
	bash scripts/install-deps.sh
	@mkdir -p $(BUILD) && touch $@

# One set of rules for every release; % is the version.  Sources in
# nginx-<v>-src, objects in nginx-<v>-objs, the installed build in nginx-<v>.
.PRECIOUS: $(BUILD)/nginx-%-src/.vantorell-unpacked $(BUILD)/nginx-%-objs/Makefile \
           $(BUILD)/nginx-%-objs/.built

$(BUILD)/nginx-%-src/.vantorell-unpacked: scripts/fetch-nginx.sh | $(BUILD)/.deps
	bash scripts/fetch-nginx.sh $* $(BUILD)
	@touch $@

# A release tarball has ./configure; an archive of nginx's source repository
# has the same script at auto/configure only.
NGX_CONFIGURE := $$(if [ -f configure ]; then echo ./configure; else echo auto/configure; fi)

$(BUILD)/nginx-%-objs/Makefile: $(BUILD)/nginx-%-src/.vantorell-unpacked module/config Makefile \
                               scripts/nginx-configure-args $(MODULE_LIST)
	cd $(BUILD)/nginx-$*-src && $(NGX_CONFIGURE) --prefix=$(BUILD)/nginx-$* \
	  --builddir=$(BUILD)/nginx-$*-objs $(NGX_CONFIGURE_ARGS) --add-dynamic-module=$(CURDIR)/module \
	  > $(BUILD)/configure-$*.log || { tail -n 30 $(BUILD)/configure-$*.log; exit 1; }

$(BUILD)/nginx-%-objs/.built: $(BUILD)/nginx-%-objs/Makefile $(MODULE_FILES)
	$(MAKE) -C $(BUILD)/nginx-$*-src -f $(BUILD)/nginx-$*-objs/Makefile -j2 binary modules
	@touch $@

$(BUILD)/nginx-%/sbin/nginx $(BUILD)/nginx-%/modules/ngx_http_vantorell_module.so: \
    $(BUILD)/nginx-%-objs/.built
	$(MAKE) -C $(BUILD)/nginx-$*-src -f $(BUILD)/nginx-$*-objs/Makefile install > /dev/null
	@touch $(BUILD)/nginx-$*/sbin/nginx $(BUILD)/nginx-$*/modules/ngx_http_vantorell_module.so

# ---- the portable core, built once -------------------------------------------
# module/core/ has no nginx in it.  Its objects are archived into one static
# library that the unit tests, vantorell-check and the benches link; each
# object has its dependency file (-MMD -MP), so touching a source or a header
# recompiles only the objects that include it.  nginx's own build compiles the
# module (module/config), not this.
#
# The distribution's CPPFLAGS and CXXFLAGS come last, so the Debian package's
# vantorell-check (debian/rules: make check-tool BUILD=... with dpkg's flags
# in the environment) has its hardening on the core's code as on its own.

CORE_SRCS  := $(wildcard module/core/*.cpp)
CORE_LIBS  := -ljson-c -lcrypto -lpcre2-8
CORE_LIB   := $(BUILD)/core/libvantorell-core.a
CORE_OBJS  := $(patsubst module/core/%.cpp,$(BUILD)/core/%.o,$(CORE_SRCS))
COMPILE    := g++ -std=c++17 -O2 -g -Wall -Wextra -Werror -MMD -MP -Imodule/core

# Rewritten only when their content changes, so that rules can depend on them:
# the core's file list (a source removed must leave the library, where it
# could still answer for a symbol that no longer exists) and the build flags
# (objects made with other CXXFLAGS, say without the package's hardening, must
# not be linked as they are).
CORE_LIST  := $(BUILD)/core/sources
FLAGS_USED := $(BUILD)/flags
$(shell mkdir -p $(BUILD)/core \
        && echo '$(CORE_SRCS)' | cmp -s - $(CORE_LIST) || echo '$(CORE_SRCS)' > $(CORE_LIST); \
        echo '$(CPPFLAGS) | $(CFLAGS) | $(CXXFLAGS) | $(LDFLAGS)' | cmp -s - $(FLAGS_USED) \
        || echo '$(CPPFLAGS) | $(CFLAGS) | $(CXXFLAGS) | $(LDFLAGS)' > $(FLAGS_USED))

$(BUILD)/core/%.o: module/core/%.cpp $(FLAGS_USED)
	@mkdir -p $(dir $@)
	$(COMPILE) $(CPPFLAGS) $(CXXFLAGS) -c $< -o $@

# made afresh each time: an archive updated in place keeps its old members
$(CORE_LIB): $(CORE_OBJS) $(CORE_LIST)
	rm -f $@
	ar rcs $@ $(CORE_OBJS)

# ---- unit tests: the portable core, on its own -------------------------------

UNIT_BIN   := $(BUILD)/unit/vantorell_unit
# the unit tests, and the report renderers of vantorell-check, which need
# nothing else of the tool
UNIT_SRCS  := $(wildcard tests/unit/*.cpp)
UNIT_OBJS  := $(patsubst tests/unit/%.cpp,$(BUILD)/unit/tests/%.o,$(UNIT_SRCS)) \
              $(BUILD)/unit/tool/report.o

# the unit objects come before the library among the prerequisites, so that a
# fresh tree has the libraries installed (.deps: GoogleTest among them) before
# anything compiles
$(BUILD)/unit/tests/%.o: tests/unit/%.cpp $(FLAGS_USED) | $(BUILD)/.deps
	@mkdir -p $(dir $@)
	$(COMPILE) -Itools/vantorell-check $(CPPFLAGS) $(CXXFLAGS) -c $< -o $@

$(BUILD)/unit/tool/%.o: tools/vantorell-check/%.cpp $(FLAGS_USED) | $(BUILD)/.deps
	@mkdir -p $(dir $@)
	$(COMPILE) -Itools/vantorell-check $(CPPFLAGS) $(CXXFLAGS) -c $< -o $@

$(UNIT_BIN): $(UNIT_OBJS) $(CORE_LIB) | $(BUILD)/.deps
	g++ $(CXXFLAGS) $(LDFLAGS) -o $@ $(UNIT_OBJS) $(CORE_LIB) -lgtest -lpthread $(CORE_LIBS)

unit: $(UNIT_BIN)
	$(UNIT_BIN)

-include $(CORE_OBJS:.o=.d) $(UNIT_OBJS:.o=.d)

# ---- vantorell-check: the command-line tool, from the same core ----------------
# The core's library, and the few sources of nginx that parse a request line
# and a Cookie header as nginx does (with the pool and arrays they allocate
# from), compiled against a configured nginx tree: the default release's
# here.  The Debian package gives NGX_SRC and NGX_OBJS of Debian's own nginx
# sources, configured as Debian's nginx is, with the distribution's CPPFLAGS,
# CFLAGS, CXXFLAGS and LDFLAGS.

NGX_SRC    := $(BUILD)/nginx-$(NGINX_DEFAULT)-src
NGX_OBJS   := $(BUILD)/nginx-$(NGINX_DEFAULT)-objs
# quic and v3: an nginx configured with HTTP/3, as Debian 13's is, includes
# their headers from its core and HTTP headers (older releases have neither
# folder, and a missing one is no fault)
NGX_INCS   := -I$(NGX_SRC)/src/core -I$(NGX_SRC)/src/event -I$(NGX_SRC)/src/event/modules \
              -I$(NGX_SRC)/src/event/quic -I$(NGX_SRC)/src/os/unix -I$(NGX_OBJS) \
              -I$(NGX_SRC)/src/http -I$(NGX_SRC)/src/http/modules -I$(NGX_SRC)/src/http/v2 \
              -I$(NGX_SRC)/src/http/v3
NGX_PARSE_SRCS := src/http/ngx_http_parse.c src/core/ngx_string.c src/core/ngx_palloc.c \
                  src/core/ngx_array.c src/os/unix/ngx_alloc.c

CHECK_SRCS  := $(wildcard tools/vantorell-check/*.cpp)
CHECK_OBJS  := $(patsubst tools/vantorell-check/%.cpp,$(BUILD)/check/%.o,$(CHECK_SRCS))
CHECK_NGX   := $(BUILD)/check-ngx
CHECK_NGX_OBJS := $(addprefix $(CHECK_NGX)/,$(notdir $(NGX_PARSE_SRCS:.c=.o))) \
                  $(CHECK_NGX)/nginx_runtime.o

# configured (ngx_auto_config.h) is all the tool needs of the nginx tree
$(CHECK_NGX)/%.o: $(NGX_OBJS)/Makefile tools/vantorell-check/nginx_runtime.c $(FLAGS_USED)
	@mkdir -p $(dir $@)
	gcc -c -O2 -g $(CPPFLAGS) $(CFLAGS) $(NGX_INCS) -o $@ \
	  $(if $(filter nginx_runtime,$*),tools/vantorell-check/nginx_runtime.c,$(NGX_SRC)/$(filter %/$*.c,$(NGX_PARSE_SRCS)))

$(BUILD)/check/%.o: tools/vantorell-check/%.cpp $(NGX_OBJS)/Makefile $(FLAGS_USED)
	@mkdir -p $(dir $@)
	$(COMPILE) -Imodule/nginx -Itools/vantorell-check $(NGX_INCS) $(CPPFLAGS) $(CXXFLAGS) \
	  -c $< -o $@

$(CHECK_BIN): $(CHECK_OBJS) $(CORE_LIB) $(CHECK_NGX_OBJS)
	@mkdir -p $(dir $@)
	g++ $(CXXFLAGS) $(LDFLAGS) -o $@ $(CHECK_OBJS) $(CORE_LIB) $(CHECK_NGX_OBJS) $(CORE_LIBS)

.SECONDARY: $(CHECK_NGX_OBJS)
.PHONY: check-tool
check-tool: $(CHECK_BIN)

-include $(CHECK_OBJS:.o=.d)

# ---- fuzzing: libFuzzer targets over the portable core (tests/fuzz/) ---------
# Each target is clang's libFuzzer with ASan and UBSan, and the core built in.
# The core here is a second flavour of the library above, made by the same
# kind of rule but with clang, the sanitizers and coverage instrumentation
# (-fsanitize=fuzzer-no-link): the uninstrumented library would leave
# libFuzzer blind to the paths an input takes through the core, and ASan
# deaf to its memory.  None of them needs nginx.  make fuzz runs each target
# FUZZ_SECONDS; make fuzz-smoke runs each 30 s (both first replay
# tests/fuzz/regressions/<target>/ when a finding was kept there).

FUZZ           := $(BUILD)/fuzz
FUZZ_TARGETS   := data_file reader pattern cookie outcome_text
FUZZ_SECONDS   ?= 120
FUZZ_RUNS      ?= 10000000
FUZZ_SAN       := -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined
FUZZ_INCS      := -Imodule/core -Itests/unit -Itools/vantorell-check
FUZZ_CORE_OBJS := $(patsubst module/core/%.cpp,$(FUZZ)/core/%.o,$(CORE_SRCS))
FUZZ_CORE_LIB  := $(FUZZ)/core/libvantorell-core.a
FUZZ_COMPILE   := clang++-14 -std=c++17 -Wall -Wextra -Werror -MMD -MP $(FUZZ_SAN) $(FUZZ_INCS)
FUZZ_BINS      := $(addprefix $(FUZZ)/fuzz_,$(FUZZ_TARGETS))
# the data file target drives vantorell-check's lint as well
FUZZ_TOOL_OBJS := $(FUZZ)/tool/lint.o $(FUZZ)/tool/common.o $(FUZZ)/tool/report.o

# clang and its libFuzzer runtime: needed here only
$(FUZZ)/.deps: scripts/install-deps.sh
	bash scripts/install-deps.sh clang-14 libclang-rt-14-dev
	@mkdir -p $(FUZZ) && touch $@

$(FUZZ)/core/%.o: module/core/%.cpp | $(FUZZ)/.deps
	@mkdir -p $(dir $@)
	$(FUZZ_COMPILE) -fsanitize=fuzzer-no-link -c $< -o $@

$(FUZZ_CORE_LIB): $(FUZZ_CORE_OBJS) $(CORE_LIST)
	rm -f $@
	ar rcs $@ $(FUZZ_CORE_OBJS)

$(FUZZ)/tool/%.o: tools/vantorell-check/%.cpp | $(FUZZ)/.deps
	@mkdir -p $(dir $@)
	$(FUZZ_COMPILE) -fsanitize=fuzzer-no-link -c $< -o $@

# one source each, compiled and linked in one step; its dependency file
# beside the binary
$(FUZZ)/fuzz_%: tests/fuzz/fuzz_%.cpp $(FUZZ_TOOL_OBJS) $(FUZZ_CORE_LIB)
	$(FUZZ_COMPILE) -fsanitize=fuzzer -MF $@.d -MT $@ -o $@ $< $(FUZZ_TOOL_OBJS) \
	  $(FUZZ_CORE_LIB) $(CORE_LIBS)

.SECONDARY: $(FUZZ_CORE_OBJS) $(FUZZ_TOOL_OBJS)
-include $(FUZZ_CORE_OBJS:.o=.d) $(FUZZ_TOOL_OBJS:.o=.d) $(FUZZ_BINS:=.d)
.PHONY: fuzz-build fuzz fuzz-smoke fuzz-long
fuzz-build: $(FUZZ_BINS)

fuzz: fuzz-build
	bash tests/fuzz/run.sh $(FUZZ) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-smoke: fuzz-build
	bash tests/fuzz/run.sh $(FUZZ) 30 $(FUZZ_TARGETS)

# each target until it has run FUZZ_RUNS inputs: many hours for data_file,
# which drives lint as well, hours for reader and pattern, less for the others
fuzz-long: fuzz-build
	bash tests/fuzz/run.sh $(FUZZ) runs:$(FUZZ_RUNS) $(FUZZ_TARGETS)

# ---- integration tests: the built nginx with the module loaded ---------------

integration: build
	$(RUN_ENV) $(PYTHON) -m pytest -q -n auto tests/integration

# nginx under valgrind: no memory error, nothing of the module's definitely lost
memcheck: build
	$(RUN_ENV) bash scripts/valgrind-check.sh

test: build unit memcheck integration

# Debian 12's own nginx package with the module built the way docs/building.md tells
# operators to (installs the package; starts no service)
debian-check: deps
	bash scripts/debian/debian-nginx-check.sh

# The integration suite against every release, then the module built apart
# against the newest release's sources for its binary (custom-check), then
# Debian's package; a failing release does not hide the others, and one whose
# sources are not at hand is named and left out (scripts/test-all.sh).  The
# script's make is named through TEST_ALL_MAKE: a recipe line that names
# $(MAKE) itself runs even under make -n, which would run every suite.
TEST_ALL_MAKE = $(MAKE)
test-all: build unit
	@BUILD='$(BUILD)' NGINX_VERSIONS='$(NGINX_VERSIONS)' PYTHON='$(PYTHON)' \
	  MAKE='$(TEST_ALL_MAKE)' bash scripts/test-all.sh

# ---- the module for an nginx of one's own ------------------------------------
# make NGINX_SRC=/path/to/nginx-x.y.z [NGINX_BIN=/usr/sbin/nginx] builds
# build/custom-<version>/ngx_http_vantorell_module.so against those sources,
# configured --with-compat with NGINX_BIN's arguments (nginx -V), or with
# NGINX_CONFIGURE_ARGS (what nginx -V says on the machine that runs nginx);
# with NGINX_BIN it checks that this binary loads the result.  docs/building.md
# tells the rest.  NGINX_SRC is the operator's tree; NGX_SRC above is the
# default release's, for vantorell-check.
export NGINX_CONFIGURE_ARGS
.PHONY: custom custom-check
custom:
	@[ -n "$(NGINX_SRC)" ] || { echo "make custom: name the nginx sources, NGINX_SRC=/path/to/nginx-x.y.z" >&2; exit 1; }
	@bash scripts/build-for-nginx.sh "$(NGINX_SRC)" $(BUILD) $(NGINX_BIN)

# what an operator does, on NGINX_VERSION's build: the module built apart from
# the release's sources for that nginx binary, and a visitor's journey through
# the binary with it
custom-check: release
	$(MAKE) --no-print-directory custom NGINX_SRC=$(BUILD)/nginx-$(NGINX_VERSION)-src NGINX_BIN=$(NGINX)
	VANTORELL_NGINX=$(NGINX) VANTORELL_MODULE=$(BUILD)/custom-$(NGINX_VERSION)/ngx_http_vantorell_module.so \
	  $(PYTHON) -m pytest -q tests/integration/test_outcome.py::test_a_visitors_journey

run: build
	$(RUN_ENV) bash scripts/run-demo.sh

# wrk against the built nginx: module off, module on in every scenario and the
# split_clients peer, side by side with module off, in about 4 minutes; results in build/bench/
# Timing lives here, never in the tests.  BENCH_ARGS=--help lists the knobs.
.PHONY: bench regex-bench budget-bench number-bench
bench: build
	bash scripts/bench/install-bench-deps.sh
	$(RUN_ENV) $(PYTHON) scripts/bench/bench.py $(BENCH_ARGS)
	$(MAKE) --no-print-directory regex-bench

# What a request costs in user-space instructions, counted by callgrind: a
# figure that the machine's load does not move (docs/performance.md).
.PHONY: bench-instructions
bench-instructions: build
	$(RUN_ENV) $(PYTHON) scripts/bench/instructions.py $(INSTRUCTIONS_ARGS)

# The benches of the core: one source each, linked with the core's library
# (optimised as the module is), compiled and linked in one step, the
# dependency file beside the binary.
#
# regex-bench: targeting without the worker's memo of URL texts, what a URL
# never seen before costs, on shop data files of 100 experiments (a fifth of
# their conditions regular expressions, then all of them) and of 1,000.
# budget-bench: what the step budget of one regular expression costs at its
# worst, on the longest URL texts nginx accepts (the figures of
# docs/known-limits.md).  number-bench: a new visitor code, the visitor's
# digest and number, per call (docs/performance.md).
REGEX_BENCH  := $(BUILD)/bench/regex_bench
BUDGET_BENCH := $(BUILD)/bench/budget_bench
NUMBER_BENCH := $(BUILD)/bench/number_bench
BENCH_BINS   := $(REGEX_BENCH) $(BUDGET_BENCH) $(NUMBER_BENCH)

$(BUILD)/bench/%_bench: scripts/bench/%_bench.cpp $(CORE_LIB) $(FLAGS_USED)
	@mkdir -p $(dir $@)
	$(COMPILE) $(CPPFLAGS) $(CXXFLAGS) $(LDFLAGS) -MF $@.d -MT $@ -o $@ $< \
	  $(CORE_LIB) $(CORE_LIBS)

-include $(BENCH_BINS:=.d)

number-bench: $(NUMBER_BENCH)
	$(NUMBER_BENCH)

budget-bench: $(BUDGET_BENCH)
	$(BUDGET_BENCH) | tee $(BUILD)/bench/budget.txt

regex-bench: $(REGEX_BENCH)
	$(PYTHON) scripts/bench/make_data.py 100 -o $(BUILD)/bench/mixed-100.json
	$(PYTHON) scripts/bench/make_data.py 100 --all-regex -o $(BUILD)/bench/regex-100.json
	$(PYTHON) scripts/bench/make_data.py 1000 -o $(BUILD)/bench/mixed-1000.json
	cd $(BUILD)/bench && $(REGEX_BENCH) mixed-100.json regex-100.json mixed-1000.json \
	  | tee regex.txt

# AddressSanitizer + UndefinedBehaviorSanitizer build of nginx 1.18.0 and the
# module in its own folder; the integration suite against it, stopping at the
# first report.  PYTEST_ARGS narrows the suite.
.PHONY: test-sanitize
test-sanitize: deps
	bash scripts/sanitize/test-sanitize.sh $(PYTEST_ARGS)

# wrk drives a million requests at one worker while the data file is rewritten
# every 100 ms and nginx reloads; fails on a crash, an [alert], an unexpected
# status or a worker that keeps growing.  SOAK_ARGS=--help lists the knobs.
.PHONY: soak
soak: build
	bash scripts/bench/install-bench-deps.sh
	$(RUN_ENV) $(PYTHON) scripts/soak/soak.py $(SOAK_ARGS)

# ---- the Debian packages -----------------------------------------------------
# Built against Debian's own nginx sources (nginx-dev), not against the
# releases in build/, so this needs nothing of `make build`.

$(BUILD)/deb-deps: scripts/install-deps.sh
	bash scripts/install-deps.sh nginx-dev debhelper lintian procps
	@mkdir -p $(BUILD) && touch $@

# DEBIAN_RELEASE=trixie: the packages for that Debian release instead, built
# and checked by scripts/debian/deb-root.sh in roots of that release that
# mmdebstrap makes under build/roots/ (and reuses), into build/deb/<release>/.
DEBIAN_RELEASE ?=

$(BUILD)/root-deps: scripts/install-deps.sh
	bash scripts/install-deps.sh mmdebstrap
	@mkdir -p $(BUILD) && touch $@

.PHONY: deb deb-check
ifeq ($(DEBIAN_RELEASE),)
deb: $(BUILD)/deb-deps
	bash scripts/debian/deb-build.sh

deb-check: $(BUILD)/deb-deps
	bash scripts/debian/deb-check.sh
else
deb: $(BUILD)/root-deps
	bash scripts/debian/deb-root.sh build $(DEBIAN_RELEASE)

deb-check: $(BUILD)/root-deps
	bash scripts/debian/deb-root.sh check $(DEBIAN_RELEASE)
endif

clean:
	rm -rf $(BUILD)
