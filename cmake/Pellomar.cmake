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
# become <subsystem>_gui_tests, labelled gui (run under Xvfb inside a session bus). Both link the given libraries.
function(pellomar_tests sub)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  if(sources)
    add_executable(${sub}_tests ${sources})
    target_link_libraries(${sub}_tests PRIVATE ${ARGN})
    gtest_discover_tests(${sub}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${sub}" TIMEOUT 300)
  endif()
  file(GLOB gui_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/gui/*.cpp)
  if(gui_sources)
    add_executable(${sub}_gui_tests ${gui_sources})
    target_link_libraries(${sub}_gui_tests PRIVATE ${ARGN})
    gtest_discover_tests(${sub}_gui_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "gui;${sub}" TIMEOUT 300 RUN_SERIAL TRUE)
  endif()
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
