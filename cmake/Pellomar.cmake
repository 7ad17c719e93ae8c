# pellomar_library(name LAYER n [DEPS target...]): a static library of every .cpp below the current folder but
# main.cpp, in layer n (1 is the ground). DEPS names exactly the libraries whose headers it includes, each from a
# lower layer, so the libraries link as a plain chain; scripts/check-layers holds the includes to the same rule.
function(pellomar_library name)
  cmake_parse_arguments(ARG "" "LAYER" "DEPS" ${ARGN})
  if(NOT ARG_LAYER MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${name}: LAYER must be a positive number")
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^pellomar_")
      if(NOT TARGET ${dep})
        message(FATAL_ERROR "${name} uses ${dep}, which is not defined before it (Sources/CMakeLists.txt)")
      endif()
      get_target_property(dep_layer ${dep} PELLOMAR_LAYER)
      if(NOT dep_layer LESS ARG_LAYER)
        message(FATAL_ERROR "${name} (layer ${ARG_LAYER}) uses ${dep}, which is in layer ${dep_layer}")
      endif()
    endif()
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(${name} STATIC ${sources})
  set_target_properties(${name} PROPERTIES PELLOMAR_LAYER ${ARG_LAYER})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# pellomar_tests(subsystem library...): tests/<subsystem>/*.cpp become <subsystem>_tests; tests/<subsystem>/gui/*.cpp
# become <subsystem>_gui_tests, labelled gui, each test in a display and a session bus of its own
# (scripts/gui-session), so GUI tests run side by side like the rest. Both link the given libraries and the
# build's deployment object. Every test is
# labelled with its subsystem too; pellomar_test_set() marks the tests that need more.
function(pellomar_tests sub)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  if(sources)
    add_executable(${sub}_tests ${sources})
    target_link_libraries(${sub}_tests PRIVATE ${ARGN} pellomar_deployment)
    _pellomar_discover_tests(${sub}_tests "${sub}")
    set_property(GLOBAL APPEND PROPERTY PELLOMAR_DISPLAYLESS_TEST_PROGRAMS ${sub}_tests)
  endif()
  file(GLOB gui_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/gui/*.cpp)
  if(gui_sources)
    add_executable(${sub}_gui_tests ${gui_sources})
    target_link_libraries(${sub}_gui_tests PRIVATE ${ARGN} pellomar_deployment)
    # The launcher starts the display and the bus for each test; listing the tests runs the program as it is.
    set_target_properties(${sub}_gui_tests PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/gui-session)
    _pellomar_discover_tests(${sub}_gui_tests "gui;${sub}")
  endif()
endfunction()

# What every test program precompiles: the test framework, the C++ library, JSON and GLib make up nearly all of
# what a test file parses (its own code and the project's headers are a few per cent); the GUI programs add GTK,
# gtkmm, WebKit and libsoup. Off by default where a compiler launcher (ccache) is set, which caches compiles that
# use a precompiled header only when configured to.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(_pellomar_test_pch_default OFF)
else()
  set(_pellomar_test_pch_default ON)
endif()
option(PELLOMAR_TEST_PCH "Precompile the system headers of the test programs" ${_pellomar_test_pch_default})
set(PELLOMAR_TEST_PCH_HEADERS
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <glib.h> <gio/gio.h>
    <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
    <sstream> <string> <thread> <vector>)
set(PELLOMAR_TEST_PCH_GUI_HEADERS
    <gtk/gtk.h> <webkit2/webkit2.h> <libsoup/soup.h> <gtkmm/main.h> <gtkmm/application.h> <gtkmm/window.h>
    <gtkmm/button.h> <gtkmm/label.h> <gtkmm/menu.h> <giomm/file.h> <giomm/menu.h> <giomm/simpleaction.h>)

# pellomar_test_compile(target [GUI]): how a program of the tests compiles: its precompiled headers (GUI: those of
# the GUI programs too) when it has more than one file to share them, and line tables only for debug information,
# as a test's backtrace needs its functions and lines, not its variables, and a test file compiles in about two
# thirds of the time full debug information takes (the product keeps it). The tests' own code is optimised at -O1:
# it is compiled far more often than it runs, and -O2 costs each test file about a third more; the product code
# they test keeps the build's own level.
function(pellomar_test_compile target)
  cmake_parse_arguments(ARG "GUI" "" "" ${ARGN})
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources files)
  if(PELLOMAR_TEST_PCH AND files GREATER 1)
    set(headers ${PELLOMAR_TEST_PCH_HEADERS})
    if(ARG_GUI)
      list(APPEND headers ${PELLOMAR_TEST_PCH_GUI_HEADERS})
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1;-O1>)
endfunction()

function(_pellomar_discover_tests program labels)
  set_target_properties(${program} PROPERTIES PELLOMAR_TEST_LABELS "${labels}")
  if("gui" IN_LIST labels)
    pellomar_test_compile(${program} GUI)
  else()
    pellomar_test_compile(${program})
  endif()
  # The labels come with the sets (cmake/TestSets.cmake): a list would not pass through PROPERTIES whole.
  gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  # Written once every set of this folder is known (a deferred call reads its arguments when it runs, hence EVAL).
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_CURRENT_SOURCE_DIR}]] CALL _pellomar_write_test_sets [[${program}]])")
endfunction()

# pellomar_test_set(program NAMES name... [LABELS label...] [RESOURCE_LOCK resource...] [RUN_SERIAL])
# Gives tests of a test program more labels and what CTest must know of what they share, beside the program's
# registration, so a test lands in its sets by the name of its suite:
#   NAMES          test suites ("CallRecorderPulseTest", which takes every instance "Servers/CallRecorderPulseTest"
#                  and every test of it) or single tests ("CallRecorderTest.DeviceChangeRestartsTheCapture");
#   LABELS         more labels, as "tsan" (also run under ThreadSanitizer) or "alone";
#   RESOURCE_LOCK  what the tests share with every other test that names it (never two of them at once);
#   RUN_SERIAL     run with no other test at all.
# A test in several sets gets all their labels and locks. A name that matches no test of a built program fails
# the run as the test "<program>.sets", so a renamed suite does not leave its set quietly.
function(pellomar_test_set program)
  cmake_parse_arguments(ARG "RUN_SERIAL" "" "NAMES;LABELS;RESOURCE_LOCK" ${ARGN})
  get_target_property(labels ${program} PELLOMAR_TEST_LABELS)
  if(NOT labels OR ARG_UNPARSED_ARGUMENTS OR NOT ARG_NAMES)
    message(FATAL_ERROR "pellomar_test_set(${program} NAMES ...): ${program} must be a program of pellomar_tests(), "
                        "and the set must name its tests [${ARG_UNPARSED_ARGUMENTS}]")
  endif()
  foreach(name IN LISTS ARG_NAMES)
    if(NOT name MATCHES "^[A-Za-z0-9_]+(\\.[A-Za-z0-9_]+)?$")
      message(FATAL_ERROR "pellomar_test_set(${program}): \"${name}\" is neither a suite nor Suite.Test")
    endif()
  endforeach()
  get_target_property(count ${program} PELLOMAR_TEST_SETS)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_target_properties(${program} PROPERTIES PELLOMAR_TEST_SETS ${count}
    PELLOMAR_TEST_SET_${count}_NAMES "${ARG_NAMES}" PELLOMAR_TEST_SET_${count}_LABELS "${ARG_LABELS}"
    PELLOMAR_TEST_SET_${count}_LOCKS "${ARG_RESOURCE_LOCK}" PELLOMAR_TEST_SET_${count}_SERIAL "${ARG_RUN_SERIAL}")
  foreach(label IN LISTS ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY PELLOMAR_TEST_LABEL_PROGRAMS_${label} ${program})
    set_property(GLOBAL APPEND PROPERTY PELLOMAR_TEST_SET_LABELS ${label})
  endforeach()
  get_property(deferred GLOBAL PROPERTY PELLOMAR_TEST_LABEL_TARGETS_DEFERRED)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY PELLOMAR_TEST_LABEL_TARGETS_DEFERRED TRUE)
    cmake_language(DEFER DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} CALL _pellomar_test_label_programs)
  endif()
endfunction()

# The program's labels and sets as data for cmake/TestSets.cmake, which CTest runs after reading the discovered
# tests.
function(_pellomar_write_test_sets program)
  get_target_property(count ${program} PELLOMAR_TEST_SETS)
  if(NOT count)
    set(count 0)
  endif()
  get_target_property(labels ${program} PELLOMAR_TEST_LABELS)
  set(code "# Generated by pellomar_test_set().\nset(${program}_SET_COUNT ${count})\n")
  string(APPEND code "set(${program}_SET_LABELS [==[${labels}]==])\n")
  if(count GREATER 0)
    foreach(i RANGE 1 ${count})
      foreach(kind NAMES LABELS LOCKS SERIAL)
        get_target_property(value ${program} PELLOMAR_TEST_SET_${i}_${kind})
        if(NOT value)
          set(value "")
        endif()
        string(APPEND code "set(${program}_SET_${i}_${kind} [==[${value}]==])\n")
      endforeach()
    endforeach()
  endif()
  string(APPEND code "set(PELLOMAR_CMAKE_COMMAND [==[${CMAKE_COMMAND}]==])\n"
                     "include([==[${PROJECT_SOURCE_DIR}/cmake/TestSets.cmake]==])\n"
                     "pellomar_apply_test_sets(${program})\n")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${program}_sets.cmake)
  file(WRITE ${file}.new "${code}")
  configure_file(${file}.new ${file} COPYONLY)
  set_property(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# For every label a set gives, a target "<label>_test_programs" that builds the programs holding tests of that
# label (the ThreadSanitizer build builds only those of "tsan").
function(_pellomar_test_label_programs)
  get_property(labels GLOBAL PROPERTY PELLOMAR_TEST_SET_LABELS)
  if(labels)
    list(REMOVE_DUPLICATES labels)
  endif()
  foreach(label IN LISTS labels)
    get_property(programs GLOBAL PROPERTY PELLOMAR_TEST_LABEL_PROGRAMS_${label})
    list(REMOVE_DUPLICATES programs)
    add_custom_target(${label}_test_programs DEPENDS ${programs})
  endforeach()
endfunction()

# pellomar_embed_text(target symbol file): compiles the file's text into the target as
# `extern const char pellomar::resources::<symbol>[]`, so the program carries it without reading any file.
function(pellomar_embed_text target symbol input)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  file(READ ${input} text)
  string(FIND "${text}" ")pellomar_js\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${input} holds the raw-string delimiter of the embedded text")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  # Written through a copy only when changed, so a configure run does not force a rebuild.
  file(WRITE ${out}.new "namespace pellomar::resources {\nextern const char ${symbol}[];\nconst char ${symbol}[] = R\"pellomar_js(${text})pellomar_js\";\n}\n")
  configure_file(${out}.new ${out} COPYONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()
