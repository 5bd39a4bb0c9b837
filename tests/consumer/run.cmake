# One step of the consumer tests, run with cmake -P:
#   install        installs the built tree into WORK_DIR/staging and moves it to WORK_DIR/prefix
#                  (an installed tree must work wherever it lies); checks the libraries' run paths
#   find_package   configures, builds and runs the consumer against WORK_DIR/prefix
#   pkg_config     compiles the consumer with the flags of WORK_DIR/prefix's tamrix.pc and runs it
#   subdirectory   configures, builds and runs the consumer with the source tree added by
#                  add_subdirectory() (its build directory is kept, so later runs only rebuild what
#                  changed)
# Arguments (-D): STEP, SOURCE_DIR, BUILD_DIR, WORK_DIR, GENERATOR, C_COMPILER, CXX_COMPILER,
# BUILD_TYPE, LIBDIR.
cmake_minimum_required(VERSION 3.25)

set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command}\nended with ${rc}:\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

# Runs the consumer with no library path from the environment and a shader cache of its own (so
# that its kernel is compiled with the kernel headers it finds).
function(run_consumer program)
  file(REMOVE_RECURSE ${WORK_DIR}/cache-${STEP})
  run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH XDG_CACHE_HOME=${WORK_DIR}/cache-${STEP}
      ${program})
  file(REMOVE_RECURSE ${WORK_DIR}/cache-${STEP})
  if(NOT output MATCHES "values verified on the host")
    message(FATAL_ERROR "the consumer said:\n${output}")
  endif()
  message(STATUS "${output}")
endfunction()

# Configures the consumer with the given build type and arguments, builds it on two cores and
# runs it.
function(build_consumer build_dir build_type)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${build_dir} -G ${GENERATOR}
      -DCMAKE_BUILD_TYPE=${build_type} -DCMAKE_C_COMPILER=${C_COMPILER}
      -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${ARGN})
  run(${CMAKE_COMMAND} --build ${build_dir} --parallel 2)
  run_consumer(${build_dir}/consumer)
endfunction()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${WORK_DIR}/staging ${prefix})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/staging)
  file(RENAME ${WORK_DIR}/staging ${prefix})
  foreach(library tamrix softmetal)
    set(file ${prefix}/${LIBDIR}/lib${library}.so)
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "${file} was not installed")
    endif()
    run(readelf -d ${file})
    foreach(tree ${BUILD_DIR} ${SOURCE_DIR})
      string(FIND "${output}" "${tree}" at)
      if(at GREATER -1)
        message(FATAL_ERROR "${file} names ${tree}:\n${output}")
      endif()
    endforeach()
  endforeach()
  # libtamrix finds libsoftmetal beside itself.
  run(readelf -d ${prefix}/${LIBDIR}/libtamrix.so)
  if(NOT output MATCHES "RUNPATH\\)[^\n]*\\[\\$ORIGIN\\]")
    message(FATAL_ERROR "libtamrix.so has no run path $ORIGIN:\n${output}")
  endif()
  foreach(file include/tamrix/tamrix.hpp include/softmetal/softmetal.hpp
          share/softmetal/kernel_include/metal_stdlib ${LIBDIR}/cmake/tamrix/tamrixConfig.cmake
          ${LIBDIR}/pkgconfig/tamrix.pc)
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "${file} was not installed")
    endif()
  endforeach()
elseif(STEP STREQUAL "find_package")
  file(REMOVE_RECURSE ${WORK_DIR}/find_package)
  build_consumer(${WORK_DIR}/find_package "${BUILD_TYPE}" -DCMAKE_PREFIX_PATH=${prefix})
elseif(STEP STREQUAL "pkg_config")
  file(REMOVE_RECURSE ${WORK_DIR}/pkg_config)
  file(MAKE_DIRECTORY ${WORK_DIR}/pkg_config)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  run(pkg-config --cflags --libs tamrix)
  separate_arguments(flags UNIX_COMMAND "${output}")
  run(pkg-config --variable=libdir tamrix)
  string(STRIP "${output}" libdir)
  run(${CXX_COMPILER} -std=c++17 ${SOURCE_DIR}/tests/consumer/main.cpp ${flags}
      -Wl,-rpath,${libdir} -o ${WORK_DIR}/pkg_config/consumer)
  run_consumer(${WORK_DIR}/pkg_config/consumer)
elseif(STEP STREQUAL "subdirectory")
  # The libraries are compiled once more here: without optimisation or debug information and in
  # batches of source files (CMake's unity build), which together cut the time by a factor of
  # four and is all a check of the build files needs. A batch is one translation unit, so helpers
  # of the same name in two sources of a batch stop it: share such a helper through a header.
  build_consumer(${WORK_DIR}/subdirectory "" -DTAMRIX_SOURCE_DIR=${SOURCE_DIR}
                 -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8)
else()
  message(FATAL_ERROR "unknown step '${STEP}'")
endif()
