# `make demo` runs the whole installer once, `make test` builds and runs
# every test, `make dist` builds the shippable launcher folder and zip. They
# install what they need when run as root on Debian 12.
BUILD := build
JOBS := $(shell nproc)

BUILD_PACKAGES := cmake ninja-build g++ googletest libgtest-dev libgmock-dev \
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 git python3
TEST_PACKAGES := $(BUILD_PACKAGES) clang libclang-rt-14-dev wine wine64 \
  xvfb xdotool x11-apps icoutils imagemagick python3 fonts-wqy-microhei \
  osslsigncode openssl llvm-14 desktop-file-utils liblnk-utils
DIST_FOLDER := dist/QuorvaneInstaller
# `make demo DISPLAY=:0` (DISPLAY given on make's command line, or
# DEMO_DISPLAY) runs on that display for a person to click through.
DEMO_DISPLAY ?= $(if $(filter command line,$(origin DISPLAY)),$(DISPLAY))

.PHONY: test dist demo bench native-tests windows-tests fuzz-tests e2e-tests \
  installer-tests dist-tests mutants-check packages test-packages e2e-driver \
  installer-packages windows wine-template clean

# Every suite runs even when one fails; the summary at the end names each.
# Two lanes side by side: the suites that run under Wine (which share its
# prefix) in turn, and the others in turn. Each suite's output is in
# build/suite-logs/SUITE.log. Ordered so that one lane's builds meet the
# other's waiting tests, and the release's builds come once the Windows
# build they also read is done.
WINE_SUITES := windows-tests e2e-tests
HOST_SUITES := mutants-check installer-tests native-tests fuzz-tests dist-tests
# What they install comes first, so the lanes never run apt or npm at once.
test: test-packages e2e-driver installer-packages
	@MAKE="$(MAKE)" tools/run-suites "$(WINE_SUITES)" "$(HOST_SUITES)"

# Ships the very exe that the Windows and end-to-end tests run.
dist: packages windows
	tools/make-dist $(BUILD)/windows dist

packages:
	@tools/ensure-packages $(BUILD_PACKAGES)

test-packages:
	@tools/ensure-packages $(TEST_PACKAGES)

native-tests:
	cmake -S . -B $(BUILD)/native -G Ninja -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(BUILD)/native -j $(JOBS)
	ctest --test-dir $(BUILD)/native --output-on-failure -j $(JOBS)

# WINDOWS_TARGET=QuorvaneInstaller builds the exe alone (tests/dist does),
# with the sample payload's main program, which ships beside it.
PAYLOAD_TARGET := quorvane
# One build at a time in the folder: suites of both lanes need it, and the
# second to ask finds it built.
windows:
	@mkdir -p $(BUILD)
	flock $(BUILD)/windows.lock sh -c 'cmake -S . -B $(BUILD)/windows -G Ninja \
	  -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE="$(CURDIR)/cmake/mingw-w64-x86_64.cmake" && \
	  cmake --build $(BUILD)/windows -j $(JOBS) \
	  $(if $(WINDOWS_TARGET),--target $(WINDOWS_TARGET) $(PAYLOAD_TARGET))'

# The fresh Wine prefix every suite copies, made once while the build runs.
WINE_TEMPLATE := $(abspath $(BUILD))/windows/wine-template
wine-template:
	@mkdir -p $(BUILD)/windows
	QRV_WINEPREFIX=$(abspath $(BUILD))/windows/wine-prefix QRV_WINE_TEMPLATE=$(WINE_TEMPLATE) \
	  flock $(WINE_TEMPLATE).lock bash -c '. tests/wine/wine-env.sh && qrv_wine_template_ready'

windows-tests:
	@$(MAKE) --no-print-directory -j2 windows wine-template
	ctest --test-dir $(BUILD)/windows --output-on-failure

fuzz-tests:
	cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DQRV_FUZZ=ON
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	ctest --test-dir $(BUILD)/fuzz --output-on-failure

# Signing, and two builds of one commit that must give the same release.
dist-tests: windows
	tests/dist/run $(BUILD)/windows

e2e-driver:
	@tools/ensure-npm tests/e2e/driver

# The whole-installer cases run the dist folder as shipped.
e2e-tests: windows dist e2e-driver
	tests/e2e/run $(BUILD)/windows --dist $(DIST_FOLDER)

# The product's main job on one command: the install, seen through.
demo: test-packages windows dist e2e-driver
	tests/e2e/demo $(BUILD)/windows $(DIST_FOLDER) $(DEMO_DISPLAY)

# Figures only, never pass or fail: writes docs/benchmarks.md.
bench: test-packages windows
	bench/run $(BUILD)/windows

installer-packages:
	@tools/ensure-npm tests/installer/browser

installer-tests:
	tests/installer/run

# Every planted fault of tools/mutants.json still finds its snippet.
mutants-check:
	tools/mutants --check

clean:
	rm -rf $(BUILD) dist
