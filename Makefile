# The usual entry points; CMake does the building.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
MAKEFLAGS += --no-print-directory

.PHONY: deps configure build test demo clean package format format-check lint

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The report goes to standard output; the build's own messages to standard error.
demo:
	@$(MAKE) build >&2
	@scripts/demo $(BUILD_DIR)/bin/kqtagread examples

# The Debian package lands in the build folder; scripts/check-package checks its file list.
package: build
	@cd $(BUILD_DIR) && cpack -G DEB
	@scripts/check-package $$(ls -t $(BUILD_DIR)/kqtag_*.deb | head -n 1) examples

clean:
	@rm -rf $(BUILD_DIR)

# Layout is .clang-format's; lint is .clang-tidy's checks over every source file of the build and over
# the sources only the Windows build compiles (when that build is configured, see below), and eslint
# and css-tree over the report page's script and style sheet.
SOURCES = $(shell git ls-files '*.cpp' '*.h')
format: deps
	@clang-format -i $(SOURCES)

format-check: deps
	@clang-format --dry-run --Werror $(SOURCES)

lint: configure
	@JOBS=$(JOBS) scripts/lint $(BUILD_DIR) $(WINDOWS_DIR)/kqtag
	@scripts/lint-page

# The Windows build: kqtagread.exe, kqtagscan.exe, kqtagwrite.exe, kqtagreport.exe and kqpdftag.dll
# cross-built with mingw-w64 into $(WINDOWS_DIR)/kqtag/bin, and their zip; the libraries are built
# once from Debian's sources (scripts/windows-deps). windows-test runs the reader's, the report's,
# the scanner's and the writer's tests under wine.
WINDOWS_DIR ?= build-windows
.PHONY: windows-deps windows windows-test
windows-deps:
	@JOBS=$(JOBS) scripts/windows-deps $(WINDOWS_DIR)/deps

windows: windows-deps
	@cmake -S . -B $(WINDOWS_DIR)/kqtag -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/windows-toolchain.cmake \
	  -DKQ_WINDOWS_PREFIX=$(CURDIR)/$(WINDOWS_DIR)/deps/prefix -DCMAKE_BUILD_TYPE=Release -DKQ_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(WINDOWS_DIR)/kqtag -j $(JOBS)
	@cd $(WINDOWS_DIR)/kqtag && cpack -G ZIP >/dev/null && ls $(CURDIR)/$(WINDOWS_DIR)/kqtag/kqtag-*-win64.zip

windows-test: windows build
	@tests/windows/run-wine-tests $(BUILD_DIR)/bin $(WINDOWS_DIR)/kqtag/bin
	@tests/windows/run-wine-report-tests $(BUILD_DIR)/bin $(WINDOWS_DIR)/kqtag/bin
	@tests/windows/run-wine-scan-tests $(BUILD_DIR)/bin $(WINDOWS_DIR)/kqtag/bin
	@tests/windows/run-wine-write-tests $(BUILD_DIR)/bin $(WINDOWS_DIR)/kqtag/bin

# libFuzzer targets, built with clang and sanitizers in their own folder; scripts/fuzz runs them.
FUZZ_DIR ?= build-fuzz
.PHONY: fuzz
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKQ_FUZZ=ON -DKQ_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS)
