# The Windows build's tests, run by ctest on Linux: the unit tests under Wine, the console tests once more on a
# terminal of their own, the executable's imports and resources, and the end-to-end runs of tarv-update.exe
# against stores served from the Linux side.
set(TARV_HOST_BUILD_DIR "" CACHE PATH
    "A Linux build of this tree with tarv-test-store and tarv-make-store, for the end-to-end test under Wine")

set(TARV_WINE_ENV "WINEDEBUG=-all")
if(DEFINED ENV{WINEPREFIX})
  list(APPEND TARV_WINE_ENV "WINEPREFIX=$ENV{WINEPREFIX}")
endif()

add_test(NAME wine_prepare COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-prepare)
set_tests_properties(wine_prepare PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${TARV_WINE_ENV}")

# ctest runs the target through CMAKE_CROSSCOMPILING_EMULATOR (wine); one process for all of them, since every
# Wine process start costs.
add_test(NAME tarv_tests COMMAND tarv_tests)
set_tests_properties(tarv_tests PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${TARV_WINE_ENV}" TIMEOUT 900)

# Under ctest there is no console, so the console and interrupt tests skip above; on a pseudo-terminal Wine gives
# the process a console, and there they must run.
find_program(TARV_SCRIPT script)
if(TARV_SCRIPT)
  add_test(NAME wine_console
           COMMAND ${TARV_SCRIPT} -qec "wine $<TARGET_FILE:tarv_tests> --gtest_filter=ConsoleWindows.*:InterruptWindows.*"
                   /dev/null)
  set_tests_properties(wine_console PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300
                       ENVIRONMENT "${TARV_WINE_ENV};TARV_REQUIRE_CONSOLE=1")
  # The updater itself on a terminal and on a pipe: neither console is its own, so it never waits for Enter.
  add_test(NAME wine_console_hold COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/console_hold.sh
                                          $<TARGET_FILE:tarv-update-testkey>)
  set_tests_properties(wine_console_hold PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 600 ENVIRONMENT "${TARV_WINE_ENV}")
endif()

# The shipped executable and the test-key one: x64 console programs importing only system DLLs, carrying the
# application manifest. The check is Python's own, run by path: an imported target would go through the emulator,
# and a Wine server that it starts keeps ctest waiting on the test's output for minutes.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(exe tarv-update tarv-update-testkey)
  if(TARGET ${exe})
    add_test(NAME ${exe}_pe COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/windows/check_pe.py
                                    $<TARGET_FILE:${exe}> ${CMAKE_SOURCE_DIR}/src/main/tarv-update.manifest)
  endif()
endforeach()

# A stand-in for the running game.
add_executable(tarv-hold ${CMAKE_SOURCE_DIR}/tests/windows/hold_main.cpp)
target_link_options(tarv-hold PRIVATE -municode)
add_dependencies(tarv_tests tarv-hold)

if(TARV_HOST_BUILD_DIR)
  add_test(NAME wine_e2e
           COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/e2e.sh --exe $<TARGET_FILE:tarv-update-testkey>
                   --faulty $<TARGET_FILE:tarv-update-faulty>
                   --hold $<TARGET_FILE:tarv-hold> --test-store ${TARV_HOST_BUILD_DIR}/tests/tarv-test-store
                   --make-store ${TARV_HOST_BUILD_DIR}/tests/tarv-make-store --version ${TARV_BUILD_VERSION})
  # The two scripts interrupt Wine programs and run one at a time: run side by side, an interrupt of one was
  # seen ending a run of the other.
  set_tests_properties(wine_e2e PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${TARV_WINE_ENV}" TIMEOUT 600
                                           RESOURCE_LOCK wine_interrupts)
  # Downloads against a misbehaving store: resumes, retries, corrupt objects, parallel fetches, interrupts, and a
  # disk that fills up.
  add_test(NAME wine_fetch
           COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/fetch.sh --exe $<TARGET_FILE:tarv-update-testkey>
                   --faulty $<TARGET_FILE:tarv-update-faulty> --test-store ${TARV_HOST_BUILD_DIR}/tests/tarv-test-store
                   --make-store ${TARV_HOST_BUILD_DIR}/tests/tarv-make-store)
  set_tests_properties(wine_fetch PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${TARV_WINE_ENV}" TIMEOUT 600
                                             RESOURCE_LOCK wine_interrupts)
  # The updater shipped in the game folder installs the build that replaces it while it runs, and the new one
  # then runs from there and empties the trash of the old one.
  add_test(NAME wine_self_update
           COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/self_update.sh --exe $<TARGET_FILE:tarv-update-testkey>
                   --next $<TARGET_FILE:tarv-update-testkey-next> --next-version ${TARV_NEXT_BUILD_VERSION}
                   --faulty $<TARGET_FILE:tarv-update-faulty> --test-store ${TARV_HOST_BUILD_DIR}/tests/tarv-test-store
                   --make-store ${TARV_HOST_BUILD_DIR}/tests/tarv-make-store)
  set_tests_properties(wine_self_update PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${TARV_WINE_ENV}" TIMEOUT 300)
else()
  message(STATUS "TARV_HOST_BUILD_DIR not set: the Windows end-to-end test is left out")
endif()

# tarv-publish.exe: two builds with their history and channel file times, the store's lock held by another program,
# prune's listing and removal, check, another key and a public key file refused and a key change with --new-key, and
# chunk indexes of files above a small threshold.
add_test(NAME wine_publish COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/publish.sh --publish $<TARGET_FILE:tarv-publish>
                                   --hold $<TARGET_FILE:tarv-hold>)
set_tests_properties(wine_publish PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${TARV_WINE_ENV}" TIMEOUT 300)
