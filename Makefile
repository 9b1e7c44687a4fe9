# Developer entry points. Each target installs what it needs on a fresh
# Debian machine through `make deps`; nothing else has to be set up by hand.

R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.lib
SHARED := $(abspath $(CURDIR)/../shared)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
DEB_PACKAGES := libjansson-dev pkg-config r-base-dev r-cran-testthat

export KESTLE_TESTSUITE_DIR ?= $(SHARED)/testdata/JSONTestSuite/test_parsing

.PHONY: deps install test check demo warnings clean

# Installs only what is missing, so that a ready machine does not touch apt.
define apt_install
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

deps:
	$(call apt_install,$(DEB_PACKAGES))

install: deps
	@mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --no-multiarch -l $(LIB) .

test: install
	R_LIBS=$(LIB) $(RSCRIPT) tools/run-tests.R

demo: install
	R_LIBS=$(LIB) $(RSCRIPT) tools/demo.R

check: deps
	rm -rf kestle.Rcheck kestle_*.tar.gz
	$(R) CMD build --no-build-vignettes .
	_R_CHECK_FUTURE_FILE_TIMESTAMPS_=false $(R) CMD check --no-manual kestle_*.tar.gz
	@if grep -q -E '^Status: .*(ERROR|WARNING)' kestle.Rcheck/00check.log; then exit 1; fi

# The package built with warnings as errors under both compilers, through a
# user Makevars so that the package's own flags stay portable.
warnings: deps
	$(call apt_install,clang)
	@mkdir -p $(LIB)/warnings
	for cxx in g++ clang++; do \
	  printf 'CXX17 = %s\nCXX17FLAGS = -g -O2 -Wall -Wextra -pedantic -Werror\n' $$cxx > $(LIB)/warnings/Makevars; \
	  R_MAKEVARS_USER=$(LIB)/warnings/Makevars $(R) CMD INSTALL --preclean --no-test-load -l $(LIB)/warnings . || exit 1; \
	done

clean:
	./cleanup
	rm -rf $(LIB) kestle.Rcheck kestle_*.tar.gz
