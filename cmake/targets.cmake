# Compiler warnings, linked privately by every project target.
add_library(qf_warnings INTERFACE)
target_compile_options(qf_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)
if(QF_WERROR)
  target_compile_options(qf_warnings INTERFACE -Werror)
endif()

# Target name of a folder: its path below the project root with "/" -> "_",
# prefixed "qf_" (src/lib/server/socket -> qf_lib_server_socket,
# tests/lib/server/socket -> qf_test_lib_server_socket).
function(qf_folder_target out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "^src/" "" rel "${rel}")
  string(REGEX REPLACE "^tests/" "test/" rel "${rel}")
  string(REPLACE "/" "_" rel "${rel}")
  string(REPLACE "-" "_" rel "${rel}")
  set(${out} "qf_${rel}" PARENT_SCOPE)
endfunction()

function(qf_add_folders root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${root}/*CMakeLists.txt")
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(d "${f}" DIRECTORY)
    file(RELATIVE_PATH bin "${PROJECT_SOURCE_DIR}" "${d}")
    # Programs land in build/<preset>/<root>/<name> (build/release/bench/ws-load),
    # so their folders' own build files go where no program name can collide.
    if(root STREQUAL "src" OR root STREQUAL "tests")
      add_subdirectory("${d}" "${PROJECT_BINARY_DIR}/${bin}")
    else()
      set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/${root}")
      add_subdirectory("${d}" "${PROJECT_BINARY_DIR}/CMakeFiles/folders/${bin}")
    endif()
  endforeach()
endfunction()

# qf_library([LIBS ...] [PRIVATE_LIBS ...]): the folder's *.cpp as one static
# library whose headers are included by their path below src/.
function(qf_library)
  cmake_parse_arguments(A "" "" "LIBS;PRIVATE_LIBS" ${ARGN})
  qf_folder_target(name)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE qf_warnings ${A_PRIVATE_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${A_LIBS})
  endif()
endfunction()

# qf_test([LIBS ...] [SOURCES ...]): the folder's *.cpp as one GoogleTest
# executable, registered with CTest case by case. SOURCES: files of a program
# under test (paths below the project root), compiled in. Under the thread
# sanitizer its cases read tests/tsan-suppressions.txt.
function(qf_test)
  cmake_parse_arguments(A "" "" "LIBS;PROPERTIES;SOURCES" ${ARGN})
  qf_folder_target(name)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  list(TRANSFORM A_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")
  add_executable(${name} ${sources} ${A_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${A_LIBS} qf_warnings GTest::gtest GTest::gmock GTest::gtest_main)
  set(properties ${A_PROPERTIES})
  if(QF_SANITIZE STREQUAL "thread")
    list(APPEND properties ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan-suppressions.txt")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${properties})
endfunction()

# qf_program(NAME name [LIBS ...]): the folder's *.cpp as one executable
# `name`, written to build/<preset>/<top folder>/<name>
# (bench/ws-load -> build/release/bench/ws-load).
function(qf_program)
  cmake_parse_arguments(A "" "NAME" "LIBS" ${ARGN})
  qf_folder_target(target)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "/.*" "" top "${rel}")
  add_executable(${target} ${sources})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${A_NAME}"
                        RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/${top}")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE ${A_LIBS} qf_warnings)
endfunction()

# qf_fuzz_manifest(FILE): one line per program built under fuzz/,
# "<program>\t<corpus folder>\t<libFuzzer options>", for scripts/fuzz.sh to
# run every target without a list of its own. A target's corpus is corpus/ in
# its folder unless it sets QF_FUZZ_CORPUS (a folder name beside its sources);
# QF_FUZZ_OPTIONS adds libFuzzer options (-max_len=...).
function(qf_fuzz_manifest file)
  get_directory_property(dirs DIRECTORY "${PROJECT_SOURCE_DIR}" SUBDIRECTORIES)
  set(lines "")
  foreach(d IN LISTS dirs)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${d}")
    if(NOT rel MATCHES "^fuzz/")
      continue()
    endif()
    get_directory_property(targets DIRECTORY "${d}" BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type STREQUAL "EXECUTABLE")
        continue()
      endif()
      get_target_property(corpus ${t} QF_FUZZ_CORPUS)
      if(NOT corpus)
        set(corpus corpus)
      endif()
      get_target_property(options ${t} QF_FUZZ_OPTIONS)
      if(NOT options)
        set(options "")
      endif()
      list(JOIN options " " options)
      string(APPEND lines "$<TARGET_FILE:${t}>\t${d}/${corpus}\t${options}\n")
    endforeach()
  endforeach()
  file(GENERATE OUTPUT "${file}" CONTENT "${lines}")
endfunction()
