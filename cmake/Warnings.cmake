# Project-wide compile flags: warnings everywhere, optional -Werror and sanitizers.
add_compile_options(-Wall -Wextra)
if(TARNWICK_WERROR)
  add_compile_options(-Werror)
endif()
if(TARNWICK_SANITIZE AND TARNWICK_SANITIZE_THREAD)
  message(FATAL_ERROR "TARNWICK_SANITIZE and TARNWICK_SANITIZE_THREAD exclude each other")
endif()
if(TARNWICK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TARNWICK_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Hardening, as Debian builds its packages: relocations read-only and bound at start
# (RELRO, BIND_NOW) everywhere; checked string and memory functions (FORTIFY, which needs
# optimisation) and stack protectors in the optimised builds without sanitizers. The
# compilers build position-independent executables by default.
add_link_options(-Wl,-z,relro -Wl,-z,now)
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT TARNWICK_SANITIZE AND NOT TARNWICK_SANITIZE_THREAD)
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong)
endif()

# tarnwick_library(NAME SOURCES... DEPS ...): one static library per subsystem,
# with src/ as the include root so that headers are included as "subsystem/file.h".
function(tarnwick_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tarnwick_test(NAME SOURCES... DEPS ...): one GoogleTest executable registered with CTest.
function(tarnwick_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # The source and build folders reach tests as compile-time defaults, and the source folder
  # also through the environment (one variable: a list value would be split apart). An
  # empty LABELS value would shift the property list, so it is only passed when given.
  target_compile_definitions(${name} PRIVATE
    TARNWICK_SOURCE_DIR_DEFAULT="${PROJECT_SOURCE_DIR}"
    TARNWICK_BINARY_DIR_DEFAULT="${PROJECT_BINARY_DIR}")
  set(props ENVIRONMENT "TARNWICK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
