# A user's view of the package. Builds the library as a plain build does where only its own
# dependencies are installed (GoogleTest is hidden: tests and benchmarks must switch themselves
# off), installs it into a temporary prefix and builds small outside programs against it: one
# with find_package(TzSSH 0.2) that links nothing but TzSSH::tzssh, one with nothing but the
# flags of `pkg-config --cflags --libs tzssh`. A request for another minor version is refused
# while the major version is 0.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DTZSSH_BUILD_EXAMPLES=OFF -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_INSTALL_PREFIX=${prefix})
file(STRINGS ${WORK_DIR}/build/CMakeCache.txt switches REGEX "^TZSSH_BUILD_(TESTS|BENCHMARKS):BOOL=")
foreach(switch ${switches})
  if(NOT switch MATCHES "=OFF$")
    message(FATAL_ERROR "Without GoogleTest the build still asks for it: ${switch}")
  endif()
endforeach()
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build -j 4)
run(${CMAKE_COMMAND} --install ${WORK_DIR}/build)

# find_package, with the versions a consumer may ask for.
set(consumer ${SOURCE_DIR}/tests/install/consumer)
run(${CMAKE_COMMAND} -S ${consumer} -B ${WORK_DIR}/consumer -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer)
foreach(version 0.1 0.3 1.0)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${consumer} -B ${WORK_DIR}/consumer-${version}
                    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DTZSSH_REQUIRED_VERSION=${version}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    message(FATAL_ERROR "find_package(TzSSH ${version}) accepted the installed version")
  endif()
endforeach()

# pkg-config.
find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB_RECURSE pc_files ${prefix}/*/tzssh.pc)
list(LENGTH pc_files pc_count)
if(NOT pc_count EQUAL 1)
  message(FATAL_ERROR "Expected one installed tzssh.pc, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(${PKG_CONFIG} --modversion tzssh)
string(STRIP "${run_output}" pc_version)
run(${PKG_CONFIG} --cflags --libs tzssh)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
run(${CXX} -std=c++20 -DEXPECTED_VERSION="${pc_version}" ${consumer}/main.cpp ${pc_flags}
    -o ${WORK_DIR}/consumer-pkg-config)
run(${WORK_DIR}/consumer-pkg-config)
