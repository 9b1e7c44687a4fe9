# Developer entry points. Each target installs what it needs on a fresh
# Debian machine through `make deps`; nothing else has to be set up by hand.

R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.lib
SHARED := $(abspath $(CURDIR)/../shared)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
DEB_PACKAGES := libjansson-dev zlib1g-dev libbz2-dev liblzma-dev pkg-config r-base-dev r-cran-testthat r-cran-cli r-cran-jsonlite \
  r-cran-knitr r-cran-rmarkdown r-cran-data.table r-cran-bit64 pandoc rsync
# R CMD check --as-cran also wants checkbashisms (devscripts) and qpdf; the
# vignette uses data.table where it is installed.
CHECK_PACKAGES := devscripts qpdf r-cran-data.table
# Notes that only say the check could not reach the internet.
CHECK_ALLOWED_NOTES := "CRAN incoming feasibility" "for future file timestamps"
BUILD := $(LIB)/build


.PHONY: deps install test test-locales apt-locales check demo warnings valgrind sanitize tsan gctorture fuzz bench bench-tables bench-threads bench-threads-two bench-documents bench-digits bench-setup clean

# Installs only what is missing, so that a ready machine does not touch apt.
# Another apt at work (an unattended upgrade) holds its locks: install waits
# for them, and update, whose lock apt does not wait for, is tried again.
APT_LOCK_WAIT := -o DPkg::Lock::Timeout=600
define apt_install
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  for try in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do \
	    $(SUDO) apt-get $(APT_LOCK_WAIT) update -qq && break; \
	    [ $$try = 20 ] && exit 1; echo "apt is busy; trying again in 15 s"; sleep 15; \
	  done; \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get $(APT_LOCK_WAIT) install -y -qq --no-install-recommends $$missing; \
	fi
endef

# Single-byte locales, for the tests of native text that grows on its way
# to UTF-8. Listed in /etc/locale.gen, so that Debian's locale-gen (which a
# later package install may run) keeps them.
TEST_LOCALES := en_US.ISO-8859-1:ISO-8859-1 en_US.ISO-8859-15:ISO-8859-15

deps:
	$(call apt_install,$(DEB_PACKAGES))

# The test suite's own needs: locales made only for it. Only a locale that
# is missing is added to /etc/locale.gen, and locale-gen runs only then;
# both are said as they happen.
test-locales:
	@missing=""; for l in $(TEST_LOCALES); do \
	  name=$${l%%:*}; \
	  want=$$(echo $$name | tr -d '_-' | tr A-Z a-z); \
	  locale -a 2>/dev/null | tr -d '_-' | tr A-Z a-z | grep -qx "$$want" || missing="$$missing $$l"; \
	done; \
	if [ -n "$$missing" ]; then \
	  $(MAKE) --no-print-directory apt-locales; \
	  for l in $$missing; do \
	    name=$${l%%:*}; charset=$${l##*:}; \
	    echo "adding the test locale $$name $$charset to /etc/locale.gen"; \
	    grep -qx "$$name $$charset" /etc/locale.gen 2>/dev/null || \
	      echo "$$name $$charset" | $(SUDO) tee -a /etc/locale.gen >/dev/null; \
	  done; \
	  echo "running locale-gen for the test locales"; \
	  $(SUDO) locale-gen; \
	fi

apt-locales:
	$(call apt_install,locales)

# Installed into .lib from a copy of the package's files that keeps its
# compiled objects: each change is compiled once, and only what it touched
# (every unit includes the private header, so a change to it rebuilds all).
# Nothing is installed when nothing changed. The vignette is built by `make
# check`, and for everyday installs by R CMD build (see the README).
PACKAGE_FILES := DESCRIPTION NAMESPACE LICENSE configure cleanup R src man inst vignettes
PACKAGE_SOURCES := DESCRIPTION NAMESPACE LICENSE configure cleanup $(wildcard R/* src/*.cpp src/*.h \
  src/Makevars.in man/* inst/*/* vignettes/*)
install: deps $(LIB)/kestle.installed

$(LIB)/kestle.installed: $(PACKAGE_SOURCES)
	@mkdir -p $(BUILD)/kestle
	rsync -a --delete --exclude='*.o' --exclude='*.so' $(PACKAGE_FILES) $(BUILD)/kestle/
	@if [ -f $(VIGNETTE_DOC) ]; then mkdir -p $(BUILD)/kestle/inst/doc && cp $(BUILD)/doc/* $(BUILD)/kestle/inst/doc/; fi
	$(R) CMD INSTALL --no-multiarch -l $(LIB) $(BUILD)/kestle
	@touch $@
	@$(MAKE) --no-print-directory $(VIGNETTE_DOC)

# The vignette, so that vignette("kestle") works in .lib: built by the
# package just installed when its source changes (or was never built), then
# installed with the package; every later install carries the built copy.
VIGNETTE_DOC := $(BUILD)/doc/kestle.html
$(VIGNETTE_DOC): vignettes/kestle.Rmd
	@echo "building the vignette"
	@rm -rf $(BUILD)/vignette && mkdir -p $(BUILD)/vignette $(BUILD)/doc
	cp vignettes/kestle.Rmd $(BUILD)/vignette/
	cd $(BUILD)/vignette && R_LIBS=$(LIB) $(RSCRIPT) -e 'tools::buildVignette("kestle.Rmd", tangle = TRUE, quiet = TRUE)' >/dev/null
	cp $(BUILD)/vignette/kestle.Rmd $(BUILD)/vignette/kestle.html $(BUILD)/vignette/kestle.R $(BUILD)/doc/
	mkdir -p $(BUILD)/kestle/inst/doc && cp $(BUILD)/doc/* $(BUILD)/kestle/inst/doc/
	$(R) CMD INSTALL --no-multiarch -l $(LIB) $(BUILD)/kestle

test: install test-locales
	R_LIBS=$(LIB) $(RSCRIPT) tools/run-tests.R

demo: install
	R_LIBS=$(LIB) $(RSCRIPT) tools/demo.R

check: deps
	$(call apt_install,$(CHECK_PACKAGES))
	rm -rf kestle.Rcheck kestle_*.tar.gz
	$(R) CMD build .
	R_MAKEVARS_USER= $(R) CMD check --as-cran --no-manual kestle_*.tar.gz
	$(RSCRIPT) tools/check-status.R kestle.Rcheck/00check.log $(CHECK_ALLOWED_NOTES)

# The instrumented builds compile a copy of the package's files of their
# own, never the sources in place, into a library of their own: CI runs
# memcheck beside the other steps, and two builds in one src/ would mix
# their objects.
define own_copy
	@mkdir -p $(LIB)/$(1) $(LIB)/sources/$(1)
	rsync -a --delete --exclude='*.o' --exclude='*.so' $(PACKAGE_FILES) $(LIB)/sources/$(1)/
endef

# The package built with warnings as errors under both compilers, through a
# user Makevars so that the package's own flags stay portable.
warnings: deps
	$(call apt_install,clang)
	$(call own_copy,warnings)
	for cc in gcc clang; do \
	  cxx=$$(echo $$cc | sed 's/gcc/g++/; s/clang$$/clang++/'); \
	  printf 'CC = %s\nCFLAGS = -g -O2 -Wall -Wextra -pedantic -Werror\nCXX17 = %s\nCXX17FLAGS = -g -O2 -Wall -Wextra -pedantic -Werror\n' $$cc $$cxx > $(LIB)/warnings/Makevars; \
	  R_MAKEVARS_USER=$(LIB)/warnings/Makevars $(R) CMD INSTALL --preclean --no-test-load -l $(LIB)/warnings $(LIB)/sources/warnings || exit 1; \
	done

# The suite and a leak workload under memcheck: any memory error fails, and so
# does any block that Jansson or kestle allocated and never freed.
VALGRIND := valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=all \
  --errors-for-leak-kinds=none --num-callers=40
valgrind: deps test-locales
	$(call apt_install,valgrind)
	$(call own_copy,valgrind)
	printf 'CC = gcc\nCFLAGS = -g -O1\nCXX17 = g++\nCXX17FLAGS = -g -O1\n' > $(LIB)/valgrind/Makevars
	R_MAKEVARS_USER=$(LIB)/valgrind/Makevars $(R) CMD INSTALL --preclean -l $(LIB)/valgrind $(LIB)/sources/valgrind
	KESTLE_INSTRUMENTED=1 R_LIBS=$(LIB)/valgrind $(R) -d "$(VALGRIND) --log-file=$(LIB)/valgrind/tests.log" \
	  --vanilla --slave -f tools/run-tests.R
	$(RSCRIPT) tools/valgrind-leaks.R $(LIB)/valgrind/tests.log
	R_LIBS=$(LIB)/valgrind $(R) -d "$(VALGRIND) --log-file=$(LIB)/valgrind/leaks.log" \
	  --vanilla --slave -f tools/leak-workload.R
	$(RSCRIPT) tools/valgrind-leaks.R $(LIB)/valgrind/leaks.log

# The package built with AddressSanitizer and UndefinedBehaviorSanitizer, the
# suite run in an R that preloads the ASan runtime. R's own start-up leaks
# are not ours, so leak detection stays off; any report fails the run.
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
SANITIZE_ENV := ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
sanitize: deps test-locales
	$(call own_copy,sanitize)
	printf 'CC = gcc $(SANITIZE_FLAGS)\nCFLAGS = -g -O1\nCXX17 = g++ $(SANITIZE_FLAGS)\nCXX17FLAGS = -g -O1\n' > $(LIB)/sanitize/Makevars
	R_MAKEVARS_USER=$(LIB)/sanitize/Makevars $(R) CMD INSTALL --preclean --no-test-load -l $(LIB)/sanitize $(LIB)/sources/sanitize
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so)" $(SANITIZE_ENV) KESTLE_INSTRUMENTED=1 \
	  R_LIBS=$(LIB)/sanitize $(R) --vanilla --slave -f tools/run-tests.R

# The worker pool under ThreadSanitizer, in a driver outside R (R's own
# code is linked but never run): any report fails.
tsan: deps
	@mkdir -p $(LIB)/tsan
	g++ -std=c++17 -g -O1 -fsanitize=thread -pthread $$($(R) CMD config --cppflags) \
	  $$(pkg-config --cflags jansson) src/*.cpp tools/tsan.cpp -o $(LIB)/tsan/driver \
	  -L"$$($(R) RHOME)/lib" -lR -Wl,-rpath,"$$($(R) RHOME)/lib" $$(pkg-config --libs jansson) -lz -lbz2 -llzma
	TSAN_OPTIONS=halt_on_error=1:exitcode=66 $(LIB)/tsan/driver

# Every entry path under gctorture(TRUE), compared with the same calls made
# without it: a missing protection shows as a wrong value or a crash.
gctorture: install
	R_LIBS=$(LIB) $(RSCRIPT) tools/gctorture.R

# Coverage-guided fuzzing of both directions (fuzz/harness.cpp embeds R).
# FUZZ_SECONDS sets the time per target; inputs that crash are kept under
# fuzz/build/artifacts and belong in the test suite as small fixtures.
FUZZ_SECONDS ?= 60
FUZZ_BUILD := $(CURDIR)/fuzz/build
FUZZ_CXXFLAGS := -std=c++17 -g -O1 -fsanitize=fuzzer $(SANITIZE_FLAGS)
FUZZ_SEEDS := $(SHARED)/testdata/JSONTestSuite/test_parsing $(SHARED)/bench-data
fuzz: deps
	$(call apt_install,clang libclang-rt-14-dev)
	@mkdir -p $(FUZZ_BUILD)/artifacts
	for t in parse encode; do \
	  clang++ $(FUZZ_CXXFLAGS) -DKESTLE_FUZZ_TARGET=fuzz_$$t \
	    -DKESTLE_R_HOME='"'"$$($(R) RHOME)"'"' -DKESTLE_FUZZ_CHECKS='"$(CURDIR)/fuzz/checks.R"' \
	    $$($(R) CMD config --cppflags) $$(pkg-config --cflags jansson) \
	    src/*.cpp fuzz/harness.cpp -o $(FUZZ_BUILD)/fuzz-$$t \
	    -L"$$($(R) RHOME)/lib" -lR -Wl,-rpath,"$$($(R) RHOME)/lib" $$(pkg-config --libs jansson) -lz -lbz2 -llzma \
	    || exit 1; \
	done
	for t in parse encode; do \
	  mkdir -p $(FUZZ_BUILD)/corpus-$$t; \
	  $(SANITIZE_ENV) $(FUZZ_BUILD)/fuzz-$$t -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -timeout=60 \
	    -rss_limit_mb=8192 -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$t- \
	    $(FUZZ_BUILD)/corpus-$$t $(wildcard $(FUZZ_SEEDS)) || exit 1; \
	done

# Speed and memory against Jansson alone and against the peers; writes
# bench/results.md and bench/results.png, then bench/tables.md. The peers are
# CRAN packages installed into bench/lib.
bench: bench-setup
	R_LIBS=$(LIB) $(RSCRIPT) bench/run.R $(SHARED)/bench-data $(CURDIR)/bench/work/floor.so
	R_LIBS=$(LIB) $(RSCRIPT) bench/tables.R $(CURDIR)/bench/work/floor.so
	R_LIBS=$(LIB) $(RSCRIPT) bench/threads.R $(SHARED)/bench-data $(CURDIR)/bench/work/floor.so
	R_LIBS=$(LIB) $(RSCRIPT) bench/documents.R $(SHARED)/bench-data $(CURDIR)/bench/work/floor.so
	R_LIBS=$(LIB) $(RSCRIPT) bench/digits.R $(CURDIR)/bench/work/floor.so

# Worker threads: each read and write at 1, 2, 4, 8 threads and every core,
# beside the peers and Jansson's one-core floor; writes bench/threads.md.
# KESTLE_BENCH_THREADS_N=20000 makes a small run that tries the script out.
bench-threads: bench-setup
	R_LIBS=$(LIB) $(RSCRIPT) bench/threads.R $(SHARED)/bench-data $(CURDIR)/bench/work/floor.so

# The same on two cores of the machine (taskset -c 0,1): writes
# bench/threads-2-cores.md.
bench-threads-two: bench-setup
	$(call apt_install,util-linux)
	R_LIBS=$(LIB) taskset -c 0,1 $(RSCRIPT) bench/threads.R $(SHARED)/bench-data $(CURDIR)/bench/work/floor.so

# Tables inside documents: the memory of `at` and of an array streamed
# through a handler, and that handler's speed; writes bench/documents.md.
bench-documents: bench-setup
	R_LIBS=$(LIB) $(RSCRIPT) bench/documents.R $(SHARED)/bench-data $(CURDIR)/bench/work/floor.so

# Reals as short as they read back: file sizes beside the peers and the
# table write's time; writes bench/digits.md.
bench-digits: bench-setup
	R_LIBS=$(LIB) $(RSCRIPT) bench/digits.R $(CURDIR)/bench/work/floor.so

# Only the tables: records to data frames and back.
bench-tables: bench-setup
	R_LIBS=$(LIB) $(RSCRIPT) bench/tables.R $(CURDIR)/bench/work/floor.so

bench-setup: install
	$(call apt_install,time)
	$(RSCRIPT) bench/install.R
	@mkdir -p bench/work
	cp bench/floor.c bench/work/floor.c
	cd bench/work && PKG_CPPFLAGS="$$(pkg-config --cflags jansson)" \
	  PKG_LIBS="$$(pkg-config --libs jansson)" $(R) CMD SHLIB floor.c

clean:
	./cleanup
	rm -rf $(LIB) kestle.Rcheck kestle_*.tar.gz
