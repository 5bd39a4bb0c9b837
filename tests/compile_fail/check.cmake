# Compiles one file of kernel code with one compiler (front end only) and checks the outcome.
#
#   cmake -DCOMPILER=<c++ compiler> -DSOURCE=<file> -DINCLUDES=<dir|dir|...> [-DEXPECT=success]
#         -P check.cmake
#
# By default the file must fail to compile with the message its first line names
# ("// error: <regular expression>"). When a line of the file ends in "// mistake", the message and
# that line's location (<file name>:<line>:) must both be in the first three lines of the
# compiler's output, so that a user sees what to write at once. EXPECT=success: the file must
# compile without a diagnostic.

foreach(variable COMPILER SOURCE INCLUDES)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "check.cmake: ${variable} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" include_dirs "${INCLUDES}")
set(include_flags)
foreach(dir ${include_dirs})
  list(APPEND include_flags "-I${dir}")
endforeach()

execute_process(
  COMMAND ${COMPILER} -std=c++17 -fsyntax-only -Wall -Wextra ${include_flags} ${SOURCE}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)

if(EXPECT STREQUAL "success")
  if(NOT result EQUAL 0 OR NOT output STREQUAL "")
    message(FATAL_ERROR "${SOURCE} should compile without a diagnostic; ${COMPILER} said:\n${output}")
  endif()
  return()
endif()

file(READ ${SOURCE} text)
string(REGEX MATCH "^[^\n]*" first_line "${text}")
if(NOT first_line MATCHES "^// error: ")
  message(FATAL_ERROR "${SOURCE}: the first line must be \"// error: <expected message>\"")
endif()
string(REGEX REPLACE "^// error: " "" expected "${first_line}")

if(result EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled; it should fail with: ${expected}\n${output}")
endif()
if(NOT output MATCHES "${expected}")
  message(FATAL_ERROR "${COMPILER} refused ${SOURCE} without the message \"${expected}\":\n${output}")
endif()

# The line of the mistake, when the file marks one.
string(FIND "${text}" "// mistake\n" at)
if(at EQUAL -1)
  return()
endif()
string(SUBSTRING "${text}" 0 ${at} before)
string(REGEX MATCHALL "\n" newlines "${before}")
list(LENGTH newlines mistake_line)
math(EXPR mistake_line "${mistake_line} + 1")

# The first three lines of the output.
set(head "")
set(rest "${output}")
foreach(i RANGE 1 3)
  string(FIND "${rest}" "\n" end)
  if(end EQUAL -1)
    string(APPEND head "${rest}")
    break()
  endif()
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${rest}" 0 ${end} piece)
  string(APPEND head "${piece}")
  string(SUBSTRING "${rest}" ${end} -1 rest)
endforeach()
get_filename_component(file_name ${SOURCE} NAME)
string(REPLACE "." "\\." file_pattern "${file_name}")
if(NOT head MATCHES "${file_pattern}:${mistake_line}:" OR NOT head MATCHES "${expected}")
  message(FATAL_ERROR "The first three lines of ${COMPILER}'s output should name "
                      "${file_name}:${mistake_line} and say \"${expected}\"; they are:\n${head}")
endif()
