# Installs the build into PREFIX, checks that each installed library finds the others
# beside it, compiles HOST_SOURCES as C with the flags that `pkg-config --cflags --libs
# qelcore` gives and a plain -rpath to the installed library folder into
# PREFIX/HOST_NAME, and runs the program against the installed libraries.
#
# With RUNNER set, the program runs as `RUNNER PREFIX/HOST_NAME` (e.g. under the test
# servers' launcher) and its output is passed through as it comes, for the caller to
# read; otherwise it runs alone, and its output is shown only when it fails.
if(NOT HOST_NAME)
  set(HOST_NAME host_from_c)
endif()
# Relative folders are taken from the working folder; the host's -rpath must not be.
get_filename_component(PREFIX ${PREFIX} ABSOLUTE)
get_filename_component(BUILD_DIR ${BUILD_DIR} ABSOLUTE)
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

file(GLOB_RECURSE pc_files ${PREFIX}/*/qelcore.pc)
list(LENGTH pc_files found)
if(NOT found EQUAL 1)
  message(FATAL_ERROR "expected one installed qelcore.pc, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)
foreach(pc quib6 zoltcore52)
  if(NOT EXISTS ${pc_dir}/${pc}.pc)
    message(FATAL_ERROR "missing ${pc}.pc")
  endif()
endforeach()

# Each installed library finds the ones it needs in its own folder, whoever loads it
# (a host that links libqelcore alone, or loads it by path).
unset(ENV{LD_LIBRARY_PATH})
foreach(lib quib6 zoltcore52 qelcore)
  execute_process(COMMAND ldd ${lib_dir}/lib${lib}.so OUTPUT_VARIABLE needs RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR needs MATCHES "not found")
    message(FATAL_ERROR "lib${lib}.so does not find what it needs:\n${needs}")
  endif()
endforeach()

set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs qelcore
                OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config qelcore failed")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")

# The host names only the folder of the library it links; the libraries find each
# other from there.
set(host ${PREFIX}/${HOST_NAME})
execute_process(COMMAND ${CC} -std=c11 -Wall -Wextra -Werror ${HOST_SOURCES} ${flags}
                        -Wl,-rpath,${lib_dir} -o ${host}
                RESULT_VARIABLE rc ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "compiling the C host failed:\n${errors}")
endif()

set(ENV{HOME} ${PREFIX})
if(RUNNER)
  execute_process(COMMAND ${RUNNER} ${host} RESULT_VARIABLE rc)
  set(out "")
  set(err "")
else()
  execute_process(COMMAND ${host} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the C host failed (${rc}):\n${out}${err}")
endif()
